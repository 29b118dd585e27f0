// The shortcuts request handling takes for speed and memory, over real
// loopback sockets: line-mode reads through a shared receive area, the
// mapping's look-up reused by the dispatch, the probe's open file reused by
// the answer, and a block buffer that exists only while a body is sent. Each
// test shows a shortcut giving way wherever the plain path would see
// something else.

#include "integration/support/http_server_fixture.h"

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Descriptors the process holds open right now.
int OpenDescriptorCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// A connection that shows the size of its block buffer.
class TBlockBufferConnection : public THttpConnection
{
public:
    using THttpConnection::THttpConnection;
    std::size_t DocBufSize() const { return FDocBuf.size(); }
};

} // namespace

class HttpRequestShortcutTest : public HttpServerTest
{
protected:
    void SetUp() override
    {
        HttpServerTest::SetUp();
        StartServer();
    }
};

TEST_F(HttpRequestShortcutTest, PipelinedBurstLargerThanOneReadIsAnsweredInOrder)
{
    // Some 90 KiB of requests in one write: more than one receive takes, so
    // the burst arrives in several reads, with request lines cut anywhere.
    constexpr int kRequests = 90;
    const std::string padding(1000, 'p');
    std::string burst;
    for (int i = 0; i < kRequests; ++i) {
        WriteFile("f" + std::to_string(i), "body " + std::to_string(i));
        burst +=
            "GET /f" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\nX-Pad: " + padding + "\r\n\r\n";
    }
    ASSERT_GT(burst.size(), 65536u);
    auto client = Connect();
    ASSERT_TRUE(client->Write(burst));
    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(i);
        THttpAnswer answer;
        ASSERT_TRUE(client->ReadAnswer(answer));
        EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.Body, "body " + std::to_string(i));
    }
}

TEST_F(HttpRequestShortcutTest, FileMadeByGetDocumentHandlerIsServed)
{
    // The mapping found nothing at the name; the handler creates the file
    // and leaves the outcome alone, so the answer sends what it made.
    Server().OnGetDocument = [this](THttpServer&, THttpConnection& client, THttpGetFlag&) {
        if (client.Path() == "/made.txt")
            WriteFile("made.txt", "made by the handler");
    };
    auto client = Connect();
    const THttpAnswer answer = Exchange(*client, "GET /made.txt HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.Body, "made by the handler");
}

TEST_F(HttpRequestShortcutTest, AuthTypeHandlerChangingTheDocumentKindIsSeen)
{
    // Between the mapping and the directory decision the authentication-type
    // event fires; what its handler does to the file system counts.
    MakeDir("gone");
    Server().OnAuthGetType = [this](THttpServer&, THttpConnection& client) {
        if (client.Path() == "/new")
            MakeDir("new");
        if (client.Path() == "/gone")
            std::filesystem::remove(DocRoot() + "/gone");
    };
    struct Case
    {
        const char* name;
        const char* request;
        const char* status;
    };
    const Case kCases[] = {
        {"directory made: listed", "GET /new HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK"},
        {"directory removed: not found", "GET /gone HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.1 404 Not Found"},
    };
    auto client = Connect();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const THttpAnswer answer = Exchange(*client, c.request);
        EXPECT_EQ(answer.StatusLine(), c.status);
    }
}

TEST_F(HttpRequestShortcutTest, DocumentRenamedByMimeHandlerIsServedFromTheNewName)
{
    // The probe opened the first name; a handler that points the answer at
    // another file after it gets that file's bytes, not the probed ones.
    WriteFile("first.txt", "first");
    const std::string second = WriteFile("second.txt", "the second file");
    Server().OnHttpMimeContentType = [&](THttpServer&, THttpConnection& client, std::string_view,
                                         std::string&) { client.SetDocument(second); };
    auto client = Connect();
    const THttpAnswer answer = Exchange(*client, "GET /first.txt HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.Field("Content-Length"), "15");
    EXPECT_EQ(answer.Body, "the second file");
}

TEST_F(HttpRequestShortcutTest, AnswersThatDoNotSendTheProbedFileCloseIt)
{
    WriteFile("doc.txt", "document");
    auto client = Connect();
    const THttpAnswer first = Exchange(*client, "GET /doc.txt HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(first.StatusLine(), "HTTP/1.1 200 OK");
    const std::string tag = first.Field("ETag");
    ASSERT_FALSE(tag.empty());

    const int before = OpenDescriptorCount();
    struct Case
    {
        const char* name;
        std::string request;
        const char* status;
    };
    const Case kCases[] = {
        {"not modified", "GET /doc.txt HTTP/1.1\r\nHost: t\r\nIf-None-Match: " + tag + "\r\n\r\n",
         "HTTP/1.1 304 Not Modified"},
        {"range not satisfiable",
         "GET /doc.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=100-200\r\n\r\n",
         "HTTP/1.1 416 Requested range not satisfiable"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const THttpAnswer answer = Exchange(*client, c.request);
        EXPECT_EQ(answer.StatusLine(), c.status);
        ASSERT_TRUE(RunUntil(
            [&] { return Server().Client(0)->HttpState() == THttpConnectionState::hcRequest; }));
        EXPECT_EQ(OpenDescriptorCount(), before);
    }
}

TEST_F(HttpRequestShortcutTest, BlockBufferExistsOnlyWhileABodyIsSent)
{
    Server().Stop();
    Server().SetClientClass([](TComponent* owner) -> std::unique_ptr<TWSocketClient> {
        return std::make_unique<TBlockBufferConnection>(owner);
    });
    StartServer();
    MakeDir("dir");
    for (int i = 0; i < 50; ++i)
        WriteFile("dir/file" + std::to_string(i), "x");

    auto client = Connect();
    ASSERT_TRUE(RunUntil([&] { return Server().ClientCount() == 1; }));
    auto& connection = dynamic_cast<TBlockBufferConnection&>(*Server().Client(0));
    // Set before the first body: remembered, nothing allocated.
    connection.SetSndBlkSize(4096);
    EXPECT_EQ(connection.SndBlkSize(), 4096);
    EXPECT_EQ(connection.DocBufSize(), 0u);

    // While the body is under way (OnAfterAnswer still sees the answer's
    // state) a new block size resizes the buffer in place.
    std::vector<std::size_t> sizesDuringAnswer;
    Server().OnAfterAnswer = [&](THttpServer&, THttpConnection&) {
        sizesDuringAnswer.push_back(connection.DocBufSize());
        connection.SetSndBlkSize(3000);
        sizesDuringAnswer.push_back(connection.DocBufSize());
    };
    // A listing is a memory body, sent by copying it block by block.
    const THttpAnswer answer = Exchange(*client, "GET /dir/ HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
    ASSERT_EQ(sizesDuringAnswer.size(), 2u);
    EXPECT_GT(sizesDuringAnswer[0], 0u);
    EXPECT_EQ(sizesDuringAnswer[1], 3000u);

    // Once the answer has ended the idle connection holds no buffer, and the
    // size set last stays for the next body.
    EXPECT_EQ(connection.DocBufSize(), 0u);
    EXPECT_EQ(connection.SndBlkSize(), 3000);
}
