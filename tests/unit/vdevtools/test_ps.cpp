// ps without arguments: the layout the firmware's awk selections read (field 5
// the program, field 11 a super-server's port).
#include <gtest/gtest.h>

#include "tools_fixture.h"

using namespace vdevtools;

TEST(Ps, FirmwareSelectionsFindTheSuperServersByPort)
{
    pid_t tcp = start(TCPSVD_BIN, {"tcpsvd", "-c", "32", "-b", "32", "0", "5000", PROG_BIN,
                                   "--server-type=unix", "--server-addr=/tmp/unix_domain_server_socket"});
    pid_t udp = start(UDPSVD_BIN, {"udpsvd", "-c", "32", "-b", "32", "0", "50000", PROG_BIN,
                                   "--timeout=36000", "--server-type=unix"});
    ASSERT_TRUE(wait_for([] { return port_open(true, 5000) && port_open(false, 50000); }));

    std::string ps = PS_BIN;
    EXPECT_EQ(run_capture(ps + " | head -n 1 | awk '{print $1, $2, $3, $4, $5}'"), "PID USER VSZ STAT COMMAND\n");
    EXPECT_EQ(run_capture(ps + " | awk '$5 ~ /tcpsvd/ && $11 ~ /5000$/ {print $1}'"), std::to_string(tcp) + "\n");
    EXPECT_EQ(run_capture(ps + " | awk '$5 ~ /udpsvd/ && $11 ~ /50000$/ {print $1}'"), std::to_string(udp) + "\n");
    // The stop selection spares the default port.
    EXPECT_EQ(run_capture(ps + " | awk '$5 ~ /tcpsvd/ && $11 !~ /5000$/ {print $1}'"), "");

    // With arguments it is busybox ps as asked.
    int status = -1;
    std::string pids = run_capture(ps + " -o pid", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(pids.find(std::to_string(tcp)), std::string::npos) << pids;
    stop(tcp);
    stop(udp);
}
