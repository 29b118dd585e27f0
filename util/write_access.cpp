/*
 * Decides per folder entry whether the process cannot write it. The constructor records once
 * whether the folder's file system is mounted read-only, and the process's effective user.
 * CannotWrite answers from statx fields where they settle the question, and otherwise asks
 * faccessat with the effective identity.
 */
#include "util/write_access.h"

#include <sys/statvfs.h>
#include <unistd.h>

TWriteAccess::TWriteAccess(int folderFd) : FEffectiveUid(::geteuid())
{
    struct statvfs fs = {};
    // A failing fstatvfs counts as writable, leaving the answer to the per-entry checks.
    FReadOnlyMount = ::fstatvfs(folderFd, &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

TWriteAccess::TWriteAccess(bool readOnlyMount, uid_t effectiveUid)
    : FReadOnlyMount(readOnlyMount), FEffectiveUid(effectiveUid)
{
}

bool TWriteAccess::CannotWrite(int folderFd, const char* name, const struct statx& st) const
{
    if (FReadOnlyMount)
        return true;
    const bool attributesKnown =
        (st.stx_attributes_mask & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) ==
        (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND);
    if (attributesKnown) {
        if ((st.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0)
            return true;
        if (FEffectiveUid == 0)
            return false;
        if (st.stx_uid == FEffectiveUid)
            return (st.stx_mode & S_IWUSR) == 0;
    }
    return ::faccessat(folderFd, name, W_OK, AT_EACCESS) != 0;
}
