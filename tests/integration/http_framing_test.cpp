// How requests are framed over a real connection: refusals that end it,
// answers that say the connection closes and then really close it, request
// bodies in the chunked coding, and clients that half-close after writing.

#include "integration/support/http_server_fixture.h"

#include <string>
#include <vector>

class HttpFramingTest : public HttpServerTest
{
protected:
    void SetUp() override
    {
        HttpServerTest::SetUp();
        // The two files have distinct bodies, so a search of everything received for "bravo!"
        // shows whether b.txt was ever answered.
        WriteFile("a.txt", "alpha");
        WriteFile("b.txt", "bravo!");
        StartServer();
    }

    // Reads answers until the server closes; returns their status lines.
    std::vector<std::string> StatusLinesUntilClosed(TRawClient& client)
    {
        std::vector<std::string> lines;
        THttpAnswer answer;
        // The loop stops at the first answer that cannot be read. The check after it also requires
        // that the server really closed the connection, not just that answers stopped.
        while (client.ReadAnswer(answer))
            lines.push_back(answer.StatusLine());
        EXPECT_TRUE(client.WaitClosed());
        return lines;
    }
};

// Each case writes all of its requests in one go and then half-closes. The server must still
// answer every request it read before it closes its own side.
TEST_F(HttpFramingTest, HalfCloseAfterPipelinedRequestsStillGetsEveryAnswer)
{
    struct Case
    {
        const char* name;
        std::string requests;
        std::vector<std::string> statusLines;
    };
    const std::string a = "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string b = "GET /b.txt HTTP/1.1\r\nHost: h\r\n\r\n";
    // The POST to /p is answered 404, and its 3-byte body must be consumed so that b still parses.
    // In the last case the Connection: close on the second request means the trailing a is never
    // answered, so only two status lines come back.
    const Case cases[] = {
        {"two", a + b, {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
        {"three with a 404 between",
         a + "GET /nope HTTP/1.1\r\nHost: h\r\n\r\n" + b,
         {"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"}},
        {"a body in between",
         a + "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz" + b,
         {"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"}},
        {"a close in the middle ends it there",
         a + "GET /b.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" + a,
         {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = Connect();
        ASSERT_TRUE(client->Write(c.requests));
        // The write side closes only after every request is sent, so the server sees end of input
        // while answers are still pending.
        client->ShutdownWrite();
        EXPECT_EQ(StatusLinesUntilClosed(*client), c.statusLines);
        // The close must be orderly; a reset would fail this check even if every answer arrived.
        EXPECT_FALSE(client->Reset());
    }
}

TEST_F(HttpFramingTest, AnswerThatSaysCloseEndsTheConnection)
{
    // The entity tag of a.txt, for a conditional request answered 304.
    auto probe = Connect();
    // A separate connection fetches a.txt once so its ETag can be echoed in If-None-Match. An
    // empty tag would leave the 304 case testing nothing.
    const THttpAnswer first = Exchange(*probe, "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string etag = first.Field("ETag");
    ASSERT_FALSE(etag.empty());

    struct Case
    {
        const char* name;
        std::string request;
        const char* statusLine;
    };
    // The cases expect "close" to be matched without regard to letter case and inside a token
    // list. HTTP/1.0 closes unless keep-alive is asked for, and close wins when both tokens
    // appear.
    const Case cases[] = {
        {"304 with close",
         "GET /a.txt HTTP/1.1\r\nHost: h\r\nIf-None-Match: " + etag +
             "\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 304 Not Modified"},
        {"404 with close in a token list",
         "GET /nope HTTP/1.1\r\nHost: h\r\nConnection: TE, Close\r\n\r\n",
         "HTTP/1.1 404 Not Found"},
        {"1.0 without keep-alive", "GET /a.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
        {"1.0 keep-alive and close",
         "HEAD /a.txt HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", "HTTP/1.0 200 OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = Connect();
        // A request pipelined behind the closing one is never answered.
        ASSERT_TRUE(client->Write(c.request + "GET /b.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
        THttpAnswer answer;
        // Only the head is parsed, since 304 and HEAD answers carry no body.
        ASSERT_TRUE(client->ReadAnswer(answer, /*headOnly=*/true));
        EXPECT_EQ(answer.StatusLine(), c.statusLine);
        // HTTP/1.0 answers are not checked for a Connection field; only 1.1 answers must say
        // Close.
        if (answer.StatusLine().starts_with("HTTP/1.1")) {
            EXPECT_EQ(answer.Field("Connection"), "Close");
        }
        EXPECT_TRUE(client->WaitClosed());
        EXPECT_EQ(client->Received().find("bravo!"), std::string::npos);
    }
}

// Every malformed or unsupported head gets an error answer marked Connection: Close. The
// connection then ends, and the b.txt request pipelined behind it gets no answer.
TEST_F(HttpFramingTest, RefusedHeadsAreAnsweredThenClosed)
{
    struct Case
    {
        const char* name;
        std::string request;
        const char* statusLine;
    };
    // Versions with a major number other than 1 get 505, answered as HTTP/1.1. Syntax and framing
    // faults get 400. An unknown transfer coding or method gets 501, and "get" counts as unknown
    // because methods are matched with their case.
    const Case cases[] = {
        {"HTTP/2.0", "GET /a.txt HTTP/2.0\r\nHost: h\r\n\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported"},
        {"HTTP/3.1", "GET /a.txt HTTP/3.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported"},
        {"space in the target", "GET /a b.txt HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"no Host on 1.1", "GET /a.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"two Hosts", "GET /a.txt HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"obs-fold", "GET /a.txt HTTP/1.1\r\nHost: h\r\nX: 1\r\n 2\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"bare CR", "GET /a.txt HTTP/1.1\r\nHost: h\rX: 1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"conflicting lengths",
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"both framings",
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"unknown coding", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 501 Unimplemented"},
        {"lower-case method is unknown", "get /a.txt HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 501 Unimplemented"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = Connect();
        ASSERT_TRUE(client->Write(c.request + "GET /b.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
        THttpAnswer answer;
        // Unlike the closing-answer test, the error answer's body is read as well.
        ASSERT_TRUE(client->ReadAnswer(answer));
        EXPECT_EQ(answer.StatusLine(), c.statusLine);
        EXPECT_EQ(answer.Field("Connection"), "Close");
        EXPECT_TRUE(client->WaitClosed());
        EXPECT_EQ(client->Received().find("bravo!"), std::string::npos);
    }
}

TEST_F(HttpFramingTest, ChunkedBodyIsReadAndDroppedUpToItsEnd)
{
    auto client = Connect();
    // The body is written in pieces that cut its size lines and trailers.
    const std::string request = "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "5;ext=1\r\nhello\r\n1a\r\n" +
                                std::string(0x1a, 'z') +
                                "\r\n0\r\nTrailer: t\r\n\r\n"
                                "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n";
    // Pieces are 7 bytes long; substr shortens the final one to whatever remains.
    for (std::size_t at = 0; at < request.size(); at += 7) {
        const std::string_view piece = std::string_view(request).substr(at, 7);
        ASSERT_TRUE(client->Write(piece));
        // The server reads each piece on its own.
        const auto total = static_cast<std::int64_t>(at + piece.size());
        ASSERT_TRUE(RunUntil([&] {
            return Server().ClientCount() == 1 && Server().Client(0)->ReadCount() >= total;
        }));
    }
    THttpAnswer answer;
    ASSERT_TRUE(client->ReadAnswer(answer));
    // The POST is answered 404. A 200 carrying "alpha" next proves parsing resumed exactly after
    // the chunked body's end.
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 404 Not Found");
    ASSERT_TRUE(client->ReadAnswer(answer));
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.Body, "alpha");
}

TEST_F(HttpFramingTest, MalformedChunkedBodyEndsTheConnection)
{
    auto client = Connect();
    // "zz" is not a hex chunk size. The head is valid, so the POST still gets its 404, then the
    // connection ends and the GET behind it is never answered.
    ASSERT_TRUE(client->Write("POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "zz\r\nGET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
    THttpAnswer answer;
    ASSERT_TRUE(client->ReadAnswer(answer));
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 404 Not Found");
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(client->Received().find("alpha"), std::string::npos);
}
