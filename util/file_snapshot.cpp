/*
 * Builds snapshots from stat results and compares them field by field. StatFile produces an error
 * snapshot instead of failing, and SameVersion is what callers use to trust cached bytes.
 */
#include "util/file_snapshot.h"

#include <cerrno>
#include <string>

namespace {

bool SameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

bool TFileSnapshot::SameVersion(const TFileSnapshot& other) const
{
    // Two failed look-ups never count as the same version, so an error snapshot can never confirm
    // cached bytes.
    return Found() && other.Found() && Device == other.Device && Inode == other.Inode &&
           Size == other.Size && SameTime(MTime, other.MTime) && SameTime(CTime, other.CTime);
}

TFileSnapshot SnapshotFromStat(const struct stat& st)
{
    TFileSnapshot snapshot;
    snapshot.Error = 0;
    snapshot.Mode = st.st_mode;
    snapshot.Device = st.st_dev;
    snapshot.Inode = st.st_ino;
    snapshot.Size = static_cast<std::int64_t>(st.st_size);
    snapshot.MTime = st.st_mtim;
    snapshot.CTime = st.st_ctim;
    return snapshot;
}

TFileSnapshot StatFile(std::string_view name)
{
    TFileSnapshot snapshot;
    // An empty name, or one with a NUL byte, is reported as ENOENT without making any system call.
    if (name.empty() || name.find('\0') != std::string_view::npos) {
        snapshot.Error = ENOENT;
        return snapshot;
    }
    const std::string path(name);
    struct stat st
    {
    };
    int rc;
    // A stat interrupted by a signal is retried, so EINTR is never reported as the look-up's
    // error.
    do
        rc = ::stat(path.c_str(), &st);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        snapshot.Error = errno;
        return snapshot;
    }
    return SnapshotFromStat(st);
}
