// ps: busybox ps in the column layout the firmware parses
// ("PID USER VSZ STAT COMMAND": field 5 is the program, 11 the super-servers'
// port argument). With arguments it is plain busybox ps. A binary, so that no
// shell line of its own shows in the listing.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<char*> args;
    args.push_back(const_cast<char*>("busybox"));
    args.push_back(const_cast<char*>("ps"));
    if (argc <= 1) {
        args.push_back(const_cast<char*>("-o"));
        args.push_back(const_cast<char*>("pid,user,vsz,stat,args"));
    } else {
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    execvp("busybox", args.data());
    // An empty or odd PATH: busybox's usual homes.
    execv("/bin/busybox", args.data());
    execv("/usr/bin/busybox", args.data());
    fprintf(stderr, "ps: can't run busybox: %s\n", strerror(errno));
    return 127;
}
