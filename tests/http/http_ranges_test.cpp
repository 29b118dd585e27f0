/*
 * Tests HTTP byte-range support. THttpRangeList parses a Range header into a checked list, and
 * THttpRange formats Content-Range values for a document size. CreateRangeStream chooses between a
 * 206 body, ignoring the header (200) and 416. On success it takes the document stream and wraps
 * it in a THttpRangeStream that serves either one slice or a multipart body. TGeneratedStream
 * supplies documents of any announced size, even past 4 GiB, without storing them by computing
 * each byte from its position, and Generated builds the matching expected bytes. PartHeader and
 * Trailer spell out the exact multipart framing the stream must reproduce.
 */
#include "http/http_ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

// A document of any announced size whose byte at p is p % 251, with an
// optional point where its data really ends (a file that shrank).
class TGeneratedStream : public TStream
{
public:
    // A negative dataEnd means the data runs to the announced size. A smaller one makes reads stop
    // early while Size still reports the full figure.
    explicit TGeneratedStream(std::int64_t size, std::int64_t dataEnd = -1)
        : FSize(size), FDataEnd(dataEnd < 0 ? size : dataEnd)
    {
    }
    using TStream::Read;
    using TStream::Write;
    // Returns zero once the position reaches FDataEnd. Reads counts every call, including empty
    // ones, so a test can check how often the document was asked for data.
    std::int64_t Read(std::span<std::byte> buffer) override
    {
        const std::int64_t n = std::clamp<std::int64_t>(FDataEnd - FPos, 0, std::ssize(buffer));
        for (std::int64_t i = 0; i < n; ++i)
            buffer[static_cast<std::size_t>(i)] = static_cast<std::byte>((FPos + i) % 251);
        FPos += n;
        ++Reads;
        return n;
    }
    // Writes are discarded, since the ranges code only reads the document.
    std::int64_t Write(std::span<const std::byte>) override { return 0; }
    // Seek does no clamping and returns the new position. soEnd counts from the announced size,
    // not from where the data ends.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override
    {
        FPos = (origin == TSeekOrigin::soBeginning ? 0
                : origin == TSeekOrigin::soCurrent ? FPos
                                                   : FSize) +
               offset;
        return FPos;
    }
    std::int64_t Size() override { return FSize; }
    int Reads = 0;

private:
    std::int64_t FSize;
    std::int64_t FDataEnd;
    std::int64_t FPos = 0;
};

// Mirrors TGeneratedStream: Generated(999, 1) is the single byte 999 % 251 = 246.
std::string Generated(std::int64_t from, std::int64_t count)
{
    std::string s;
    for (std::int64_t p = from; p < from + count; ++p)
        s += static_cast<char>(p % 251);
    return s;
}

// Reads the whole stream in chunks of the given size.
std::string ReadAll(TStream& stream, std::int64_t chunk)
{
    std::string out;
    std::string buf(static_cast<std::size_t>(chunk), '\0');
    // Rewinds first, so the same stream can be read again with another chunk size.
    stream.SetPosition(0);
    for (;;) {
        const std::int64_t got = stream.Read(buf.data(), chunk);
        // Stops at the first read that gives nothing, so a stream ending short of its size ends
        // the loop instead of spinning.
        if (got <= 0)
            break;
        out.append(buf.data(), static_cast<std::size_t>(got));
    }
    return out;
}

// Flattens the list into a vector for comparison. A rejected header gives an empty vector.
std::vector<THttpRange> Ranges(std::string_view header)
{
    THttpRangeList list;
    list.InitFromString(header);
    std::vector<THttpRange> out;
    for (std::size_t i = 0; i < list.Count(); ++i)
        out.push_back(list.Items(i));
    return out;
}

std::string PartHeader(std::string_view boundary, bool first, std::string_view type,
                       std::string_view range)
{
    // Every part after the first begins with the CRLF that ends the previous slice. For the range
    // 0-0 the first part is "--B", CRLF, "Content-Type: text/plain", CRLF, "Content-Range: bytes
    // 0-0/1000", then a blank line.
    return std::string(first ? "" : "\r\n") + "--" + std::string(boundary) +
           "\r\nContent-Type: " + std::string(type) + "\r\nContent-Range: bytes " +
           std::string(range) + "\r\n\r\n";
}

std::string Trailer(std::string_view boundary)
{
    // The CRLF ends the last slice, then "--boundary--" closes the body, followed by two CRLFs.
    return "\r\n--" + std::string(boundary) + "--\r\n\r\n";
}

} // namespace

TEST(THttpRangeList, InitFromStringTakesOnlyAValidByteRangeSet)
{
    using R = THttpRange;
    struct Case
    {
        const char* name;
        std::string_view header;
        std::vector<THttpRange> ranges; // empty: the header is ignored
    };
    // R(first, last) uses -1 for a missing side: "500-" is R(500, -1) and "-200" is R(-1, 200).
    // The unit's case does not matter, and blanks may surround members but not appear inside them.
    // Only plain decimal digits count. Empty members are skipped, and a single bad member, or a
    // set with no members at all, rejects the whole header. A number too large for 64 bits becomes
    // the largest int64.
    const Case kCases[] = {
        {"closed range", "bytes=0-99", {R(0, 99)}},
        {"open range", "bytes=500-", {R(500, -1)}},
        {"suffix range", "bytes=-200", {R(-1, 200)}},
        {"unit in any case", "BYTES=1-2", {R(1, 2)}},
        {"several, blanks around members", "bytes= 1-2 ,\t5-6,-3 ", {R(1, 2), R(5, 6), R(-1, 3)}},
        {"empty members", "bytes=,1-2,,3-4,", {R(1, 2), R(3, 4)}},
        {"kept in request order", "bytes=5-9,0-,5-9", {R(5, 9), R(0, -1), R(5, 9)}},
        {"one-byte range", "bytes=7-7", {R(7, 7)}},
        {"position beyond 64 bits lies past any document",
         "bytes=99999999999999999999-",
         {R(9223372036854775807, -1)}},
        {"other unit", "items=0-5", {}},
        {"unit without =", "bytes 0-5", {}},
        {"blank before =", "bytes =0-5", {}},
        {"blanks inside a range", "bytes=1 - 2", {}},
        {"signed", "bytes=+2-5", {}},
        {"negative last", "bytes=1--5", {}},
        {"hexadecimal", "bytes=0x10-0x1F", {}},
        {"dollar hex", "bytes=$10-20", {}},
        {"not a number", "bytes=abc", {}},
        {"no dash", "bytes=5", {}},
        {"dash alone", "bytes=-", {}},
        {"last below first", "bytes=600-500", {}},
        {"one bad member spoils the set", "bytes=0-1,x-2,3-4", {}},
        {"trailing garbage", "bytes=0-1;q", {}},
        {"empty value", "bytes=", {}},
        {"only commas", "bytes=,,", {}},
        {"shorter than the unit", "byt", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Ranges(c.header), c.ranges);
    }

    // Each InitFromString replaces the previous contents, and a rejected header leaves the list
    // not Valid.
    THttpRangeList list;
    list.InitFromString("bytes=1-2");
    list.InitFromString("bytes=3-4");
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.Items(0), R(3, 4));
    list.InitFromString("bytes=junk");
    EXPECT_FALSE(list.Valid());
}

TEST(THttpRangeList, MoreThanTheLimitIsIgnored)
{
    std::string header = "bytes=0-0";
    // Builds disjoint one-byte members 0-0, 2-2, 4-4 and so on, up to exactly kMaxRanges of them.
    // One more member rejects the whole header.
    for (std::size_t i = 1; i < THttpRangeList::kMaxRanges; ++i)
        header += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    EXPECT_EQ(Ranges(header).size(), THttpRangeList::kMaxRanges);
    header += ",999-999";
    EXPECT_TRUE(Ranges(header).empty());
}

TEST(THttpRange, GetContentRangeStringNamesTheBytesSent)
{
    struct Case
    {
        const char* header;
        const char* value;
    };
    // Values are resolved against size 1000. The suffix -200 starts at 1000 - 200 = 800, a last
    // position past the end is cut to 999, and a suffix longer than the document covers all of it.
    const Case kCases[] = {
        {"bytes=-200", "800-999/1000"}, {"bytes=500-", "500-999/1000"},
        {"bytes=0-99", "0-99/1000"},    {"bytes=900-5000", "900-999/1000"},
        {"bytes=0-0", "0-0/1000"},      {"bytes=-2000", "0-999/1000"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.header);
        const auto ranges = Ranges(c.header);
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0].GetContentRangeString(1000), c.value);
    }
}

TEST(THttpRangeList, CreateRangeStreamOutcomes)
{
    enum class Answer { a206, a200, a416 };
    struct Case
    {
        const char* name;
        std::int64_t docSize;
        std::string_view header;
        Answer answer;
        std::string body; // for 206
    };
    // Unsatisfiable members (starting at or past the end, or the suffix -0) are dropped. If none
    // remain the answer is 416 with syntaxError false. Overlapping or repeated members, or a set
    // asking for more than the document, give 200 with syntaxError true. Adjacent ranges are
    // accepted.
    const Case kCases[] = {
        {"first byte", 1000, "bytes=0-0", Answer::a206, Generated(0, 1)},
        {"suffix", 1000, "bytes=-200", Answer::a206, Generated(800, 200)},
        {"open", 1000, "bytes=500-", Answer::a206, Generated(500, 500)},
        {"last position past the end", 1000, "bytes=900-5000", Answer::a206, Generated(900, 100)},
        {"last byte exactly", 1000, "bytes=999-999", Answer::a206, Generated(999, 1)},
        {"suffix as long as the document", 1000, "bytes=-1000", Answer::a206, Generated(0, 1000)},
        {"suffix longer than the document", 1000, "bytes=-2000", Answer::a206, Generated(0, 1000)},
        {"suffix -0", 1000, "bytes=-0", Answer::a416, {}},
        {"start at the end", 1000, "bytes=1000-", Answer::a416, {}},
        {"unsatisfiable range dropped", 1000, "bytes=0-99,2000-", Answer::a206, Generated(0, 100)},
        {"only the satisfiable one left", 1000, "bytes=2000-,-0,10-19", Answer::a206,
         Generated(10, 10)},
        {"none satisfiable", 1000, "bytes=1000-,2000-2001,-0", Answer::a416, {}},
        {"overlapping", 1000, "bytes=0-99,50-149", Answer::a200, {}},
        {"repeated", 1000, "bytes=0-,0-", Answer::a200, {}},
        {"suffix overlapping a range", 1000, "bytes=900-,-200", Answer::a200, {}},
        {"more than the document", 1000, "bytes=0-99,-2000", Answer::a200, {}},
        {"adjacent ranges do not overlap", 1000, "bytes=10-19,0-9", Answer::a206, {}},
        {"empty document, open range", 0, "bytes=0-", Answer::a416, {}},
        {"empty document, suffix", 0, "bytes=-5", Answer::a416, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        THttpRangeList list;
        list.InitFromString(c.header);
        ASSERT_TRUE(list.Valid());
        std::unique_ptr<TStream> doc = std::make_unique<TGeneratedStream>(c.docSize);
        // Kept so the test can show the caller's pointer is untouched when no stream is made.
        TStream* const docRaw = doc.get();
        bool syntaxError = false;
        // On success the document's ownership moves out of doc into the returned stream.
        auto stream = list.CreateRangeStream(doc, "text/plain", c.docSize, syntaxError);
        switch (c.answer) {
        case Answer::a206:
            ASSERT_NE(stream, nullptr);
            EXPECT_EQ(doc, nullptr) << "the range stream owns the document";
            // Multipart bodies are checked byte for byte in MultipartBodyIsExact, so only single
            // slices are read here.
            if (stream->Multipart())
                break;
            EXPECT_EQ(stream->Size(), std::ssize(c.body));
            EXPECT_EQ(ReadAll(*stream, 8192), c.body);
            break;
        case Answer::a200:
        case Answer::a416:
            EXPECT_EQ(stream, nullptr);
            EXPECT_EQ(doc.get(), docRaw) << "the caller keeps the document";
            EXPECT_EQ(syntaxError, c.answer == Answer::a200);
            break;
        }
    }
}

TEST(THttpRangeStream, MultipartBodyIsExact)
{
    const std::int64_t size = 1000;
    struct Case
    {
        const char* name;
        std::string_view header;
        // The body, built for the boundary the stream drew.
        std::string (*body)(std::string_view boundary);
    };
    // The body is built by a function because the boundary is only known once the stream exists.
    const Case kCases[] = {
        {"first and last byte", "bytes=0-0,-1",
         [](std::string_view b) {
             return PartHeader(b, true, "text/plain", "0-0/1000") + Generated(0, 1) +
                    PartHeader(b, false, "text/plain", "999-999/1000") + Generated(999, 1) +
                    Trailer(b);
         }},
        {"out of order, open, unsatisfiable dropped", "bytes=500-,1000-,10-19,20-24",
         [](std::string_view b) {
             // "1000-" is dropped as unsatisfiable, and the parts keep request order, so 500-999
             // comes first.
             return PartHeader(b, true, "text/plain", "500-999/1000") + Generated(500, 500) +
                    PartHeader(b, false, "text/plain", "10-19/1000") + Generated(10, 10) +
                    PartHeader(b, false, "text/plain", "20-24/1000") + Generated(20, 5) +
                    Trailer(b);
         }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        THttpRangeList list;
        list.InitFromString(c.header);
        std::unique_ptr<TStream> doc = std::make_unique<TGeneratedStream>(size);
        bool syntaxError = false;
        auto stream = list.CreateRangeStream(doc, "text/plain", size, syntaxError);
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(stream->Multipart());
        const std::string body = c.body(stream->Boundary());
        // The Content-Length is the stream's size: both headers, the slices
        // and the trailer.
        EXPECT_EQ(stream->Size(), std::ssize(body));
        // Any read size gives the same bytes: parts are crossed mid-read.
        for (std::int64_t chunk : {1, 7, 64, 8192}) {
            SCOPED_TRACE(chunk);
            EXPECT_EQ(ReadAll(*stream, chunk), body);
        }
        // Parts are contiguous and none is empty.
        std::int64_t offset = 0;
        // Each part records its Offset and Size in the body. The parts must follow each other
        // without gaps, and their sizes must add up to the stream's size.
        for (std::size_t i = 0; i < stream->PartStreamsCount(); ++i) {
            const auto& part = stream->PartStreams(i);
            EXPECT_EQ(part.Offset, offset);
            EXPECT_GT(part.Size, 0);
            offset += part.Size;
        }
        EXPECT_EQ(offset, stream->Size());
    }
}

TEST(THttpRangeStream, BoundaryIsValidAndDrawnPerBody)
{
    std::string previous;
    for (int i = 0; i < 3; ++i) {
        THttpRangeList list;
        list.InitFromString("bytes=0-0,5-5");
        std::unique_ptr<TStream> doc = std::make_unique<TGeneratedStream>(10);
        bool syntaxError = false;
        auto stream = list.CreateRangeStream(doc, "text/plain", 10, syntaxError);
        ASSERT_NE(stream, nullptr);
        const std::string& boundary = stream->Boundary();
        // Letters and digits only: within what a multipart boundary allows,
        // and needing no quotes in the Content-Type parameter.
        EXPECT_EQ(boundary.size(), kHttpRangeBoundaryLength);
        EXPECT_TRUE(std::all_of(boundary.begin(), boundary.end(),
                                [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); }));
        // Each body must get a different boundary from the one drawn before it.
        EXPECT_NE(boundary, previous);
        previous = boundary;
    }
}

TEST(THttpRangeStream, SingleRangeNamesItsBytes)
{
    struct Case
    {
        const char* header;
        const char* contentRange;
    };
    // The last row has one satisfiable member left, so the answer is a single slice, not
    // multipart.
    const Case kCases[] = {
        {"bytes=-200", "800-999/1000"},
        {"bytes=-2000", "0-999/1000"},
        {"bytes=900-5000", "900-999/1000"},
        {"bytes=2000-,5-9", "5-9/1000"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.header);
        THttpRangeList list;
        list.InitFromString(c.header);
        std::unique_ptr<TStream> doc = std::make_unique<TGeneratedStream>(1000);
        bool syntaxError = false;
        auto stream = list.CreateRangeStream(doc, "text/plain", 1000, syntaxError);
        ASSERT_NE(stream, nullptr);
        EXPECT_FALSE(stream->Multipart());
        EXPECT_EQ(stream->ContentRange(), c.contentRange);
    }
}

TEST(THttpRangeStream, SlicesBeyondFourGiB)
{
    // 6 GiB is 6442450944 bytes. The range starting at 5 GiB, 5368709120, needs 64-bit positions
    // throughout.
    constexpr std::int64_t kSize = std::int64_t{6} << 30;
    THttpRangeList list;
    list.InitFromString("bytes=5368709120-5368709129");
    ASSERT_EQ(list.Items(0).GetContentRangeString(kSize), "5368709120-5368709129/6442450944");
    std::unique_ptr<TStream> doc = std::make_unique<TGeneratedStream>(kSize);
    bool syntaxError = false;
    auto stream = list.CreateRangeStream(doc, "application/octet-stream", kSize, syntaxError);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ReadAll(*stream, 8192), Generated(5368709120, 10));

    // A suffix of more than 4 GiB.
    list.InitFromString("bytes=-5000000000");
    // A new document is needed, because the first stream took ownership of the previous one. The
    // list and syntaxError are reused.
    doc = std::make_unique<TGeneratedStream>(kSize);
    stream = list.CreateRangeStream(doc, "application/octet-stream", kSize, syntaxError);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->Size(), 5000000000);
    // The suffix starts at 6442450944 - 5000000000 = 1442450944.
    EXPECT_EQ(list.Items(0).GetContentRangeString(kSize), "1442450944-6442450943/6442450944");
}

TEST(THttpRangeStream, ShortDocumentEndsTheReadWithoutLooping)
{
    // The document announced 1000 bytes but holds only 50 now.
    THttpRangeList list;
    list.InitFromString("bytes=0-99,900-");
    auto generated = std::make_unique<TGeneratedStream>(1000, 50);
    TGeneratedStream* raw = generated.get();
    std::unique_ptr<TStream> doc = std::move(generated);
    bool syntaxError = false;
    auto stream = list.CreateRangeStream(doc, "text/plain", 1000, syntaxError);
    ASSERT_NE(stream, nullptr);

    const std::string header = PartHeader(stream->Boundary(), true, "text/plain", "0-99/1000");
    std::string buf(8192, '\0');
    // The first read gives the first part header and the 50 bytes that exist (0 to 49), then meets
    // the end of the data.
    EXPECT_EQ(stream->Read(buf.data(), 8192), std::ssize(header) + 50);
    // The next read meets the end of the document at once and gives nothing;
    // the caller sees it fell short of the size and ends the answer.
    const int readsBefore = raw->Reads;
    EXPECT_EQ(stream->Read(buf.data(), 8192), 0);
    // Exactly one more call reaches the document, and the stream does not retry after it returns
    // nothing.
    EXPECT_EQ(raw->Reads, readsBefore + 1);
    EXPECT_LT(stream->Position(), stream->Size());
}

TEST(THttpRangeStream, SeekWriteAndReadsOutsideTheBody)
{
    THttpRangeList list;
    list.InitFromString("bytes=10-19");
    std::unique_ptr<TStream> doc = std::make_unique<TGeneratedStream>(100);
    bool syntaxError = false;
    // A single range 10-19 gives a 10-byte body, so body position 6 is document byte 16.
    auto stream = list.CreateRangeStream(doc, "text/plain", 100, syntaxError);
    ASSERT_NE(stream, nullptr);
    std::string buf(4, '\0');

    EXPECT_EQ(stream->Seek(6, TSeekOrigin::soBeginning), 6);
    EXPECT_EQ(stream->Read(buf.data(), 4), 4);
    EXPECT_EQ(buf, Generated(16, 4));
    EXPECT_EQ(stream->Seek(-3, TSeekOrigin::soEnd), 7);
    EXPECT_EQ(stream->Seek(1, TSeekOrigin::soCurrent), 8);
    // The position may go past the end, and a read there returns 0.
    EXPECT_EQ(stream->Seek(5, TSeekOrigin::soEnd), 15) << "no clamping past the end";
    EXPECT_EQ(stream->Read(buf.data(), 4), 0);
    // A negative target is refused with -1, and the position stays at 15.
    EXPECT_EQ(stream->Seek(-1, TSeekOrigin::soBeginning), -1);
    EXPECT_EQ(stream->Position(), 15);
    EXPECT_EQ(stream->Read(buf.data(), 0), 0);

    try {
        // The range stream is read-only, and Write throws EHttpRangeStreamError.
        stream->Write("x", 1);
        ADD_FAILURE() << "write accepted";
    } catch (const EHttpRangeStreamError& e) {
        EXPECT_STREQ(e.what(), "Stream is readonly");
    }
}

TEST(THttpRangeStream, EmptyListFailsAndLeavesTheDocument)
{
    THttpRangeList list;
    list.InitFromString("bytes=abc");
    EXPECT_FALSE(list.Valid());
    std::unique_ptr<TStream> doc = std::make_unique<TGeneratedStream>(100);
    THttpRangeStream stream;
    bool syntaxError = true;
    // With an invalid list InitRangeStream returns false and resets syntaxError to false. The
    // document stays with the caller, and the stream's size is 0.
    EXPECT_FALSE(stream.InitRangeStream(doc, list, "text/plain", syntaxError));
    EXPECT_FALSE(syntaxError);
    EXPECT_NE(doc, nullptr);
    EXPECT_EQ(stream.Size(), 0);
}
