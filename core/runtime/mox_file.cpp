// Replacing a file whole (write beside, sync, rename, sync the folder).
#include "mox_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "mox_fd.h"
#include "mox_log.h"

#define FILE_TAG "file"

namespace {

// "/a/b" gives "/a", "/x" gives "/", and a bare name gives ".", the folder to sync after the
// rename.
std::string folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Logs the failed step, removes the copy and keeps errno for the caller.
int fail(int step, const char* path, const std::string& temp)
{
    // errno is saved first because logging and unlink can change it.
    int err = errno;
    MOX_LOG_ERR(FILE_TAG, "replace %s: %s failed: %s\n", path, mox_file_step_text(step), strerror(err));
    // An empty temp means no copy beside the target exists to remove (not created yet, or already
    // renamed).
    if (!temp.empty())
        unlink(temp.c_str());
    errno = err;
    return step;
}

}  // namespace

bool mox_file_write_all(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t w = write(fd, p, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            // A zero write sets no errno, so ENOSPC gives the caller a reason to report.
            if (w == 0)
                errno = ENOSPC;
            return false;
        }
        p += w;
        len -= static_cast<size_t>(w);
    }
    return true;
}

int mox_file_replace_with(const char* path, unsigned mode, const std::function<bool(int fd)>& fill)
{
    if (path == nullptr || path[0] == '\0' || !fill) {
        errno = EINVAL;
        return fail(em_file_bad_arg, path != nullptr ? path : "(null)", "");
    }
    std::string temp = std::string(path) + ".new";
    // Never write through whatever stands there (a link, a copy left by a power cut).
    unlink(temp.c_str());
    // O_EXCL with O_NOFOLLOW fails rather than open anything that appeared at the name after the
    // unlink.
    MoxFd out(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid())
        return fail(em_file_create, path, "");
    if (!fill(out.get()))
        return fail(em_file_write, path, temp);
    // fchmod applies mode exactly, which the creating open narrows by the umask; release hands the
    // descriptor to close so its result is checked and MoxFd does not close it again.
    if (fchmod(out.get(), mode) != 0 || fsync(out.get()) != 0 || close(out.release()) != 0)
        return fail(em_file_sync, path, temp);
    // rename replaces the target in one step: readers see the old file or the new one.
    if (rename(temp.c_str(), path) != 0)
        return fail(em_file_rename, path, temp);
    MoxFd dir(open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The copy is already renamed, so nothing beside the target is removed; the new content stays
    // in place though the folder was not synced.
    if (!dir.valid() || fsync(dir.get()) != 0)
        return fail(em_file_sync_dir, path, "");
    return em_file_ok;
}

int mox_file_replace(const char* path, const void* data, size_t len, unsigned mode)
{
    if (data == nullptr && len > 0) {
        errno = EINVAL;
        return fail(em_file_bad_arg, path != nullptr ? path : "(null)", "");
    }
    // The lambda captures data and len by reference; fill runs before this call returns.
    return mox_file_replace_with(path, mode, [&](int fd) { return mox_file_write_all(fd, data, len); });
}

int mox_file_copy(const char* src, const char* dst, unsigned mode)
{
    if (src == nullptr) {
        errno = EINVAL;
        return fail(em_file_bad_arg, dst != nullptr ? dst : "(null)", "");
    }
    MoxFd in(open(src, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!in.valid() || fstat(in.get(), &st) != 0)
        return fail(em_file_source, dst != nullptr ? dst : "(null)", "");
    // Only a regular file is copied; a folder or a device is refused with EINVAL before dst is
    // touched.
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return fail(em_file_source, dst != nullptr ? dst : "(null)", "");
    }
    bool read_failed = false;
    int r = mox_file_replace_with(dst, mode, [&](int fd) {
        char buf[8192];
        for (;;) {
            ssize_t n = read(in.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                read_failed = true;
                return false;
            }
            if (n == 0)
                return true;
            if (!mox_file_write_all(fd, buf, static_cast<size_t>(n)))
                return false;
        }
    });
    // A read error inside fill surfaces as the write step; read_failed tells the two apart, so the
    // caller sees em_file_source.
    return r == em_file_write && read_failed ? em_file_source : r;
}

const char* mox_file_step_text(int step)
{
    switch (step) {
    case em_file_ok:
        return "none";
    case em_file_bad_arg:
        return "argument";
    case em_file_create:
        return "create beside";
    case em_file_write:
        return "write";
    case em_file_sync:
        return "sync";
    case em_file_rename:
        return "rename";
    case em_file_sync_dir:
        return "folder sync";
    case em_file_source:
        return "read source";
    default:
        return "unknown step";
    }
}
