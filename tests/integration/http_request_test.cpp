// Requests over real loopback sockets: the exact bytes of the fixed answers,
// keep-alive, pipelining, request bodies and the closing of connections.

#include "integration/support/http_server_fixture.h"

#include <string>

namespace {

// Drives the server over loopback with hand-written requests and compares each answer byte for
// byte with expected pages and header blocks built here. UndatedHeaderBlock first removes the Date
// line. NotFoundPage and kBadRequestPage are the fixed HTML bodies, and Block joins a status line,
// field lines and a CORS part with the CRLFs a header block needs. SetUp starts the server before
// every test, and tests that change a setting do so afterwards. The tests cover escaped 404 pages,
// keep-alive and its request limit, disabled and unknown methods, POST bodies, pipelining, split
// reads, header size limits, and which errors close the connection.
std::string NotFoundPage(std::string_view escapedPath)
{
    return "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>404 Not Found</H1>The "
           "requested URL " +
           std::string(escapedPath) + " was not found on this server.<P></BODY></HTML>\r\n";
}

// The body of every 400 answer; expected Content-Length values are computed from this string's
// size.
const std::string kBadRequestPage =
    "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD><BODY><H1>400 Bad Request</H1>The request "
    "could not be understood by the server due to malformed syntax.<P></BODY></HTML>\r\n";

// For example, Block("HTTP/1.1 404 Not Found", "Content-Length: 5\r\n", cors) gives the status
// line, a CRLF, the field line, the cors text, then the CRLF that ends the block; an empty cors
// gives a block without that part.
std::string Block(std::string_view statusLine, std::string_view fields, std::string_view cors)
{
    return std::string(statusLine) + "\r\n" + std::string(fields) + std::string(cors) + "\r\n";
}

} // namespace

class HttpRequestTest : public HttpServerTest
{
protected:
    void SetUp() override
    {
        HttpServerTest::SetUp();
        StartServer();
    }
};

TEST_F(HttpRequestTest, NotFoundPageIsExactWithEscapedPath)
{
    auto client = Connect();
    // The raw path contains < and >, and the page must show them escaped as entities.
    const THttpAnswer answer = Exchange(*client, "GET /a<b>.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string page = NotFoundPage("/a&lt;b&gt;.txt");
    EXPECT_EQ(UndatedHeaderBlock(answer), Block("HTTP/1.1 404 Not Found",
                                        "Content-Type: text/html\r\nContent-Length: " +
                                            std::to_string(page.size()) + "\r\n",
                                        kCorsHeader));
    EXPECT_EQ(answer.Body, page);

    // HEAD: the same header, the page's length announced, no body.
    const THttpAnswer head =
        Exchange(*client, "HEAD /a<b>.txt HTTP/1.1\r\nHost: x\r\n\r\n", /*headOnly=*/true);
    // HEAD gets the same undated header, including the Content-Length of the page it does not
    // send.
    EXPECT_EQ(UndatedHeaderBlock(head), UndatedHeaderBlock(answer));
    // Proof that no body followed: the next answer starts right after it.
    const THttpAnswer next = Exchange(*client, "GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
    // If the HEAD answer had carried a body, those bytes would be read as the start of this
    // answer, and neither its status line nor its body would match.
    EXPECT_EQ(next.StatusLine(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(next.Body, NotFoundPage("/x"));
}

TEST_F(HttpRequestTest, PersistentHeaderEmptySendsBlockAsBuilt)
{
    // With the persistent header empty, Block gets "" for the part that kCorsHeader fills in the
    // other tests.
    Server().SetPersistentHeader("");
    auto client = Connect();
    const THttpAnswer answer = Exchange(*client, "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(UndatedHeaderBlock(answer),
              Block("HTTP/1.1 404 Not Found",
                    "Content-Type: text/html\r\nContent-Length: " +
                        std::to_string(NotFoundPage("/nothing").size()) + "\r\n",
                    ""));
}

TEST_F(HttpRequestTest, KeepAliveLinesFollowVersionAndConnectionField)
{
    struct Case
    {
        const char* name;
        const char* request;
        const char* keepAliveLines; // between Content-Length and the CORS lines
        bool closes;
    };
    // HTTP/1.1 stays open unless Connection says close, and 1.0 closes unless it asks for
    // keep-alive. The token also counts inside a list, and its case is ignored, as CLOSE shows.
    // Keep-Alive lines appear only when the client asked for keep-alive.
    const Case cases[] = {
        {"1.1 without Connection", "GET /n HTTP/1.1\r\nHost: t\r\n\r\n", "", false},
        {"1.1 keep-alive", "GET /n HTTP/1.1\r\nHost: t\r\nConnection: keep-alive\r\n\r\n",
         "Connection: Keep-Alive\r\nKeep-Alive: timeout=10, max=99\r\n", false},
        {"1.1 close", "GET /n HTTP/1.1\r\nHost: t\r\nConnection: CLOSE\r\n\r\n",
         "Connection: Close\r\n", true},
        {"1.1 list holding keep-alive",
         "GET /n HTTP/1.1\r\nHost: t\r\nConnection: keep-alive, Upgrade\r\n\r\n",
         "Connection: Keep-Alive\r\nKeep-Alive: timeout=10, max=99\r\n", false},
        {"1.0 without Connection", "GET /n HTTP/1.0\r\n\r\n", "", true},
        {"1.0 keep-alive", "GET /n HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         "Connection: Keep-Alive\r\nKeep-Alive: timeout=10, max=99\r\n", false},
        {"no version counts as 1.0", "GET /n\r\n\r\n", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = Connect();
        const THttpAnswer answer = Exchange(*client, c.request);
        // The expected status line follows the request's version; a request line without a version
        // is answered as 1.0.
        const std::string version =
            std::string(c.request).find("HTTP/1.1") != std::string::npos ? "HTTP/1.1" : "HTTP/1.0";
        EXPECT_EQ(UndatedHeaderBlock(answer),
                  Block(version + " 404 Not Found",
                        "Content-Type: text/html\r\nContent-Length: " +
                            std::to_string(NotFoundPage("/n").size()) + "\r\n" + c.keepAliveLines,
                        kCorsHeader));
        if (c.closes) {
            EXPECT_TRUE(client->WaitClosed());
            EXPECT_FALSE(client->Reset());
        } else {
            // A second request on the same connection proves it stayed open.
            const THttpAnswer second = Exchange(*client, "GET /m HTTP/1.1\r\nHost: t\r\n\r\n");
            EXPECT_EQ(second.StatusLine(), "HTTP/1.1 404 Not Found");
        }
    }
}

TEST_F(HttpRequestTest, HundredthRequestIsAnsweredAsTheLast)
{
    auto client = Connect();
    // For requests 1 to 99 the max value falls from 99 to 1: it is 100 minus the number of
    // requests answered so far.
    for (int i = 1; i < 100; ++i) {
        const THttpAnswer answer =
            Exchange(*client, "GET /n HTTP/1.1\r\nHost: t\r\nConnection: keep-alive\r\n\r\n");
        ASSERT_EQ(answer.Field("Keep-Alive"), "timeout=10, max=" + std::to_string(100 - i));
    }
    // The 100th request is answered with Connection: Close and no Keep-Alive field, and the
    // connection then closes.
    const THttpAnswer last =
        Exchange(*client, "GET /n HTTP/1.1\r\nHost: t\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(last.Field("Connection"), "Close");
    EXPECT_FALSE(last.HasField("Keep-Alive"));
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_FALSE(client->Reset());
}

TEST_F(HttpRequestTest, DisabledMethodsGetTheExact501AndClose)
{
    // BREW is not a method at all, yet it gets the same 501 answer and close as the known but
    // disabled methods.
    for (const char* method : {"PUT", "DELETE", "OPTIONS", "TRACE", "PATCH", "CONNECT", "BREW"}) {
        SCOPED_TRACE(method);
        auto client = Connect();
        const THttpAnswer answer =
            Exchange(*client, std::string(method) + " /x HTTP/1.1\r\nHost: h\r\n\r\n");
        // Content-Length 17 is the length of the body "501 Unimplemented".
        EXPECT_EQ(UndatedHeaderBlock(answer) + answer.Body,
                  Block("HTTP/1.1 501 Unimplemented",
                        "Content-Type: text/plain\r\nContent-Length: 17\r\nConnection: Close\r\n",
                        kCorsHeader) +
                      "501 Unimplemented");
        EXPECT_TRUE(client->WaitClosed());
        EXPECT_FALSE(client->Reset());
    }
    // A line starting with a blank has no method: it is malformed.
    auto client = Connect();
    // With no method before the first blank, the server answers 400 instead of 501.
    const THttpAnswer answer = Exchange(*client, " /x HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 400 Bad Request");
}

TEST_F(HttpRequestTest, MethodsAreCaseSensitive)
{
    auto client = Connect();
    // Lower-case "get" is not GET: it gets a 501 and a close, answered in the request's 1.0.
    const THttpAnswer answer = Exchange(*client, "get /n HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.0 501 Unimplemented");
    EXPECT_TRUE(client->WaitClosed());
}

TEST_F(HttpRequestTest, PostBodyIsDroppedAndNextRequestReadAfterIt)
{
    auto client = Connect();
    // The body holds what would be a request line if it were taken for one.
    ASSERT_TRUE(
        client->Write("POST /form HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nGET /x HTT"
                      "GET /after HTTP/1.1\r\nHost: t\r\n\r\n"));
    THttpAnswer first;
    THttpAnswer second;
    ASSERT_TRUE(client->ReadAnswer(first));
    ASSERT_TRUE(client->ReadAnswer(second));
    EXPECT_EQ(first.StatusLine(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(first.Body, NotFoundPage("/form"));
    EXPECT_EQ(second.Body, NotFoundPage("/after"));
}

TEST_F(HttpRequestTest, PostBodyArrivingLateStillPrecedesNextRequest)
{
    auto client = Connect();
    // Only 2 of the 5 body bytes arrive, yet the 404 is sent before the rest.
    ASSERT_TRUE(client->Write("POST /form HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nab"));
    THttpAnswer first;
    ASSERT_TRUE(client->ReadAnswer(first));
    EXPECT_EQ(first.StatusLine(), "HTTP/1.1 404 Not Found");
    // The remaining 3 bytes complete the body, and the GET that follows them is parsed as a new
    // request.
    ASSERT_TRUE(client->Write("cde"));
    const THttpAnswer second = Exchange(*client, "GET /later HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(second.Body, NotFoundPage("/later"));
}

TEST_F(HttpRequestTest, PostWithoutUsableLengthGets400AndClose)
{
    // A missing length, trailing junk, a negative value and a list of values are each refused with
    // 400 and a close.
    for (const char* lengthLine :
         {"", "Content-Length: 12x\r\n", "Content-Length: -3\r\n", "Content-Length: 1, 2\r\n"}) {
        SCOPED_TRACE(lengthLine);
        auto client = Connect();
        const THttpAnswer answer =
            Exchange(*client, std::string("POST /f HTTP/1.1\r\nHost: t\r\n") + lengthLine + "\r\n");
        EXPECT_EQ(UndatedHeaderBlock(answer) + answer.Body,
                  Block("HTTP/1.1 400 Bad Request",
                        "Content-Type: text/html\r\nContent-Length: " +
                            std::to_string(kBadRequestPage.size()) + "\r\nConnection: Close\r\n",
                        kCorsHeader) +
                      kBadRequestPage);
        EXPECT_TRUE(client->WaitClosed());
        EXPECT_FALSE(client->Reset());
    }
}

TEST_F(HttpRequestTest, PostWithZeroLengthKeepsConnection)
{
    auto client = Connect();
    // A zero length means there is no body to skip, and the connection stays open for the next
    // request.
    const THttpAnswer first =
        Exchange(*client, "POST /f HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(first.StatusLine(), "HTTP/1.1 404 Not Found");
    const THttpAnswer second = Exchange(*client, "GET /g HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(second.Body, NotFoundPage("/g"));
}

TEST_F(HttpRequestTest, OptionsAnswerWhenAllowed)
{
    // Enabling OPTIONS and TRACE puts both into the Allow line checked below.
    Server().SetOptions(THttpOptions{THttpOption::hoAllowOptions, THttpOption::hoAllowTrace});
    Server().SetServerHeader("Server: ORVO-HttpServer-8.70");
    auto client = Connect();
    const THttpAnswer answer = Exchange(*client, "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n");
    // The whole block is pinned at seven lines, and the first five are checked by position.
    ASSERT_EQ(answer.Lines.size(), 7u);
    EXPECT_EQ(answer.Lines[0], "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.Lines[1], "Content-Length: 0");
    // The Server line goes into OPTIONS answers whatever the options say.
    EXPECT_EQ(answer.Lines[2], "Server: ORVO-HttpServer-8.70");
    // After HEAD, GET and POST come OPTIONS and TRACE, which the options above enabled.
    EXPECT_EQ(answer.Lines[3], "Allow: HEAD, GET, POST, OPTIONS, TRACE");
    EXPECT_TRUE(answer.Lines[4].starts_with("Date: ")) << answer.Lines[4];
    EXPECT_TRUE(answer.Lines[4].ends_with(" GMT"));
    EXPECT_TRUE(answer.HeaderBlock.ends_with(std::string(kCorsHeader) + "\r\n"));
    // Kept open: the next request is answered.
    EXPECT_EQ(Exchange(*client, "GET /n HTTP/1.1\r\nHost: t\r\n\r\n").StatusLine(),
              "HTTP/1.1 404 Not Found");
}

TEST_F(HttpRequestTest, TraceEchoesRequestWhenAllowed)
{
    Server().SetOptions(THttpOptions{THttpOption::hoAllowTrace});
    auto client = Connect();
    // The body echoes the whole request, header and final blank line included, typed as
    // message/http.
    const THttpAnswer answer = Exchange(*client, "TRACE /x?y HTTP/1.1\r\nHost: t\r\nH: v\r\n\r\n");
    const std::string body = "TRACE /x?y HTTP/1.1\r\nHost: t\r\nH: v\r\n\r\n";
    EXPECT_EQ(UndatedHeaderBlock(answer), Block("HTTP/1.1 200 OK",
                                        "Content-Type: message/http\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n",
                                        kCorsHeader));
    EXPECT_EQ(answer.Body, body);
}

TEST_F(HttpRequestTest, PipelinedRequestsAreAnsweredInOrder)
{
    auto client = Connect();
    std::string burst;
    // Twenty requests in one write; each 404 page names its own path, which proves the answers
    // come in order.
    for (int i = 0; i < 20; ++i)
        burst += "GET /p" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_TRUE(client->Write(burst));
    for (int i = 0; i < 20; ++i) {
        THttpAnswer answer;
        ASSERT_TRUE(client->ReadAnswer(answer)) << i;
        EXPECT_EQ(answer.Body, NotFoundPage("/p" + std::to_string(i)));
    }
}

TEST_F(HttpRequestTest, RequestSplitAtEveryOffsetGivesTheSameAnswer)
{
    const std::string request = "GET /s%20t?q=1 HTTP/1.1\r\nHost: h\r\n\r\n";
    auto whole = Connect();
    const THttpAnswer expected = Exchange(*whole, request);
    // Each cut from 1 to size-1 sends the request in two writes; the answer must not depend on
    // where the request was split.
    for (std::size_t cut = 1; cut < request.size(); ++cut) {
        SCOPED_TRACE(cut);
        auto client = Connect();
        ASSERT_TRUE(client->Write(request.substr(0, cut)));
        // Runs the event loop for 1 ms with a condition that never holds, so the server reads the
        // first piece before the rest is written.
        RunUntil([] { return false; }, 1ms);
        const THttpAnswer answer = Exchange(*client, request.substr(cut));
        EXPECT_EQ(UndatedHeaderBlock(answer) + answer.Body, UndatedHeaderBlock(expected) + expected.Body);
    }
}

TEST_F(HttpRequestTest, OversizedHeaderBlockGets400AndClose)
{
    auto client = Connect();
    std::string request = "GET / HTTP/1.1\r\nHost: t\r\n";
    const std::string field = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    // Adds 1012-byte filler field lines until the request reaches 1 MiB, far past the header block
    // limit.
    while (request.size() < 1024 * 1024)
        request += field;
    request += "\r\n";
    // The server stops listening to the block long before it is complete;
    // the client still gets to write all of it and then reads the answer.
    ASSERT_TRUE(client->Write(request));
    THttpAnswer answer;
    ASSERT_TRUE(client->ReadAnswer(answer));
    EXPECT_EQ(UndatedHeaderBlock(answer),
              Block("HTTP/1.1 400 Bad Request",
                    "Content-Type: text/html\r\nContent-Length: " +
                        std::to_string(kBadRequestPage.size()) + "\r\nConnection: Close\r\n",
                    kCorsHeader));
    // What followed the limit was read and dropped, not kept.
    ASSERT_EQ(Server().ClientCount(), 1);
    const THttpConnection& connection = *Server().Client(0);
    // After the refusal, the connection keeps no header text and holds no input.
    EXPECT_TRUE(connection.RequestHeader().empty());
    EXPECT_EQ(connection.HeldInputSize(), 0u);
    // The bytes discarded while the connection lingers, plus those taken up to the limit, must
    // come within 65536 of the request size, so nearly all of the megabyte has been drained.
    EXPECT_TRUE(RunUntil([&] {
        return connection.LingerDiscarded() + THttpConnection::kMaxHeaderBlockSize >=
               request.size() - 65536;
    }));
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_FALSE(client->Reset());
}

TEST_F(HttpRequestTest, HeaderBlockAtTheLimitIsAccepted)
{
    auto client = Connect();
    const std::size_t limit = THttpConnection::kMaxHeaderBlockSize;
    std::string request = "GET /n HTTP/1.1\r\nHost: t\r\n";
    // Field lines up to exactly the limit, the final empty line included.
    while (limit - request.size() - 2 > 1005)
        request += "X: " + std::string(1000, 'y') + "\r\n";
    // rest is what the last field line must fill; 5 of its bytes are "X: " and the CRLF.
    const std::size_t rest = limit - request.size() - 2;
    ASSERT_GE(rest, 5u);
    request += "X: " + std::string(rest - 5, 'y') + "\r\n\r\n";
    ASSERT_EQ(request.size(), limit);
    EXPECT_EQ(Exchange(*client, request).StatusLine(), "HTTP/1.1 404 Not Found");
    // One byte more is refused.
    auto other = Connect();
    // One more y, inserted before the final CRLF CRLF, makes the block one byte over the limit.
    request.insert(request.size() - 4, "y");
    EXPECT_EQ(Exchange(*other, request).StatusLine(), "HTTP/1.1 400 Bad Request");
}

TEST_F(HttpRequestTest, OverlongSingleLineGets400)
{
    auto client = Connect();
    // 200000 bytes with no line end exceed the limit in a single line; since no version was read,
    // the 400 is answered as 1.0.
    ASSERT_TRUE(client->Write("GET /" + std::string(200000, 'a')));
    THttpAnswer answer;
    ASSERT_TRUE(client->ReadAnswer(answer));
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.0 400 Bad Request");
    EXPECT_TRUE(client->WaitClosed());
}

TEST_F(HttpRequestTest, NotImplementedReachesClientStillSendingItsBody)
{
    auto client = Connect();
    const std::string body(512 * 1024, 'b');
    ASSERT_TRUE(client->Write("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n"));
    // The answer is on its way before the body; the client goes on sending.
    ASSERT_TRUE(client->Write(body));
    THttpAnswer answer;
    ASSERT_TRUE(client->ReadAnswer(answer));
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 501 Unimplemented");
    EXPECT_EQ(answer.Body, "501 Unimplemented");
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_FALSE(client->Reset());
}

TEST_F(HttpRequestTest, BadRequestReachesClientWithUnreadPipelinedBytes)
{
    auto client = Connect();
    // A POST with no Content-Length, refused as in the 400 test above, with 2000 requests queued
    // behind it.
    std::string burst = "POST /f HTTP/1.1\r\nHost: t\r\n\r\n";
    for (int i = 0; i < 2000; ++i)
        burst += "GET /more HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_TRUE(client->Write(burst));
    THttpAnswer answer;
    ASSERT_TRUE(client->ReadAnswer(answer));
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(answer.Body, kBadRequestPage);
    // The connection closes after the 400, so none of the queued GETs is answered.
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_FALSE(client->Reset());
    // Nothing of the requests behind it was answered.
    EXPECT_TRUE(client->Received().empty());
}
