// The image's syslogd: busybox's line layout, size-based rotation into a
// fixed number of files, and forwarding to a remote host. Runs in the
// sandbox, which owns /dev/log.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/un.h>

#include "tools_fixture.h"

using namespace vdevtools;

namespace {

std::string slurp(const std::string& path)
{
    // A file that cannot be opened reads as "", so wait_for simply keeps polling until syslogd
    // creates it.
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void send_log(const std::string& msg)
{
    // One datagram to the socket syslogd creates. Messages sent before it exists are lost, which
    // is why the test first waits for /dev/log.
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "/dev/log");
    sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    close(s);
}

TEST(Syslogd, LayoutRotationAndRemote)
{
    // This socket plays the remote host. It is bound before syslogd starts so the first forwarded
    // message has somewhere to arrive.
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = loopback(5514);
    ASSERT_EQ(0, bind(udp, reinterpret_cast<struct sockaddr*>(&a), sizeof a));
    // These are the busybox options: -n foreground, -O output file, -s size limit in KB, -b number
    // of rotated files, -L also log locally when -R forwards.
    pid_t pid = start(SYSLOGD_BIN, {"syslogd", "-n", "-O", "/tmp/m", "-s", "1", "-b", "2", "-L",
                                    "-R", "127.0.0.1:5514"});
    ASSERT_TRUE(wait_for([] { return exists("/dev/log"); }));
    send_log("<14>Dec 13 10:00:00 core[7]: devstate  func=[f]hello");
    ASSERT_TRUE(wait_for([] { return slurp("/tmp/m").find("hello") != std::string::npos; }));
    std::string line = slurp("/tmp/m");
    EXPECT_NE(line.find("Dec 13 10:00:00 "), std::string::npos) << line;
    // Priority <14> is facility user (1) and severity info (6): 1*8+6=14, written out as
    // "user.info". The text between the timestamp and the facility is not checked.
    EXPECT_NE(line.find(" user.info core[7]: devstate  func=[f]hello\n"), std::string::npos) << line;
    char got[256] = "";
    // The 5-second receive timeout makes a missing forward fail the test instead of hanging it.
    struct timeval tv = {5, 0};
    setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // got starts zeroed and recv is given one byte less than its size, so the text stays
    // terminated for EXPECT_STREQ.
    ASSERT_GT(recv(udp, got, sizeof got - 1, 0), 0);
    EXPECT_STREQ(got, "<14>Dec 13 10:00:00 core[7]: devstate  func=[f]hello");

    // 1 KB per file, two rotated files kept.
    std::string filler(100, 'x');
    // 60 lines of more than 100 bytes each come to over 6 KB, far more than three 1 KB files hold,
    // so the oldest data must be dropped.
    for (int i = 0; i < 60; ++i)
        send_log("<14>core[7]: " + std::to_string(i) + " " + filler);
    ASSERT_TRUE(wait_for([] { return slurp("/tmp/m").find(" 59 x") != std::string::npos; }));
    EXPECT_TRUE(exists("/tmp/m.0"));
    EXPECT_TRUE(exists("/tmp/m.1"));
    // No third rotated file may appear.
    EXPECT_FALSE(exists("/tmp/m.2"));
    for (const char* f : {"/tmp/m", "/tmp/m.0", "/tmp/m.1"})
        EXPECT_LE(slurp(f).size(), 1024u) << f;
    stop(pid);
    close(udp);
}

}  // namespace
