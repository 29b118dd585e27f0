// File answers over real loopback sockets: the exact header block, the
// entity tag, conditional requests, HEAD, empty and huge files, special
// files, a file that shrinks while it is served, stream answers of event
// handlers and content encoding.

#include "integration/support/http_server_fixture.h"

#include "http/http_entity_tag.h"
#include "mime/mime_types.h"
#include "util/http_date.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace {

// 2024-01-15 10:30:00 UTC.
constexpr time_t kExampleTime = 1705314600;

// Whole seconds with zero nanoseconds, for both access and modification time.
void SetFileTime(const std::string& path, time_t seconds)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The header block with the Date line's value blanked, after checking that
// it is an HTTP date of now.
std::string WithoutDate(const THttpAnswer& answer)
{
    // Rebuilds the block from Lines with the Date value replaced by *, so exact comparisons
    // survive a changing clock. The Date line only has to parse, ParseRfc1123Date giving nonzero,
    // and end in GMT.
    std::string block;
    for (const std::string& line : answer.Lines) {
        if (line.rfind("Date: ", 0) == 0) {
            EXPECT_NE(ParseRfc1123Date(line.substr(6)), 0.0) << line;
            EXPECT_TRUE(line.ends_with(" GMT")) << line;
            block += "Date: *\r\n";
        } else {
            block += line + "\r\n";
        }
    }
    // The empty line that ends every header block.
    return block + "\r\n";
}

std::string Inflate(std::string_view data, bool gzipFormat)
{
    z_stream z{};
    // Window bits 15 read the zlib format; 15 + 16 read the gzip wrapper instead.
    EXPECT_EQ(inflateInit2(&z, gzipFormat ? 15 + 16 : 15), Z_OK);
    std::string out;
    char buf[4096];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    // Each pass hands inflate a fresh 4096-byte buffer and keeps what it filled; the loop stops on
    // any result other than Z_OK.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof(buf);
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof(buf) - z.avail_out);
    }
    // Z_STREAM_END means the whole stream, trailer included, was read; a truncated body ends with
    // another code.
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

} // namespace

// Content types come from this per-test table until a test sets nullptr.
class HttpDocumentTest : public HttpServerTest
{
protected:
    void SetUp() override
    {
        HttpServerTest::SetUp();
        // The table as the window sets it up.
        FMimeTypes.SetLoadOSonDemand(false);
        Server().SetMimeTypesList(&FMimeTypes);
    }

    // A 12345-byte text file last written at the example time.
    std::string WriteExampleFile()
    {
        // 12345 bytes of a to z repeated, with the file's time set far enough back that its tag
        // comes out strong.
        const std::string content = MakeContent(12345);
        const std::string path = WriteFile("doc.txt", content);
        SetFileTime(path, kExampleTime);
        return content;
    }

    // Byte i is 'a' + i % 26, so any offset can be checked: byte 27 is 'b'.
    static std::string MakeContent(std::size_t size)
    {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>('a' + i % 26);
        return content;
    }

    TMimeTypesList FMimeTypes;
};

TEST_F(HttpDocumentTest, WholeFileHeaderBlockIsExact)
{
    const std::string content = WriteExampleFile();
    StartServer();
    auto client = Connect();
    const THttpAnswer answer = Exchange(*client, "GET /doc.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    // The file was last written long ago: its tag is strong.
    const std::string tag = answer.Field("ETag");
    EXPECT_EQ(tag.size(), 13u);
    EXPECT_TRUE(tag.starts_with('"')) << tag;
    // The order is pinned: type, length, ranges, Date, Last-Modified, tag, then the CORS lines.
    EXPECT_EQ(WithoutDate(answer), "HTTP/1.1 200 OK\r\n"
                                   "Content-Type: text/plain\r\n"
                                   "Content-Length: 12345\r\n"
                                   "Accept-Ranges: bytes\r\n"
                                   "Date: *\r\n"
                                   "Last-Modified: Mon, 15 Jan 2024 10:30:00 GMT\r\n"
                                   "ETag: " + tag + "\r\n"
                                   "Access-Control-Allow-Headers: *\r\n"
                                   "Access-Control-Allow-Origin: *\r\n"
                                   "\r\n");
    EXPECT_EQ(answer.Body, content);

    // HTTP/1.0 asking for keep-alive gets the keep-alive lines before the
    // persistent ones, and the connection stays usable.
    const THttpAnswer kept =
        Exchange(*client, "GET /doc.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    // Counting from the status line at 0, the Connection and Keep-Alive lines sit at 7 and 8,
    // right after ETag at 6 and before the CORS lines.
    ASSERT_GE(kept.Lines.size(), 10u);
    EXPECT_EQ(kept.Lines[0], "HTTP/1.0 200 OK");
    EXPECT_EQ(kept.Lines[7], "Connection: Keep-Alive");
    EXPECT_EQ(kept.Lines[8], "Keep-Alive: timeout=10, max=98");
    EXPECT_EQ(kept.Body, content);
    // An HTTP/1.1 request on the same connection shows the keep-alive was honoured.
    EXPECT_EQ(Exchange(*client, "GET /doc.txt HTTP/1.1\r\nHost: t\r\n\r\n").Body, content);
}

TEST_F(HttpDocumentTest, HeadAnswersTheGetHeaderWithoutBody)
{
    WriteExampleFile();
    StartServer();
    auto client = Connect();
    const THttpAnswer get = Exchange(*client, "GET /doc.txt HTTP/1.1\r\nHost: t\r\n\r\n");
    const THttpAnswer head = Exchange(*client, "HEAD /doc.txt HTTP/1.1\r\nHost: t\r\n\r\n", true);
    // HEAD must give the very header block GET gives, Content-Length included, only without the
    // body.
    EXPECT_EQ(WithoutDate(head), WithoutDate(get));
    const THttpAnswer rangeGet =
        Exchange(*client, "GET /doc.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=10-19\r\n\r\n");
    const THttpAnswer rangeHead =
        Exchange(*client, "HEAD /doc.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=10-19\r\n\r\n", true);
    // bytes=10-19 is inclusive at both ends, so 10 bytes.
    EXPECT_EQ(rangeHead.Field("Content-Length"), "10");
    EXPECT_EQ(WithoutDate(rangeHead), WithoutDate(rangeGet));
    // Nothing followed either header: the next answer starts right there.
    EXPECT_EQ(Exchange(*client, "GET /none HTTP/1.1\r\nHost: t\r\n\r\n").StatusLine(),
              "HTTP/1.1 404 Not Found");
    // Nothing left unread after the 404 means no body followed either HEAD.
    EXPECT_TRUE(client->Received().empty());
}

TEST_F(HttpDocumentTest, EmptyFileHasNoTagAndCompletes)
{
    SetFileTime(WriteFile("empty.txt", ""), kExampleTime);
    StartServer();
    auto client = Connect();
    for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        const THttpAnswer answer =
            Exchange(*client, std::string(method) + " /empty.txt HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.Field("Content-Length"), "0");
        // A zero-byte file gets no ETag line, though Last-Modified is still sent.
        EXPECT_FALSE(answer.HasField("ETag"));
        EXPECT_EQ(answer.Field("Last-Modified"), "Mon, 15 Jan 2024 10:30:00 GMT");
    }
    // A request that ends the connection: the empty answer still arrives
    // whole before the close.
    const THttpAnswer last =
        Exchange(*client, "GET /empty.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    // The server answers Connection: Close, and WaitClosed confirms it then closes.
    EXPECT_EQ(last.Field("Connection"), "Close");
    EXPECT_TRUE(client->WaitClosed());
}

TEST_F(HttpDocumentTest, ConditionalRequests)
{
    WriteExampleFile();
    StartServer();
    auto client = Connect();
    // The strong tag of the unchanged file, used in every case below.
    const std::string tag = Exchange(*client, "GET /doc.txt HTTP/1.1\r\nHost: t\r\n\r\n").Field("ETag");
    ASSERT_FALSE(tag.empty());
    const std::string weakTag = "W/" + tag;
    const std::string lm = "Mon, 15 Jan 2024 10:30:00 GMT";
    const std::string before = "Mon, 15 Jan 2024 10:29:59 GMT";
    struct Case
    {
        const char* name;
        std::string fields;
        int status;
    };
    // If-None-Match compares weakly, so the W/ form matches; If-Match compares strongly, so it
    // never does. If-Match is judged first, and a date field counts only when the matching tag
    // field is absent. tag.substr(1, 11) is the inside of the 13-character quoted tag; wrapped as
    // x...x it contains the tag without being it, and must not match.
    const Case cases[] = {
        {"If-None-Match with the tag", "If-None-Match: " + tag, 304},
        {"If-None-Match with the tag among others", "If-None-Match: \"a\", " + tag + ", \"b\"",
         304},
        {"If-None-Match weak form of the tag", "If-None-Match: " + weakTag, 304},
        {"If-None-Match on two lines", "If-None-Match: \"a\"\r\nIf-None-Match: " + tag, 304},
        {"If-None-Match without the tag", "If-None-Match: \"a\"", 200},
        {"If-None-Match with the tag inside a longer one",
         "If-None-Match: \"x" + tag.substr(1, 11) + "x\"", 200},
        {"If-None-Match star", "If-None-Match: *", 304},
        {"If-Match with the tag", "If-Match: " + tag, 200},
        {"If-Match star", "If-Match: *", 200},
        {"If-Match without the tag", "If-Match: \"a\"", 412},
        {"If-Match weak form never matches", "If-Match: " + weakTag, 412},
        {"If-Match fails before If-None-Match", "If-Match: \"a\"\r\nIf-None-Match: " + tag, 412},
        {"If-Unmodified-Since equal", "If-Unmodified-Since: " + lm, 200},
        {"If-Unmodified-Since before", "If-Unmodified-Since: " + before, 412},
        {"If-Unmodified-Since ignored with If-Match",
         "If-Match: " + tag + "\r\nIf-Unmodified-Since: " + before, 200},
        {"If-Modified-Since equal", "If-Modified-Since: " + lm, 304},
        {"If-Modified-Since in RFC 850 form", "If-Modified-Since: Monday, 15-Jan-24 10:30:00 GMT",
         304},
        {"If-Modified-Since in asctime form", "If-Modified-Since: Mon Jan 15 10:30:00 2024", 304},
        {"If-Modified-Since one second before", "If-Modified-Since: " + before, 200},
        {"If-Modified-Since unreadable", "If-Modified-Since: yesterday", 200},
        {"If-None-Match that fails hides the date",
         "If-None-Match: \"a\"\r\nIf-Modified-Since: " + lm, 200},
    };
    // If-Modified-Since is read in all three HTTP date forms; an unreadable date is ignored and
    // the whole file is sent.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const THttpAnswer answer =
            Exchange(*client, "GET /doc.txt HTTP/1.1\r\nHost: t\r\n" + c.fields + "\r\n\r\n");
        // A 304 carries ETag first and no Content-Type or Content-Length; a 412 carries an HTML
        // body whose Content-Length the block checks against the bytes received.
        switch (c.status) {
        case 304:
            EXPECT_EQ(WithoutDate(answer), "HTTP/1.1 304 Not Modified\r\n"
                                           "ETag: " + tag + "\r\n"
                                           "Accept-Ranges: bytes\r\n"
                                           "Date: *\r\n"
                                           "Last-Modified: " + lm + "\r\n"
                                           "Access-Control-Allow-Headers: *\r\n"
                                           "Access-Control-Allow-Origin: *\r\n"
                                           "\r\n");
            EXPECT_TRUE(answer.Body.empty());
            break;
        case 412:
            EXPECT_EQ(WithoutDate(answer),
                      "HTTP/1.1 412 Precondition Failed\r\n"
                      "Content-Type: text/html\r\n"
                      "Content-Length: " + std::to_string(answer.Body.size()) + "\r\n"
                      "Date: *\r\n"
                      "Access-Control-Allow-Headers: *\r\n"
                      "Access-Control-Allow-Origin: *\r\n"
                      "\r\n");
            EXPECT_EQ(answer.Body, "<HTML><HEAD><TITLE>412 Precondition Failed</TITLE></HEAD>"
                                   "<BODY><H1>412 Precondition Failed</H1><P></BODY></HTML>\r\n");
            break;
        default:
            EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
            EXPECT_EQ(answer.Body.size(), 12345u);
            break;
        }
    }

    // With hoIgnoreIfModSince the date never answers 304.
    Server().SetOptions({THttpOption::hoAllowDirList, THttpOption::hoIgnoreIfModSince});
    auto other = Connect();
    EXPECT_EQ(Exchange(*other,
                       "GET /doc.txt HTTP/1.1\r\nHost: t\r\nIf-Modified-Since: " + lm + "\r\n\r\n")
                  .StatusLine(),
              "HTTP/1.1 200 OK");
}

// With a weak tag, If-None-Match still matches, If-Match fails because it needs a strong match,
// and If-Range needs one too, so the range is dropped and the whole file is sent.
TEST_F(HttpDocumentTest, TagOfAFreshlyWrittenFileIsWeak)
{
    // Written just now: another write within the same timestamp could go
    // unseen, so the tag must not vouch for the bytes.
    WriteFile("fresh.txt", "AAAAAAAA");
    StartServer();
    auto client = Connect();
    const THttpAnswer answer = Exchange(*client, "GET /fresh.txt HTTP/1.1\r\nHost: t\r\n\r\n");
    const std::string tag = answer.Field("ETag");
    ASSERT_TRUE(tag.starts_with("W/\"")) << tag;
    EXPECT_EQ(Exchange(*client, "GET /fresh.txt HTTP/1.1\r\nHost: t\r\nIf-None-Match: " + tag + "\r\n\r\n")
                  .StatusLine(),
              "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(Exchange(*client, "GET /fresh.txt HTTP/1.1\r\nHost: t\r\nIf-Match: " + tag + "\r\n\r\n")
                  .StatusLine(),
              "HTTP/1.1 412 Precondition Failed");
    const THttpAnswer resumed = Exchange(
        *client, "GET /fresh.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=4-\r\nIf-Range: " + tag + "\r\n\r\n");
    EXPECT_EQ(resumed.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(resumed.Body, "AAAAAAAA");
}

TEST_F(HttpDocumentTest, RewriteWithinTheSameSecondBreaksTheResume)
{
    // Two versions of an 8-byte file written within the same second, long
    // ago: the client holds the first half of the old one and its tag.
    const std::string path = WriteFile("resume.bin", "AAAAAAAA");
    // Both versions share the same whole second and the same 8-byte size; only the nanoseconds
    // differ, 0.1 s against 0.6 s, so the tag changes only if it takes account of time below the
    // second.
    const auto setTime = [&](long nanos) {
        const timespec times[2] = {{kExampleTime, nanos}, {kExampleTime, nanos}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    setTime(100000000);
    StartServer();
    auto client = Connect();
    const THttpAnswer first = Exchange(*client, "GET /resume.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=0-3\r\n\r\n");
    ASSERT_EQ(first.StatusLine(), "HTTP/1.1 206 Partial Content");
    const std::string tag = first.Field("ETag");
    // A tag starting with a quote is strong, so If-Range may honour it.
    ASSERT_TRUE(tag.starts_with('"')) << tag;

    WriteFile("resume.bin", "BBBBBBBB");
    setTime(600000000);
    // Before, the old tag still matched and the resume appended new bytes
    // to old ones: AAAABBBB.
    const THttpAnswer stale = Exchange(
        *client, "GET /resume.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=4-\r\nIf-Range: " + tag + "\r\n\r\n");
    // The stale tag no longer matches, so the whole new file comes back with 200 rather than its
    // tail.
    EXPECT_EQ(stale.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(stale.Body, "BBBBBBBB");
    // The current tag resumes.
    const std::string current = Exchange(*client, "HEAD /resume.bin HTTP/1.1\r\nHost: t\r\n\r\n", true).Field("ETag");
    EXPECT_NE(current, tag);
    const THttpAnswer resumed = Exchange(
        *client, "GET /resume.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=4-\r\nIf-Range: " + current + "\r\n\r\n");
    EXPECT_EQ(resumed.StatusLine(), "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(resumed.Body, "BBBB");
}

// b.JSON answers application/json, so the extension matches whatever its case; c.tar and a name
// without extension both get application/octet-stream.
TEST_F(HttpDocumentTest, ContentTypeFromTableOrFallback)
{
    for (const char* name : {"a.html", "b.JSON", "c.tar", "noext"})
        WriteFile(name, "x");
    StartServer();
    struct Case
    {
        const char* path;
        const char* withTable;
    };
    const Case cases[] = {{"/a.html", "text/html"},
                          {"/b.JSON", "application/json"},
                          {"/c.tar", "application/octet-stream"},
                          {"/noext", "application/octet-stream"}};
    auto client = Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(
            Exchange(*client, "HEAD " + std::string(c.path) + " HTTP/1.1\r\nHost: t\r\n\r\n", true)
                .Field("Content-Type"),
            c.withTable);
    }
    // Without a table the small fixed one answers.
    Server().SetMimeTypesList(nullptr);
    // With nullptr no table is used, and each type equals FallbackContentType for the path.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(
            Exchange(*client, "HEAD " + std::string(c.path) + " HTTP/1.1\r\nHost: t\r\n\r\n", true)
                .Field("Content-Type"),
            FallbackContentType(c.path));
    }
}

TEST_F(HttpDocumentTest, FileOverFourGigabytesKeepsItsFullLength)
{
    const std::string path = WriteFile("huge.bin", "");
    // 5 << 30 is 5368709120; plus 7 gives 5368709127 bytes, past what 32 bits hold, so
    // Content-Length shows whether the length stays whole.
    constexpr std::int64_t kSize = (std::int64_t{5} << 30) + 7;
    ASSERT_EQ(::truncate(path.c_str(), kSize), 0); // sparse: no disk space used
    StartServer();
    auto client = Connect();
    const THttpAnswer head = Exchange(*client, "HEAD /huge.bin HTTP/1.1\r\nHost: t\r\n\r\n", true);
    EXPECT_EQ(head.Field("Content-Length"), "5368709127");
    const THttpAnswer tail =
        Exchange(*client, "GET /huge.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=5368709120-\r\n\r\n");
    EXPECT_EQ(tail.StatusLine(), "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(tail.Field("Content-Range"), "bytes 5368709120-5368709126/5368709127");
    EXPECT_EQ(tail.Body, std::string(7, '\0'));
}

// A FIFO, a link to it and a link to /dev/zero are all 404 for GET and HEAD; opening a FIFO for
// reading waits for a writer, and /dev/zero never ends. A link to a regular file is followed.
TEST_F(HttpDocumentTest, SpecialFilesAreNotFoundWithoutBlocking)
{
    ASSERT_EQ(::mkfifo((DocRoot() + "/pipe").c_str(), 0644), 0);
    std::filesystem::create_symlink(DocRoot() + "/pipe", DocRoot() + "/link-to-pipe");
    std::filesystem::create_symlink("/dev/zero", DocRoot() + "/zero");
    const std::string content = "through a link\n";
    WriteFile("real.txt", content);
    std::filesystem::create_symlink(DocRoot() + "/real.txt", DocRoot() + "/link.txt");
    StartServer();
    auto client = Connect();
    for (const char* path : {"/pipe", "/link-to-pipe", "/zero"}) {
        SCOPED_TRACE(path);
        for (const char* method : {"GET", "HEAD"})
            EXPECT_EQ(Exchange(*client,
                               std::string(method) + " " + path + " HTTP/1.1\r\nHost: t\r\n\r\n",
                               std::string_view(method) == "HEAD")
                          .StatusLine(),
                      "HTTP/1.1 404 Not Found");
    }
    EXPECT_EQ(Exchange(*client, "GET /link.txt HTTP/1.1\r\nHost: t\r\n\r\n").Body, content);
}

TEST_F(HttpDocumentTest, FileThatShrinksWhileServedAbortsTheConnection)
{
    const std::string path = WriteFile("shrink.bin", "");
    // 32 << 20 is 33554432 bytes, the length the header announces.
    constexpr std::int64_t kSize = 32 << 20; // more than the loopback buffers hold
    ASSERT_EQ(::truncate(path.c_str(), kSize), 0);
    StartServer();
    auto client = Connect();
    ASSERT_TRUE(client->Write("GET /shrink.bin HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Waiting for the first bytes makes sure the answer is under way before the file is cut to 1
    // << 20 bytes.
    ASSERT_TRUE(client->WaitFor([](const std::string& r) { return !r.empty(); }));
    ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0);

    // The connection ends (no endless empty blocks) short of the length that
    // the header announced.
    ASSERT_TRUE(client->WaitClosed(30s));
    const std::size_t headerEnd = client->Received().find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_NE(client->Received().find("Content-Length: 33554432\r\n"), std::string::npos);
    // Received size minus the header and its 4-byte end is the body that arrived, which must fall
    // short of the announced 33554432.
    EXPECT_LT(client->Received().size() - headerEnd - 4, static_cast<std::size_t>(kSize));

    // The server goes on serving.
    auto next = Connect();
    // 1048576 is 1 << 20, the size after the cut, read on a new connection.
    EXPECT_EQ(Exchange(*next, "HEAD /shrink.bin HTTP/1.1\r\nHost: t\r\n\r\n", true)
                  .Field("Content-Length"),
              "1048576");
}

TEST_F(HttpDocumentTest, HandlerStreamAnswers)
{
    // Each path exercises one way a handler answers by itself: a stream with a date, a status with
    // no stream, and a stream whose ranges are honoured.
    Server().OnGetDocument = [](THttpServer&, THttpConnection& client, THttpGetFlag& flags) {
        const std::string& path = client.Path();
        if (path == "/stream") {
            client.SetDocStream(std::make_unique<TMemoryStream>("0123456789"));
            // An empty status gives 200 OK; Last-Modified comes first, and the tag is
            // BuildEntityTag of the given time and the stream's 10 bytes.
            client.AnswerStream(flags, "", "text/plain", "X-Extra: 1\r\n",
                                EncodeDateTime(2024, 1, 15, 10, 30, 0));
        } else if (path == "/status") {
            // With no stream, Content-Length is 0 and Content-Type falls back to text/html.
            client.AnswerStream(flags, "404 Nothing here", "", "", 0);
        } else if (path == "/ranged") {
            client.SetDocStream(std::make_unique<TMemoryStream>("0123456789"));
            // A time of 0 leaves out Last-Modified and ETag, as the expected block below shows.
            client.AnswerStreamAcceptRange(flags, "text/plain", "X-Extra: 2\r\n", 0);
        }
    };
    StartServer();
    auto client = Connect();

    const THttpAnswer stream = Exchange(*client, "GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(WithoutDate(stream), "HTTP/1.1 200 OK\r\n"
                                   "Last-Modified: Mon, 15 Jan 2024 10:30:00 GMT\r\n"
                                   "Content-Type: text/plain\r\n"
                                   "Content-Length: 10\r\n"
                                   "Accept-Ranges: bytes\r\n"
                                   "Date: *\r\n"
                                   "ETag: " +
                                       BuildEntityTag(EncodeDateTime(2024, 1, 15, 10, 30, 0), 10) +
                                       "\r\n"
                                       "X-Extra: 1\r\n"
                                       "Access-Control-Allow-Headers: *\r\n"
                                       "Access-Control-Allow-Origin: *\r\n"
                                       "\r\n");
    EXPECT_EQ(stream.Body, "0123456789");
    // AnswerStream ignores ranges but honours the tag.
    EXPECT_EQ(Exchange(*client, "GET /stream HTTP/1.1\r\nHost: t\r\nIf-None-Match: " +
                                    stream.Field("ETag") + "\r\nRange: bytes=0-1\r\n\r\n")
                  .StatusLine(),
              "HTTP/1.1 304 Not Modified");

    const THttpAnswer status = Exchange(*client, "GET /status HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(status.StatusLine(), "HTTP/1.1 404 Nothing here");
    EXPECT_EQ(status.Field("Content-Type"), "text/html");
    EXPECT_EQ(status.Field("Content-Length"), "0");
    EXPECT_EQ(status.Body, "");

    const THttpAnswer ranged =
        Exchange(*client, "GET /ranged HTTP/1.1\r\nHost: t\r\nRange: bytes=2-4\r\n\r\n");
    // bytes=2-4 is inclusive, so 3 bytes from the 10-byte stream, and Content-Range names the full
    // length 10.
    EXPECT_EQ(WithoutDate(ranged), "HTTP/1.1 206 Partial Content\r\n"
                                   "Content-Type: text/plain\r\n"
                                   "Content-Length: 3\r\n"
                                   "Content-Range: bytes 2-4/10\r\n"
                                   "Date: *\r\n"
                                   "X-Extra: 2\r\n"
                                   "Access-Control-Allow-Headers: *\r\n"
                                   "Access-Control-Allow-Origin: *\r\n"
                                   "\r\n");
    EXPECT_EQ(ranged.Body, "234");
    // bytes=10- starts at the stream's length, past its last byte 9, so no range fits and the
    // answer is 416.
    EXPECT_EQ(Exchange(*client, "GET /ranged HTTP/1.1\r\nHost: t\r\nRange: bytes=10-\r\n\r\n")
                  .StatusLine(),
              "HTTP/1.1 416 Requested range not satisfiable");
}

// The compressible file is 20000 bytes of text; small.txt holds 4 bytes, and big.bin has the same
// text under a non-text extension.
TEST_F(HttpDocumentTest, ContentEncodingCompressesOnlyWhenEnabled)
{
    const std::string text = MakeContent(20000);
    WriteFile("big.txt", text);
    WriteFile("small.txt", "tiny");
    WriteFile("big.bin", text);
    StartServer();
    auto client = Connect();
    // Off by default: the file goes out as it is.
    const THttpAnswer plain =
        Exchange(*client, "GET /big.txt HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n");
    EXPECT_FALSE(plain.HasField("Content-Encoding"));
    EXPECT_EQ(plain.Body, text);

    // The options now add hoContentEncoding, tried on a new connection.
    Server().SetOptions({THttpOption::hoAllowDirList, THttpOption::hoContentEncoding});
    client = Connect();
    struct Case
    {
        const char* name;
        const char* request;
        const char* encoding; // "" = not compressed
    };
    // With both offered, deflate is chosen; nothing is compressed without Accept-Encoding, below
    // the size floor, for a non-text type or for a range.
    const Case cases[] = {
        {"gzip", "GET /big.txt HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n", "gzip"},
        {"deflate preferred",
         "GET /big.txt HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip, deflate\r\n\r\n", "deflate"},
        {"nothing accepted", "GET /big.txt HTTP/1.1\r\nHost: t\r\n\r\n", ""},
        {"below the size floor",
         "GET /small.txt HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n", ""},
        {"not a text type", "GET /big.bin HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n",
         ""},
        {"range body stays whole",
         "GET /big.txt HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\nRange: bytes=0-99\r\n\r\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const THttpAnswer answer = Exchange(*client, c.request);
        EXPECT_EQ(answer.Field("Content-Encoding"), c.encoding);
        // Content-Length always counts the bytes sent, so for a compressed answer it is the
        // compressed length.
        EXPECT_EQ(answer.Field("Content-Length"), std::to_string(answer.Body.size()));
        // An empty encoding means no compression is expected; otherwise the body must be smaller
        // and inflate back to the exact text, gzip with its wrapper and deflate in zlib format.
        if (*c.encoding != '\0') {
            EXPECT_LT(answer.Body.size(), text.size());
            EXPECT_EQ(Inflate(answer.Body, std::string_view(c.encoding) == "gzip"), text);
        }
    }
}
