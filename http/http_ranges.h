#pragma once
// Byte ranges of a request and the body of a 206 answer.
//
// THttpRangeList holds the ranges of one Range header in request order. Only
// the unit "bytes" counts (ASCII case ignored), and the whole value must
// follow the grammar: a comma-separated list of "first-last", "first-" and
// "-suffix" with decimal digits only, blanks allowed around members. Any
// other value, another unit, or more than kMaxRanges ranges leaves the list
// empty: the header is ignored and the document goes out whole (200).
//
// Against a document of known size each range is satisfiable or not: a
// range starting at or past the end is not, nor is the suffix "-0"; a suffix
// longer than the document means all of it. Ranges that cannot be satisfied
// are dropped and the rest is served. When none is left the answer is 416.
// Ranges that overlap, or that add up to more than the document, would let
// a short request ask for many times the document: the header is then
// ignored and the document goes out whole.
//
// THttpRangeStream is the 206 body. It never copies the document: its parts
// are slices of the document stream, and for several ranges small generated
// header blocks between them. The whole length is known before the first
// byte is read, so Content-Length is exact. A multipart body reads:
//
//     --<boundary> CRLF                      (CRLF before it from the 2nd part on)
//     Content-Type: <type> CRLF
//     Content-Range: bytes <from>-<to>/<size> CRLF
//     CRLF
//     <slice of the document>
//     ... one such block per range ...
//     CRLF --<boundary>-- CRLF CRLF
//
// The boundary is drawn at random for each body from letters and digits
// only, so it is a valid multipart boundary and, in practice, never occurs
// inside the parts.
//
// What CreateRangeStream's outcome means for the answer:
//
//     stream returned                 -> 206 with the stream as body
//     no stream, syntaxError true     -> 200 with the whole document
//     no stream, syntaxError false    -> 416
//
// All positions and sizes are 64-bit: documents may exceed 4 GiB.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/stream.h"

// Characters of the random multipart boundary.
inline constexpr std::size_t kHttpRangeBoundaryLength = 32;

// One range as written in the request. A suffix range ("-n") keeps -1 in
// RangeFrom and n in RangeTo; a missing position is -1.
class THttpRange
{
public:
    THttpRange() = default;
    THttpRange(std::int64_t rangeFrom, std::int64_t rangeTo)
        : FRangeTo(rangeTo), FRangeFrom(rangeFrom)
    {
    }

    std::int64_t RangeFrom() const { return FRangeFrom; }
    void SetRangeFrom(std::int64_t value) { FRangeFrom = value; }
    std::int64_t RangeTo() const { return FRangeTo; }
    void SetRangeTo(std::int64_t value) { FRangeTo = value; }

    void Assign(const THttpRange& source) { *this = source; }

    // The Content-Range value after "bytes ": the bytes actually sent of a
    // document of completeDocSize bytes, e.g. "800-999/1000". Meaningful
    // for a satisfiable range only.
    [[nodiscard]] std::string GetContentRangeString(std::int64_t completeDocSize) const;

    friend bool operator==(const THttpRange&, const THttpRange&) = default;

private:
    std::int64_t FRangeTo = -1;
    std::int64_t FRangeFrom = -1;
};

class THttpRangeStream;

// The ranges of one request; cleared when the next request starts.
class THttpRangeList
{
public:
    // More ranges than this in one header: the header is ignored.
    static constexpr std::size_t kMaxRanges = 64;

    void Clear() { FItems.clear(); }
    void Assign(const THttpRangeList& source) { FItems = source.FItems; }
    void Add(const THttpRange& range) { FItems.push_back(range); }

    // Parses the value of a "Range:" line. A value that is not a valid
    // byte-range set leaves the list empty.
    void InitFromString(std::string_view value);

    // True when the list holds at least one range.
    [[nodiscard]] bool Valid() const { return !FItems.empty(); }
    [[nodiscard]] std::size_t Count() const { return FItems.size(); }
    [[nodiscard]] const THttpRange& Items(std::size_t index) const { return FItems.at(index); }
    void SetItems(std::size_t index, const THttpRange& value) { FItems.at(index) = value; }

    // Builds the 206 body over sourceStream, whose size is the complete
    // document size (completeDocSize is not consulted). On success the range
    // stream takes sourceStream over (it is left empty) and is returned; on
    // failure nothing is returned, sourceStream stays with the caller, and
    // syntaxError tells 200 (true: the ranges are to be ignored) from 416
    // (false: none of them can be satisfied). contentString is the
    // document's type, written into each part header of a multipart body.
    [[nodiscard]] std::unique_ptr<THttpRangeStream>
    CreateRangeStream(std::unique_ptr<TStream>& sourceStream, std::string_view contentString,
                      std::int64_t completeDocSize, bool& syntaxError) const;

private:
    std::vector<THttpRange> FItems;
};

// One part of a range body: bytes [StartPos, EndPos) of Stream, placed at
// Offset in the body. Stream is not owned by the part.
struct THttpPartStream
{
    TStream* Stream = nullptr;
    std::int64_t StartPos = 0;
    std::int64_t EndPos = 0;
    std::int64_t Offset = 0;
    std::int64_t Size = 0;
};

// Raised by writing to a range stream.
class EHttpRangeStreamError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The read-only body of a 206 answer. It owns the document stream once
// InitRangeStream has succeeded, and the generated part headers. The
// document is repositioned before every read, so parts may name any slice in
// any order.
class THttpRangeStream : public TStream
{
public:
    THttpRangeStream() = default;

    // Fills the parts for rangeList over sourceStream. On success it takes
    // sourceStream over; on failure it leaves it with the caller, holds no
    // parts, and syntaxError is true when the ranges are to be ignored
    // (overlapping, or more than the document: answer the whole document)
    // and false when none can be satisfied (answer 416). An empty list fails
    // with syntaxError false.
    [[nodiscard]] bool InitRangeStream(std::unique_ptr<TStream>& sourceStream,
                                       const THttpRangeList& rangeList,
                                       std::string_view contentString, bool& syntaxError);

    using TStream::Read;
    using TStream::Write;
    std::int64_t Read(std::span<std::byte> buffer) override;
    // Always throws EHttpRangeStreamError("Stream is readonly").
    std::int64_t Write(std::span<const std::byte> data) override;
    // Moves without clamping past the end (a later read there gives 0); a
    // target before the start is refused with -1 and the position stays.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override { return FSize; }

    [[nodiscard]] std::size_t PartStreamsCount() const { return FPartStreams.size(); }
    // Several ranges are served: the body is multipart/byteranges with this
    // boundary. For a single range the boundary is empty.
    [[nodiscard]] bool Multipart() const { return !FBoundary.empty(); }
    [[nodiscard]] const std::string& Boundary() const { return FBoundary; }
    // The Content-Range value after "bytes " of a single-range body, e.g.
    // "0-99/12345".
    [[nodiscard]] std::string ContentRange() const;
    [[nodiscard]] const THttpPartStream& PartStreams(std::size_t index) const
    {
        return FPartStreams.at(index);
    }

private:
    void AddPartStream(TStream* value, std::int64_t startPos, std::int64_t endPos);
    void AddHeaderPart(std::string_view text);
    void ClearPartStreams();
    void CalcPartOffsets();

    std::unique_ptr<TStream> FSourceStream;
    std::int64_t FPosition = 0;
    std::int64_t FSize = 0;
    std::int64_t FCompleteSize = 0;
    std::string FBoundary;
    std::vector<THttpPartStream> FPartStreams;
    // Every generated part header lives in this one stream, one slice each;
    // with at most kMaxRanges parts it stays a few kilobytes.
    TMemoryStream FHeaderStream;
};
