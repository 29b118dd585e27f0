#include "util/file_util.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

// stat of a path; false when it names nothing. A path with a NUL byte would
// be cut short by the system call and name a different file, so it names
// nothing.
bool StatPath(std::string_view path, struct stat& st)
{
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return false;
    const std::string name(path);
    int rc = 0;
    do {
        rc = ::stat(name.c_str(), &st);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

} // namespace

TDateTime FileTimeUtc(std::string_view path)
{
    struct stat st
    {
    };
    if (!StatPath(path, st))
        return 0;
    return TimespecToDateTime(st.st_mtim);
}

std::int64_t FileSize64(std::string_view path)
{
    struct stat st
    {
    };
    if (!StatPath(LongPathName(path), st))
        return -1;
    return static_cast<std::int64_t>(st.st_size);
}

std::string LongPathName(std::string_view path)
{
    return std::string(path);
}
