// Preloaded into the web server of the virtual device. The server, started as
// root, drops its supplementary groups with setgroups(0, NULL) before it runs;
// the sandbox's user namespace refuses every setgroups call, even one that
// changes nothing, where the board's root would succeed. Root in the sandbox
// holds no supplementary groups, so that call is answered with success here;
// every other call (groups to set, or groups held) still fails as before.
#include <cerrno>
#include <dlfcn.h>
#include <grp.h>
#include <unistd.h>

extern "C" int setgroups(size_t size, const gid_t* list) {
  if (size == 0 && getgroups(0, nullptr) == 0) return 0;
  using Fn = int (*)(size_t, const gid_t*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "setgroups"));
  if (!real) {
    errno = EPERM;
    return -1;
  }
  return real(size, list);
}
