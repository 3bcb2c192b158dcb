// vchtpasswd: writes the web server's password file, one line "user:hash"
// with the traditional DES crypt. Every run replaces the whole file.
//
// The file is the web login: it is written only for its owner (0600) and
// replaced whole, so an interrupted run or a power cut never leaves half a file.
#include <crypt.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "mox_file.h"

namespace {
const char k_passwd_path[] = "/usr/thttpd/bin/passwd";
const char k_salt_alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const char k_usage[] = "Usage: vchtpasswd username password\n";

char m_tmp_path[64];

void on_interrupt(int)
{
    const char msg[] = "Interrupted.\n";
    if (m_tmp_path[0] != '\0')
        unlink(m_tmp_path);
    (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
    _exit(1);
}

// A ':' or a control character would split the line or add a second user.
bool user_name_ok(const char* user)
{
    if (*user == '\0')
        return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(user); *p != '\0'; ++p)
        if (*p == ':' || *p < 0x20 || *p == 0x7F)
            return false;
    return true;
}

int fail_open()
{
    fprintf(stderr, "Could not open passwd file passwd for writing.\n");
    perror("fopen");
    return 1;
}
}  // namespace

int main(int argc, char** argv)
{
    signal(SIGINT, on_interrupt);
    if (argc != 3) {
        fputs(k_usage, stderr);
        return 1;
    }
    const char* user = argv[1];
    const char* password = argv[2];
    if (!user_name_ok(user)) {
        fputs("vchtpasswd: the user name must not be empty or contain ':' or control characters\n",
              stderr);
        fputs(k_usage, stderr);
        return 1;
    }

    srand(static_cast<unsigned>(time(nullptr)));
    unsigned r = static_cast<unsigned>(rand());
    char salt[3] = {k_salt_alphabet[r & 63], k_salt_alphabet[(r >> 6) & 63], '\0'};
    const char* hash = crypt(password, salt);
    if (hash == nullptr || hash[0] == '*' || strlen(hash) != 13) {
        fprintf(stderr, "vchtpasswd: crypt failed: %s\n", strerror(errno));
        return 1;
    }

    // An interrupted run removes the copy being written beside the file.
    snprintf(m_tmp_path, sizeof m_tmp_path, "%s.new", k_passwd_path);
    std::string line = std::string(user) + ":" + hash + "\n";
    int step = mox_file_replace(k_passwd_path, line.data(), line.size(), 0600);
    if (step == em_file_create)
        return fail_open();
    if (step != em_file_ok) {
        perror("vchtpasswd: write passwd");
        return 1;
    }
    return 0;
}
