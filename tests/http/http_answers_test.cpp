// The keep-alive lines and the header block that SendHeader queues.

#include "http/http_connection.h"
#include "http/http_server.h"

#include "util/http_date.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Subclass exposing the protected request fields, so a test can set version and keep-alive flags
// without parsing a request.
class TAnswerConnection : public THttpConnection
{
public:
    using THttpConnection::THttpConnection;

    void SetRequest(int verNum, bool keepAlive, bool requested)
    {
        // Versions are written as 11 for HTTP/1.1 and 10 for HTTP/1.0.
        FHttpVerNum = verNum;
        FKeepAlive = keepAlive;
        FKeepAliveRequested = requested;
    }
};

} // namespace

TEST(THttpConnection, KeepAliveLines)
{
    struct Case
    {
        const char* name;
        int verNum;
        bool keepAlive;
        bool requested;
        std::uint32_t timeSec;
        const char* lines;
    };
    // Per the rows: HTTP/1.1 sends Connection: Close whenever the connection is not kept, HTTP/1.0
    // sends nothing then; Keep-Alive lines appear in the rows that are kept and asked for, and a
    // kept 1.1 connection nobody asked for sends nothing.
    const Case cases[] = {
        {"1.1 not kept", 11, false, false, 10, "Connection: Close\r\n"},
        {"1.1 not kept though asked", 11, false, true, 10, "Connection: Close\r\n"},
        {"1.1 kept, not asked", 11, true, false, 10, ""},
        {"1.1 kept and asked", 11, true, true, 10,
         "Connection: Keep-Alive\r\nKeep-Alive: timeout=10, max=99\r\n"},
        {"1.0 not kept", 10, false, false, 10, ""},
        {"1.0 not kept though asked", 10, false, true, 10, ""},
        {"1.0 kept and asked", 10, true, true, 10,
         "Connection: Keep-Alive\r\nKeep-Alive: timeout=10, max=99\r\n"},
        {"no idle limit", 11, true, true, 0, "Connection: Keep-Alive\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TAnswerConnection connection;
        // Time 10 and max 99 show up as "timeout=10, max=99"; a time of 0 drops the Keep-Alive
        // line, leaving only Connection: Keep-Alive.
        connection.SetKeepAliveTimeSec(c.timeSec);
        connection.SetMaxRequestsKeepAlive(99);
        connection.SetRequest(c.verNum, c.keepAlive, c.requested);
        EXPECT_EQ(connection.GetKeepAliveHdrLines(), c.lines);
    }
}

TEST(THttpConnection, SendHeaderInsertsPersistentHeaderBeforeTheEmptyLine)
{
    struct Case
    {
        const char* name;
        const char* persistent;
        const char* header;
        const char* sent;
    };
    // Each row gives the server's persistent header, the block passed to SendHeader, and the
    // expected block with any generated Date value written as *.
    const Case cases[] = {
        // A block without a Date line gets one before the persistent lines
        // (its value shown as * here).
        {"two lines", "A: 1\r\nB: 2\r\n", "HTTP/1.1 200 OK\r\nX: y\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX: y\r\nDate: *\r\nA: 1\r\nB: 2\r\n\r\n"},
        {"none", "", "HTTP/1.1 200 OK\r\nX: y\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX: y\r\nDate: *\r\n\r\n"},
        {"status line only", "A: 1\r\n", "HTTP/1.0 304 Not Modified\r\n\r\n",
         "HTTP/1.0 304 Not Modified\r\nDate: *\r\nA: 1\r\n\r\n"},
        {"dated block keeps its one Date line", "A: 1\r\n",
         "HTTP/1.1 200 OK\r\nDate: Mon, 15 Jan 2024 10:30:00 GMT\r\nX: y\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: Mon, 15 Jan 2024 10:30:00 GMT\r\nX: y\r\nA: 1\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        THttpServer server;
        server.SetPersistentHeader(c.persistent);
        TAnswerConnection connection;
        // The connection reaches the persistent header through the server set here.
        connection.SetHttpServer(&server);
        std::string reported;
        // The block is copied into a string so it can be checked after SendHeader returns.
        connection.OnRespHdr = [&](THttpConnection&, std::string_view header) {
            reported = header;
        };
        connection.SendHeader(c.header);
        std::string shown = reported;
        // Only blocks without their own Date line get one; its value must parse as an HTTP date
        // and is then replaced by *, so the comparison does not depend on the clock. date points
        // at the CR before "Date: ", so date + 8 skips those eight characters to the value, and
        // the end search starts at date + 2 to pass that leading CR LF.
        if (std::string_view(c.header).find("Date: ") == std::string_view::npos) {
            const std::size_t date = shown.find("\r\nDate: ");
            ASSERT_NE(date, std::string::npos);
            const std::size_t end = shown.find("\r\n", date + 2);
            std::int64_t seconds = 0;
            EXPECT_TRUE(ParseHttpDate(shown.substr(date + 8, end - date - 8), seconds));
            shown.replace(date + 8, end - date - 8, "*");
        }
        EXPECT_EQ(shown, c.sent);
        // Queued, not sent: nothing leaves before the answer's first send.
        EXPECT_EQ(connection.BufferedByteCount(), static_cast<std::int64_t>(reported.size()));
    }
}
