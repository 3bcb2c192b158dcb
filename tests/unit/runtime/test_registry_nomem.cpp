// A port refused because its node cannot be allocated: the descriptor handed
// to the registry is closed like on every other refusal. The nothrow
// allocation is replaced for this test binary so it can fail on request (not
// built into the ThreadSanitizer variant, which has its own allocator).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "mox_ctc.h"

namespace {
thread_local bool t_fail_nothrow_new = false;
}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (t_fail_nothrow_new)
        return nullptr;
    // From the ordinary operator new, so that operator delete frees it.
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

TEST(RegistryNoMemory, RefusedPortClosesItsDescriptor)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    t_fail_nothrow_new = true;
    pthread_t pid = mox_ctc_create(fds[0], em_port_type_tcp, nullptr);
    t_fail_nothrow_new = false;
    EXPECT_EQ(pid, 0u);
    errno = 0;
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(mox_ctc_get_thread_num(), 0);
}
