// Network and serial settings against a real copy of the factory database,
// with the shell commands recorded instead of run (and scripted answers for
// the commands whose output is read). Runs in the sandbox: its own network
// namespace and /nandflash, so nothing here can reach the host's interfaces.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "mox_dbase.h"
#include "mox_net.h"
#include "mox_test_file.h"

#ifndef MOX_TEST_FACTORY_DB
#error "MOX_TEST_FACTORY_DB names the built factory database"
#endif

namespace {

// Every command string passed to either shell hook, in call order. The ran helper and the command
// counts read it, and SetUp and several tests clear it so that checks only see commands issued
// after that point.
std::vector<std::string> g_cmds;
std::string g_fail_prefix;   // commands starting with this fail
std::string g_route_out;     // what "route -n" prints

// Hook for commands whose output is not read. It records the command, then returns 256 when the
// command begins with g_fail_prefix and 0 otherwise. An empty prefix makes every command succeed.
int record(const char* cmd)
{
    g_cmds.push_back(cmd);
    return !g_fail_prefix.empty() && strncmp(cmd, g_fail_prefix.c_str(), g_fail_prefix.size()) == 0
               ? 256
               : 0;
}

// Hook for commands whose output is read. Any command starting with "route -n" gets g_route_out
// copied into back; every other command gets an empty string. snprintf cuts the copy to size-1
// bytes, and the return value is the length actually copied.
int record_back(const char* cmd, char* back, int size)
{
    g_cmds.push_back(cmd);
    std::string out = strncmp(cmd, "route -n", 8) == 0 ? g_route_out : "";
    snprintf(back, static_cast<size_t>(size), "%s", out.c_str());
    return static_cast<int>(strlen(back));
}

// Reads one field of one sysconf row as text. The buffer is 64 bytes and starts empty, so a longer
// value comes back cut short.
std::string cell(int row, int field)
{
    char out[64] = "";
    mox_db_query_string(em_db_t_sysconf, field, row, out, sizeof out);
    return out;
}

// Needs an exact whole-string match. A recorded command that differs only in spacing or
// redirection does not count.
bool ran(const std::string& cmd)
{
    for (const std::string& c : g_cmds)
        if (c == cmd)
            return true;
    return false;
}

class DeviceNet : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The result is not checked, so a directory left by an earlier test is fine.
        mkdir("/nandflash/vantacore", 0755);
        // Each test gets a fresh copy of the factory database, so updates made in one test never
        // reach the next. The temporary stream is flushed and closed at the end of this statement,
        // before the database opens the file.
        std::ofstream("/tmp/net.db", std::ios::binary) << read_file(MOX_TEST_FACTORY_DB);
        ASSERT_EQ(0, mox_db_class_init_file("/tmp/net.db"));
        // Recording starts here. The clears below make each test begin with no recorded commands
        // and no failing prefix.
        mox_net_set_shell(record, record_back);
        g_cmds.clear();
        g_fail_prefix.clear();
        g_route_out = "Kernel IP routing table\nDestination Gateway Genmask Flags Metric Ref Use Iface\n"
                      "0.0.0.0 192.168.0.1 0.0.0.0 UG 0 0 0 eth0\n";
    }
    void TearDown() override
    {
        // Unhooks the recorder before the database closes, so a later test or run cannot reach the
        // stale hooks.
        mox_net_set_shell(nullptr, nullptr);
        mox_db_class_destroy();
        remove("/tmp/net.db");
    }
};

TEST_F(DeviceNet, FactoryValuesAndTheBootScript)
{
    // Moves the address, TCP port and baud rate away from their factory values, so the reset has
    // to restore each one visibly.
    mox_db_update_string(em_db_t_sysconf, 4, "010.000.000.005", MOX_NET_ROW_ETH);
    mox_net_set_net_tcp_port(6000);
    mox_net_set_uart_baud(38400);
    ASSERT_EQ(0, mox_net_reset_factory());
    EXPECT_EQ(cell(MOX_NET_ROW_ETH, 4), "192.168.001.039");
    EXPECT_EQ(cell(MOX_NET_ROW_ETH, 5), "255.255.000.000");
    EXPECT_EQ(cell(MOX_NET_ROW_ETH, 7), "192.168.0.1");
    EXPECT_EQ(cell(MOX_NET_ROW_TCP, 3), "5000");
    EXPECT_EQ(cell(MOX_NET_ROW_UDP, 3), "50000");
    EXPECT_EQ(cell(MOX_NET_ROW_UART, 3), "115200");
    EXPECT_EQ(cell(MOX_NET_ROW_DHCP, 3), "0");
    EXPECT_TRUE(ran("/bin/sh /nandflash/vantacore/mox_net.sh >/dev/null 2>&1"));

    ASSERT_EQ(0, mox_net_savetosh("00-11-22-33-44-5A"));
    EXPECT_EQ(read_file(MOX_NET_BOOT_SCRIPT),
              "#!/bin/sh \n\necho \"Moxen config -- STATIC NET \" \nifconfig eth0 down \n\n"
              "ifconfig eth0 hw ether 00:11:22:33:44:5A \nifconfig eth0 192.168.1.39 \n"
              "ifconfig eth0 netmask 255.255.0.0 \nifconfig eth0 broadcast 192.168.255.255 \n\n"
              "ifconfig eth0 up \n\n");
    // A MAC text that does not parse still produces a script; the hardware address line then holds
    // 00:AA:BB:CC:DD:EE.
    ASSERT_EQ(0, mox_net_savetosh("no mac"));
    EXPECT_NE(read_file(MOX_NET_BOOT_SCRIPT).find("hw ether 00:AA:BB:CC:DD:EE \n"), std::string::npos);
}

TEST_F(DeviceNet, SerialRateAndPorts)
{
    // Each case gives the rate passed in, what the UART row holds afterwards, and what the getter
    // reads. 4800 is stored as given but read back as 115200, while 300 and 230400 are both stored
    // as 19200.
    const struct {
        long store, stored, reads;
    } rates[] = {{9600, 9600, 9600}, {57600, 57600, 57600}, {4800, 4800, 115200},
                 {300, 19200, 19200}, {230400, 19200, 19200}};
    for (const auto& r : rates) {
        ASSERT_EQ(0, mox_net_set_uart_baud(r.store));
        EXPECT_EQ(cell(MOX_NET_ROW_UART, 3), std::to_string(r.stored)) << r.store;
        long got = 0;
        mox_net_get_uart_baud(&got);
        EXPECT_EQ(got, r.reads) << r.store;
    }
    // An empty stored rate also reads back as 115200.
    mox_db_update_string(em_db_t_sysconf, 3, "", MOX_NET_ROW_UART);
    long got = 0;
    mox_net_get_uart_baud(&got);
    EXPECT_EQ(got, 115200);

    int port = 0;
    // Port 0 is refused with -1 and leaves the factory TCP port 5000 in place.
    EXPECT_EQ(-1, mox_net_set_net_tcp_port(0));
    ASSERT_EQ(0, mox_net_get_net_tcp_port(&port));
    EXPECT_EQ(port, 5000);
    ASSERT_EQ(0, mox_net_set_net_udp_port(50001));
    ASSERT_EQ(0, mox_net_get_net_udp_port(&port));
    EXPECT_EQ(port, 50001);
}

TEST_F(DeviceNet, StaticSettingsAreStoredOnlyWhenTheInterfaceTookThem)
{
    const int ip[4] = {192, 168, 1, 50}, mask[4] = {255, 255, 0, 0}, gate[4] = {192, 168, 0, 2};
    // One call issues ifconfig with address and mask, deletes the default route found by route -n,
    // and adds the new one. It then stores the three addresses zero-padded and comma-separated.
    ASSERT_EQ(0, mox_net_set_config(ip, mask, gate));
    EXPECT_TRUE(ran("ifconfig eth0 192.168.1.50 netmask 255.255.0.0"));
    EXPECT_TRUE(ran("route del default gw 192.168.0.1 2>/dev/null"));
    EXPECT_TRUE(ran("route add default gw 192.168.0.2 2>/dev/null"));
    char text[80];
    ASSERT_GT(mox_net_get_static_config(text, sizeof text), 0);
    EXPECT_STREQ(text, "192.168.001.050,255.255.000.000,192.168.000.002");

    // The new default route is refused: nothing is stored, the old route is
    // put back.
    const int ip2[4] = {192, 168, 1, 60}, gate2[4] = {192, 168, 0, 3};
    g_cmds.clear();
    // Only the add for the new gateway fails. The delete of the old route has already gone
    // through, so the old route must be added back.
    g_fail_prefix = "route add default gw 192.168.0.3";
    EXPECT_EQ(-1, mox_net_set_config(ip2, mask, gate2));
    EXPECT_TRUE(ran("route add default gw 192.168.0.1 2>/dev/null"));
    ASSERT_GT(mox_net_get_static_config(text, sizeof text), 0);
    EXPECT_STREQ(text, "192.168.001.050,255.255.000.000,192.168.000.002");

    // The interface refuses the address: no route is touched either.
    g_cmds.clear();
    g_fail_prefix = "ifconfig";
    EXPECT_EQ(-1, mox_net_set_config(ip2, mask, gate2));
    // Only route -n and the refused ifconfig are recorded; no route delete or add follows.
    EXPECT_EQ(g_cmds.size(), 2u);  // the gateway read and the refused ifconfig

    char gw[MOX_NET_ADDR_LEN];
    // The gateway is taken from the route -n output and returned zero-padded. When no default
    // route line is present it reads as all zeros.
    mox_net_get_gate(gw);
    EXPECT_STREQ(gw, "192.168.000.001");
    g_route_out = "Kernel IP routing table\n";
    mox_net_get_gate(gw);
    EXPECT_STREQ(gw, "000.000.000.000");
}

TEST_F(DeviceNet, LeaseWatch)
{
    // DHCP off: nothing is awaited.
    EXPECT_EQ(-1, mox_net_check_DHCP());

    // No server: the watch tests every 8 passes from the 50th on and gives
    // up after 150 passes without ever reporting a lease.
    g_fail_prefix = "grep";
    // With grep failing, every lease test finds no lease. Turning DHCP on stores 1 in the DHCP
    // row.
    ASSERT_EQ(0, mox_net_set_DHCP(1));
    EXPECT_EQ(1, mox_net_get_DHCP());
    EXPECT_EQ(cell(MOX_NET_ROW_DHCP, 3), "1");
    g_cmds.clear();
    int ones = 0, passes = 0;
    // Counts calls that return something other than -1 until the watch gives up. The 1000 cap ends
    // a watch that never stops.
    while (mox_net_check_DHCP() != -1 && passes < 1000) {
        ++passes;
    }
    // Once the watch has given up it must not report a lease, however often it is called.
    for (int k = 0; k < 1000; ++k)
        ones += mox_net_check_DHCP() == 1;
    EXPECT_EQ(passes, MOX_NET_DHCP_WAIT_PASSES);
    EXPECT_EQ(ones, 0);
    int greps = 0;
    for (const std::string& c : g_cmds)
        greps += c.rfind("grep \"Bound Lease\" ", 0) == 0;
    // Tests fall on passes 50, 58, ..., 146; the next one, 154, is beyond 150. That gives
    // (146-50)/8+1 = 13 grep commands.
    EXPECT_EQ(greps, 13);

    // A lease: reported once, at the first test.
    g_fail_prefix.clear();
    // Turning DHCP on again restarts the pass count, and this time grep succeeds.
    ASSERT_EQ(0, mox_net_set_DHCP(1));
    int first = 0;
    for (int k = 1; k <= 200 && first == 0; ++k)
        if (mox_net_check_DHCP() == 1)
            first = k;
    // The lease is reported on the 54th call after the restart. The call after that returns -1
    // because the watch has ended.
    EXPECT_EQ(first, 54);
    EXPECT_EQ(-1, mox_net_check_DHCP());

    ASSERT_EQ(0, mox_net_set_DHCP(0));
    // Turning DHCP off runs the kill command and stores 0.
    EXPECT_TRUE(ran(MOX_NET_KILLDHCP_CMD));
    EXPECT_EQ(cell(MOX_NET_ROW_DHCP, 3), "0");
}

}  // namespace
