// The program the super-servers start in the tests. Its first write tells who
// it is: "HELLO <pid>\n" then one "ARG <text>" line per argv entry and one
// "ENV <entry>" line per environment entry, in order, and "END". Then it answers every
// read with "ECHO <pid> <data>".
#include <cstdio>
#include <string>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv)
{
    std::string hello = "HELLO " + std::to_string(getpid()) + "\n";
    for (int i = 0; i < argc; ++i)
        hello += std::string("ARG ") + argv[i] + "\n";
    for (char** e = environ; *e != nullptr; ++e)
        hello += std::string("ENV ") + *e + "\n";
    hello += "END\n";
    if (write(1, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size()))
        return 1;
    char buf[2048];
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0)
            return 0;
        std::string reply = "ECHO " + std::to_string(getpid()) + " " + std::string(buf, static_cast<size_t>(n));
        if (write(1, reply.data(), reply.size()) < 0)
            return 1;
    }
}
