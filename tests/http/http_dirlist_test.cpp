/*
 * Tests the HTML directory listing at several levels. Names are percent-encoded, one entry is
 * formatted as table cells, whole pages are built from a real temporary directory, and a stream
 * serves a page piece by piece. The DirListTest fixture makes a fresh directory for each test,
 * switches local time to UTC, writes files and sets their times. Expected pages are assembled from
 * PageTop, ParentRow and Row, which rebuild the markup the listing emits. Tests that need no files
 * use plain TEST and build THttpDirEntry values or streams directly.
 */
#include "http/http_dirlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// These are the fixed parts around every page: markup up to the end of HEAD, and the close of
// table, body and document.
const std::string kPageHead = "<HTML>\r\n<HEAD>\r\n\r\n<STYLE TYPE=\"text/css\">\r\n"
                              ".dirline { font-family: arial; color: black; font-style: normal; "
                              "}\r\n</STYLE>\r\n"
                              "<TITLE>Directory List</TITLE>\r\n</HEAD>\r\n";
const std::string kPageTail = "</TABLE></BODY></HTML>\r\n";

// The title is passed in already decoded and escaped, exactly as the page shows it.
std::string PageTop(const std::string& title)
{
    return kPageHead + "<BODY><P>Directory of " + title + ":</P>\r\n<TABLE CLASS=\"dirline\">\r\n";
}

// Only the href varies; the link text is copied exactly as the listing writes it.
std::string ParentRow(const std::string& href)
{
    return "<TR><TD><A HREF=\"" + href + "\">[To Parent Directrory]</A></TD></TR>";
}

std::string Row(const std::string& attr, const std::string& size, const std::string& date,
                const std::string& time, const std::string& href, const std::string& text)
{
    return "<TR><TD>" + attr + "</TD><TD ALIGN=\"right\">" + size +
           "</TD><TD WIDTH=\"10\"></TD><TD>" + date + "</TD><TD WIDTH=\"10\"></TD><TD>" + time +
           "</TD><TD WIDTH=\"10\"></TD><TD><A HREF=\"" + href + "\">" + text +
           "</A></TD>\r\n</TR>\r\n";
}

// Listings show local time; the tests run in UTC so the dates are fixed.
class DirListTest : public ::testing::Test
{
protected:
    // tzset makes the new TZ take effect, so file times are shown in UTC.
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // mkdtemp replaces the trailing XXXXXX inside the buffer, so tmpl holds the created name
        // afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "tmbx-list-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        Dir = tmpl;
    }
    // This undoes the mode PageOfASmallTree gives ro.txt. The result is not checked, so tests
    // without that file are unaffected.
    void TearDown() override
    {
        ::chmod((Dir + "/ro.txt").c_str(), 0644);
        std::filesystem::remove_all(Dir);
    }

    // O_TRUNC makes a second write replace the content. An ASSERT failing in this helper leaves
    // only the helper, not the test.
    void WriteFile(const std::string& name, const std::string& content)
    {
        const std::string path = Dir + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ::close(fd);
    }

    // timegm reads the fields as UTC. The same time is set for access and modification, and flags
    // 0 make utimensat follow a symbolic link.
    void SetTime(const std::string& name, int year, int month, int day, int h, int m, int s)
    {
        struct tm t = {};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = h;
        t.tm_min = m;
        t.tm_sec = s;
        const struct timespec times[2] = {{::timegm(&t), 0}, {::timegm(&t), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (Dir + "/" + name).c_str(), times, 0), 0);
    }

    std::string Dir;
};

} // namespace

// Only ASCII letters, digits and '.' are kept; every other byte becomes % and two upper-case hex
// digits. So "-_~" and '/' are encoded, and the UTF-8 "é" becomes two escapes, %C3%A9.
TEST(UrlEncodeName, KeepsDotsDigitsAndLettersOnly)
{
    struct Case
    {
        std::string_view name;
        std::string_view encoded;
    };
    const Case kCases[] = {
        {"my file.txt", "my%20file.txt"},
        {"A.b9", "A.b9"},
        {"-_~", "%2D%5F%7E"},
        {"\"<>&'%", "%22%3C%3E%26%27%25"},
        {"\xC3\xA9", "%C3%A9"},
        {"\xE9", "%E9"},
        {"a/b", "a%2Fb"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UrlEncodeName(c.name), c.encoded);
    }
}

TEST(FormatDirEntry, CellsOfOneRow)
{
    THttpDirEntry file;
    file.Name = "my file.txt";
    // 5 << 30 is 5368709120, beyond 32 bits and printed in full in the size cell.
    file.SetSize(std::int64_t{5} << 30);
    file.Year = 2024;
    file.Month = 1;
    file.Day = 5;
    file.Hour = 9;
    file.Min = 7;
    file.Sec = 4;
    file.ReadOnly = true;
    file.Hidden = true;
    // The five attribute letters are: 'd' for a directory, 'r', 'w' unless read-only, 's' for a
    // system entry, and 'h' for hidden, each '-' when not set. So this read-only hidden file shows
    // "-r--h".
    const std::string fileCells =
        "<TD>-r--h</TD><TD ALIGN=\"right\">5368709120</TD>"
        "<TD WIDTH=\"10\"></TD><TD>Jan 05, 2024</TD><TD WIDTH=\"10\"></TD>"
        "<TD>09:07:04</TD><TD WIDTH=\"10\"></TD>";

    THttpDirEntry dir = file;
    dir.Name = "d";
    dir.Directory = true;
    dir.ReadOnly = false;
    dir.Hidden = false;
    dir.SysFile = true;

    struct Case
    {
        const char* name;
        const THttpDirEntry* entry;
        std::string_view path;
        std::string cells;
    };
    // A path without a trailing slash gets one before the name, and the path is put into the link
    // as given, "%20" included. A directory shows no size, and its link ends in '/'.
    const Case kCases[] = {
        {"file below the root", &file, "/",
         fileCells + "<TD><A HREF=\"/my%20file.txt\">my file.txt</A></TD>\r\n"},
        {"file, path with a slash", &file, "/a/",
         fileCells + "<TD><A HREF=\"/a/my%20file.txt\">my file.txt</A></TD>\r\n"},
        {"file, path without a slash", &file, "/a",
         fileCells + "<TD><A HREF=\"/a/my%20file.txt\">my file.txt</A></TD>\r\n"},
        {"directory: no size, link ends with a slash", &dir, "/a%20b/",
         "<TD>drws-</TD><TD ALIGN=\"right\"></TD><TD WIDTH=\"10\"></TD><TD>Jan 05, 2024</TD>"
         "<TD WIDTH=\"10\"></TD><TD>09:07:04</TD><TD WIDTH=\"10\"></TD>"
         "<TD><A HREF=\"/a%20b/d/\">d</A></TD>\r\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatDirEntry(*c.entry, c.path), c.cells);
    }

    THttpDirEntry label = file;
    label.VolumeID = true;
    // A volume label and the ".." entry each give no cells at all.
    EXPECT_EQ(FormatDirEntry(label, "/"), "");
    THttpDirEntry dots = file;
    dots.Name = "..";
    EXPECT_EQ(FormatDirEntry(dots, "/"), "");
}

TEST_F(DirListTest, PageOfASmallTree)
{
    std::filesystem::create_directory(Dir + "/alpha");
    std::filesystem::create_directory(Dir + "/Zed");
    WriteFile("B.txt", "hello");
    WriteFile("a.txt", "abc");
    WriteFile(".hidden", "");
    WriteFile("ro.txt", "ro");
    WriteFile("my file.txt", "four");
    WriteFile("\xC3\xA9t\xC3\xA9.txt", "1");
    // The FIFO is neither directory nor regular file, so its row below shows 's' and size 0.
    ASSERT_EQ(::mkfifo((Dir + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((Dir + "/ro.txt").c_str(), 0444), 0);
    SetTime("alpha", 2024, 1, 5, 9, 7, 5);
    SetTime("Zed", 2023, 12, 31, 23, 59, 59);
    for (const char* f :
         {"B.txt", "a.txt", ".hidden", "ro.txt", "my file.txt", "\xC3\xA9t\xC3\xA9.txt", "fifo"})
        SetTime(f, 2024, 2, 29, 13, 45, 31);

    // Root ignores permission bits, so nothing is read-only to it.
    const std::string readOnly = ::geteuid() == 0 ? "-rw--" : "-r---";
    // Times to the second, as Last-Modified gives them.
    const std::string d = "Feb 29, 2024";
    const std::string t = "13:45:31";
    // Directories come first, in an order that ignores case ("alpha" before "Zed"), each with an
    // empty size cell. The parent row links to "/".
    const std::string folders =
        PageTop("/files/") + ParentRow("/") +
        Row("drw--", "", "Jan 05, 2024", "09:07:05", "/files/alpha/", "alpha") +
        Row("drw--", "", "Dec 31, 2023", "23:59:59", "/files/Zed/", "Zed");
    // The UTF-8 name shows as HTML entities, while its link encodes each byte.
    const std::string files =
        Row("-rw--", "3", d, t, "/files/a.txt", "a.txt") +
        Row("-rw--", "5", d, t, "/files/B.txt", "B.txt") +
        Row("-rws-", "0", d, t, "/files/fifo", "fifo") +
        Row("-rw--", "4", d, t, "/files/my%20file.txt", "my file.txt") +
        Row(readOnly, "2", d, t, "/files/ro.txt", "ro.txt") +
        Row("-rw--", "1", d, t, "/files/%C3%A9t%C3%A9.txt", "&eacute;t&eacute;.txt");
    // 9 entries counts the two directories. The bytes are 3+5+0+4+2+1 plus the empty .hidden, so
    // 15; dropping .hidden leaves 8 entries and still 15 bytes.
    EXPECT_EQ(BuildDirList(Dir, "/files/", true),
              folders + Row("-rw-h", "0", d, t, "/files/.hidden", ".hidden") + files +
                  "<TR><TD COLSPAN=\"8\">Total: 9 file(s), 15 byte(s)</TD></TR>" + kPageTail);
    // Without hidden entries the hidden file is neither listed nor counted.
    EXPECT_EQ(BuildDirList(Dir, "/files/", false),
              folders + files + "<TR><TD COLSPAN=\"8\">Total: 8 file(s), 15 byte(s)</TD></TR>" +
                  kPageTail);
}

TEST_F(DirListTest, TitleAndParentLinkFollowTheRequestPath)
{
    struct Case
    {
        const char* path;
        std::string title;
        std::string parentRow;
    };
    // The title decodes "%20" and drops "." segments, so "/x/./y/" shows as "/x/y/". The parent
    // link is the raw path cut after its second-to-last segment, "/x/./". The root gets no parent
    // row, and "/a" has the same parent as "/a/".
    const Case kCases[] = {
        {"/", "/", ""},
        {"/a/", "/a/", ParentRow("/")},
        {"/a", "/a", ParentRow("/")},
        {"/a/b/", "/a/b/", ParentRow("/a/")},
        {"/a/b", "/a/b", ParentRow("/a/")},
        {"/a%20b/c/", "/a b/c/", ParentRow("/a%20b/")},
        {"/x/./y/", "/x/y/", ParentRow("/x/./")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        // An empty directory lists no entry and no total.
        EXPECT_EQ(BuildDirList(Dir, c.path, true),
                  PageTop(c.title) + c.parentRow + "<TR><TD>No file</TD></TR>" + kPageTail);
    }
}

TEST_F(DirListTest, RequestPathCannotInjectMarkup)
{
    WriteFile("f", "");
    SetTime("f", 2024, 1, 1, 0, 0, 0);
    // As received on the request line: quotes and angle brackets unencoded.
    const std::string path = "/q\"><b>&x/";
    // In this escape, '"' becomes &#34;, '>' becomes &gt;, '<' becomes &lt; and '&' becomes &amp;.
    // The final '/' of the path stays outside the escaped part, and the file link is built on the
    // same escaped text.
    const std::string escaped = "/q&#34;&gt;&lt;b&gt;&amp;x";
    EXPECT_EQ(BuildDirList(Dir, path, true),
              PageTop(escaped + "/") + ParentRow("/") +
                  Row("-rw--", "0", "Jan 01, 2024", "00:00:00", escaped + "/f", "f") +
                  "<TR><TD COLSPAN=\"8\">Total: 1 file(s), 0 byte(s)</TD></TR>" + kPageTail);

    // The quote sits in a segment that only the parent link repeats, so that link must be escaped
    // as well.
    const std::string deeper = BuildDirList(Dir, "/a\"onmouseover=\"x/b/", true).value();
    EXPECT_NE(deeper.find(ParentRow("/a&#34;onmouseover=&#34;x/")), std::string::npos);
    EXPECT_EQ(deeper.find("\"onmouseover"), std::string::npos);
}

TEST_F(DirListTest, FilterHidesChangesAndSeesDirectoriesFirst)
{
    std::filesystem::create_directory(Dir + "/zdir");
    WriteFile("a.txt", "abc");
    WriteFile("b.txt", "b");
    for (const char* f : {"zdir", "a.txt", "b.txt"})
        SetTime(f, 2024, 1, 1, 0, 0, 0);

    std::vector<std::string> seen;
    // The filter runs once for each entry, directories first, and may change any field before the
    // rows are sorted and totalled.
    const std::string page = *BuildDirList(Dir, "/", true, [&](THttpDirEntry& e) {
        seen.push_back(e.Name);
        if (e.Name == "a.txt") {
            // Renamed and grown past 4 GiB: sorted under its new name, its
            // full size in the row and in the total.
            e.Name = "c.txt";
            e.SetSize(std::int64_t{5} << 30);
        }
        if (e.Name == "zdir")
            e.Directory = false; // the group stays the one it was found in
    });
    // "zdir" is seen first because directories are read before files.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "zdir");

    const std::string date = "Jan 01, 2024";
    const std::string time = "00:00:00";
    // The renamed file sorts after b.txt under its new name. zdir keeps first place but now shows
    // as a file of size 0. The total is 5368709120 + 1 = 5368709121 bytes.
    EXPECT_EQ(page, PageTop("/") + Row("-rw--", "0", date, time, "/zdir", "zdir") +
                        Row("-rw--", "1", date, time, "/b.txt", "b.txt") +
                        Row("-rw--", "5368709120", date, time, "/c.txt", "c.txt") +
                        "<TR><TD COLSPAN=\"8\">Total: 3 file(s), 5368709121 byte(s)</TD></TR>" +
                        kPageTail);

    // Hiding every entry gives the same page as an empty directory.
    EXPECT_EQ(BuildDirList(Dir, "/", true, [](THttpDirEntry& e) { e.Visible = false; }),
              PageTop("/") + "<TR><TD>No file</TD></TR>" + kPageTail);

    // A volume label set by the filter gives an empty row, still counted.
    const std::string labelled =
        *BuildDirList(Dir, "/", true, [](THttpDirEntry& e) { e.VolumeID = e.Name == "zdir"; });
    EXPECT_NE(labelled.find("\r\n<TR></TR>\r\n"), std::string::npos);
    EXPECT_NE(labelled.find("Total: 3 file(s)"), std::string::npos);
}

TEST_F(DirListTest, UnreadableDirectoryGivesNoPage)
{
    // An empty page would claim the folder is empty.
    EXPECT_FALSE(BuildDirList(Dir + "/missing", "/missing/", true).has_value());
    EXPECT_FALSE(ReadDirEntries(Dir + "/missing", true).has_value());
    WriteFile("file", "");
    // A regular file where a directory is expected also gives no page.
    EXPECT_FALSE(BuildDirList(Dir + "/file", "/file/", true).has_value());
    // Root reads any folder whatever its permissions.
    if (::geteuid() == 0)
        GTEST_SKIP() << "permission bits do not bind root";
    std::filesystem::create_directory(Dir + "/closed");
    // Mode 0 takes away the right to read the directory.
    ASSERT_EQ(::chmod((Dir + "/closed").c_str(), 0), 0);
    EXPECT_FALSE(BuildDirList(Dir + "/closed", "/closed/", true).has_value());
    ::chmod((Dir + "/closed").c_str(), 0755);
}

TEST(FormatDirEntry, NumbersAFilterSetOutOfRangeKeepTheirPrintfForm)
{
    // A filter may put anything into the date and time fields; each is
    // written as printf writes "%2.2d" (the year "%4.4d").
    struct Case
    {
        const char* name;
        int year, month, day, hour, min, sec;
        const char* date;
        const char* time;
    };
    // A month outside 1 to 12 gives an empty name, hence " 05, 2024". "%2.2d" pads to at least two
    // digits but prints wider numbers whole, and -5 becomes "-05". "%4.4d" turns -7 into "-0007".
    const Case kCases[] = {
        {"ordinary", 2024, 1, 5, 9, 7, 4, "Jan 05, 2024", "09:07:04"},
        {"zeros", 0, 12, 0, 0, 0, 0, "Dec 00, 0000", "00:00:00"},
        {"month out of range", 2024, 13, 5, 9, 7, 4, " 05, 2024", "09:07:04"},
        {"month zero", 2024, 0, 5, 9, 7, 4, " 05, 2024", "09:07:04"},
        {"wide numbers", 12345, 2, 100, 24, 123, 99, "Feb 100, 12345", "24:123:99"},
        {"negative numbers", -7, 3, -5, -1, -12, -123, "Mar -05, -0007", "-01:-12:-123"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        THttpDirEntry e;
        e.Name = "f";
        e.Year = c.year;
        e.Month = c.month;
        e.Day = c.day;
        e.Hour = c.hour;
        e.Min = c.min;
        e.Sec = c.sec;
        EXPECT_EQ(FormatDirEntry(e, "/"),
                  "<TD>-rw--</TD><TD ALIGN=\"right\">0</TD><TD WIDTH=\"10\"></TD><TD>" +
                      std::string(c.date) + "</TD><TD WIDTH=\"10\"></TD><TD>" +
                      std::string(c.time) +
                      "</TD><TD WIDTH=\"10\"></TD><TD><A HREF=\"/f\">f</A></TD>\r\n");
    }
}

TEST_F(DirListTest, SymbolicLinksAreFollowedAndDanglingOnesListed)
{
    std::filesystem::create_directory(Dir + "/target");
    WriteFile("data.txt", "12345");
    std::filesystem::create_directory_symlink("target", Dir + "/dirlink");
    std::filesystem::create_symlink("data.txt", Dir + "/filelink");
    std::filesystem::create_symlink("nowhere", Dir + "/dangling");
    // Hidden entries are included, and find returns a pointer into this vector or null.
    const std::vector<THttpDirEntry> entries = ReadDirEntries(Dir, true).value();
    const auto find = [&](const std::string& name) -> const THttpDirEntry* {
        for (const auto& e : entries)
            if (e.Name == name)
                return &e;
        return nullptr;
    };
    // The five are target, data.txt and the three links.
    ASSERT_EQ(entries.size(), 5u);
    // A link to a directory lists as a directory, a link to a file with the
    // file's size; a link that leads nowhere is neither, so a system entry.
    ASSERT_NE(find("dirlink"), nullptr);
    EXPECT_TRUE(find("dirlink")->Directory);
    ASSERT_NE(find("filelink"), nullptr);
    EXPECT_FALSE(find("filelink")->Directory);
    EXPECT_EQ(find("filelink")->Size(), 5);
    ASSERT_NE(find("dangling"), nullptr);
    EXPECT_TRUE(find("dangling")->SysFile);
    EXPECT_FALSE(find("dangling")->Directory);
}

TEST_F(DirListTest, NamesAreOrderedByTheLocaleCollationOfTheirLowerCase)
{
    // The order must be what comparing the lower-cased names with the
    // locale's collation gives, names differing only in case by their
    // bytes. The names mix case, digits, punctuation and non-ASCII letters.
    const std::vector<std::string> names = {"b.txt",
                                            "B2.txt",
                                            "a-b",
                                            "a_b",
                                            "A.b",
                                            "\xC3\xA9t\xC3\xA9",
                                            "\xC3\x89T\xC3\x89",
                                            "zeta",
                                            "Zeta",
                                            "10",
                                            "9",
                                            "\xE2\x82\xAC",
                                            "~tilde",
                                            "\xE9raw"};
    for (const auto& n : names)
        WriteFile(n, "");
    // A locale this system lacks is skipped rather than failed.
    for (const char* locale : {"C", "C.UTF-8"}) {
        if (std::setlocale(LC_ALL, locale) == nullptr)
            continue;
        SCOPED_TRACE(locale);
        std::vector<std::string> expected = names;
        // Folding decodes each code point with NextCodePoint and lower-cases it with towlower.
        // Collation then compares the folded strings, and a tie falls back to comparing the raw
        // bytes.
        const auto folded = [](const std::string& name) {
            std::wstring out;
            for (std::size_t pos = 0; pos < name.size();)
                out += static_cast<wchar_t>(
                    std::towlower(static_cast<wint_t>(NextCodePoint(name, pos))));
            return out;
        };
        std::sort(expected.begin(), expected.end(),
                  [&](const std::string& a, const std::string& b) {
                      const int c = std::wcscoll(folded(a).c_str(), folded(b).c_str());
                      return c != 0 ? c < 0 : a < b;
                  });
        // The link texts of the page, in order.
        std::vector<std::string> listed;
        const std::string page = BuildDirList(Dir, "/", true).value();
        // Each anchor's text lies between the `">` after its href and the next "</A>". At "/"
        // there is no parent row, so only entries are collected.
        for (std::size_t pos = page.find("<A HREF=\""); pos != std::string::npos;
             pos = page.find("<A HREF=\"", pos + 1)) {
            const std::size_t text = page.find("\">", pos) + 2;
            listed.push_back(page.substr(text, page.find("</A>", text) - text));
        }
        std::vector<std::string> expectedShown;
        for (const auto& n : expected)
            expectedShown.push_back(HtmlEscapeText(n));
        EXPECT_EQ(listed, expectedShown);
    }
    // This resets the locale to "C" so later tests are not affected by the last one set here.
    std::setlocale(LC_ALL, "C");
}

TEST(THttpDirListStream, ReadsSeeksAndRefusesWrites)
{
    // Head "0123", no entries and tail "456789" make a 10-byte page.
    THttpDirListStream stream("0123", "/", {}, "456789");
    EXPECT_EQ(stream.Size(), 10);
    char buf[4] = {};
    EXPECT_EQ(stream.Read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    // Two bytes before the end of 10 is position 8, so the read below gets only "89".
    EXPECT_EQ(stream.Seek(-2, TSeekOrigin::soEnd), 8);
    EXPECT_EQ(stream.Read(buf, 4), 2);
    EXPECT_EQ(std::string(buf, 2), "89");
    EXPECT_EQ(stream.Read(buf, 4), 0);
    // A negative target returns -1 and leaves the position at 10.
    EXPECT_EQ(stream.Seek(-1, TSeekOrigin::soBeginning), -1);
    EXPECT_EQ(stream.Position(), 10);
    // Seeking past the end is accepted, but reading there gives nothing.
    EXPECT_EQ(stream.Seek(20, TSeekOrigin::soBeginning), 20);
    EXPECT_EQ(stream.Read(buf, 4), 0);
    stream.SetPosition(0);
    // Write stores nothing; reading from 0 still gives the original bytes.
    EXPECT_EQ(stream.Write("xy", 2), 0);
    EXPECT_EQ(stream.Read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
}

TEST(THttpDirListStream, LargePageIsProducedExactlyWhileRead)
{
    // Enough rows to go well past what the stream writes ahead, with an
    // entry whose fields only a filter could give, kept whole.
    std::vector<THttpDirEntry> entries;
    std::string expected = "head";
    // The first 100 entries are directories, every seventh name ends in "é", and sizes grow by
    // 1000003 per entry.
    for (int i = 0; i < 6000; ++i) {
        THttpDirEntry& e = entries.emplace_back();
        e.Name = "entry " + std::to_string(i) + (i % 7 == 0 ? "\xC3\xA9" : "");
        e.Directory = i < 100;
        e.SetSize(std::int64_t{i} * 1000003);
        e.Year = 2024;
        e.Month = 1 + i % 12;
        e.Day = 1 + i % 28;
        e.Hour = i % 24;
        e.Min = i % 60;
        e.Sec = (i * 7) % 60;
        // Hour 1000 and year 40000 are values only a filter could set, and they must come out
        // whole.
        if (i == 4321)
            e.Hour = 1000;
        if (i == 4322)
            e.Year = 40000;
        expected += "<TR>" + FormatDirEntry(e, "/big/") + "</TR>\r\n";
    }
    expected += "tail";
    // The page must be more than twice what the stream keeps written ahead, so reading has to
    // produce rows beyond that store.
    ASSERT_GT(expected.size(), 2 * THttpDirListStream::kKeptBytes);

    THttpDirListStream stream("head", "/big/", entries, "tail");
    // The full length is known before any byte is read.
    ASSERT_EQ(stream.Size(), std::ssize(expected));

    // Read in odd pieces that straddle the chunks.
    std::string got;
    char buf[7777];
    // A 7777-byte buffer makes reads end at uneven places inside rows.
    for (std::int64_t n; (n = stream.Read(buf, sizeof(buf))) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(got, expected);

    struct Case
    {
        const char* name;
        std::int64_t position;
    };
    // Each jump, backward or forward, must give the same bytes as the full page at that place.
    // Near the end, substr is cut to the 3 bytes left, the same count the read returns.
    const Case kCases[] = {
        {"back to the start", 0},
        {"inside the part written ahead", 1000},
        {"well inside the later rows", std::ssize(expected) - 100000},
        {"just before the end", std::ssize(expected) - 3},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        stream.SetPosition(c.position);
        const std::int64_t n = stream.Read(buf, sizeof(buf));
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
                  expected.substr(static_cast<std::size_t>(c.position), sizeof(buf)));
    }
}
