/*
 * Tests the request-path helpers: percent-decoding, dot-segment normalisation on text, directory
 * checks, hidden-segment detection, and MapRequestPathToDocument. That function turns a request
 * path, a document folder and a default document name into a file path, plus flags for outside,
 * not found, hidden and folder without slash. The PathsTest fixture builds a real tree in a fresh
 * temporary folder during SetUp and deletes it in TearDown. This lets mapping cases that depend on
 * whether a name is a file, a directory or a FIFO run against the real file system. Expected
 * documents are written relative to Base, so they hold for whatever folder mkdtemp picks.
 */
#include "http/http_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;

// A temp folder holding a document folder "www" and its neighbours:
//
//   secret.txt
//   wwwX/y              sibling whose name starts with the folder's
//   www/x.txt
//   www/a b.txt
//   www/..x             a name that merely starts with two dots
//   www/sub/index.html
//   www/.git/config     a hidden folder
//   www/sub2/index.html/   a directory, not a default document
//   www/fifo/index.html    a FIFO, not a default document
class PathsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the string needs writable storage.
        // Each test gets its own empty folder.
        std::string tmpl = (std::filesystem::temp_directory_path() / "tmbx-paths-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        Base = tmpl;
        Root = Base + "/www";
        // create_directory makes one level at a time, so each parent appears in the list before
        // its children.
        for (const char* d : {"/www", "/www/sub", "/www/sub2", "/www/sub2/index.html", "/www/fifo",
                              "/wwwX", "/www/.git"})
            std::filesystem::create_directory(Base + d);
        for (const char* f : {"/secret.txt", "/wwwX/y", "/www/x.txt", "/www/a b.txt", "/www/..x",
                              "/www/sub/index.html", "/www/.git/config"})
            Touch(Base + f);
        // A FIFO named like the default document checks that the mapper does not take it as the
        // default document.
        ASSERT_EQ(::mkfifo((Base + "/www/fifo/index.html").c_str(), 0644), 0);
    }
    // remove_all deletes the whole tree, the FIFO included.
    void TearDown() override { std::filesystem::remove_all(Base); }

    static void Touch(const std::string& path)
    {
        // Creates an empty file. The contents never matter to these tests, only whether the name
        // exists and what kind of entry it is.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }

    // The temporary folder. The document folder Root is its "www" child, and secret.txt and wwwX
    // sit beside it to test climbing out.
    std::string Base;
    std::string Root;
};

} // namespace

TEST(UrlDecodePath, DecodesPercentPairsAndPlus)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::string decoded;
        // Rows without a code page use kCodePageAnsi.
        int codePage = kCodePageAnsi;
    };
    // Decoding never fails. The two characters after a percent sign are always consumed, hex
    // digits add to the byte, and anything else adds nothing. So "%4g" gives 0x04 and "%zz" gives
    // NUL. The decoded bytes are kept when they are valid UTF-8; otherwise, with code page 1252,
    // byte E9 becomes C3 A9.
    const Case kCases[] = {
        {"blank", "/a%20b.txt", "/a b.txt"},
        {"plus stays a plus", "/a+b.txt", "/a+b.txt"},
        {"encoded slash", "/..%2Fx", "/../x"},
        {"either case of hex", "%41%4a%4A", "AJJ"},
        {"one digit at the end", "/%4", "/\x04"},
        {"percent at the end", "/%", "/\0"s},
        {"no hex digit", "/%zz/", "/\0/"s},
        {"digit then junk: both consumed", "%4g.", "\x04."},
        {"blank skipped inside the pair", "% 41",
         "\x04"
         "1"},
        {"UTF-8 kept", "/%C3%A9t%C3%A9", "/\xC3\xA9t\xC3\xA9"},
        {"other bytes pass through code page 0", "/%E9", "/\xE9"},
        {"not UTF-8: converted from a code page", "/%E9", "/\xC3\xA9", 1252},
        {"UTF-8 detected whatever the code page", "/%C3%A9", "/\xC3\xA9", 1252},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UrlDecodePath(c.text, c.codePage), c.decoded);
    }
}

TEST(NormalizeDocPath, ResolvesDotSegmentsAsText)
{
    struct Case
    {
        std::string_view in;
        std::string_view out;
    };
    // "." segments vanish and ".." removes the previous segment, but never climbs above the root:
    // "/../x" gives "/x". A trailing "/." loses its slash ("/a/b/." gives "/a/b"), while other
    // trailing slashes stay. Case is kept, and a relative input stays relative.
    const Case kCases[] = {
        {"", ""},
        {".", ""},
        {"..", ""},
        {"/", "/"},
        {"/.", "/"},
        {"/srv/www/", "/srv/www/"},
        {"/a/b/.", "/a/b"},
        {"/a/./b/./c", "/a/b/c"},
        {"/a/././b", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/../../c", "/c"},
        {"/a/b/c/../..", "/a"},
        {"/a/..", "/"},
        {"/../x", "/x"},
        {"/../../x", "/x"},
        {"/a/../../x", "/x"},
        {"/Srv/WWW/../Tmp", "/Srv/Tmp"},
        // Only whole segments are dots.
        {"/a/..b/c", "/a/..b/c"},
        {"/a/b../c", "/a/b../c"},
        {"/a/.../c", "/a/.../c"},
        {"/a/.x", "/a/.x"},
        {"a/../x", "x"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(NormalizeDocPath(c.in), c.out);
    }
}

TEST_F(PathsTest, IsDirectory)
{
    EXPECT_TRUE(IsDirectory(Root));
    EXPECT_TRUE(IsDirectory(Root + "/"));
    EXPECT_TRUE(IsDirectory("/"));
    EXPECT_FALSE(IsDirectory(Root + "/x.txt"));
    EXPECT_FALSE(IsDirectory(Root + "/missing"));
    EXPECT_FALSE(IsDirectory(""));
    // The embedded NUL must make the check fail rather than cut the path to the existing directory
    // "sub".
    EXPECT_FALSE(IsDirectory(Root + "/sub\0/x"s));
}

TEST_F(PathsTest, MapsRequestPathsBelowTheFolder)
{
    struct Case
    {
        const char* name;
        std::string path;
        std::string document; // relative to Base
        bool outside;
        bool notFound = false;
    };
    // Containment is judged after decoding and normalising, so encoded slashes and dots cannot
    // hide a climb. The comparison is by whole segment and is case-sensitive, so wwwX and WWW lie
    // outside. Document is filled in even when OutsideFlag is set. A NUL from %00 or an
    // undecodable pair stays in the path and sets NotFoundFlag.
    const Case kCases[] = {
        {"root without default document", "/", "/www", false},
        {"file", "/x.txt", "/www/x.txt", false},
        {"no leading slash", "x.txt", "/www/x.txt", false},
        {"encoded blank", "/a%20b.txt", "/www/a b.txt", false},
        {"plus is a plus", "/a+b.txt", "/www/a+b.txt", false},
        {"default document, trailing slash", "/sub/", "/www/sub/index.html", false},
        {"default document, no trailing slash", "/sub", "/www/sub/index.html", false},
        {"default document via encoded dot", "/sub/%2e", "/www/sub/index.html", false},
        {"directory named like the default document", "/sub2/", "/www/sub2/", false},
        {"FIFO named like the default document", "/fifo", "/www/fifo", false},
        {"dot-dot inside the folder", "/sub/../x.txt", "/www/x.txt", false},
        {"dot-dot out of the folder", "/../secret.txt", "/secret.txt", true},
        {"encoded slash cannot hide a dot-dot", "/..%2Fsecret.txt", "/secret.txt", true},
        {"encoded dots", "/%2E%2E/secret.txt", "/secret.txt", true},
        {"deeper climb", "/sub/%2e%2e/%2e%2e/secret.txt", "/secret.txt", true},
        {"climb to the folder itself", "/sub/..", "/www", false},
        {"relative path climbing out", "../secret.txt", "/secret.txt", true},
        {"sibling sharing the folder's prefix", "/../wwwX/y", "/wwwX/y", true},
        {"sibling written without a separator", "X/y", "/www/X/y", false},
        {"case differs from the folder: another folder", "/../WWW/x.txt", "/WWW/x.txt", true},
        {"case differs below the folder: still inside", "/X.TXT", "/www/X.TXT", false},
        {"name starting with two dots", "/..x", "/www/..x", false},
        {"backslash is an ordinary character", "/..%5Cx", "/www/..\\x", false},
        {"NUL names no file", "/x.txt%00.html", "/www/x.txt\0.html"s, false, true},
        {"undecodable pair gives NUL", "/sub/%zz", "/www/sub/\0"s, false, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto m = MapRequestPathToDocument(c.path, Root, "index.html");
        EXPECT_EQ(m.Document, Base + c.document);
        EXPECT_EQ(m.OutsideFlag, c.outside);
        EXPECT_EQ(m.NotFoundFlag, c.notFound);
    }
}

TEST_F(PathsTest, FolderWithDefaultDocumentAtItsRoot)
{
    // The default document is also found when the request names the folder itself.
    const auto m = MapRequestPathToDocument("/", Root + "/sub", "index.html");
    EXPECT_EQ(m.Document, Root + "/sub/index.html");
    EXPECT_FALSE(m.OutsideFlag);
}

TEST_F(PathsTest, FileSystemRootAsFolder)
{
    struct Case
    {
        const char* name;
        std::string path;
        std::string document;
    };
    // With "/" as the folder nothing can lie outside. ".." at the top stays at "/", and "/tmp/.."
    // resolves as text.
    const Case kCases[] = {
        {"the root itself", "/", "/"},
        {"a folder", Base, Base},
        {"a default document", Root + "/sub/", Root + "/sub/index.html"},
        {"dot-dot at the top", "/../x", "/x"},
        {"climb back to the root", "/tmp/..", "/"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto m = MapRequestPathToDocument(c.path, "/", "index.html");
        EXPECT_EQ(m.Document, c.document);
        EXPECT_FALSE(m.OutsideFlag);
    }
}

TEST_F(PathsTest, UnusableFolderPutsEverythingOutside)
{
    // An empty or relative folder cannot be checked, so every request is reported as outside.
    for (const char* docDir : {"", "www", "./www"}) {
        SCOPED_TRACE(docDir);
        EXPECT_TRUE(MapRequestPathToDocument("/x.txt", docDir, "index.html").OutsideFlag);
        EXPECT_TRUE(MapRequestPathToDocument("/", docDir, "index.html").OutsideFlag);
    }
    // A trailing separator on the folder changes nothing.
    const auto m = MapRequestPathToDocument("/x.txt", Root + "/", "index.html");
    EXPECT_EQ(m.Document, Root + "/x.txt");
    EXPECT_FALSE(m.OutsideFlag);
}

TEST_F(PathsTest, FlagsHiddenNamesFoldersWithoutSlashAndPathsPastAFile)
{
    struct Case
    {
        const char* name;
        std::string path;
        bool notFound;
        bool hidden;
        bool folderWithoutSlash;
    };
    // NotFoundFlag is set for a slash or dot segment after a regular file and for a missing folder
    // written with a slash. A name below a file is not flagged. FolderWithoutSlash is set for any
    // directory named without its slash, even one with a default document. HiddenFlag is set by
    // any decoded segment below the folder that begins with a dot, other than the dot steps
    // themselves.
    const Case kCases[] = {
        {"file", "/x.txt", false, false, false},
        {"slash after a file", "/x.txt/", true, false, false},
        {"dot after a file", "/x.txt/.", true, false, false},
        {"encoded dot after a file", "/x.txt/%2e", true, false, false},
        {"name below a file", "/x.txt/y", false, false, false},
        {"missing folder with slash", "/missing/", true, false, false},
        {"folder with slash", "/sub2/", false, false, false},
        {"folder without slash", "/sub2", false, false, true},
        {"folder with default document, no slash", "/sub", false, false, true},
        {"folder named by a dot", "/sub2/.", false, false, false},
        {"root", "/", false, false, false},
        {"hidden folder", "/.git/", false, true, false},
        {"hidden folder without slash", "/.git", false, true, true},
        {"file in a hidden folder", "/.git/config", false, true, false},
        {"encoded hidden name", "/%2egit/config", false, true, false},
        {"hidden file", "/sub/.env", false, true, false},
        {"name with two dots", "/..x", false, true, false},
        {"dot segments are steps, not names", "/sub/./../x.txt", false, false, false},
        {"dot inside a name", "/a.b/c", false, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto m = MapRequestPathToDocument(c.path, Root, "index.html");
        EXPECT_EQ(m.NotFoundFlag, c.notFound);
        EXPECT_EQ(m.HiddenFlag, c.hidden);
        EXPECT_EQ(m.FolderWithoutSlash, c.folderWithoutSlash);
        EXPECT_FALSE(m.OutsideFlag);
    }
}

TEST_F(PathsTest, HiddenNamesCountOnlyBelowTheFolder)
{
    // A document folder that is itself inside a hidden folder serves its
    // ordinary names.
    const std::string hiddenRoot = Root + "/.git";
    // Only segments after the folder are examined, so the ".git" in the folder path sets no flag.
    const auto m = MapRequestPathToDocument("/config", hiddenRoot, "index.html");
    EXPECT_EQ(m.Document, hiddenRoot + "/config");
    EXPECT_FALSE(m.HiddenFlag);
}

TEST(HasHiddenSegment, NamesBeginningWithADot)
{
    struct Case
    {
        std::string_view path;
        bool hidden;
    };
    // A segment is hidden when it begins with a dot and is not exactly "." or "..". So "..." and
    // "..x" count, and a name ending in a dot does not.
    const Case kCases[] = {
        {"", false},       {"/", false},   {"/a/b.txt", false}, {"/.a", true},
        {"/a/.b/c", true}, {".a", true},   {"/a/./b", false},   {"/a/../b", false},
        {"/a/...", true},  {"/a.", false}, {"/a/.b/", true},    {"..x", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(HasHiddenSegment(c.path), c.hidden);
    }
}
