#pragma once
// TWriteAccess: whether this process could write the entries of one folder,
// as the listing's read-only attribute shows it, mostly without a system
// call per entry.
//
// The answer is what access(W_OK) would say. Most of it follows from what
// the entry's look-up (statx) already told: a read-only mount refuses
// everyone; an immutable or append-only file refuses even root; root may
// write anything else; the owner may write exactly when the owner's write
// bit is set (access control lists never change the owner's rights). Only
// for an entry the process does not own is the system asked, since an
// access control list may grant or refuse what the group and other bits
// suggest.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

class TWriteAccess
{
public:
    // folderFd: the open folder the entries are looked up in.
    explicit TWriteAccess(int folderFd);
    // For tests: the mount's state and the process's identity given.
    TWriteAccess(bool readOnlyMount, uid_t effectiveUid);

    // True when the process cannot write the entry name of the folder,
    // given what statx said of it (stx_mode, stx_uid and stx_attributes
    // are used).
    [[nodiscard]] bool CannotWrite(int folderFd, const char* name, const struct statx& st) const;

private:
    bool FReadOnlyMount = false;
    uid_t FEffectiveUid = 0;
};
