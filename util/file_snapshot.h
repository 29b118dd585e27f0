#pragma once
// TFileSnapshot: what one look-up of a name tells about the file behind it
// (symbolic links followed). A request looks its document up once and hands
// the snapshot on, so that deciding "folder or file", opening, tagging and
// validating cached bytes need no second look-up.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string_view>

struct TFileSnapshot
{
    // Error before any look-up was made.
    static constexpr int kNotLookedUp = -1;

    // 0 when the name was found; else the errno of the failed look-up
    // (ENOENT for a name holding a NUL byte, which names no file).
    int Error = kNotLookedUp;
    mode_t Mode = 0;
    dev_t Device = 0;
    ino_t Inode = 0;
    std::int64_t Size = 0;
    struct timespec MTime
    {
    };
    // The inode's change time: it moves with every write, rename onto the
    // name, permission change and time change, even when the writer sets
    // the modification time back.
    struct timespec CTime
    {
    };

    [[nodiscard]] bool Found() const { return Error == 0; }
    [[nodiscard]] bool IsRegular() const { return Found() && S_ISREG(Mode); }
    [[nodiscard]] bool IsDirectory() const { return Found() && S_ISDIR(Mode); }
    // The same file in the same version: device, inode, size and both times
    // to the nanosecond.
    [[nodiscard]] bool SameVersion(const TFileSnapshot& other) const;
};

// The snapshot of what fstat or stat filled in.
[[nodiscard]] TFileSnapshot SnapshotFromStat(const struct stat& st);

// One stat of the name.
[[nodiscard]] TFileSnapshot StatFile(std::string_view name);
