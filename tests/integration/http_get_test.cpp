// GET and HEAD of files and folders through real requests: where a request
// path leads (decoding, "..", the outside test, the default document, NUL)
// and how document answers share a connection.

#include "integration/support/http_server_fixture.h"

#include "util/text.h"

#include <filesystem>
#include <string>

// Only the base setup runs and the server starts; each test writes the files it needs.
class HttpGetTest : public HttpServerTest
{
protected:
    void SetUp() override
    {
        HttpServerTest::SetUp();
        StartServer();
    }

    // Each call uses a fresh connection. For HEAD, Exchange is told not to wait for a body.
    THttpAnswer Get(std::string_view path, std::string_view method = "GET")
    {
        auto client = Connect();
        return Exchange(
            *client, std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n",
            method == "HEAD");
    }
};

TEST_F(HttpGetTest, RequestPathsMapBelowTheDocumentFolder)
{
    WriteFile("index.html", "root index");
    WriteFile("a b.txt", "spaced");
    WriteFile("a+b.txt", "plus");
    WriteFile("x.txt", "x text");
    WriteFile("sub/index.html", "sub index");
    WriteFile("sub/y.txt", "y text");
    WriteFile("Case.txt", "case");

    struct Case
    {
        const char* name;
        const char* path;
        const char* status;
        const char* body; // nullptr: not checked
    };
    // The cases expect '+' to stay a plus and %2F to decode into a real separator. They also
    // expect the query to be dropped and ".." to be allowed while it stays inside the folder, but
    // answered 403 once it climbs above it. Any NUL gives 404.
    const Case cases[] = {
        {"root serves its default document", "/", "200 OK", "root index"},
        {"folder without slash is redirected", "/sub", "301 Moved Permanently", nullptr},
        {"folder with slash", "/sub/", "200 OK", "sub index"},
        {"percent-encoded blank", "/a%20b.txt", "200 OK", "spaced"},
        {"plus is a plus", "/a+b.txt", "200 OK", "plus"},
        {"encoded plus", "/a%2Bb.txt", "200 OK", "plus"},
        {"slash after a file", "/x.txt/", "404 Not Found", nullptr},
        {"dot after a file", "/x.txt/.", "404 Not Found", nullptr},
        {"encoded dot after a file", "/x.txt/%2e", "404 Not Found", nullptr},
        {"dot-dot inside the folder", "/sub/../x.txt", "200 OK", "x text"},
        {"encoded slash separates segments", "/sub%2Fy.txt", "200 OK", "y text"},
        {"query is not part of the name", "/x.txt?v=1", "200 OK", "x text"},
        {"names are case-sensitive", "/case.txt", "404 Not Found", nullptr},
        {"folders are case-sensitive", "/SUB/y.txt", "404 Not Found", nullptr},
        {"dot-dot out of the folder", "/../secret.txt", "403 Forbidden", nullptr},
        {"encoded dot-dot out of the folder", "/%2E%2E%2Fsecret.txt", "403 Forbidden", nullptr},
        {"NUL names no file", "/x.txt%00.html", "404 Not Found", nullptr},
        {"NUL in a folder name", "/sub%00/y.txt", "404 Not Found", nullptr},
        {"missing file", "/none.txt", "404 Not Found", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const THttpAnswer answer = Get(c.path);
        EXPECT_EQ(answer.StatusLine(), std::string("HTTP/1.1 ") + c.status);
        if (c.body != nullptr) {
            EXPECT_EQ(answer.Body, c.body);
        }
        // Every answer, error answers included, must end its header block with the CORS field
        // line.
        EXPECT_TRUE(answer.HeaderBlock.ends_with(std::string(kCorsHeader) + "\r\n"));
    }
}

TEST_F(HttpGetTest, SiblingFolderSharingTheRootsPrefixIsOutside)
{
    // If the root is ".../docs", the sibling is ".../docsX". A plain prefix comparison of the two
    // paths would wrongly treat the sibling as inside the root.
    const std::string sibling = DocRoot() + "X";
    std::filesystem::create_directories(sibling);
    // WriteFile takes paths relative to the document folder, so "../<root>X/y.txt" lands in the
    // sibling folder.
    WriteFile("../" + std::filesystem::path(sibling).filename().string() + "/y.txt", "sibling");
    const std::string rootName = std::filesystem::path(DocRoot()).filename().string();
    const THttpAnswer answer = Get("/../" + rootName + "X/y.txt");
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 403 Forbidden");
    std::filesystem::remove_all(sibling);

    // The root's name in other letter case names another folder: outside
    // (403), where a case-blind test would have looked inside (404).
    const THttpAnswer upper = Get("/../" + AsciiUpper(rootName) + "/y.txt");
    EXPECT_EQ(upper.StatusLine(), "HTTP/1.1 403 Forbidden");
}

TEST_F(HttpGetTest, RootOfTheFileSystemAsDocumentFolder)
{
    // WriteFile returns the file's full path, which becomes the request target. With "/" as the
    // document folder, that target must map onto the file itself.
    const std::string file = WriteFile("z.txt", "from the root");
    Server().SetDocDir("/");
    auto client = Connect();
    const THttpAnswer answer = Exchange(*client, "GET " + file + " HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.Body, "from the root");
}

TEST_F(HttpGetTest, FolderWithoutDefaultDocumentIsListedOrNotFound)
{
    MakeDir("empty");
    const THttpAnswer listed = Get("/empty/");
    EXPECT_EQ(listed.StatusLine(), "HTTP/1.1 200 OK");
    // An empty folder is still listed, with a single "No file" row.
    EXPECT_NE(listed.Body.find("<TR><TD>No file</TD></TR>"), std::string::npos);

    // An empty option set also drops directory listing, so the same folder now gets 404.
    Server().SetOptions({});
    const THttpAnswer refused = Get("/empty/");
    EXPECT_EQ(refused.StatusLine(), "HTTP/1.1 404 Not Found");
}

// HEAD must report the same length and ETag as GET while sending no body.
TEST_F(HttpGetTest, HeadAnswersTheHeaderOfGet)
{
    WriteFile("h.txt", "0123456789");
    const THttpAnswer get = Get("/h.txt");
    const THttpAnswer head = Get("/h.txt", "HEAD");
    EXPECT_EQ(head.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(head.Field("Content-Length"), "10");
    EXPECT_EQ(head.Field("ETag"), get.Field("ETag"));
    EXPECT_TRUE(head.Body.empty());
}

TEST_F(HttpGetTest, PipelinedDocumentAnswersDoNotInterleave)
{
    std::string big;
    // Numbered lines, appended until the size reaches 300000, make the content non-uniform, so
    // bytes that are misplaced or taken from another answer break the comparison.
    for (int i = 0; big.size() < 300000; ++i)
        big += "line " + std::to_string(i) + "\n";
    WriteFile("big.txt", big);
    WriteFile("small.txt", "small");
    auto client = Connect();
    ASSERT_TRUE(client->Write("GET /big.txt HTTP/1.1\r\nHost: t\r\n\r\n"
                              "GET /small.txt HTTP/1.1\r\nHost: t\r\n\r\n"
                              "GET /missing HTTP/1.1\r\nHost: t\r\n\r\n"
                              "GET /big.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
    THttpAnswer answers[4];
    for (THttpAnswer& answer : answers)
        ASSERT_TRUE(client->ReadAnswer(answer));
    EXPECT_EQ(answers[0].Body, big);
    EXPECT_EQ(answers[1].Body, "small");
    EXPECT_EQ(answers[2].StatusLine(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(answers[3].Body, big);
}

// All 200000 bytes of a large file must be sent before the close the request asked for, and the
// close must not be a reset.
TEST_F(HttpGetTest, DocumentOfTheLastRequestArrivesWholeBeforeTheClose)
{
    std::string big(200000, 'q');
    WriteFile("big.txt", big);
    auto client = Connect();
    const THttpAnswer answer =
        Exchange(*client, "GET /big.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.Field("Connection"), "Close");
    EXPECT_EQ(answer.Body, big);
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_FALSE(client->Reset());
}

TEST_F(HttpGetTest, GetWithABodyReadsTheBodyFirst)
{
    WriteFile("x.txt", "x text");
    auto client = Connect();
    // Content-Length 24 is exactly the length of "GET /secret HTTP/1.1\r\n\r\n" (20 + 4). Those
    // bytes must be dropped as body; read as a request, their missing Host would bring a 400
    // instead of the second x.txt answer.
    ASSERT_TRUE(client->Write("GET /x.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 24\r\n\r\n"
                              "GET /secret HTTP/1.1\r\n\r\n"
                              "GET /x.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
    THttpAnswer first;
    THttpAnswer second;
    ASSERT_TRUE(client->ReadAnswer(first));
    ASSERT_TRUE(client->ReadAnswer(second));
    EXPECT_EQ(first.Body, "x text");
    EXPECT_EQ(second.Body, "x text");
}

TEST_F(HttpGetTest, AnswerStringFromAHandler)
{
    // The handler gives an empty status and empty extra headers, and the test expects "200 OK" in
    // the answer.
    Server().OnGetDocument = [](THttpServer&, THttpConnection& client, THttpGetFlag& flags) {
        client.AnswerString(flags, "", "text/plain", "", "hello");
    };
    const THttpAnswer answer = Get("/anything");
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.Field("Content-Type"), "text/plain");
    EXPECT_EQ(answer.Body, "hello");
}

TEST_F(HttpGetTest, WellKnownFileIsServedAndClosed)
{
    WriteFile("wk/acme/t", "challenge");
    // Requests under /.well-known/ are served from this folder. The connection is expected to
    // close after the answer even though the request did not ask for it.
    Server().SetWellKnownPath(DocRoot() + "/wk");
    auto client = Connect();
    const THttpAnswer answer =
        Exchange(*client, "GET /.well-known/acme/t HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.Body, "challenge");
    EXPECT_TRUE(client->WaitClosed());
}

TEST_F(HttpGetTest, ServerLineOnlyWhenTheOptionAsksForIt)
{
    WriteFile("x.txt", "x text");
    MakeDir("listed");
    Server().SetServerHeader("Server: T");
    // The handler answers only /string; the test expects the file and the listing to be served as
    // usual.
    Server().OnGetDocument = [](THttpServer&, THttpConnection& client, THttpGetFlag& flags) {
        if (client.Path() == "/string")
            client.AnswerString(flags, "200 OK", "text/plain", "", "s");
    };
    struct Case
    {
        const char* name;
        const char* path;
    };
    const Case cases[] = {
        {"file", "/x.txt"},
        {"listing", "/listed/"},
        {"handler's answer", "/string"},
    };
    for (const bool sendServerHeader : {false, true}) {
        // Directory listing stays on in both rounds so the listing case answers 200; only the
        // Server option changes.
        THttpOptions options{THttpOption::hoAllowDirList};
        if (sendServerHeader)
            options.Include(THttpOption::hoSendServerHdr);
        Server().SetOptions(options);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (sendServerHeader ? " with" : " without"));
            const THttpAnswer answer = Get(c.path);
            EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
            // The search starts with CRLF, so only a whole "Server: T" field line counts, not text
            // inside another field.
            EXPECT_EQ(answer.HeaderBlock.find("\r\nServer: T\r\n") != std::string::npos,
                      sendServerHeader)
                << answer.HeaderBlock;
        }
    }
}
