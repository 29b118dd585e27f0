// The server's heartbeat, its events and the outcomes a handler can choose,
// over real loopback sockets.

#include "integration/support/http_server_fixture.h"

#include <string>
#include <vector>

namespace {

// Builds the expected body of a server error page: the title goes into both TITLE and H1, then
// "The requested URL", the path and the tail. For example, ("404 Not Found", "/next", " was not
// found on this server.") gives "...The requested URL /next was not found on this
// server.<P></BODY></HTML>\r\n". Callers pass the path as it appears in HTML, such as "/x&amp;y"
// for "/x&y".
std::string UrlPage(std::string_view title, std::string_view path, std::string_view tail)
{
    return "<HTML><HEAD><TITLE>" + std::string(title) + "</TITLE></HEAD><BODY><H1>" +
           std::string(title) + "</H1>The requested URL " + std::string(path) + std::string(tail) +
           "<P></BODY></HTML>\r\n";
}

} // namespace

// The heartbeat reads time from FNow instead of a real clock, so each test moves time by hand and
// runs one heartbeat pass at a chosen moment.
class HttpHeartbeatTest : public HttpServerTest
{
protected:
    void SetUp() override
    {
        HttpServerTest::SetUp();
        // Installed before StartServer, so the server reads FNow from the start; FNow changes only
        // through Tick or direct assignment.
        Server().SetTickSource([this] { return FNow; });
        StartServer();
    }

    // Connects and waits until the server has set the connection up.
    THttpConnection& ConnectAndWait(std::unique_ptr<TRawClient>& client)
    {
        // The new connection is expected at index before, after those the server already holds.
        const int before = Server().ClientCount();
        client = Connect();
        EXPECT_TRUE(RunUntil([&] { return Server().ClientCount() == before + 1; }));
        return *Server().Client(before);
    }

    // Sets the clock, then runs one heartbeat pass at once on the server's own heartbeat object,
    // without waiting for a timer.
    void Tick(std::uint32_t now)
    {
        FNow = now;
        Server().HeartBeatTick(*Server().HeartBeat());
    }

    std::uint32_t FNow = 0;
};

// The idle limit is 10000 ms and the check is strictly "more than": 10000 ms after the last sign
// of life keeps the client, 10001 drops it.
TEST_F(HttpHeartbeatTest, IdleClientIsDroppedOnlyPastTheLimit)
{
    std::unique_ptr<TRawClient> client;
    THttpConnection& connection = ConnectAndWait(client);
    // Measures from the connection's own last-alive tick, so the result does not depend on what
    // FNow read at connect time.
    const std::uint32_t last = connection.Counter()->LastAliveTick();
    Tick(last + 10000);
    EXPECT_EQ(Server().ClientCount(), 1);
    Tick(last + 10001);
    EXPECT_EQ(Server().ClientCount(), 0);
    EXPECT_TRUE(client->WaitClosed());
}

TEST_F(HttpHeartbeatTest, ClientInsideARequestGetsTheTransferLimit)
{
    // The unfinished head's own deadline is a separate check.
    Server().SetHeadTimeoutSec(0);
    std::unique_ptr<TRawClient> client;
    THttpConnection& connection = ConnectAndWait(client);
    // No blank line ends the head, so the connection stays inside a request in the hcHeader state.
    ASSERT_TRUE(client->Write("GET / HTTP/1.1\r\nHost: t\r\n"));
    ASSERT_TRUE(RunUntil([&] { return connection.HttpState() == THttpConnectionState::hcHeader; }));
    const std::uint32_t last = connection.Counter()->LastAliveTick();
    // This point would drop an idle client, but inside a request the 300000 ms transfer limit
    // applies instead: 300000 keeps the client, 300001 drops it.
    Tick(last + 10001);
    Tick(last + 300000);
    EXPECT_EQ(Server().ClientCount(), 1);
    Tick(last + 300001);
    EXPECT_EQ(Server().ClientCount(), 0);
}

TEST_F(HttpHeartbeatTest, ZeroLimitsNeverDrop)
{
    // With the idle, transfer and head limits all zero, neither the idle client nor the one inside
    // a request may be dropped, however far the clock moves.
    Server().SetKeepAliveTimeSec(0);
    Server().SetKeepAliveTimeXferSec(0);
    Server().SetHeadTimeoutSec(0);
    std::unique_ptr<TRawClient> idle;
    THttpConnection& waiting = ConnectAndWait(idle);
    std::unique_ptr<TRawClient> busy;
    THttpConnection& inside = ConnectAndWait(busy);
    ASSERT_TRUE(busy->Write("GET / HTTP/1.1\r\nHost: t\r\n"));
    ASSERT_TRUE(RunUntil([&] { return inside.HttpState() == THttpConnectionState::hcHeader; }));
    Tick(waiting.Counter()->LastAliveTick() + 0x7FFFFFFFu);
    EXPECT_EQ(Server().ClientCount(), 2);
}

TEST_F(HttpHeartbeatTest, ElapsedTimeAcrossTheWrapIsExact)
{
    std::unique_ptr<TRawClient> client;
    THttpConnection& connection = ConnectAndWait(client);
    // Sets the connect tick just before the 32-bit counter wraps and zeroes the receive and send
    // ticks. The drop at 1809 only happens if elapsed time is taken from the connect tick with
    // wrapping subtraction; comparing raw values would give 1809 - 0, far below the limit.
    connection.Counter()->SetConnectTick(0xFFFFE000u);
    connection.Counter()->SetLastRecvTick(0);
    connection.Counter()->SetLastSendTick(0);
    // 0x100000000 - 0xFFFFE000 + 1808 = 10000: not more than the limit.
    Tick(1808);
    EXPECT_EQ(Server().ClientCount(), 1);
    Tick(1809);
    EXPECT_EQ(Server().ClientCount(), 0);
}

TEST_F(HttpHeartbeatTest, LingeringCloseEndsAfterItsTime)
{
    std::unique_ptr<TRawClient> client;
    THttpConnection& connection = ConnectAndWait(client);
    // Set before the exchange, so the linger start recorded when the 400 is sent is 777.
    FNow = 777;
    // A 400 ends the connection; the client keeps its side open.
    THttpAnswer answer = Exchange(*client, "POST /f HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 400 Bad Request");
    ASSERT_TRUE(RunUntil([&] { return connection.Lingering(); }));
    EXPECT_EQ(connection.LingerStartTick(), 777u);
    // The client sees its side closed while the server still counts the connection, because
    // lingering keeps it until its time is up.
    EXPECT_TRUE(client->WaitClosed()); // the sending side is shut down
    // Lingering lasts 5000 ms: exactly 5000 ms keeps the connection, 5001 ends it.
    Tick(777 + 5000);
    EXPECT_EQ(Server().ClientCount(), 1);
    Tick(777 + 5001);
    EXPECT_EQ(Server().ClientCount(), 0);
}

// Runs on the real clock; only the server's events and answers are checked.
class HttpEventsTest : public HttpServerTest
{
protected:
    void SetUp() override
    {
        HttpServerTest::SetUp();
        StartServer();
    }
};

TEST_F(HttpEventsTest, EventsOfOneRequestComeInOrder)
{
    std::vector<std::string> events;
    THttpServer& server = Server();
    // The connect event carries a code, which is 0 for a normal connect.
    server.OnClientConnect = [&](THttpServer& sender, THttpConnection& client, std::uint16_t e) {
        EXPECT_EQ(&sender, &server);
        EXPECT_EQ(client.HttpServer(), &server);
        events.push_back("connect " + std::to_string(e));
    };
    server.OnBeforeProcessRequest = [&](THttpServer&, THttpConnection& c) {
        events.push_back("before process " + c.Path());
    };
    server.OnAuthGetType = [&](THttpServer&, THttpConnection&) { events.push_back("auth type"); };
    server.OnGetDocument = [&](THttpServer&, THttpConnection&, THttpGetFlag& flags) {
        EXPECT_EQ(flags, THttpGetFlag::hgSendDoc);
        events.push_back("get");
    };
    server.OnHttpRespHdr = [&](THttpServer&, THttpConnection&, std::string_view header) {
        // Keeps only the status line, cut at the first '\r', so the date and other headers do not
        // affect the comparison.
        events.push_back("header " + std::string(header.substr(0, header.find('\r'))));
    };
    server.OnBeforeAnswer = [&](THttpServer&, THttpConnection&) {
        events.push_back("before answer");
    };
    server.OnAfterAnswer = [&](THttpServer&, THttpConnection&) {
        events.push_back("after answer");
    };
    server.OnHttpRequestDone = [&](THttpServer&, THttpConnection& c) {
        EXPECT_EQ(c.AnswerStatus(), 404);
        events.push_back("done");
    };
    server.OnClientDisconnect = [&](THttpServer&, THttpConnection&, std::uint16_t) {
        events.push_back("disconnect");
    };

    auto client = Connect();
    Exchange(*client, "GET /missing HTTP/1.1\r\nHost: t\r\n\r\n");
    // The first eight events must arrive before the client closes, so "done" is recorded before
    // "disconnect". Resetting the client then causes the ninth event.
    ASSERT_TRUE(RunUntil([&] { return events.size() >= 8; }));
    client.reset();
    ASSERT_TRUE(RunUntil([&] { return events.size() >= 9; }));
    const std::vector<std::string> expected = {"connect 0",
                                               "before process /missing",
                                               "auth type",
                                               "get",
                                               "header HTTP/1.1 404 Not Found",
                                               "before answer",
                                               "after answer",
                                               "done",
                                               "disconnect"};
    EXPECT_EQ(events, expected);
}

TEST_F(HttpEventsTest, GetOutcomesChosenByAHandler)
{
    struct Case
    {
        const char* name;
        THttpGetFlag flag;
        std::string statusLine;
        std::string body;
    };
    // The path "/x&y" appears HTML-escaped in the bodies; the 400 page shows no URL at all.
    const Case cases[] = {
        {"403", THttpGetFlag::hg403, "HTTP/1.1 403 Forbidden",
         UrlPage("403 Forbidden", "/x&amp;y", " is Forbidden on this server.")},
        {"401", THttpGetFlag::hg401, "HTTP/1.1 401 Access Denied",
         UrlPage("401 Access Denied", "/x&amp;y", " requires authorization.")},
        {"404", THttpGetFlag::hg404, "HTTP/1.1 404 Not Found",
         UrlPage("404 Not Found", "/x&amp;y", " was not found on this server.")},
        {"400", THttpGetFlag::hg400, "HTTP/1.1 400 Bad Request",
         "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD><BODY><H1>400 Bad Request</H1>The "
         "request could not be understood by the server due to malformed syntax.<P></BODY></"
         "HTML>\r\n"},
    };
    // The handler captures chosen by reference, so each loop iteration changes the outcome it sets
    // without installing a new handler.
    THttpGetFlag chosen = THttpGetFlag::hgSendDoc;
    Server().OnGetDocument = [&](THttpServer&, THttpConnection&, THttpGetFlag& flags) {
        flags = chosen;
    };
    // All cases share one connection, so each outcome, the 400 included, must leave the connection
    // ready for the next request.
    auto client = Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chosen = c.flag;
        const THttpAnswer answer = Exchange(*client, "GET /x&y HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_EQ(answer.StatusLine(), c.statusLine);
        // The header right after the status line must be the Content-Type of the HTML page.
        EXPECT_EQ(answer.Lines[1], "Content-Type: text/html");
        EXPECT_EQ(answer.Body, c.body);
    }
    // An outcome without an answer keeps the connection for the next request.
    int done = 0;
    Server().OnHttpRequestDone = [&](THttpServer&, THttpConnection&) { ++done; };
    // hg501 makes the server send nothing, yet the request still ends, which the done counter
    // shows.
    chosen = THttpGetFlag::hg501;
    ASSERT_TRUE(client->Write("GET /silent HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(RunUntil([&] { return done == 1; }));
    EXPECT_TRUE(client->Received().empty());
    chosen = THttpGetFlag::hg404;
    ASSERT_TRUE(client->Write("GET /next HTTP/1.1\r\nHost: t\r\n\r\n"));
    THttpAnswer next;
    ASSERT_TRUE(client->ReadAnswer(next));
    EXPECT_EQ(next.Body, UrlPage("404 Not Found", "/next", " was not found on this server."));
}

TEST_F(HttpEventsTest, ConfiguredAuthenticationIsRefusedNotIgnored)
{
    // Once an authentication type is configured, a request without credentials gets a 401 before
    // any document handler could serve it.
    Server().SetAuthTypes(TAuthenticationTypes{TAuthenticationType::atBasic});
    auto client = Connect();
    const THttpAnswer answer = Exchange(*client, "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 401 Access Denied");
    EXPECT_EQ(answer.Body, UrlPage("401 Access Denied", "/", " requires authorization."));
}

TEST_F(HttpEventsTest, UnknownMethodTakenOverByAHandler)
{
    // Setting handled stops the server's own answer to an unknown method; the handler then writes
    // a complete raw response in the request's HTTP version.
    Server().OnUnknownRequestMethod = [](THttpServer&, THttpConnection& client, bool& handled) {
        handled = true;
        client.SendStr(client.Version() + " 200 OK\r\nContent-Length: 2\r\n\r\nok");
    };
    auto client = Connect();
    const THttpAnswer answer = Exchange(*client, "BREW /pot HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.Body, "ok");
    // Kept: the handler's answer ends the request like any other.
    EXPECT_EQ(Exchange(*client, "GET /n HTTP/1.1\r\nHost: t\r\n\r\n").StatusLine(),
              "HTTP/1.1 404 Not Found");
}

TEST_F(HttpEventsTest, AcceptedBodyIsReadByTheHandler)
{
    std::string body;
    // hgAcceptData makes the server hand the body to OnPostedData instead of discarding it.
    Server().OnPostDocument = [](THttpServer&, THttpConnection&, THttpGetFlag& flags) {
        flags = THttpGetFlag::hgAcceptData;
    };
    Server().OnPostedData = [&](THttpServer&, THttpConnection& client, std::uint16_t) {
        // The 4-byte buffer means the 10-byte body takes at least three reads (4, 4, 2), so the
        // handler must be called again while body data remains.
        char buffer[4];
        const int count = client.Receive(buffer, sizeof buffer);
        if (count > 0)
            body.append(buffer, static_cast<std::size_t>(count));
        // Answers only when all 10 bytes, matching Content-Length, have been read.
        if (body.size() == 10)
            client.SendStr(client.Version() + " 200 OK\r\nContent-Length: 3\r\n\r\ngot");
    };
    auto client = Connect();
    // The GET follows the body directly, so the server must stop treating bytes as body after 10
    // and parse the rest as a new request.
    ASSERT_TRUE(client->Write("POST /in HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789"
                              "GET /after HTTP/1.1\r\nHost: t\r\n\r\n"));
    THttpAnswer first;
    THttpAnswer second;
    ASSERT_TRUE(client->ReadAnswer(first));
    ASSERT_TRUE(client->ReadAnswer(second));
    EXPECT_EQ(body, "0123456789");
    EXPECT_EQ(first.Body, "got");
    EXPECT_EQ(second.StatusLine(), "HTTP/1.1 404 Not Found");
}

TEST_F(HttpEventsTest, WellKnownBodyFromAHandler)
{
    MakeDir("wk");
    Server().SetWellKnownPath(DocRoot() + "/wk");
    std::string seenPath;
    // The handler receives the request path as sent and supplies the answer body itself.
    Server().onWellKnownDir = [&](THttpServer&, THttpConnection&, std::string_view path,
                                  std::string& bodyStr) {
        seenPath = path;
        bodyStr = "token";
    };
    auto client = Connect();
    const THttpAnswer answer =
        Exchange(*client, "GET /.well-known/acme/x HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(seenPath, "/.well-known/acme/x");
    // The header block is compared with the Date removed; Content-Length 5 is the size of "token".
    EXPECT_EQ(UndatedHeaderBlock(answer),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + std::string(kCorsHeader) + "\r\n");
    EXPECT_EQ(answer.Body, "token");
    // The connection is closed after a well-known answer.
    EXPECT_TRUE(client->WaitClosed());
}

TEST_F(HttpEventsTest, WellKnownPathCannotClimbOut)
{
    MakeDir("wk");
    WriteFile("secret.txt", "secret");
    Server().SetWellKnownPath(DocRoot() + "/wk");
    auto client = Connect();
    // ".." must not let the request leave the well-known directory and reach a file in the
    // document root.
    const THttpAnswer answer =
        Exchange(*client, "GET /.well-known/../secret.txt HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 404 Not Found");
    EXPECT_TRUE(client->WaitClosed());
}

TEST_F(HttpEventsTest, WrongClientClassIsRefused)
{
    // Stopped so the new client class applies to connections accepted after the restart.
    Server().Stop();
    Server().SetClientClass(
        [](TComponent* owner) { return std::make_unique<TWSocketClient>(owner); });
    std::string error;
    // Clearing canClose keeps the server running after the exception, so the count can still be
    // checked.
    Server().SetOnBgException([&](TOrvoWndControl&, const std::exception& e, bool& canClose) {
        error = e.what();
        canClose = false;
    });
    StartServer();
    auto client = Connect();
    ASSERT_TRUE(RunUntil([&] { return !error.empty(); }));
    // The refused connection is not kept, so no client is counted.
    EXPECT_EQ(error, "Invalid class typecast");
    EXPECT_EQ(Server().ClientCount(), 0);
}

TEST_F(HttpEventsTest, ClientBeyondTheLimitGetsTheBusyAnswer)
{
    Server().Stop();
    // With room for one client, the second gets a fixed plain-text 503 written by the server and
    // is then closed.
    Server().SetMaxClients(1);
    StartServer();
    auto first = Connect();
    ASSERT_TRUE(RunUntil([&] { return Server().ClientCount() == 1; }));
    auto second = Connect();
    ASSERT_TRUE(second->WaitClosed());
    EXPECT_EQ(second->Received(), "HTTP/1.0 503 Service Unavailable\r\nContent-type: "
                                  "text/plain\r\nContent-length: 33\r\n\r\nServer overloaded. "
                                  "Retry later.\r\n\n");
    // The first client is served as usual.
    EXPECT_EQ(Exchange(*first, "GET /n HTTP/1.1\r\nHost: t\r\n\r\n").StatusLine(),
              "HTTP/1.1 404 Not Found");
}
