/*
 * Checks the file helpers against a temporary folder. They give the size of a name or -1, and the
 * last-write time in UTC or 0. Both follow symbolic links, and both fail as for a missing file on
 * a dangling link or on a name with a NUL inside. The long-path helper returns its input
 * unchanged.
 */
#include "util/file_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "util/support/temp_folder_test.h"

namespace {

// A fresh folder under the system temporary folder, removed with its files.
class FileUtilTest : public TempFolderTest
{
protected:
    // Makes a symbolic link under the test folder that points at the target text as given; a
    // failure is recorded, but the test goes on.
    std::string Link(const std::string& name, const std::string& target) const
    {
        const std::string path = Path(name);
        EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        return path;
    }
};

} // namespace

TEST_F(FileUtilTest, SizeOfFilesAndMissingNames)
{
    const std::string file = WriteFile("five.txt", "12345");
    const std::string empty = WriteFile("empty.txt", "");
    EXPECT_EQ(FileSize64(file), 5);
    EXPECT_EQ(FileSize64(empty), 0);
    // -1 marks a name that cannot be looked up, an empty one included.
    EXPECT_EQ(FileSize64(Path("missing.txt")), -1);
    EXPECT_EQ(FileSize64(""), -1);
    // A NUL byte must not cut the name short and find "five.txt".
    EXPECT_EQ(FileSize64(file + std::string("\0.bak", 5)), -1);
}

TEST_F(FileUtilTest, LastWriteTimeIsUtc)
{
    const std::string file = WriteFile("dated.txt", "x");
    // 1994-11-06 08:49:37.5 UTC.
    const timespec times[2] = {{784111777, 500000000}, {784111777, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // The half second survives in the returned day value, compared within 1e-9 of a day, while the
    // RFC 1123 text drops it.
    const TDateTime value = FileTimeUtc(file);
    EXPECT_NEAR(value, EncodeDateTime(1994, 11, 6, 8, 49, 37, 500), 1e-9);
    EXPECT_EQ(FormatRfc1123Date(false, value), "Sun, 06 Nov 1994 08:49:37");
}

TEST_F(FileUtilTest, MissingFileHasNoTime)
{
    EXPECT_EQ(FileTimeUtc(Path("missing.txt")), 0);
    EXPECT_EQ(FileTimeUtc(""), 0);
    EXPECT_EQ(FileTimeUtc(Path(std::string("a\0b", 3))), 0);
}

TEST_F(FileUtilTest, FollowsSymbolicLinks)
{
    const std::string file = WriteFile("target.txt", "1234567");
    const std::string link = Link("link.txt", file);
    const std::string dangling = Link("dangling.txt", Path("nowhere"));
    EXPECT_EQ(FileSize64(link), 7);
    EXPECT_DOUBLE_EQ(FileTimeUtc(link), FileTimeUtc(file));
    EXPECT_EQ(FileSize64(dangling), -1);
    EXPECT_EQ(FileTimeUtc(dangling), 0);
}

TEST_F(FileUtilTest, FoldersAreFoundToo)
{
    // A folder is found like a file: it has a time and a size of zero or more.
    EXPECT_GT(FileTimeUtc(Folder()), 0);
    EXPECT_GE(FileSize64(Folder()), 0);
}

TEST(LongPathName, ReturnsThePathAsGiven)
{
    const std::string longPath = "/" + std::string(300, 'a');
    EXPECT_EQ(LongPathName(longPath), longPath);
    EXPECT_EQ(LongPathName("//server/share/file"), "//server/share/file");
    EXPECT_EQ(LongPathName(""), "");
}
