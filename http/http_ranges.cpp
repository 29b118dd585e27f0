/*
 * Parses a Range value into a list and turns that list into a read-only 206 body made of slices.
 * InitFromString checks the whole value before it keeps any range. InitRangeStream clips each
 * range to the document, rejects overlapping sets and puts a generated header part before each
 * slice when there are several. Only after all of that does it take the document stream over.
 * CalcPartOffsets places every part in the body, and Read finds the part that holds the position
 * by those offsets.
 */
#include "http/http_ranges.h"

#include "util/text.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

namespace {

constexpr const char* kReadOnlyText = "Stream is readonly";

// One or more decimal digits, nothing else. A value past 64 bits is taken
// as the largest one: as a position it lies past any document.
bool ParsePosition(std::string_view s, std::int64_t& value)
{
    if (s.empty())
        return false;
    std::int64_t acc = 0;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    for (const char c : s) {
        if (c < '0' || c > '9')
            return false;
        const int d = c - '0';
        // Overflow is tested before multiplying: acc * 10 + d fits only while acc <= (kMax - d) /
        // 10, and otherwise acc stays at kMax. Twenty nines therefore give kMax instead of
        // wrapping to a negative value.
        acc = acc > (kMax - d) / 10 ? kMax : acc * 10 + d;
    }
    value = acc;
    return true;
}

// One range of the set: "first-last", "first-" or "-suffix".
bool ParseRangeSpec(std::string_view text, THttpRange& range)
{
    const auto dash = text.find('-');
    if (dash == std::string_view::npos)
        return false;
    const std::string_view first = text.substr(0, dash);
    const std::string_view last = text.substr(dash + 1);
    std::int64_t from = -1;
    std::int64_t to = -1;
    // An empty first position makes a suffix: "-500" gives from -1 and to 500. A bare "-" fails
    // because ParsePosition rejects the empty text.
    if (first.empty()) {
        if (!ParsePosition(last, to))
            return false;
    } else {
        if (!ParsePosition(first, from) || (!last.empty() && !ParsePosition(last, to)))
            return false;
        // A reversed pair such as "9-5" fails, and InitFromString then drops the whole header.
        // "5-" keeps to at -1.
        if (to >= 0 && to < from)
            return false;
    }
    range = THttpRange(from, to);
    return true;
}

bool StartsWithBytesUnit(std::string_view value)
{
    constexpr std::string_view kUnit = "bytes=";
    if (value.size() < kUnit.size())
        return false;
    for (std::size_t i = 0; i < kUnit.size(); ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kUnit[i])
            return false;
    }
    return true;
}

// Letters and digits only: valid in a multipart boundary without quoting.
std::string RandomBoundary()
{
    static constexpr std::string_view kChars =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
    std::string boundary(kHttpRangeBoundaryLength, '0');
    for (char& c : boundary)
        c = kChars[pick(generator)];
    return boundary;
}

// Bytes [Start, End) of the document.
struct TSpan
{
    std::int64_t Start;
    std::int64_t End;
};

} // namespace

// Example for 1000 bytes: "-200" gives 800-999/1000, and both "900-2000" and "900-" give
// 900-999/1000.
std::string THttpRange::GetContentRangeString(std::int64_t completeDocSize) const
{
    const std::int64_t s = completeDocSize;
    std::int64_t first;
    std::int64_t last;
    if (FRangeFrom < 0) {
        first = std::max<std::int64_t>(0, s - FRangeTo);
        last = s - 1;
    } else if (FRangeTo < 0) {
        first = FRangeFrom;
        last = s - 1;
    } else {
        first = FRangeFrom;
        last = std::min(FRangeTo, s - 1);
    }
    return std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(s);
}

void THttpRangeList::InitFromString(std::string_view value)
{
    Clear();
    value = TrimBlanks(value);
    if (!StartsWithBytesUnit(value))
        return;
    // Six characters skip the "bytes=" that StartsWithBytesUnit matched. If nothing but commas
    // follows, no item is added, so Valid is false.
    std::string_view rest = value.substr(6);
    std::vector<THttpRange> items;
    // Empty members ("a,,b") are allowed; at least one range is required.
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view member =
            TrimBlanks(comma == std::string_view::npos ? rest : rest.substr(0, comma));
        if (!member.empty()) {
            THttpRange range;
            // A bad member or a 65th range ends parsing with FItems still empty, because items is
            // moved in only at the end.
            if (!ParseRangeSpec(member, range) || items.size() == kMaxRanges)
                return;
            items.push_back(range);
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    FItems = std::move(items);
}

std::unique_ptr<THttpRangeStream> THttpRangeList::CreateRangeStream(
    std::unique_ptr<TStream>& sourceStream, std::string_view contentString,
    [[maybe_unused]] std::int64_t completeDocSize, bool& syntaxError) const
{
    auto stream = std::make_unique<THttpRangeStream>();
    // On failure the new stream is destroyed and sourceStream is left untouched, since
    // InitRangeStream moves it only at its last step.
    if (!stream->InitRangeStream(sourceStream, *this, contentString, syntaxError))
        return nullptr;
    return stream;
}

void THttpRangeStream::AddPartStream(TStream* value, std::int64_t startPos, std::int64_t endPos)
{
    FPartStreams.push_back(THttpPartStream{value, startPos, endPos, 0, 0});
}

void THttpRangeStream::AddHeaderPart(std::string_view text)
{
    // The start is taken before writing so that the part covers just this text. Seeking to the end
    // first puts the text after the earlier headers, wherever a read left the position.
    const std::int64_t start = FHeaderStream.Size();
    FHeaderStream.Seek(0, TSeekOrigin::soEnd);
    FHeaderStream.WriteText(text);
    AddPartStream(&FHeaderStream, start, FHeaderStream.Size());
}

void THttpRangeStream::ClearPartStreams()
{
    FPartStreams.clear();
    FHeaderStream.Clear();
    FSize = 0;
}

// Offsets are running sums: parts of 100, 50 and 200 bytes get offsets 0, 100 and 150, and FSize
// becomes 350. Read's binary search depends on this, so this must run after the last part is
// added.
void THttpRangeStream::CalcPartOffsets()
{
    std::int64_t total = 0;
    for (auto& part : FPartStreams) {
        part.Offset = total;
        part.Size = part.EndPos - part.StartPos;
        total += part.Size;
    }
    FSize = total;
}

bool THttpRangeStream::InitRangeStream(std::unique_ptr<TStream>& sourceStream,
                                       const THttpRangeList& rangeList,
                                       std::string_view contentString, bool& syntaxError)
{
    syntaxError = false;
    // Everything is reset first so that a failing call leaves no parts or boundary from an earlier
    // one. A null stream also fails, with syntaxError false.
    ClearPartStreams();
    FBoundary.clear();
    if (!rangeList.Valid() || !sourceStream)
        return false;

    const std::int64_t size = sourceStream->Size();
    std::vector<TSpan> spans;
    spans.reserve(rangeList.Count());
    for (std::size_t i = 0; i < rangeList.Count(); ++i) {
        const THttpRange& range = rangeList.Items(i);
        // Each range becomes a half-open span. An empty document or "-0" gives no span, and
        // neither does a start at or past the end.
        if (range.RangeFrom() < 0) {
            // A suffix: the last n bytes, all of them when n is larger.
            if (range.RangeTo() > 0 && size > 0)
                spans.push_back({std::max<std::int64_t>(0, size - range.RangeTo()), size});
        } else if (range.RangeFrom() < size) {
            // The inclusive last position becomes an exclusive end clamped to the size. For 1000
            // bytes, "500-599" gives [500, 600) and "500-2000" gives [500, 1000).
            const std::int64_t end =
                range.RangeTo() < 0 || range.RangeTo() >= size ? size : range.RangeTo() + 1;
            spans.push_back({range.RangeFrom(), end});
        }
    }
    if (spans.empty())
        return false;

    // Overlap, or more bytes than the document: serve it whole instead.
    std::vector<TSpan> sorted = spans;
    // A sorted copy is checked so that the parts keep request order. For 1000 bytes, "0-99,50-149"
    // fails because 50 < 100, while the adjacent "0-99,100-199" passes.
    std::sort(sorted.begin(), sorted.end(),
              [](const TSpan& a, const TSpan& b) { return a.Start < b.Start; });
    std::int64_t total = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        total += sorted[i].End - sorted[i].Start;
        if ((i > 0 && sorted[i].Start < sorted[i - 1].End) || total > size) {
            syntaxError = true;
            return false;
        }
    }

    FCompleteSize = size;
    // A single span gets no boundary: the body is the bare slice, and ContentRange describes it.
    if (spans.size() > 1)
        FBoundary = RandomBoundary();
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (!FBoundary.empty()) {
            std::string header;
            if (i > 0)
                header += "\r\n";
            header += "--";
            header += FBoundary;
            header += "\r\nContent-Type: ";
            header += contentString;
            header += "\r\nContent-Range: bytes ";
            header += std::to_string(spans[i].Start);
            header += '-';
            header += std::to_string(spans[i].End - 1);
            header += '/';
            header += std::to_string(size);
            header += "\r\n\r\n";
            AddHeaderPart(header);
        }
        // The part keeps a raw pointer, which stays valid when the unique_ptr is moved below
        // because the object itself does not move.
        AddPartStream(sourceStream.get(), spans[i].Start, spans[i].End);
    }
    if (!FBoundary.empty())
        AddHeaderPart("\r\n--" + FBoundary + "--\r\n\r\n");

    // The stream is taken over only after every check has passed, so each failing return above
    // leaves the caller's stream in place.
    FSourceStream = std::move(sourceStream);
    FPosition = 0;
    CalcPartOffsets();
    return true;
}

std::string THttpRangeStream::ContentRange() const
{
    // Header parts are skipped, so this is the first range's slice, which is the only part of a
    // single-range body.
    for (const THttpPartStream& part : FPartStreams)
        if (part.Stream != &FHeaderStream)
            return std::to_string(part.StartPos) + "-" + std::to_string(part.EndPos - 1) + "/" +
                   std::to_string(FCompleteSize);
    return {};
}

std::int64_t THttpRangeStream::Read(std::span<std::byte> buffer)
{
    const std::int64_t count = std::ssize(buffer);
    if (FPosition < 0 || count <= 0 || FPosition >= FSize)
        return 0;

    // The part holding FPosition: the last one starting at or before it.
    auto part =
        std::upper_bound(FPartStreams.begin(), FPartStreams.end(), FPosition,
                         [](std::int64_t pos, const THttpPartStream& p) { return pos < p.Offset; });
    // upper_bound gives the first part with a larger Offset, so the part before it holds
    // FPosition. With offsets 0, 100 and 150, FPosition 120 selects the second part at 20 bytes
    // in.
    --part;

    std::int64_t copied = 0;
    for (; part != FPartStreams.end(); ++part) {
        const std::int64_t inPart = FPosition - part->Offset;
        const std::int64_t n = std::min(part->Size - inPart, count - copied);
        // The document and header streams are each shared by several parts, so every read seeks
        // first.
        if (part->Stream->Seek(part->StartPos + inPart, TSeekOrigin::soBeginning) < 0)
            return copied > 0 ? copied : -1;
        const std::int64_t got = part->Stream->Read(
            buffer.subspan(static_cast<std::size_t>(copied), static_cast<std::size_t>(n)));
        if (got < 0)
            return copied > 0 ? copied : -1;
        FPosition += got;
        copied += got;
        // A short read (the document ended early) or a full buffer ends the
        // call; the caller sees fewer bytes than it asked for.
        if (got < n || copied == count)
            break;
    }
    return copied;
}

std::int64_t THttpRangeStream::Write(std::span<const std::byte>)
{
    throw EHttpRangeStreamError(kReadOnlyText);
}

std::int64_t THttpRangeStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    const std::int64_t target = ResolveSeekTarget(offset, origin, FPosition, FSize);
    if (target < 0)
        return -1;
    FPosition = target;
    return FPosition;
}
