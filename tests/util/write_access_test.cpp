// The listing's read-only attribute: what the process could write, decided
// from the entry's look-up where that is conclusive and asked of the system
// otherwise.

#include "util/write_access.h"

#include "util/support/temp_folder_test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr uid_t kMe = 1000;
constexpr uid_t kSomeoneElse = 1001;

struct statx Entry(mode_t mode, uid_t owner, std::uint64_t attributes = 0)
{
    struct statx st = {};
    st.stx_mode = static_cast<std::uint16_t>(S_IFREG | mode);
    st.stx_uid = owner;
    st.stx_attributes_mask = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    st.stx_attributes = attributes;
    return st;
}

TEST(WriteAccess, DecidedFromTheLookUpWhereItIsConclusive)
{
    struct TCase
    {
        const char* What;
        bool ReadOnlyMount;
        uid_t Process;
        struct statx Entry;
        bool CannotWrite;
    };
    const TCase cases[] = {
        {"owner with write bit", false, kMe, Entry(0644, kMe), false},
        {"owner without write bit", false, kMe, Entry(0444, kMe), true},
        {"owner: group and other bits do not count", false, kMe, Entry(0466, kMe), true},
        {"root writes without write bits", false, 0, Entry(0444, kSomeoneElse), false},
        {"immutable refuses root", false, 0, Entry(0644, 0, STATX_ATTR_IMMUTABLE), true},
        {"append-only refuses the owner", false, kMe, Entry(0644, kMe, STATX_ATTR_APPEND), true},
        {"read-only mount refuses root", true, 0, Entry(0777, 0), true},
        {"read-only mount refuses the owner", true, kMe, Entry(0644, kMe), true},
    };
    for (const TCase& c : cases) {
        const TWriteAccess access(c.ReadOnlyMount, c.Process);
        // No folder: a case that needed the system would fail to ask it.
        EXPECT_EQ(access.CannotWrite(-1, "none", c.Entry), c.CannotWrite) << c.What;
    }
}

class WriteAccessFallbackTest : public TempFolderTest
{
};

TEST_F(WriteAccessFallbackTest, OthersFilesAndUnknownAttributesAreAskedOfTheSystem)
{
    WriteFile("f.txt", "x");
    const int folder = ::open(Folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const bool systemSaysWritable = ::faccessat(folder, "f.txt", W_OK, AT_EACCESS) == 0;

    // Owned by someone else: the mode bits claim nothing, the system decides.
    const TWriteAccess access(false, ::geteuid() + 1);
    EXPECT_EQ(access.CannotWrite(folder, "f.txt", Entry(0444, ::geteuid() + 2)),
              !systemSaysWritable);
    // A file system that does not report the attributes: the system decides.
    struct statx unknown = Entry(0000, ::geteuid());
    unknown.stx_attributes_mask = 0;
    EXPECT_EQ(TWriteAccess(false, ::geteuid()).CannotWrite(folder, "f.txt", unknown),
              !systemSaysWritable);
    // A name that is gone cannot be written.
    EXPECT_TRUE(access.CannotWrite(folder, "gone.txt", Entry(0666, ::geteuid() + 2)));
    ::close(folder);
}

} // namespace
