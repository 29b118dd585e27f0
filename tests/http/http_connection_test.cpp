// Request parsing of THttpConnection: the request line, the header fields
// and the keep-alive decision, fed line by line without a network.

#include "http/http_connection.h"
#include "http/http_server.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// A connection whose dispatch only records that the header block ended.
class TParseConnection : public THttpConnection
{
public:
    using THttpConnection::THttpConnection;

    // Counts the calls to DispatchRequest; the tests expect 0 for a refused head and one more for
    // each complete head.
    int Dispatched = 0;

    // Feeds bytes as the line layer would deliver them (one line per LF),
    // each line joining the head being collected.
    void Feed(std::string_view bytes)
    {
        while (!bytes.empty()) {
            // Cuts the next piece up to and including its LF, so a line reaches the parser with
            // its CR LF still on it; bytes after the last LF form one final piece. For example
            // "A\r\nB" is fed as "A\r\n" and then "B".
            const std::size_t lf = bytes.find('\n');
            const std::size_t length = lf == std::string_view::npos ? bytes.size() : lf + 1;
            // FHeadBuf keeps growing across calls with the whole head so far; remembering its old
            // size lets only the slice just appended be handed on.
            const std::size_t before = FHeadBuf.size();
            FHeadBuf.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
            ProcessRequestLine(std::string_view(FHeadBuf).substr(before));
        }
    }

    // Stays 0 unless one of the three refusal hooks below runs; each hook stores the status its
    // name stands for.
    int Refused = 0; // the status of a fixed answer refusing the head

protected:
    // These overrides record instead of answering, so the parse can be checked without a socket.
    void DispatchRequest() override { ++Dispatched; }
    void SendBadRequest() override { Refused = 400; }
    void SendNotImplemented() override { Refused = 501; }
    void SendVersionNotSupported() override { Refused = 505; }
};

// Most cases build their own TParseConnection; the ones using FConnection feed several requests
// over the same connection.
class ConnectionParseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The port set here is the one HostForms expects when the Host field names no port.
        FServer.SetPort("16010");
        FConnection.SetHttpServer(&FServer);
        FConnection.SetKeepAliveTimeSec(10);
        // With 100 here, NextRequestClearsThePreviousOne expects 98 after two request lines.
        FConnection.SetMaxRequestsKeepAlive(100);
    }

    THttpServer FServer;
    TParseConnection FConnection;
};

} // namespace

// Every case parses on a fresh connection, so no state carries over. A missing version reads as
// HTTP/1.0 without keep-alive, and HTTP/1.9 is reported as HTTP/1.1 (number 11). An absolute URI
// keeps the whole target, but its path starts at the first slash after the host. With no such
// slash, the path is the whole target.
TEST_F(ConnectionParseTest, RequestLineForms)
{
    struct Case
    {
        const char* name;
        const char* line;
        const char* method;
        const char* target;
        const char* path;
        const char* params;
        const char* version;
        int verNum;
        bool keepAlive;
    };
    const Case cases[] = {
        {"query", "GET /a%20b/c.txt?x=1&y HTTP/1.1", "GET", "/a%20b/c.txt?x=1&y", "/a%20b/c.txt",
         "x=1&y", "HTTP/1.1", 11, true},
        {"method case kept", "get / HTTP/1.0", "get", "/", "/", "", "HTTP/1.0", 10, false},
        {"no version", "GET /", "GET", "/", "/", "", "HTTP/1.0", 10, false},
        {"extra word ignored", "GET / HTTP/1.1 extra", "GET", "/", "/", "", "HTTP/1.1", 11, true},
        {"1.x answers as 1.1", "GET / HTTP/1.9", "GET", "/", "/", "", "HTTP/1.1", 11, true},
        {"absolute URI", "GET http://192.0.2.1/dir/f.txt HTTP/1.1", "GET",
         "http://192.0.2.1/dir/f.txt", "/dir/f.txt", "", "HTTP/1.1", 11, true},
        {"absolute URI with port and query", "GET http://192.0.2.1:80/a/b?x HTTP/1.1", "GET",
         "http://192.0.2.1:80/a/b?x", "/a/b", "x", "HTTP/1.1", 11, true},
        {"absolute URI without path", "GET http://192.0.2.1 HTTP/1.1", "GET", "http://192.0.2.1",
         "http://192.0.2.1", "", "HTTP/1.1", 11, true},
        {"second question mark stays in the query", "GET /?a?b HTTP/1.1", "GET", "/?a?b", "/",
         "a?b", "HTTP/1.1", 11, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TParseConnection connection;
        // A Host field is always added, since a 1.1 head without one is refused with 400 in the
        // next test.
        connection.Feed(std::string(c.line) + "\r\nHost: h\r\n\r\n");
        EXPECT_EQ(connection.Dispatched, 1);
        EXPECT_EQ(connection.Method(), c.method);
        EXPECT_EQ(connection.ReqTarget(), c.target);
        EXPECT_EQ(connection.Path(), c.path);
        EXPECT_EQ(connection.Params(), c.params);
        EXPECT_EQ(connection.Version(), c.version);
        EXPECT_EQ(connection.HttpVerNum(), c.verNum);
        EXPECT_EQ(connection.KeepAlive(), c.keepAlive);
        // A head without a body is dispatched and leaves the connection in hcSendData.
        EXPECT_EQ(connection.HttpState(), THttpConnectionState::hcSendData);
    }
}

// Every refused head dispatches nothing and records a status. It also turns keep-alive off and
// sets the shutdown flag. The version column is the one Version() reports: HTTP/1.1 when the
// request line itself fails, HTTP/1.0 when a later field fails after a valid 1.0 line.
TEST_F(ConnectionParseTest, RefusedHeadsAreAnsweredAndEndTheConnection)
{
    struct Case
    {
        const char* name;
        const char* head;
        int status;
        const char* version;
    };
    const Case cases[] = {
        {"runs of blanks", "get  /  http/1.0\r\n\r\n", 400, "HTTP/1.1"},
        {"leading blank", " /x HTTP/1.1\r\nHost: h\r\n\r\n", 400, "HTTP/1.1"},
        {"version in lower case", "GET / http/1.1\r\nHost: h\r\n\r\n", 400, "HTTP/1.1"},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505, "HTTP/1.1"},
        {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 505, "HTTP/1.1"},
        {"no Host on 1.1", "GET / HTTP/1.1\r\n\r\n", 400, "HTTP/1.1"},
        {"field without colon", "GET / HTTP/1.0\r\nNo colon\r\n\r\n", 400, "HTTP/1.0"},
        {"transfer coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
         "HTTP/1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TParseConnection connection;
        // This fresh connection gets a nonzero keep-alive time, so the false KeepAlive checked
        // below does not come from an unset time.
        connection.SetKeepAliveTimeSec(10);
        connection.Feed(c.head);
        EXPECT_EQ(connection.Dispatched, 0);
        EXPECT_EQ(connection.Refused, c.status);
        EXPECT_EQ(connection.Version(), c.version);
        EXPECT_FALSE(connection.KeepAlive());
        EXPECT_TRUE(connection.ShutDownFlag());
    }
}

TEST_F(ConnectionParseTest, AbsoluteUriPathIsCutTo999Characters)
{
    FConnection.Feed("GET http://h/" + std::string(2000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(FConnection.Path().size(), 999u);
    EXPECT_EQ(FConnection.Path().front(), '/');
}

// The value is trimmed of blanks, and the field name is matched in any case. 3000000000 is above
// the signed 32-bit maximum 2147483647 and must still come back whole. A missing field gives
// length 0 and reports no length.
TEST_F(ConnectionParseTest, ContentLengthForms)
{
    struct Case
    {
        const char* name;
        const char* field;
        std::int64_t length;
        bool present;
    };
    const Case cases[] = {
        {"plain", "Content-Length: 12", 12, true},
        {"blanks around the value", "Content-Length:   12 ", 12, true},
        {"name case ignored", "content-LENGTH: 7", 7, true},
        {"beyond 32 bits", "Content-Length: 3000000000", 3000000000, true},
        {"absent", "X-Other: 1", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TParseConnection connection;
        connection.Feed(std::string("GET / HTTP/1.1\r\nHost: h\r\n") + c.field + "\r\n\r\n");
        EXPECT_EQ(connection.RequestContentLength(), c.length);
        EXPECT_EQ(connection.RequestHasContentLength(), c.present);
    }
}

// The cases reuse FConnection, one request each. Name and port are lower-cased, and an encoded
// label comes back as UTF-8. Without a colon the port is the server's "16010"; a colon with
// nothing after it gives an empty port, not the server's.
TEST_F(ConnectionParseTest, HostForms)
{
    struct Case
    {
        const char* name;
        const char* field;
        const char* host;
        const char* hostName;
        const char* hostPort;
    };
    const Case cases[] = {
        {"name and port, lower-cased", "HOST: MyPC:8080", "mypc:8080", "mypc", "8080"},
        {"name only takes the server's port", "Host: mypc", "mypc", "mypc", "16010"},
        {"encoded label decoded", "Host: xn--bcher-kva.example:80", "bücher.example:80",
         "bücher.example", "80"},
        {"empty port", "Host: h:", "h:", "h", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FConnection.Feed(std::string("GET / HTTP/1.1\r\n") + c.field + "\r\n\r\n");
        EXPECT_EQ(FConnection.RequestHost(), c.host);
        EXPECT_EQ(FConnection.RequestHostName(), c.hostName);
        EXPECT_EQ(FConnection.RequestHostPort(), c.hostPort);
    }
    // A port of 150 digits is kept only to its first 100.
    FConnection.Feed("GET / HTTP/1.1\r\nHost: h:" + std::string(150, '9') + "\r\n\r\n");
    EXPECT_EQ(FConnection.RequestHostPort(), std::string(100, '9'));
}

// HTTP/1.1 keeps the connection open by default and HTTP/1.0 closes it. The tokens are matched in
// any case and may sit in a comma list, where "close" anywhere wins. KeepAliveRequested only tells
// whether a keep-alive token was present, so the last case has it true while KeepAlive is false.
TEST_F(ConnectionParseTest, KeepAliveDecision)
{
    struct Case
    {
        const char* name;
        const char* version;
        const char* connection; // nullptr: no Connection field
        bool keepAlive;
        bool requested;
    };
    const Case cases[] = {
        {"1.1 without field", "HTTP/1.1", nullptr, true, false},
        {"1.1 keep-alive", "HTTP/1.1", "keep-alive", true, true},
        {"1.1 close in capitals", "HTTP/1.1", "CLOSE", false, false},
        {"1.1 list", "HTTP/1.1", "keep-alive, Upgrade", true, true},
        {"1.1 close in a list", "HTTP/1.1", "Upgrade, close", false, false},
        {"1.0 without field", "HTTP/1.0", nullptr, false, false},
        {"1.0 Keep-Alive", "HTTP/1.0", "Keep-Alive", true, true},
        {"1.0 close", "HTTP/1.0", "close", false, false},
        {"1.0 keep-alive and close", "HTTP/1.0", "keep-alive, close", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TParseConnection connection;
        std::string request = std::string("GET / ") + c.version + "\r\nHost: h\r\n";
        if (c.connection != nullptr)
            request += std::string("Connection: ") + c.connection + "\r\n";
        connection.Feed(request + "\r\n");
        EXPECT_EQ(connection.KeepAlive(), c.keepAlive);
        EXPECT_EQ(connection.KeepAliveRequested(), c.requested);
        EXPECT_EQ(connection.Dispatched, 1);
    }
}

TEST_F(ConnectionParseTest, HeaderFieldsAreRecordedAsReceived)
{
    // The head opens with two empty lines, one with CR LF and one with a bare LF, before the
    // request line; no blank line follows the last field yet.
    FConnection.Feed("\r\n\n"
                     "GET /x HTTP/1.1\r\n"
                     "Host: h\r\n"
                     "User-Agent: test agent  \r\n"
                     "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                     "Range:  bytes=0-99, 200-  \r\n"
                     "accept: text/html\r\n"
                     "Accept: */*\r\n"
                     "If-None-Match: \"abc\"\r\n");
    // Nothing is dispatched until the empty line that ends the head arrives.
    EXPECT_EQ(FConnection.Dispatched, 0);
    FConnection.Feed("\r\n");
    EXPECT_EQ(FConnection.Dispatched, 1);
    EXPECT_EQ(FConnection.HttpState(), THttpConnectionState::hcSendData);
    EXPECT_EQ(FConnection.Method(), "GET");
    EXPECT_EQ(FConnection.RequestUserAgent(), "test agent  ");
    EXPECT_EQ(FConnection.RequestAccept(), "*/*");
    EXPECT_EQ(FConnection.RequestIfNoneMatch(), "\"abc\"");
    EXPECT_EQ(FConnection.RequestIfModSince(), EncodeDateTime(1994, 11, 6, 8, 49, 37));
    // "bytes=0-99, 200-" gives two ranges.
    EXPECT_EQ(FConnection.RequestRangeValues().Count(), 2u);
    const std::vector<std::string> expected = {
        "Host: h",
        "User-Agent: test agent  ",
        "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT",
        "Range:  bytes=0-99, 200-  ",
        "accept: text/html",
        "Accept: */*",
        "If-None-Match: \"abc\"",
    };
    // The header list holds each field line as received, without its CR LF. The request line is
    // left out, and both Accept lines are kept.
    EXPECT_EQ(FConnection.RequestHeader(), expected);
}

// Each case is a new request on FConnection. An absent field and an unreadable date both give 0,
// so a value from an earlier request does not survive. Of two fields, the later date wins.
TEST_F(ConnectionParseTest, IfModifiedSinceForms)
{
    struct Case
    {
        const char* name;
        std::string fields;
        TDateTime expected;
    };
    const TDateTime nov6 = EncodeDateTime(1994, 11, 6, 8, 49, 37);
    const Case cases[] = {
        {"absent", "", 0},
        {"name in any case", "if-modified-since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", nov6},
        {"the last field counts",
         "If-Modified-Since: Mon, 07 Nov 1994 08:49:37 GMT\r\n"
         "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
         nov6},
        {"unreadable date", "If-Modified-Since: yesterday\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FConnection.Feed("GET / HTTP/1.1\r\nHost: h\r\n" + c.fields + "\r\n");
        EXPECT_EQ(FConnection.RequestIfModSince(), c.expected);
    }
}

TEST_F(ConnectionParseTest, NextRequestClearsThePreviousOne)
{
    FConnection.Feed("GET /a?q HTTP/1.1\r\nHost: h\r\nCookie: c=1\r\nRange: bytes=1-2\r\n\r\n");
    ASSERT_EQ(FConnection.Dispatched, 1);
    // A HEAD request with HTTP/1.0 and no Host field is accepted and dispatched.
    FConnection.Feed("HEAD /b HTTP/1.0\r\n\r\n");
    EXPECT_EQ(FConnection.Method(), "HEAD");
    // The HEAD method selects the head-only send type.
    EXPECT_EQ(FConnection.SendType(), THttpSendType::httpSendHead);
    // Query, cookies, range and header list from the first request are all cleared by the second
    // request line.
    EXPECT_EQ(FConnection.Params(), "");
    EXPECT_EQ(FConnection.RequestCookies(), "");
    EXPECT_FALSE(FConnection.RequestRangeValues().Valid());
    EXPECT_TRUE(FConnection.RequestHeader().empty());
    EXPECT_EQ(FConnection.Dispatched, 2);
    // Each request line counts down the requests left on the connection.
    EXPECT_EQ(FConnection.MaxRequestsKeepAlive(), 98);
}

// A Content-Length or a chunked transfer coding both send the connection to hcPostedData. Line
// mode is turned off, since the bytes after the head are body, not lines. The head is still
// dispatched once.
TEST_F(ConnectionParseTest, AnnouncedBodyLeadsToBodyIntake)
{
    struct Case
    {
        const char* name;
        const char* field;
        bool chunked;
    };
    const Case cases[] = {
        {"length", "Content-Length: 10", false},
        {"chunked", "Transfer-Encoding: chunked", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TParseConnection connection;
        connection.Feed(std::string("POST /p HTTP/1.1\r\nHost: h\r\n") + c.field + "\r\n\r\n");
        EXPECT_EQ(connection.HttpState(), THttpConnectionState::hcPostedData);
        EXPECT_EQ(connection.RequestChunked(), c.chunked);
        EXPECT_FALSE(connection.LineMode());
        EXPECT_EQ(connection.Dispatched, 1);
    }
}

TEST_F(ConnectionParseTest, ElapsedTicksHandlesTheWrap)
{
    // 11000 - 1000 = 10000; equal ticks give 0.
    EXPECT_EQ(THttpConnection::ElapsedTicks(1000, 11000), 10000u);
    EXPECT_EQ(THttpConnection::ElapsedTicks(5, 5), 0u);
    // Across the wrap the count is the true difference.
    EXPECT_EQ(THttpConnection::ElapsedTicks(0xFFFFFFF0u, 0x10u), 0x20u);
    EXPECT_EQ(THttpConnection::ElapsedTicks(0xFFFFFFFFu, 0u), 1u);
}
