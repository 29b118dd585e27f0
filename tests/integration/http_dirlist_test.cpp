// Directory listings over real loopback sockets: the page of a small tree
// byte for byte, HEAD, the root and empty folders, link escaping, the filter
// event, the redirect of a folder without its slash, hidden names and
// folders that cannot be read.

#include "integration/support/http_server_fixture.h"

#include "util/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// An odd second: the listing shows it as it is, as Last-Modified does.
constexpr time_t kEntryTime = 1705314601;

// Access and modification times both become kEntryTime with zero nanoseconds, so every row shows
// the same date and time cells.
void SetFileTime(const std::string& path)
{
    const timespec times[2] = {{kEntryTime, 0}, {kEntryTime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The date and time cells as the listing writes them, in local time.
std::string DateTimeCells()
{
    // The cells are rebuilt by hand in local time, as the listing writes them: month name,
    // zero-padded day, four-digit year from tm_year + 1900, and 24-hour time.
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm local
    {
    };
    const time_t t = kEntryTime;
    // localtime_r fills the caller's struct rather than shared static storage.
    localtime_r(&t, &local);
    char buf[128];
    std::snprintf(buf, sizeof(buf),
                  "<TD>%s %02d, %04d</TD><TD WIDTH=\"10\"></TD><TD>%02d:%02d:%02d</TD>",
                  kMonths[local.tm_mon], local.tm_mday, local.tm_year + 1900, local.tm_hour,
                  local.tm_min, local.tm_sec);
    return buf;
}

// One row as the listing writes it; href must arrive already percent-encoded and text already
// HTML-escaped, as SubRows passes them. A folder row passes an empty size cell.
std::string Row(std::string_view attr, std::string_view size, std::string_view href,
                std::string_view text)
{
    return "<TR><TD>" + std::string(attr) + "</TD><TD ALIGN=\"right\">" + std::string(size) +
           "</TD><TD WIDTH=\"10\"></TD>" + DateTimeCells() +
           "<TD WIDTH=\"10\"></TD><TD><A HREF=\"" + std::string(href) + "\">" + std::string(text) +
           "</A></TD>\r\n</TR>\r\n";
}

// An empty parent leaves out the parent link, as the root's page does; an empty total leaves out
// the total line, as an empty folder's page does.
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

// The page's last row; for example Total(2, 0) writes Total: 2 file(s), 0 byte(s).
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
        // The tree holds a folder with a space in its name, files of 5, 3, 2 and 4 bytes whose
        // names need escaping or not, a one-byte hidden file and a FIFO.
        SetFileTime(MakeDir("sub/A dir"));
        SetFileTime(WriteFile("sub/b.txt", "hello"));
        SetFileTime(WriteFile("sub/my file.txt", "abc"));
        SetFileTime(WriteFile("sub/.hidden", "h"));
        SetFileTime(WriteFile("sub/caf\xC3\xA9.txt", "cc"));
        SetFileTime(WriteFile("sub/x&y.txt", "xyz!"));
        const std::string pipe = DocRoot() + "/sub/pipe";
        // The FIFO is listed like a file, with attributes -rws- and size 0, as SubRows expects.
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
        SetFileTime(pipe);
        SetFileTime(MakeDir("emptydir"));
        // sub's own times are set last, because adding each entry above changed the folder's
        // modification time.
        SetFileTime(DocRoot() + "/sub");
        StartServer();
    }

    // The rows of sub/ in the order the page lists them: folders first,
    // then files, each by name.
    static std::string SubRows(std::string_view base)
    {
        // Worked encodings: the space becomes %20 in the link; the non-ASCII bytes become %C3%A9
        // in the link and an entity in the text; & becomes %26 in the link and &amp; in the text.
        // .hidden has no row.
        const std::string b(base);
        return Row("drw--", "", b + "A%20dir/", "A dir") + Row("-rw--", "5", b + "b.txt", "b.txt") +
               Row("-rw--", "2", b + "caf%C3%A9.txt", "caf&eacute;.txt") +
               Row("-rw--", "3", b + "my%20file.txt", "my file.txt") +
               Row("-rws-", "0", b + "pipe", "pipe") +
               Row("-rw--", "4", b + "x%26y.txt", "x&amp;y.txt");
    }

    static std::string HeaderFor(const std::string& page)
    {
        // Content-Length is the page's byte count; there is no Date line, since answers are
        // compared through UndatedHeaderBlock.
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
               std::to_string(page.size()) + "\r\nPragma: no-cache\r\n" + std::string(kCorsHeader) +
               "\r\n";
    }
};

// Total(6, 14): the six rows include the folder, and the bytes add up as 5 + 2 + 3 + 0 + 4 = 14.
TEST_F(HttpDirListTest, PageOfSmallTreeIsExact)
{
    // The hidden file is not listed.
    const std::string page = Page("/sub/", "/", SubRows("/sub/"), Total(6, 14));
    auto client = Connect();
    const THttpAnswer answer = Exchange(*client, "GET /sub/ HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(UndatedHeaderBlock(answer), HeaderFor(page));
    EXPECT_EQ(answer.Body, page);

    // HEAD announces the page's length and sends nothing after the header.
    const THttpAnswer head = Exchange(*client, "HEAD /sub/ HTTP/1.1\r\nHost: t\r\n\r\n", true);
    EXPECT_EQ(UndatedHeaderBlock(head), HeaderFor(page));
    // A GET follows the HEAD on the same connection; its status line arriving whole and nothing
    // left over afterwards show that the HEAD sent no body.
    EXPECT_EQ(Exchange(*client, "GET /emptydir/ HTTP/1.1\r\nHost: t\r\n\r\n").StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_TRUE(client->Received().empty());
}

TEST_F(HttpDirListTest, RootAndEmptyFolder)
{
    auto client = Connect();
    const THttpAnswer root = Exchange(*client, "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    // The root has no parent link, and both its entries are folders, so the total is 2 entries of
    // 0 bytes.
    EXPECT_EQ(root.Body,
              Page("/", "",
                   Row("drw--", "", "/emptydir/", "emptydir") + Row("drw--", "", "/sub/", "sub"),
                   Total(2, 0)));

    const THttpAnswer empty = Exchange(*client, "GET /emptydir/ HTTP/1.1\r\nHost: t\r\n\r\n");
    // An empty folder gets a single No file row and no total line.
    EXPECT_EQ(empty.Body, Page("/emptydir/", "/", "<TR><TD>No file</TD></TR>", ""));
    // The title shows the decoded name A dir, and the parent link goes one folder up to /sub/.
    const THttpAnswer nested = Exchange(*client, "GET /sub/A%20dir/ HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(nested.Body, Page("/sub/A dir/", "/sub/", "<TR><TD>No file</TD></TR>", ""));
}

TEST_F(HttpDirListTest, RequestPathCannotAddMarkupToLinks)
{
    // A folder whose name holds a double quote: the quote becomes &#34; in title and href alike,
    // so it cannot close the HREF attribute.
    SetFileTime(WriteFile("we\"ird/f.txt", "f"));
    auto client = Connect();
    const THttpAnswer answer = Exchange(*client, "GET /we\"ird/ HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.Body, Page("/we&#34;ird/", "/",
                                Row("-rw--", "1", "/we&#34;ird/f.txt", "f.txt"), Total(1, 1)));
}

TEST_F(HttpDirListTest, FilterEventHidesAndRenames)
{
    // Setting Visible to false drops the row from the table and from the total. The FIFO is
    // neither dotted nor a folder, so it goes as SysFile, and the total becomes 4 files of 2 + 3 +
    // 4 + 5 = 14 bytes.
    Server().OnFilterDirEntry = [](THttpServer&, THttpConnection& client, THttpDirEntry& entry) {
        // The connection passed in is the one asking, so its path is the listed folder.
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

    // Replacing the handler takes effect on the next request of the same connection; with every
    // entry hidden the page matches an empty folder's.
    Server().OnFilterDirEntry = [](THttpServer&, THttpConnection&, THttpDirEntry& entry) {
        entry.Visible = false;
    };
    EXPECT_EQ(Exchange(*client, "GET /sub/ HTTP/1.1\r\nHost: t\r\n\r\n").Body,
              Page("/sub/", "/", "<TR><TD>No file</TD></TR>", ""));
}

// Each case names a folder without its trailing slash; the slash goes after the path and before
// any query, which is kept even when empty, and a percent-encoded name stays encoded.
TEST_F(HttpDirListTest, FolderWithoutSlashIsRedirected)
{
    WriteFile("withindex/index.html", "index");
    MakeDir("sp ace");
    struct Case
    {
        const char* name;
        std::string request;
        std::string location;
    };
    const Case kCases[] = {
        {"listed folder", "GET /sub HTTP/1.1", "/sub/"},
        {"query kept", "GET /sub?a=1&b=%20 HTTP/1.1", "/sub/?a=1&b=%20"},
        {"empty query kept", "GET /sub? HTTP/1.1", "/sub/?"},
        {"encoded name kept as received", "GET /sp%20ace HTTP/1.1", "/sp%20ace/"},
        {"nested", "GET /sub/A%20dir HTTP/1.1", "/sub/A%20dir/"},
        {"folder with a default document", "GET /withindex HTTP/1.1", "/withindex/"},
        {"HEAD", "HEAD /sub HTTP/1.1", "/sub/"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A fresh connection per case, so one redirect cannot disturb the next.
        auto client = Connect();
        const bool head = c.request.starts_with("HEAD");
        const THttpAnswer answer = Exchange(*client, c.request + "\r\nHost: t\r\n\r\n", head);
        EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 301 Moved Permanently");
        EXPECT_EQ(answer.Field("Location"), c.location);
        EXPECT_EQ(answer.Field("Content-Type"), "text/html");
        EXPECT_TRUE(answer.HeaderBlock.ends_with(std::string(kCorsHeader) + "\r\n"));
        // The body escapes the location for HTML, so in the query case & appears as &amp; in the
        // link while the Location line keeps it raw.
        const std::string body = "<HTML><HEAD><TITLE>301 Moved Permanently</TITLE></HEAD><BODY>"
                                 "<H1>301 Moved Permanently</H1>The document has moved <A HREF=\"" +
                                 HtmlEscapeText(c.location) + "\">here</A>.<P></BODY></HTML>\r\n";
        // Content-Length is the body's length for HEAD too, whose body stays empty.
        EXPECT_EQ(answer.Field("Content-Length"), std::to_string(body.size()));
        EXPECT_EQ(answer.Body, head ? "" : body);
        // The connection stays usable.
        EXPECT_EQ(Exchange(*client, "GET /sub/ HTTP/1.1\r\nHost: t\r\n\r\n").StatusLine(), "HTTP/1.1 200 OK");
    }
}

// A Location beginning with two slashes would name another host, so however many slashes lead the
// path, one is kept; the non-ASCII bytes and the backslash are percent-encoded.
TEST_F(HttpDirListTest, RedirectLocationStaysOnThisServer)
{
    // A byte a header line cannot carry reaches the Location percent-encoded;
    // nothing turns it into a URL of another host.
    MakeDir("t\xC3\xA9");
    MakeDir("evil.example");
    MakeDir("a\\b");
    struct Case
    {
        const char* name;
        std::string path;
        std::string location;
    };
    const Case kCases[] = {
        // Controls and DEL never get this far: the request line refuses them.
        {"non-ASCII", "/t\xC3\xA9", "/t%C3%A9/"},
        {"two leading slashes", "//evil.example", "/evil.example/"},
        {"three leading slashes", "///evil.example", "/evil.example/"},
        {"backslash", "/a\\b", "/a%5Cb/"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto client = Connect();
        const THttpAnswer answer = Exchange(*client, "GET " + c.path + " HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 301 Moved Permanently");
        EXPECT_EQ(answer.Field("Location"), c.location);
    }
}

// Names starting with a dot are refused by default, whether the dot is written as %2e or reached
// through .., and the answer is the one a missing name gets.
TEST_F(HttpDirListTest, HiddenNamesAreNotServedByDefault)
{
    WriteFile(".git/config", "secret");
    WriteFile("sub/.env", "secret");
    WriteFile("wk/acme/t", "challenge");
    WriteFile(".well-known/x", "not shared");
    struct Case
    {
        const char* path;
        const char* hiddenOff;
        const char* hiddenOn;
    };
    // Each case gives the status with hidden names refused, then with them served; /.nothing does
    // not exist, so it stays 404 either way.
    const Case kCases[] = {
        {"/sub/.hidden", "404 Not Found", "200 OK"},
        {"/sub/.env", "404 Not Found", "200 OK"},
        {"/.git/config", "404 Not Found", "200 OK"},
        {"/%2egit/config", "404 Not Found", "200 OK"},
        {"/.git/", "404 Not Found", "200 OK"},
        // Not a redirect, which would tell that the folder exists.
        {"/.git", "404 Not Found", "301 Moved Permanently"},
        {"/sub/../.git/config", "404 Not Found", "200 OK"},
        {"/.well-known/x", "404 Not Found", "200 OK"},
        {"/.nothing", "404 Not Found", "404 Not Found"},
    };
    // Both settings are tried on the same running server, each on a fresh connection.
    for (const bool serveHidden : {false, true}) {
        Server().SetServeHidden(serveHidden);
        auto client = Connect();
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.path) + (serveHidden ? " shown" : " hidden"));
            for (const char* method : {"GET", "HEAD"}) {
                const THttpAnswer answer =
                    Exchange(*client, std::string(method) + " " + c.path + " HTTP/1.1\r\nHost: t\r\n\r\n",
                             std::string_view(method) == "HEAD");
                EXPECT_EQ(answer.StatusLine(),
                          std::string("HTTP/1.1 ") + (serveHidden ? c.hiddenOn : c.hiddenOff));
            }
        }
        // Hidden entries are listed only when they are served.
        const std::string root = Exchange(*client, "GET / HTTP/1.1\r\nHost: t\r\n\r\n").Body;
        const std::string sub = Exchange(*client, "GET /sub/ HTTP/1.1\r\nHost: t\r\n\r\n").Body;
        // The > and < around the name match the link text only, not part of some longer name.
        EXPECT_EQ(root.find(">.git<") != std::string::npos, serveHidden);
        EXPECT_EQ(sub.find(">.hidden<") != std::string::npos, serveHidden);
        EXPECT_EQ(sub.find(">.env<") != std::string::npos, serveHidden);
    }

    // A configured well-known folder keeps answering below /.well-known/.
    Server().SetServeHidden(false);
    // SetWellKnownPath serves /.well-known/ from DocRoot()/wk, so wk/acme/t answers while hidden
    // names are still refused.
    Server().SetWellKnownPath(DocRoot() + "/wk");
    auto client = Connect();
    const THttpAnswer answer = Exchange(*client, "GET /.well-known/acme/t HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.Body, "challenge");
}

// hgSendDirList asks for a listing of /gone/, which does not exist; the answer is 403, and the
// next request on the same connection still succeeds.
TEST_F(HttpDirListTest, FolderThatCannotBeReadIsForbidden)
{
    // A handler that asks for the listing of a name that is no readable
    // folder: the listing cannot be made, and the answer says so.
    Server().OnGetDocument = [](THttpServer&, THttpConnection& client, THttpGetFlag& flags) {
        if (client.Path() == "/gone/")
            flags = THttpGetFlag::hgSendDirList;
    };
    auto client = Connect();
    const THttpAnswer gone = Exchange(*client, "GET /gone/ HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(gone.StatusLine(), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(Exchange(*client, "GET /sub/ HTTP/1.1\r\nHost: t\r\n\r\n").StatusLine(), "HTTP/1.1 200 OK");

    // Root reads every folder: the permission case needs another user.
    if (::geteuid() == 0)
        GTEST_SKIP() << "permission bits do not bind root";
    const std::string closed = MakeDir("closed");
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    // The request goes out while the folder is closed; its mode returns to 0755 before the check,
    // so a failed expectation still leaves it readable.
    const THttpAnswer answer = Exchange(*client, "GET /closed/ HTTP/1.1\r\nHost: t\r\n\r\n");
    ::chmod(closed.c_str(), 0755);
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 403 Forbidden");
}
