// ParseRequestHead: request line and header fields.

#include "http/http_request_head.h"

#include "util/text.h"

#include <array>
#include <limits>

namespace {

// HTTP status codes carried as the third member of a failed TParseResult, which the caller answers
// with.
constexpr int kBadRequest = 400;
constexpr int kNotImplemented = 501;
constexpr int kVersionNotSupported = 505;

// tchar of the token rule: the characters a method or a field name may hold.
constexpr std::array<bool, 256> MakeTokenTable()
{
    // The table starts all false and is filled at compile time. Bytes from 128 to 255 stay false,
    // so any non-ASCII byte ends a token.
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c)
        table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        table[c] = true;
    for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}
constexpr std::array<bool, 256> kTokenChar = MakeTokenTable();

// An empty text is no token, so a request line starting with a space fails here.
bool IsToken(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        if (!kTokenChar[static_cast<unsigned char>(c)])
            return false;
    }
    return true;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Calls each(element) for every element of a comma-separated list, each
// trimmed of optional whitespace; stops early when each returns false.
template <typename Each> bool ForEachListElement(std::string_view list, Each each)
{
    // A missing or trailing comma still yields elements. "a," calls each with "a" and then "", and
    // a list with no comma calls it once with the whole trimmed text.
    while (true) {
        const std::size_t comma = list.find(',');
        if (!each(TrimBlanks(list.substr(0, comma))))
            return false;
        if (comma == std::string_view::npos)
            return true;
        list.remove_prefix(comma + 1);
    }
}

// 1*DIGIT that fits a signed 64-bit integer.
bool ParseContentLength(std::string_view text, std::int64_t& value)
{
    if (text.empty())
        return false;
    std::int64_t n = 0;
    for (const char c : text) {
        if (!IsDigit(c))
            return false;
        const int digit = c - '0';
        // This tests for overflow before multiplying, so n * 10 + digit never exceeds the maximum.
        // With n = 922337203685477580, digit 7 still fits, but digit 8 gives a limit of
        // 922337203685477579 and fails.
        if (n > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return false;
        n = n * 10 + digit;
    }
    value = n;
    return true;
}

// The end of the head: the offset just past the empty line that follows
// the request line at start, or npos when it has not arrived yet.
std::size_t FindHeadEnd(std::string_view bytes, std::size_t start)
{
    // A line end is LF or CR LF, and the head ends where another line end follows one directly.
    // For "GET / HTTP/1.1\r\n\r\n", the LF is at 15 and bytes 16 and 17 are CR LF, so the result
    // is 18.
    std::size_t pos = start;
    while (true) {
        const std::size_t lf = bytes.find('\n', pos);
        if (lf == std::string_view::npos)
            return std::string_view::npos;
        const std::size_t next = lf + 1;
        if (next < bytes.size() && bytes[next] == '\n')
            return next + 1;
        if (next + 1 < bytes.size() && bytes[next] == '\r' && bytes[next + 1] == '\n')
            return next + 2;
        pos = next;
    }
}

// The tally gathers facts across all field lines, so repeated fields count together.
// ParseRequestHead judges framing only after the last line.
struct TFieldTally
{
    int Hosts = 0;
    bool HasContentLength = false;
    bool ContentLengthValid = true;
    std::int64_t ContentLength = 0;
    int TransferCodings = 0;
    bool ChunkedOnly = true;
};

void TallyField(std::string_view name, std::string_view value, TFieldTally& tally,
                THttpRequestHead& out)
{
    // Names match in any case. Other fields only reach Fields.
    if (AsciiEqualNoCase(name, "host")) {
        ++tally.Hosts;
    } else if (AsciiEqualNoCase(name, "content-length")) {
        // Repeated values are accepted only when they all agree.
        ForEachListElement(value, [&tally](std::string_view element) {
            std::int64_t length = 0;
            if (!ParseContentLength(element, length) ||
                (tally.HasContentLength && length != tally.ContentLength)) {
                tally.ContentLengthValid = false;
                return false;
            }
            tally.HasContentLength = true;
            tally.ContentLength = length;
            return true;
        });
    } else if (AsciiEqualNoCase(name, "transfer-encoding")) {
        // Every element counts, even an empty one. "gzip, chunked" gives two codings and clears
        // ChunkedOnly.
        ForEachListElement(value, [&tally](std::string_view coding) {
            ++tally.TransferCodings;
            if (!AsciiEqualNoCase(coding, "chunked"))
                tally.ChunkedOnly = false;
            return true;
        });
    } else if (AsciiEqualNoCase(name, "connection")) {
        ForEachListElement(value, [&out](std::string_view option) {
            if (AsciiEqualNoCase(option, "close"))
                out.ConnectionClose = true;
            else if (AsciiEqualNoCase(option, "keep-alive"))
                out.ConnectionKeepAlive = true;
            return true;
        });
    }
}

TParseResult Fail(int status)
{
    return {TParseStatus::Error, 0, status};
}

// The request line, its line end removed and already checked for NUL and CR.
TParseResult ParseRequestLine(std::string_view line, THttpRequestHead& out)
{
    // Exactly one space must follow the method. With "GET  /", the target is empty and refused.
    const std::size_t methodEnd = line.find(' ');
    if (methodEnd == std::string_view::npos || !IsToken(line.substr(0, methodEnd)))
        return Fail(kBadRequest);
    out.Method = line.substr(0, methodEnd);

    std::string_view rest = line.substr(methodEnd + 1);
    const std::size_t targetEnd = rest.find(' ');
    const std::string_view target = rest.substr(0, targetEnd);
    if (target.empty())
        return Fail(kBadRequest);
    // Control bytes, space and DEL are refused. Bytes at or above 0x80 pass.
    for (const char c : target) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u == 0x7F)
            return Fail(kBadRequest);
    }
    out.Target = target;
    // A line with only a method and a target is read as HTTP/1.0.
    if (targetEnd == std::string_view::npos) {
        out.HttpVerNum = 10;
        return {TParseStatus::Complete, 0, 0};
    }

    rest.remove_prefix(targetEnd + 1);
    // Text after a further space is cut off unchecked.
    const std::string_view version = rest.substr(0, rest.find(' '));
    if (version.size() != 8 || !version.starts_with("HTTP/") || !IsDigit(version[5]) ||
        version[6] != '.' || !IsDigit(version[7]))
        return Fail(kBadRequest);
    // "HTTP/2.0" and "HTTP/0.9" give 505, while "HTTP/1.7" is answered as 1.1.
    if (version[5] != '1')
        return Fail(kVersionNotSupported);
    out.HttpVerNum = version[7] == '0' ? 10 : 11;
    return {TParseStatus::Complete, 0, 0};
}

} // namespace

void THttpRequestHead::Clear()
{
    Method = {};
    Target = {};
    HttpVerNum = 11;
    Fields.clear();
    Framing = TBodyFraming::None;
    ContentLength = 0;
    ConnectionClose = false;
    ConnectionKeepAlive = false;
}

TParseResult ParseRequestHead(std::string_view bytes, THttpRequestHead& out)
{
    // Clearing first means a refusal leaves out holding only what this call read.
    out.Clear();

    std::size_t start = 0;
    // Leading blank lines are skipped but capped by the head limit, so an endless run of them
    // fails instead of being skipped forever.
    while (true) {
        if (start < bytes.size() && bytes[start] == '\n')
            start += 1;
        else if (start + 1 < bytes.size() && bytes[start] == '\r' && bytes[start + 1] == '\n')
            start += 2;
        else
            break;
        if (start > kMaxRequestHeadSize)
            return Fail(kBadRequest);
    }

    const std::size_t end = FindHeadEnd(bytes, start);
    if (end == std::string_view::npos) {
        // A head still without its end that has already passed the limit is refused now rather
        // than waited for.
        if (bytes.size() - start > kMaxRequestHeadSize)
            return Fail(kBadRequest);
        return {TParseStatus::NeedMore, 0, 0};
    }
    // The limit is measured from start, so the skipped blank lines are not counted here.
    if (end - start > kMaxRequestHeadSize)
        return Fail(kBadRequest);

    // NUL and a CR that does not end its line are refused anywhere.
    const std::string_view head = bytes.substr(start, end - start);
    // The scan runs only over the complete head, up to and including its final line end.
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\0' || (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')))
            return Fail(kBadRequest);
    }

    std::size_t pos = start;
    // Every line up to end is known to end in LF, so find always succeeds here. The lambda strips
    // one trailing CR.
    const auto nextLine = [&bytes, &pos]() {
        const std::size_t lf = bytes.find('\n', pos);
        std::string_view line = bytes.substr(pos, lf - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        pos = lf + 1;
        return line;
    };

    // Only an error from the request line matters, because its Consumed is always 0.
    if (const TParseResult line = ParseRequestLine(nextLine(), out);
        line.Status == TParseStatus::Error)
        return line;

    TFieldTally tally;
    // The loop stops at the empty line FindHeadEnd found, so it never reads past end.
    for (std::string_view line = nextLine(); !line.empty(); line = nextLine()) {
        // A line that starts with whitespace continues the previous field
        // (obsolete folding), which is refused rather than guessed at.
        if (line.front() == ' ' || line.front() == '\t')
            return Fail(kBadRequest);
        const std::size_t colon = line.find(':');
        // "Host :" is refused because a space is not a token character.
        if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)))
            return Fail(kBadRequest);
        // The tally sees the trimmed value, while Fields keeps the whole line as sent.
        TallyField(line.substr(0, colon), TrimBlanks(line.substr(colon + 1)), tally, out);
        out.Fields.push_back(line);
    }

    // HTTP/1.1 needs exactly one Host, and HTTP/1.0 allows none or one.
    if (tally.Hosts > 1 || (out.HttpVerNum == 11 && tally.Hosts == 0))
        return Fail(kBadRequest);
    if (!tally.ContentLengthValid)
        return Fail(kBadRequest);
    if (tally.TransferCodings > 0) {
        // Both framings at once is the classic way to smuggle a request.
        if (tally.HasContentLength)
            return Fail(kBadRequest);
        // Only a single "chunked" is accepted. "chunked, chunked" counts two codings and gives
        // 501.
        if (tally.TransferCodings != 1 || !tally.ChunkedOnly)
            return Fail(kNotImplemented);
        out.Framing = TBodyFraming::Chunked;
    } else if (tally.HasContentLength) {
        out.Framing = TBodyFraming::ContentLength;
        out.ContentLength = tally.ContentLength;
    }
    // Consumed is end, so it includes the skipped blank lines before the request line.
    return {TParseStatus::Complete, end, 0};
}
