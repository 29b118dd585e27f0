// Directory listings over real loopback sockets: the page of a small tree
// byte for byte, HEAD, the root and empty folders, link escaping and the
// filter event.

#include "integration/support/http_server_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// An odd second: the listing shows times to two seconds, rounded down.
constexpr time_t kEntryTime = 1705314601;

void SetFileTime(const std::string& path)
{
    const timespec times[2] = {{kEntryTime, 0}, {kEntryTime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The date and time cells as the listing writes them, in local time.
std::string DateTimeCells()
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm local
    {
    };
    const time_t t = kEntryTime;
    localtime_r(&t, &local);
    char buf[128];
    std::snprintf(buf, sizeof(buf),
                  "<TD>%s %02d, %04d</TD><TD WIDTH=\"10\"></TD><TD>%02d:%02d:%02d</TD>",
                  kMonths[local.tm_mon], local.tm_mday, local.tm_year + 1900, local.tm_hour,
                  local.tm_min, local.tm_sec & ~1);
    return buf;
}

std::string Row(std::string_view attr, std::string_view size, std::string_view href,
                std::string_view text)
{
    return "<TR><TD>" + std::string(attr) + "</TD><TD ALIGN=\"right\">" + std::string(size) +
           "</TD><TD WIDTH=\"10\"></TD>" + DateTimeCells() +
           "<TD WIDTH=\"10\"></TD><TD><A HREF=\"" + std::string(href) + "\">" + std::string(text) +
           "</A></TD>\r\n</TR>\r\n";
}

std::string Page(std::string_view title, std::string_view parent, std::string_view rows,
                 std::string_view total)
{
    std::string page = "<HTML>\r\n<HEAD>\r\n\r\n<STYLE TYPE=\"text/css\">\r\n"
                       ".dirline { font-family: arial; color: black; font-style: normal; }\r\n"
                       "</STYLE>\r\n<TITLE>Directory List</TITLE>\r\n</HEAD>\r\n"
                       "<BODY><P>Directory of " +
                       std::string(title) + ":</P>\r\n<TABLE CLASS=\"dirline\">\r\n";
    if (!parent.empty())
        page +=
            "<TR><TD><A HREF=\"" + std::string(parent) + "\">[To Parent Directrory]</A></TD></TR>";
    page += rows;
    page += total;
    page += "</TABLE></BODY></HTML>\r\n";
    return page;
}

std::string Total(int files, long long bytes)
{
    return "<TR><TD COLSPAN=\"8\">Total: " + std::to_string(files) + " file(s), " +
           std::to_string(bytes) + " byte(s)</TD></TR>";
}

} // namespace

class HttpDirListTest : public HttpServerTest
{
protected:
    void SetUp() override
    {
        HttpServerTest::SetUp();
        SetFileTime(MakeDir("sub/A dir"));
        SetFileTime(WriteFile("sub/b.txt", "hello"));
        SetFileTime(WriteFile("sub/my file.txt", "abc"));
        SetFileTime(WriteFile("sub/.hidden", "h"));
        SetFileTime(WriteFile("sub/caf\xC3\xA9.txt", "cc"));
        SetFileTime(WriteFile("sub/x&y.txt", "xyz!"));
        const std::string pipe = DocRoot() + "/sub/pipe";
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
        SetFileTime(pipe);
        SetFileTime(MakeDir("emptydir"));
        SetFileTime(DocRoot() + "/sub");
        StartServer();
    }

    // The rows of sub/ in the order the page lists them: folders first,
    // then files, each by name.
    static std::string SubRows(std::string_view base)
    {
        const std::string b(base);
        return Row("drw--", "", b + "A%20dir", "A dir") +
               Row("-rw-h", "1", b + ".hidden", ".hidden") +
               Row("-rw--", "5", b + "b.txt", "b.txt") +
               Row("-rw--", "2", b + "caf%C3%A9.txt", "caf&eacute;.txt") +
               Row("-rw--", "3", b + "my%20file.txt", "my file.txt") +
               Row("-rws-", "0", b + "pipe", "pipe") +
               Row("-rw--", "4", b + "x%26y.txt", "x&amp;y.txt");
    }

    static std::string HeaderFor(const std::string& page)
    {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
               std::to_string(page.size()) + "\r\nPragma: no-cache\r\n" + std::string(kCorsHeader) +
               "\r\n";
    }
};

TEST_F(HttpDirListTest, PageOfSmallTreeIsExact)
{
    const std::string page = Page("/sub/", "/", SubRows("/sub/"), Total(7, 15));
    auto client = Connect();
    const THttpAnswer answer = Exchange(*client, "GET /sub/ HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(answer.HeaderBlock, HeaderFor(page));
    EXPECT_EQ(answer.Body, page);

    // Without the trailing slash the links still lead into the folder.
    const THttpAnswer noSlash = Exchange(*client, "GET /sub HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(noSlash.Body, Page("/sub", "/", SubRows("/sub/"), Total(7, 15)));

    // HEAD announces the page's length and sends nothing after the header.
    const THttpAnswer head = Exchange(*client, "HEAD /sub/ HTTP/1.1\r\nHost: t\r\n\r\n", true);
    EXPECT_EQ(head.HeaderBlock, HeaderFor(page));
    EXPECT_EQ(Exchange(*client, "GET /emptydir/ HTTP/1.1\r\nHost: t\r\n\r\n").StatusLine(),
              "HTTP/1.1 200 OK");
    EXPECT_TRUE(client->Received().empty());
}

TEST_F(HttpDirListTest, RootAndEmptyFolder)
{
    auto client = Connect();
    const THttpAnswer root = Exchange(*client, "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(root.Body,
              Page("/", "",
                   Row("drw--", "", "/emptydir", "emptydir") + Row("drw--", "", "/sub", "sub"),
                   Total(2, 0)));

    const THttpAnswer empty = Exchange(*client, "GET /emptydir/ HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(empty.Body, Page("/emptydir/", "/", "<TR><TD>No file</TD></TR>", ""));
    const THttpAnswer nested = Exchange(*client, "GET /sub/A%20dir/ HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(nested.Body, Page("/sub/A dir/", "/sub", "<TR><TD>No file</TD></TR>", ""));
}

TEST_F(HttpDirListTest, RequestPathCannotAddMarkupToLinks)
{
    SetFileTime(WriteFile("we\"ird/f.txt", "f"));
    auto client = Connect();
    const THttpAnswer answer = Exchange(*client, "GET /we\"ird/ HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.Body, Page("/we&#34;ird/", "/",
                                Row("-rw--", "1", "/we&#34;ird/f.txt", "f.txt"), Total(1, 1)));
}

TEST_F(HttpDirListTest, FilterEventHidesAndRenames)
{
    Server().OnFilterDirEntry = [](THttpServer&, THttpConnection& client, THttpDirEntry& entry) {
        EXPECT_EQ(client.Path(), "/sub/");
        if (entry.Name.starts_with(".") || entry.Directory || entry.SysFile)
            entry.Visible = false;
        else if (entry.Name == "b.txt")
            entry.Name = "zz.txt"; // sorted under its new name
    };
    auto client = Connect();
    const THttpAnswer answer = Exchange(*client, "GET /sub/ HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(answer.Body, Page("/sub/", "/",
                                Row("-rw--", "2", "/sub/caf%C3%A9.txt", "caf&eacute;.txt") +
                                    Row("-rw--", "3", "/sub/my%20file.txt", "my file.txt") +
                                    Row("-rw--", "4", "/sub/x%26y.txt", "x&amp;y.txt") +
                                    Row("-rw--", "5", "/sub/zz.txt", "zz.txt"),
                                Total(4, 14)));

    Server().OnFilterDirEntry = [](THttpServer&, THttpConnection&, THttpDirEntry& entry) {
        entry.Visible = false;
    };
    EXPECT_EQ(Exchange(*client, "GET /sub/ HTTP/1.1\r\nHost: t\r\n\r\n").Body,
              Page("/sub/", "/", "<TR><TD>No file</TD></TR>", ""));
}
