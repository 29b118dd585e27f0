#include "http/http_ranges.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

constexpr const char* kReadOnlyText = "Stream is readonly";

// Blanks and control characters are trimmed from both ends of a piece.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ')
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ')
        s.remove_suffix(1);
    return s;
}

int DigitValue(char c, int base)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The integer forms a range position may take: leading blanks, an optional
// sign, then decimal digits, or hexadecimal digits after "$", "x" or "0x".
// A value that does not fit in 64 bits is not an integer.
bool TryParseInt64(std::string_view s, std::int64_t& value)
{
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ')
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == s.size())
        return false;
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t acc = 0;
    for (; i < s.size(); ++i) {
        const int d = DigitValue(s[i], base);
        if (d < 0 ||
            acc > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
            return false;
        acc = acc * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    value = negative ? static_cast<std::int64_t>(0 - acc) : static_cast<std::int64_t>(acc);
    return true;
}

// Splits "first-last" at the first dash. Both come back empty when there is
// no dash or when either side is neither empty nor an integer.
void SplitRangeSpec(std::string_view piece, std::string_view& first, std::string_view& last)
{
    first = {};
    last = {};
    const auto dash = piece.find('-');
    if (dash == std::string_view::npos)
        return;
    first = Trim(piece.substr(0, dash));
    last = Trim(piece.substr(dash + 1));
    std::int64_t ignored = 0;
    if ((!first.empty() && !TryParseInt64(first, ignored)) ||
        (!last.empty() && !TryParseInt64(last, ignored))) {
        first = {};
        last = {};
    }
}

std::int64_t PositionOf(std::string_view text)
{
    std::int64_t value = -1;
    if (!text.empty() && !TryParseInt64(text, value))
        value = -1;
    return value;
}

} // namespace

std::string THttpRange::GetContentRangeString(std::int64_t completeDocSize) const
{
    const std::int64_t s = completeDocSize;
    std::int64_t first;
    std::int64_t last;
    if (FRangeFrom < 0) {
        first = s - FRangeTo;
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
    std::string_view rest = value.size() > 6 ? value.substr(6) : std::string_view{};
    while (!rest.empty()) {
        std::string_view piece;
        const auto comma = rest.find(',');
        if (comma != std::string_view::npos) {
            piece = Trim(rest.substr(0, comma));
            rest = Trim(rest.substr(comma + 1));
        } else {
            piece = rest;
            rest = {};
        }
        std::string_view first;
        std::string_view last;
        SplitRangeSpec(piece, first, last);
        if (first.empty() && last.empty())
            continue;
        FItems.emplace_back(PositionOf(first), PositionOf(last));
    }
}

std::unique_ptr<THttpRangeStream> THttpRangeList::CreateRangeStream(
    std::unique_ptr<TStream>& sourceStream, std::string_view contentString,
    [[maybe_unused]] std::int64_t completeDocSize, bool& syntaxError) const
{
    auto stream = std::make_unique<THttpRangeStream>();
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
    ClearPartStreams();
    if (!rangeList.Valid() || !sourceStream)
        return false;

    const std::int64_t size = sourceStream->Size();
    const bool multipart = rangeList.Count() > 1;
    for (std::size_t i = 0; i < rangeList.Count(); ++i) {
        const THttpRange& range = rangeList.Items(i);
        if (multipart) {
            std::string header;
            if (i > 0)
                header += "\r\n";
            header += "--";
            header += kHttpRangeBoundary;
            header += "\r\nContent-Type: ";
            header += contentString;
            header += "\r\nContent-Range: bytes ";
            header += range.GetContentRangeString(size);
            header += "\r\n\r\n";
            AddHeaderPart(header);
        }

        std::int64_t start;
        std::int64_t end;
        if (range.RangeFrom() < 0 && range.RangeTo() > 0) {
            start = size - range.RangeTo();
            end = size;
        } else {
            start = range.RangeFrom();
            if (range.RangeTo() < 0)
                end = size;
            else if (range.RangeTo() < size)
                end = range.RangeTo() + 1;
            else
                end = size;
        }

        // A failing range with a start inside the document can only be a
        // negative start (a suffix longer than the document, "-0", or a
        // missing first position): the header is unusable, not unsatisfiable.
        syntaxError = start < end && start < size;
        if (start > size || start < 0 || end > size || end <= start) {
            ClearPartStreams();
            return false;
        }
        AddPartStream(sourceStream.get(), start, end);
    }

    if (multipart) {
        std::string trailer = "\r\n--";
        trailer += kHttpRangeBoundary;
        trailer += "--\r\n\r\n";
        AddHeaderPart(trailer);
    }

    FSourceStream = std::move(sourceStream);
    FPosition = 0;
    CalcPartOffsets();
    return true;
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
    --part;

    std::int64_t copied = 0;
    for (; part != FPartStreams.end(); ++part) {
        const std::int64_t inPart = FPosition - part->Offset;
        const std::int64_t n = std::min(part->Size - inPart, count - copied);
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
