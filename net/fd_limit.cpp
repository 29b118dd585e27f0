/*
 * Reads and raises the process's soft limit on open file descriptors through getrlimit and
 * setrlimit; both functions return 0 when the limit cannot be read.
 */
#include "net/fd_limit.h"

#include <sys/resource.h>

#include <fstream>

namespace {

// The kernel refuses a soft limit of RLIM_INFINITY for descriptors; the real
// ceiling is fs.nr_open.
rlim_t KernelOpenFileCeiling()
{
    std::ifstream nrOpen("/proc/sys/fs/nr_open");
    unsigned long long value = 0;
    if (nrOpen >> value && value > 0)
        return static_cast<rlim_t>(value);
    return 1048576; // the kernel's default fs.nr_open
}

} // namespace

std::uint64_t OpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t RaiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // The target is the hard limit, or fs.nr_open when the hard limit is unlimited. A soft limit
    // that is unlimited or already at the target is returned unchanged, and so is the old limit
    // when setrlimit fails.
    rlim_t target = limit.rlim_max;
    if (target == RLIM_INFINITY)
        target = KernelOpenFileCeiling();
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target)
        return static_cast<std::uint64_t>(limit.rlim_cur);
    rlimit raised{target, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
        return static_cast<std::uint64_t>(limit.rlim_cur);
    return static_cast<std::uint64_t>(target);
}
