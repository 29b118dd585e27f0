#pragma once
// ParseRequestHead: the request line and header fields of one HTTP/1.x
// request, with every rule that decides how the message is framed and
// whether it may be answered at all.
//
//   [CRLF ...]                    empty lines before a request are skipped
//   GET SP /target SP HTTP/1.1 CRLF
//   Name: OWS value OWS CRLF      zero or more field lines
//   CRLF                          the empty line ends the head
//
// A bare LF ends a line as well as CR LF. The request line is method, one
// space, target, and optionally one space and a version; text after the
// version is ignored, and no version at all means HTTP/1.0. The version is
// "HTTP/" digit "." digit, case-sensitive: 1.0 answers as 1.0, 1.x as 1.1,
// every other major version is refused with 505. Field names are tokens
// directly followed by the colon. NUL, a CR that does not end a line, a line
// without a colon and a folded continuation line are refused with 400, and
// so is a head larger than kMaxRequestHeadSize.
//
// The result's views point into the bytes handed in: they stay valid while
// those bytes do.

#include "http/http_parse_result.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Largest head, from the first byte of the request line to the end of the
// empty line.
inline constexpr std::size_t kMaxRequestHeadSize = 65536;

enum class TBodyFraming { None, ContentLength, Chunked };

struct THttpRequestHead
{
    std::string_view Method; // case kept: methods are case-sensitive
    std::string_view Target;
    // 10 or 11; 11 until the request line gave a usable version, so that a
    // refusal then speaks the server's own version.
    int HttpVerNum = 11;
    // Every field line as received, line end removed, in arrival order.
    std::vector<std::string_view> Fields;
    TBodyFraming Framing = TBodyFraming::None;
    std::int64_t ContentLength = 0; // with TBodyFraming::ContentLength
    // The Connection field's tokens (any field, any case).
    bool ConnectionClose = false;
    bool ConnectionKeepAlive = false;

    // Back to an empty head; Fields keeps its capacity.
    void Clear();
};

// Parses the head at the start of bytes. Complete: out holds the request and
// Consumed counts the head's bytes, empty lines before it included. Error
// statuses are 400 (malformed or ambiguous), 501 (a transfer coding other
// than chunked) and 505 (an HTTP major version other than 1); out then holds
// what was read before the fault (HttpVerNum tells how to answer).
[[nodiscard]] TParseResult ParseRequestHead(std::string_view bytes, THttpRequestHead& out);
