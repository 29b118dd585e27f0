// How answers get from the file into the socket, over real loopback sockets:
// bodies sent without copying (whole files, single ranges, files larger than
// the socket takes at once) beside copied ones on one kept-alive connection,
// HEAD, multipart ranges of a large file, a slow reader, the answer events,
// throttled connections, and a kept-alive answer that leaves without waiting
// for the client's acknowledgement.

#include "integration/support/http_server_fixture.h"

#include "http/http_ranges.h"
#include "util/buffered_file_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

// Bytes whose value depends on the offset, so a misplaced slice shows.
std::string Content(std::size_t size)
{
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
    return content;
}

} // namespace

class HttpTransportTest : public HttpServerTest
{
protected:
    void SetUp() override
    {
        HttpServerTest::SetUp();
        // More than the loopback buffers hold, and several rounds long.
        FBig = Content((5 << 20) + 7);
        WriteFile("big.bin", FBig);
        // The smallest body sent without copying, and one byte less.
        FAtThreshold = Content(16 * 1024);
        WriteFile("at.bin", FAtThreshold);
        FBelow = Content(16 * 1024 - 1);
        WriteFile("below.bin", FBelow);
        FSmall = Content(1000);
        WriteFile("small.bin", FSmall);
    }

    std::string Big(std::size_t first, std::size_t count) const
    {
        return FBig.substr(first, count);
    }

    std::string FBig;
    std::string FAtThreshold;
    std::string FBelow;
    std::string FSmall;
};

TEST_F(HttpTransportTest, BodiesCarryTheExactBytesOnOneKeptAliveConnection)
{
    StartServer();
    const std::size_t size = FBig.size();
    const std::string total = "/" + std::to_string(size);
    struct Case
    {
        const char* name;
        std::string request;
        bool head;
        std::string status;
        std::string contentLength;
        std::string contentRange; // "" = none
        std::string body;
    };
    const Case kCases[] = {
        {"whole large file", "GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n", false, "200 OK",
         std::to_string(size), "", FBig},
        {"16 KiB, sent without copying", "GET /at.bin HTTP/1.1\r\nHost: t\r\n\r\n", false, "200 OK",
         "16384", "", FAtThreshold},
        {"one byte less, copied", "GET /below.bin HTTP/1.1\r\nHost: t\r\n\r\n", false, "200 OK",
         "16383", "", FBelow},
        {"single range inside",
         "GET /big.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=100000-2599999\r\n\r\n", false,
         "206 Partial Content", "2500000", "bytes 100000-2599999" + total, Big(100000, 2500000)},
        {"suffix range", "GET /big.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=-70000\r\n\r\n", false,
         "206 Partial Content", "70000",
         "bytes " + std::to_string(size - 70000) + "-" + std::to_string(size - 1) + total,
         Big(size - 70000, 70000)},
        {"open range to the end",
         "GET /big.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=5000000-\r\n\r\n", false,
         "206 Partial Content", std::to_string(size - 5000000),
         "bytes 5000000-" + std::to_string(size - 1) + total, Big(5000000, size - 5000000)},
        {"small range, copied", "GET /big.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=10-20\r\n\r\n",
         false, "206 Partial Content", "11", "bytes 10-20" + total, Big(10, 11)},
        {"HEAD of the large file", "HEAD /big.bin HTTP/1.1\r\nHost: t\r\n\r\n", true, "200 OK",
         std::to_string(size), "", ""},
        {"HEAD of a large range",
         "HEAD /big.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=0-999999\r\n\r\n", true,
         "206 Partial Content", "1000000", "bytes 0-999999" + total, ""},
        {"small file after them", "GET /small.bin HTTP/1.1\r\nHost: t\r\n\r\n", false, "200 OK",
         "1000", "", FSmall},
    };
    // One connection throughout: a body one byte too long or too short would
    // corrupt every answer after it.
    auto client = Connect();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const THttpAnswer answer = Exchange(*client, c.request, c.head);
        EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 " + c.status);
        EXPECT_EQ(answer.Field("Content-Length"), c.contentLength);
        EXPECT_EQ(answer.Field("Content-Range"), c.contentRange);
        EXPECT_TRUE(answer.Body == c.body) << "body of " << answer.Body.size() << " bytes";
    }
    // HEAD sent no body: nothing else arrives before the next answer.
    EXPECT_EQ(Exchange(*client, "GET /small.bin HTTP/1.1\r\nHost: t\r\n\r\n").Body, FSmall);
    EXPECT_TRUE(client->Received().empty());
}

TEST_F(HttpTransportTest, MultipartRangesOfALargeFileAreExact)
{
    StartServer();
    auto client = Connect();
    const std::string type =
        Exchange(*client, "HEAD /big.bin HTTP/1.1\r\nHost: t\r\n\r\n", true).Field("Content-Type");
    const std::string total = "/" + std::to_string(FBig.size());
    const THttpAnswer answer =
        Exchange(*client, "GET /big.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=0-99,1000000-1999999,-10\r\n\r\n");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(answer.Field("Content-Type").starts_with(prefix));
    const std::string boundary = answer.Field("Content-Type").substr(prefix.size());
    auto part = [&](bool first, std::size_t from, std::size_t count) {
        return std::string(first ? "" : "\r\n") + "--" + boundary +
               "\r\nContent-Type: " + type + "\r\nContent-Range: bytes " + std::to_string(from) +
               "-" + std::to_string(from + count - 1) + total + "\r\n\r\n" + Big(from, count);
    };
    const std::string expected = part(true, 0, 100) + part(false, 1000000, 1000000) +
                                 part(false, FBig.size() - 10, 10) + "\r\n--" + boundary +
                                 "--\r\n\r\n";
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(answer.Field("Content-Length"), std::to_string(expected.size()));
    EXPECT_TRUE(answer.Body == expected);
}

TEST_F(HttpTransportTest, SlowReaderGetsALargeFileWhole)
{
    const std::string doc = Content(2 << 20);
    WriteFile("slow.bin", doc);
    // Small buffers on both ends keep the server's socket full: rounds stop
    // short and go on from there at the next write notification.
    const int small = 16384;
    int sends = 0;
    Server().OnClientConnect = [&](THttpServer&, THttpConnection& c, std::uint16_t) {
        c.SetSocketSndBufSize(small);
        c.OnSendData = [&](TCustomWSocket&, int) { ++sends; };
    };
    StartServer();
    auto client = Connect();
    ASSERT_EQ(::setsockopt(client->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    THttpAnswer answer;
    ASSERT_TRUE(client->Write("GET /slow.bin HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(client->ReadAnswer(answer, false, 30s));
    EXPECT_TRUE(answer.Body == doc);
    EXPECT_GT(sends, 20); // far more than the header and eight full rounds
    EXPECT_EQ(Exchange(*client, "GET /small.bin HTTP/1.1\r\nHost: t\r\n\r\n").Body, FSmall);
}

TEST_F(HttpTransportTest, AnswerEventsComeOncePerRequestInOrder)
{
    std::vector<std::string> events;
    Server().OnAfterAnswer = [&](THttpServer&, THttpConnection& c) {
        events.push_back("after " + c.Method() + " " + c.Path());
    };
    Server().OnHttpRequestDone = [&](THttpServer&, THttpConnection& c) {
        events.push_back("done " + c.Method() + " " + c.Path());
    };
    StartServer();
    auto client = Connect();
    // Pipelined: each answer ends (and its events fire) before the next
    // request is taken.
    ASSERT_TRUE(client->Write("GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n"
                              "HEAD /big.bin HTTP/1.1\r\nHost: t\r\n\r\n"
                              "GET /below.bin HTTP/1.1\r\nHost: t\r\n\r\n"
                              "GET /at.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=1-\r\n\r\n"));
    THttpAnswer answer;
    ASSERT_TRUE(client->ReadAnswer(answer));
    EXPECT_TRUE(answer.Body == FBig);
    ASSERT_TRUE(client->ReadAnswer(answer, true));
    ASSERT_TRUE(client->ReadAnswer(answer));
    EXPECT_TRUE(answer.Body == FBelow);
    ASSERT_TRUE(client->ReadAnswer(answer));
    EXPECT_TRUE(answer.Body == FAtThreshold.substr(1));
    ASSERT_TRUE(RunUntil([&] { return events.size() >= 8; }));
    EXPECT_EQ(events, (std::vector<std::string>{"after GET /big.bin", "done GET /big.bin",
                                                "after HEAD /big.bin", "done HEAD /big.bin",
                                                "after GET /below.bin", "done GET /below.bin",
                                                "after GET /at.bin", "done GET /at.bin"}));
}

TEST_F(HttpTransportTest, HandlerFileStreamsGoOutAsTheirReadsGiveThem)
{
    // A file stream that changes what it reads: its body must be read, never
    // taken from the file underneath.
    class TFlippedFileStream : public TOrvoBufferedFileStream
    {
    public:
        using TOrvoBufferedFileStream::Read;
        using TOrvoBufferedFileStream::TOrvoBufferedFileStream;
        std::int64_t Read(std::span<std::byte> buffer) override
        {
            const std::int64_t got = TOrvoBufferedFileStream::Read(buffer);
            for (std::int64_t i = 0; i < got; ++i)
                buffer[static_cast<std::size_t>(i)] ^= std::byte{0xFF};
            return got;
        }
    };
    int answers = 0;
    Server().OnAfterAnswer = [&](THttpServer&, THttpConnection&) { ++answers; };
    Server().OnGetDocument = [this](THttpServer&, THttpConnection& client, THttpGetFlag& flags) {
        const std::string file = DocRoot() + "/big.bin";
        if (client.Path() == "/plain") {
            client.SetDocStream(std::make_unique<TOrvoBufferedFileStream>(file));
            client.AnswerStream(flags, "", "application/octet-stream", "", 0);
        } else if (client.Path() == "/ranged") {
            client.SetDocStream(std::make_unique<TOrvoBufferedFileStream>(file));
            client.AnswerStreamAcceptRange(flags, "application/octet-stream", 0);
        } else if (client.Path() == "/flipped") {
            client.SetDocStream(std::make_unique<TFlippedFileStream>(file));
            client.AnswerStream(flags, "", "application/octet-stream", "", 0);
        }
    };
    StartServer();
    std::string flipped = FBig;
    for (char& ch : flipped)
        ch = static_cast<char>(~ch);
    auto client = Connect();
    EXPECT_TRUE(Exchange(*client, "GET /plain HTTP/1.1\r\nHost: t\r\n\r\n").Body == FBig);
    const THttpAnswer ranged =
        Exchange(*client, "GET /ranged HTTP/1.1\r\nHost: t\r\nRange: bytes=1000-3999999\r\n\r\n");
    EXPECT_EQ(ranged.StatusLine(), "HTTP/1.1 206 Partial Content");
    EXPECT_TRUE(ranged.Body == Big(1000, 3999000));
    EXPECT_TRUE(Exchange(*client, "GET /flipped HTTP/1.1\r\nHost: t\r\n\r\n").Body == flipped);
    EXPECT_EQ(Exchange(*client, "GET /small.bin HTTP/1.1\r\nHost: t\r\n\r\n").Body, FSmall);
    EXPECT_EQ(answers, 4);
}

TEST_F(HttpTransportTest, ThrottledConnectionSendsBlockByBlock)
{
    // 2 MB/s in windows of 500 ms: the first window's allowance covers the
    // file, so the answer completes within it.
    const std::string doc = Content(300000);
    WriteFile("throttled.bin", doc);
    Server().SetBandwidthLimit(2000000);
    Server().SetBandwidthSampling(500);
    std::vector<int> sends;
    Server().OnClientConnect = [&](THttpServer&, THttpConnection& c, std::uint16_t) {
        c.OnSendData = [&](TCustomWSocket&, int bytes) { sends.push_back(bytes); };
    };
    StartServer();
    auto client = Connect();
    EXPECT_TRUE(Exchange(*client, "GET /throttled.bin HTTP/1.1\r\nHost: t\r\n\r\n").Body == doc);
    // Every byte went through the capped send, one block at a time: neither
    // a gathered send nor the zero-copy path went around the limit.
    ASSERT_FALSE(sends.empty());
    EXPECT_LE(*std::max_element(sends.begin(), sends.end()), 1460);
}

TEST_F(HttpTransportTest, KeptAliveAnswerLeavesWithoutWaitingForTheAcknowledgement)
{
    THttpConnection* connection = nullptr;
    Server().OnClientConnect = [&](THttpServer&, THttpConnection& c, std::uint16_t) {
        connection = &c;
    };
    StartServer();
    auto client = Connect();
    ASSERT_TRUE(RunUntil([&] { return connection != nullptr; }));

    // Nagle's algorithm would hold the second part of an answer until the
    // client acknowledges the first, and the client delays that
    // acknowledgement: each answer of several sends would stall for its
    // delayed-ack timer. Connections send without that delay...
    int noDelay = 0;
    socklen_t len = sizeof(noDelay);
    ASSERT_EQ(::getsockopt(connection->HSocket(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
    EXPECT_EQ(noDelay, 1);

    // ...and an answer of 16 KiB leaves in a few platform sends, not one per
    // 1460-byte block, whether its body is copied or not.
    std::vector<int> sends;
    connection->OnSendData = [&](TCustomWSocket&, int bytes) { sends.push_back(bytes); };
    struct Case
    {
        const char* path;
        const std::string* body;
    };
    const Case kCases[] = {{"/below.bin", &FBelow}, {"/at.bin", &FAtThreshold}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        for (int round = 0; round < 3; ++round) {
            sends.clear();
            EXPECT_TRUE(
                Exchange(*client, std::string("GET ") + c.path + " HTTP/1.1\r\nHost: t\r\n\r\n")
                    .Body == *c.body);
            EXPECT_LE(sends.size(), 3u);
        }
    }
}
