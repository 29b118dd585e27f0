// Range requests over real loopback sockets: which requests get 206, the
// whole document or 416, and the exact bytes of single and multipart bodies.

#include "integration/support/http_server_fixture.h"

#include "http/http_ranges.h"
#include "mime/mime_types.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace {

// Sends Range requests for a 1000-byte text document over loopback and checks the whole answer:
// status, field order, Content-Range and the exact body bytes, whether single or multipart. SetUp
// installs the fixture's MIME table, builds the document, fixes its file times so Last-Modified
// can validate an If-Range, and starts the server. Slice cuts the expected byte spans. PartHeader,
// Trailer and BoundaryOf rebuild a multipart body from the boundary the answer names. This string
// is the exact body that every 416 answer must carry.
const std::string kRangeNotSatisfiablePage =
    "<HTML><HEAD><TITLE>416 Requested range not satisfiable</TITLE></HEAD><BODY><H1>416 "
    "Requested range not satisfiable</H1><P></BODY></HTML>\r\n";

// One part of a multipart/byteranges body for a 1000-byte text document.
std::string PartHeader(std::string_view boundary, bool first, std::string_view contentRange)
{
    // A part after the first begins with a CRLF that ends the previous part's bytes. For example,
    // PartHeader("B", false, "0-4/1000") gives CRLF, "--B", the text/plain type line,
    // "Content-Range: bytes 0-4/1000" and an empty line.
    return std::string(first ? "" : "\r\n") + "--" + std::string(boundary) +
           "\r\nContent-Type: text/plain\r\nContent-Range: bytes " + std::string(contentRange) +
           "\r\n\r\n";
}

std::string Trailer(std::string_view boundary)
{
    // Closing delimiter: a CRLF after the last part's bytes, the boundary with two trailing
    // dashes, then two CRLFs.
    return "\r\n--" + std::string(boundary) + "--\r\n\r\n";
}

// The boundary a multipart answer names in its Content-Type.
std::string BoundaryOf(const THttpAnswer& answer)
{
    constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
    const std::string type = answer.Field("Content-Type");
    EXPECT_TRUE(type.starts_with(kPrefix)) << type;
    // When the field is not longer than the prefix, EXPECT_TRUE has already recorded the failure,
    // and an empty string is returned instead of calling substr past the end.
    return type.size() > kPrefix.size() ? type.substr(kPrefix.size()) : std::string();
}

} // namespace

class HttpRangesTest : public HttpServerTest
{
protected:
    void SetUp() override
    {
        HttpServerTest::SetUp();
        FMimeTypes.SetLoadOSonDemand(false);
        // The server keeps a pointer to FMimeTypes, so the table must outlive the server's use of
        // it; as a fixture member it does.
        Server().SetMimeTypesList(&FMimeTypes);
        // The bytes cycle through 30 characters from '0': i%10 picks the digit and i/10%3 adds 0,
        // 10 or 20. For example, i=0..9 give '0'..'9', i=10..19 give ':'..'C' and i=20..29 give
        // 'D'..'M', so a slice taken at the wrong offset rarely matches.
        for (int i = 0; i < 1000; ++i)
            FDoc += static_cast<char>('0' + i % 10 + (i / 10 % 3) * 10);
        // Written long ago: its tag is strong and its date may validate a
        // range.
        const std::string path = WriteFile("doc.txt", FDoc);
        const timespec times[2] = {{1705314600, 0}, {1705314600, 0}};
        // Sets the access and modification times to the same fixed second; the check asserts that
        // the call succeeded.
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        // A zero-length file for the case where even an open-ended range is unsatisfiable.
        WriteFile("empty.txt", "");
        StartServer();
    }

    // GET of the 1000-byte document with that Range value.
    THttpAnswer GetRange(TRawClient& client, std::string_view range)
    {
        // Sends only Host and Range, with no Connection field, so the HTTP/1.1 connection stays
        // open for the next case.
        return Exchange(client, "GET /doc.txt HTTP/1.1\r\nHost: t\r\nRange: " +
                                    std::string(range) + "\r\n\r\n");
    }

    std::string Slice(std::size_t first, std::size_t last) const
    {
        // Bounds are inclusive, as in a byte range: Slice(500, 509) is ten bytes.
        return FDoc.substr(first, last - first + 1);
    }

public:
    // Expected body for bytes=0-0,-1: the suffix -1 resolves to byte 999, giving two one-byte
    // parts in request order.
    std::string TwoOneByteParts(std::string_view b) const
    {
        return PartHeader(b, true, "0-0/1000") + Slice(0, 0) + PartHeader(b, false, "999-999/1000") +
               Slice(999, 999) + Trailer(b);
    }

    // Expected body for bytes=500-509, 2000-,0-4: the parts keep request order, so 500-509 comes
    // first, and the unsatisfiable 2000- produces no part.
    std::string OutOfOrderParts(std::string_view b) const
    {
        return PartHeader(b, true, "500-509/1000") + Slice(500, 509) +
               PartHeader(b, false, "0-4/1000") + Slice(0, 4) + Trailer(b);
    }

protected:

    TMimeTypesList FMimeTypes;
    // The bytes written to doc.txt; every expected body is cut from them.
    std::string FDoc;
};

TEST_F(HttpRangesTest, OutcomeOfEachRangeValue)
{
    struct Case
    {
        const char* name;
        const char* range;        // value of the Range field
        int status;               // 206, 200 or 416
        const char* contentRange; // for a single 206
        std::size_t first;
        std::size_t last;
    };
    // A 200 row means the Range field was ignored and the whole document was sent. A 416 comes
    // only when the set is well formed but no range starts inside the document, as with
    // bytes=1000- or bytes=-0. Overlaps and repeats of the whole document also fall back to 200.
    const Case cases[] = {
        {"first byte", "bytes=0-0", 206, "0-0/1000", 0, 0},
        {"suffix", "bytes=-200", 206, "800-999/1000", 800, 999},
        {"open end", "bytes=500-", 206, "500-999/1000", 500, 999},
        {"end past the size", "bytes=900-5000", 206, "900-999/1000", 900, 999},
        {"last byte", "bytes=999-999", 206, "999-999/1000", 999, 999},
        {"whole as a range", "bytes=0-999", 206, "0-999/1000", 0, 999},
        {"blanks around the set", "bytes= 10-19 ", 206, "10-19/1000", 10, 19},
        {"unit in capitals", "BYTES=0-5", 206, "0-5/1000", 0, 5},
        {"suffix longer than the document", "bytes=-2000", 206, "0-999/1000", 0, 999},
        {"unsatisfiable range dropped", "bytes=0-9,2000-", 206, "0-9/1000", 0, 9},
        {"other unit", "items=0-5", 200, "", 0, 999},
        {"blanks inside a range", "bytes=10 - 19", 200, "", 0, 999},
        {"signed", "bytes=+10-19", 200, "", 0, 999},
        {"hexadecimal", "bytes=0x10-0x1F", 200, "", 0, 999},
        {"double dash", "bytes=1--5", 200, "", 0, 999},
        {"malformed member spoils the set", "bytes=x-y,10-11", 200, "", 0, 999},
        {"unreadable", "bytes=abc", 200, "", 0, 999},
        {"empty", "bytes=", 200, "", 0, 999},
        {"last below first", "bytes=600-500", 200, "", 0, 999},
        {"overlapping", "bytes=0-9,5-14", 200, "", 0, 999},
        {"the whole document twice", "bytes=0-,0-", 200, "", 0, 999},
        {"start at the size", "bytes=1000-", 416, "", 0, 0},
        {"suffix of nothing", "bytes=-0", 416, "", 0, 0},
        {"none satisfiable", "bytes=1000-,5000-6000", 416, "", 0, 0},
    };
    // One connection serves all cases, so every answer, including a 416, must leave it usable for
    // the next request.
    auto client = Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const THttpAnswer answer = GetRange(*client, c.range);
        switch (c.status) {
        case 206:
            EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 206 Partial Content");
            // At least five lines are required so that the fixed-position checks below can index
            // up to Lines[4].
            ASSERT_GE(answer.Lines.size(), 5u);
            EXPECT_EQ(answer.Lines[1], "Content-Type: text/plain");
            // Length of an inclusive span: bytes=-200 resolves to 800-999, giving 999-800+1 = 200.
            EXPECT_EQ(answer.Lines[2], "Content-Length: " + std::to_string(c.last - c.first + 1));
            EXPECT_EQ(answer.Lines[3], "Content-Range: bytes " + std::string(c.contentRange));
            EXPECT_TRUE(answer.Lines[4].starts_with("Date: "));
            // A partial answer does not advertise Accept-Ranges; the 200 branch requires it.
            EXPECT_FALSE(answer.HasField("Accept-Ranges"));
            EXPECT_EQ(answer.Body, Slice(c.first, c.last));
            break;
        case 200:
            EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
            EXPECT_EQ(answer.Field("Accept-Ranges"), "bytes");
            EXPECT_EQ(answer.Body, FDoc);
            break;
        default:
            // The line count pins the size of the block; the checks below fix the fields in order,
            // with the CORS header ending it.
            ASSERT_EQ(answer.Lines.size(), 7u);
            EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 416 Requested range not satisfiable");
            EXPECT_EQ(answer.Lines[1], "Content-Type: text/html");
            EXPECT_EQ(answer.Lines[2],
                      "Content-Length: " + std::to_string(kRangeNotSatisfiablePage.size()));
            EXPECT_EQ(answer.Lines[3], "Content-Range: bytes */1000");
            EXPECT_TRUE(answer.Lines[4].starts_with("Date: ")) << answer.Lines[4];
            EXPECT_TRUE(answer.HeaderBlock.ends_with(std::string(kCorsHeader) + "\r\n"));
            EXPECT_EQ(answer.Body, kRangeNotSatisfiablePage);
            break;
        }
    }
}

TEST_F(HttpRangesTest, MultipartBodyIsExact)
{
    struct Case
    {
        const char* name;
        const char* range;
        // Pointer to the member that builds the expected body; it is called with the boundary read
        // from this answer, since the boundary is only known once the answer arrives.
        std::string (HttpRangesTest::*body)(std::string_view boundary) const;
    };
    const Case cases[] = {
        {"two one-byte parts", "bytes=0-0,-1", &HttpRangesTest::TwoOneByteParts},
        {"out of order, unsatisfiable dropped", "bytes=500-509, 2000-,0-4",
         &HttpRangesTest::OutOfOrderParts},
    };
    auto client = Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const THttpAnswer answer = GetRange(*client, c.range);
        EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 206 Partial Content");
        const std::string body = (this->*c.body)(BoundaryOf(answer));
        EXPECT_EQ(answer.Body, body);
        // Content-Length covers the whole multipart body, delimiters and part headers included.
        EXPECT_EQ(answer.Field("Content-Length"), std::to_string(body.size()));
    }
}

TEST_F(HttpRangesTest, MultipartHeaderNamesTheBoundary)
{
    auto client = Connect();
    const THttpAnswer answer = GetRange(*client, "bytes=0-0,-1");
    ASSERT_GE(answer.Lines.size(), 4u);
    const std::string boundary = BoundaryOf(answer);
    // The boundary's length must equal the ranges code's constant.
    EXPECT_EQ(boundary.size(), kHttpRangeBoundaryLength);
    EXPECT_TRUE(answer.Lines[2].starts_with("Content-Length: "));
    EXPECT_TRUE(answer.Lines[3].starts_with("Date: "));
    // In a multipart answer, Content-Range appears only inside each part, not in the outer header.
    EXPECT_FALSE(answer.HasField("Content-Range"));
    // Each answer draws its own.
    EXPECT_NE(BoundaryOf(GetRange(*client, "bytes=0-0,-1")),
              boundary);
}

TEST_F(HttpRangesTest, AmplifyingRangeSetsGetTheDocumentOnce)
{
    // Many copies of the whole document asked in a short request.
    std::string manyWhole = "bytes=0-";
    // Adds 40 more "0-" ranges, so the set asks for the whole document 41 times.
    for (int i = 0; i < 40; ++i)
        manyWhole += ",0-";
    // More ranges than allowed, each distinct and small.
    std::string tooMany = "bytes=0-0";
    // Builds bytes=0-0,2-2,4-4 and so on, one more range than kMaxRanges. The gaps keep the ranges
    // from overlapping or touching, so only their count can cause the fallback.
    for (std::size_t i = 1; i <= THttpRangeList::kMaxRanges; ++i)
        tooMany += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    auto client = Connect();
    for (const std::string& range : {manyWhole, tooMany}) {
        const THttpAnswer answer = GetRange(*client, range);
        // Both sets are answered with a plain 200 that carries the document once.
        EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.Body, FDoc);
    }
}

TEST_F(HttpRangesTest, IfRangeKeepsOrDropsTheRanges)
{
    auto client = Connect();
    const THttpAnswer whole = Exchange(*client, "GET /doc.txt HTTP/1.1\r\nHost: t\r\n\r\n");
    // The current strong tag and date come from a plain GET; the If-Range cases are built from
    // them.
    const std::string tag = whole.Field("ETag");
    const std::string lastModified = whole.Field("Last-Modified");
    ASSERT_FALSE(tag.empty());
    struct Case
    {
        const char* name;
        std::string ifRange;
        bool ranged;
    };
    // Only a single validator that exactly matches the current one keeps the range. A stale or
    // weak tag, a list or an unreadable or different date all give the whole document.
    const Case cases[] = {
        {"current tag", tag, true},
        {"current date", lastModified, true},
        {"stale tag", "\"AAAAAAAAAAA\"", false},
        {"weak form of the tag", "W/" + tag, false},
        {"tag among others", tag + ", \"x\"", false},
        {"other date", "Mon, 01 Jan 2001 00:00:00 GMT", false},
        {"unreadable date", "today", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const THttpAnswer answer =
            Exchange(*client, "GET /doc.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=0-9\r\nIf-Range: " +
                                  c.ifRange + "\r\n\r\n");
        EXPECT_EQ(answer.StatusLine(),
                  c.ranged ? "HTTP/1.1 206 Partial Content" : "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.Body, c.ranged ? Slice(0, 9) : FDoc);
    }
    // For a file, If-Modified-Since is tested whatever the ranges.
    EXPECT_EQ(
        Exchange(*client,
                 "GET /doc.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=0-9\r\nIf-Modified-Since: " +
                     lastModified + "\r\n\r\n")
            .StatusLine(),
        "HTTP/1.1 304 Not Modified");
}

TEST_F(HttpRangesTest, UnsatisfiableOnEmptyDocumentAndConnectionEnd)
{
    auto client = Connect();
    // An empty document has no byte where a range could start, so even bytes=0- is unsatisfiable.
    EXPECT_EQ(Exchange(*client, "GET /empty.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=0-\r\n\r\n")
                  .StatusLine(),
              "HTTP/1.1 416 Requested range not satisfiable");
    // HTTP/1.0 without keep-alive: the 416 page is the last answer.
    auto once = Connect();
    const THttpAnswer answer =
        Exchange(*once, "GET /doc.txt HTTP/1.0\r\nRange: bytes=5000-\r\n\r\n");
    // The status line follows the request's 1.0 version.
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.0 416 Requested range not satisfiable");
    EXPECT_EQ(answer.Body, kRangeNotSatisfiablePage);
    // Without keep-alive, the server closes the connection after the 416 body.
    EXPECT_TRUE(once->WaitClosed());
}
