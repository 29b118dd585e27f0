// Answers every request may get over real loopback sockets: the Date line
// on every answer, the CORS preflight, and the answer for a file that
// exists but cannot be opened.

#include "integration/support/http_server_fixture.h"

#include "util/http_date.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// The Date line of an answer holds an IMF-fixdate.
void ExpectDated(const THttpAnswer& answer)
{
    // Only whether the field parses is checked; the seconds written into seconds are never
    // compared with the clock.
    std::int64_t seconds = 0;
    EXPECT_TRUE(ParseHttpDate(answer.Field("Date"), seconds))
        << answer.StatusLine() << ": Date \"" << answer.Field("Date") << "\"";
}

// Fills the descriptor table for as long as it lives: the soft limit is
// lowered to just above the lowest free descriptor, and every free one below
// it is taken.
class TDescriptorsExhausted
{
public:
    // Descriptor 0 must be open, since every probe duplicates it. dup returns the lowest free
    // number, so the first dup finds where the free range starts and is closed again at once.
    TDescriptorsExhausted()
    {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &FSaved), 0);
        const int lowest = ::dup(0);
        EXPECT_GE(lowest, 0);
        ::close(lowest);
        rlimit lowered = FSaved;
        // Worked example: if the lowest free descriptor is 7, the soft limit becomes 11 and the
        // loop below takes 7 to 10, whichever are still free. The limit binds the whole process,
        // so any open in it then fails with EMFILE.
        lowered.rlim_cur = static_cast<rlim_t>(lowest) + 4;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        // Runs until the table is full; EMFILE confirms the stop came from the lowered limit and
        // not from another error.
        for (;;) {
            const int fd = ::dup(0);
            if (fd < 0) {
                EXPECT_EQ(errno, EMFILE);
                break;
            }
            FTaken.push_back(fd);
        }
    }
    // The taken descriptors are closed before the saved limit returns.
    ~TDescriptorsExhausted()
    {
        for (const int fd : FTaken)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &FSaved);
    }
    // A copy would close the same descriptors twice and restore the limit twice.
    TDescriptorsExhausted(const TDescriptorsExhausted&) = delete;
    TDescriptorsExhausted& operator=(const TDescriptorsExhausted&) = delete;

private:
    // The limit in force before construction, put back by the destructor.
    rlimit FSaved{};
    std::vector<int> FTaken;
};

} // namespace

class HttpAnswersTest : public HttpServerTest
{
};

// The requests cover a file, a missing name by GET and by HEAD, a folder, a range past the file's
// end, a failing If-Match, If-None-Match with a star and an empty POST, all on one kept
// connection.
TEST_F(HttpAnswersTest, EveryAnswerIsDated)
{
    WriteFile("doc.txt", "hello");
    MakeDir("folder");
    StartServer();
    const char* requests[] = {
        "GET /doc.txt HTTP/1.1\r\nHost: t\r\n\r\n",
        "GET /missing HTTP/1.1\r\nHost: t\r\n\r\n",
        "HEAD /missing HTTP/1.1\r\nHost: t\r\n\r\n",
        "GET /folder/ HTTP/1.1\r\nHost: t\r\n\r\n",
        "GET /doc.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=99-\r\n\r\n",
        "GET /doc.txt HTTP/1.1\r\nHost: t\r\nIf-Match: \"x\"\r\n\r\n",
        "GET /doc.txt HTTP/1.1\r\nHost: t\r\nIf-None-Match: *\r\n\r\n",
        "POST /doc.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
    };
    auto client = Connect();
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        // A HEAD answer announces a length but carries no body, so Exchange is told which kind it
        // reads.
        const bool head = std::string_view(request).starts_with("HEAD");
        const THttpAnswer answer = Exchange(*client, request, head);
        ExpectDated(answer);
        // One Date line, never two.
        EXPECT_EQ(answer.HeaderBlock.find("\r\nDate: "), answer.HeaderBlock.rfind("\r\nDate: "));
    }
    // Answers that end the connection are dated too.
    for (const char* request : {"DELETE /doc.txt HTTP/1.1\r\nHost: t\r\n\r\n", "POST / HTTP/1.1\r\nHost: t\r\n\r\n"}) {
        SCOPED_TRACE(request);
        // Each of these gets a connection of its own, since its answer closes it.
        auto once = Connect();
        ExpectDated(Exchange(*once, request));
    }
}

TEST_F(HttpAnswersTest, CorsPreflightAnswers204)
{
    WriteFile("doc.txt", "hello");
    StartServer();
    auto client = Connect();
    // The second field name is sent in lower case, so the preflight is recognised whatever the
    // case of field names.
    const THttpAnswer preflight =
        Exchange(*client, "OPTIONS /doc.txt HTTP/1.1\r\nHost: t\r\nOrigin: http://example.test\r\n"
                          "access-control-request-method: GET\r\n\r\n");
    // The count of five pins the whole block: besides the lines checked below, nothing else may
    // appear.
    ASSERT_EQ(preflight.Lines.size(), 5u);
    EXPECT_EQ(preflight.StatusLine(), "HTTP/1.1 204 No Content");
    EXPECT_EQ(preflight.Lines[1], "Access-Control-Allow-Methods: GET, HEAD, POST");
    ExpectDated(preflight);
    EXPECT_TRUE(preflight.HeaderBlock.ends_with(std::string(kCorsHeader) + "\r\n"));
    EXPECT_FALSE(preflight.HasField("Content-Length"));
    // The connection goes on.
    EXPECT_EQ(Exchange(*client, "GET /doc.txt HTTP/1.1\r\nHost: t\r\n\r\n").Body, "hello");

    // Without both fields OPTIONS keeps its usual answer (not admitted: 501).
    for (const char* fields : {"Origin: http://example.test\r\n",
                               "Access-Control-Request-Method: GET\r\n", ""}) {
        SCOPED_TRACE(fields);
        auto once = Connect();
        const THttpAnswer answer =
            Exchange(*once, "OPTIONS /doc.txt HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n");
        EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 501 Unimplemented");
    }
}

TEST_F(HttpAnswersTest, OutOfDescriptorsIs503NotFound)
{
    WriteFile("doc.txt", "hello");
    StartServer();
    auto client = Connect();
    // The file is served normally before the table is filled, so the 503 below can come only from
    // the exhaustion.
    ASSERT_EQ(Exchange(*client, "GET /doc.txt HTTP/1.1\r\nHost: t\r\n\r\n").StatusLine(), "HTTP/1.1 200 OK");
    {
        // The scope bounds the exhaustion: the destructor gives the descriptors and the limit back
        // before the last request.
        const TDescriptorsExhausted exhausted;
        const THttpAnswer busy = Exchange(*client, "GET /doc.txt HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_EQ(busy.StatusLine(), "HTTP/1.1 503 Service Unavailable");
        EXPECT_EQ(busy.Field("Retry-After"), "5");
        ExpectDated(busy);
        EXPECT_EQ(busy.Body, "<HTML><HEAD><TITLE>503 Service Unavailable</TITLE></HEAD><BODY>"
                             "<H1>503 Service Unavailable</H1><P></BODY></HTML>\r\n");
        // A missing file stays missing.
        EXPECT_EQ(Exchange(*client, "GET /missing HTTP/1.1\r\nHost: t\r\n\r\n").StatusLine(),
                  "HTTP/1.1 404 Not Found");
    }
    // Once descriptors are free again the same connection serves the file, so the 503 left it
    // open.
    EXPECT_EQ(Exchange(*client, "GET /doc.txt HTTP/1.1\r\nHost: t\r\n\r\n").Body, "hello");
}

TEST_F(HttpAnswersTest, UnreadableFileIs403)
{
    const std::string path = WriteFile("secret.txt", "hidden");
    // Mode 0 clears every permission bit, so opening the file fails while it still exists.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    // access checks with the real user's rights: when a mode-0 file still reads, as it does for
    // root, no 403 can be provoked.
    if (::access(path.c_str(), R_OK) == 0)
        GTEST_SKIP() << "this user reads any file";
    StartServer();
    auto client = Connect();
    EXPECT_EQ(Exchange(*client, "GET /secret.txt HTTP/1.1\r\nHost: t\r\n\r\n").StatusLine(),
              "HTTP/1.1 403 Forbidden");
}
