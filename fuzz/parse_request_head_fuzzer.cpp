// ParseRequestHead over arbitrary bytes.

#include "http/http_request_head.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    THttpRequestHead head;
    const TParseResult r = ParseRequestHead(bytes, head);
    if (r.Consumed > size)
        std::abort();
    // Every non-empty view the parser returns must point into the input buffer rather than into a
    // copy; empty views pass wherever they point.
    const auto inside = [&bytes](std::string_view v) {
        return v.empty() ||
               (v.data() >= bytes.data() && v.data() + v.size() <= bytes.data() + bytes.size());
    };
    switch (r.Status) {
    case TParseStatus::Complete: {
        // A complete head needs a method, a target, version 1.0 or 1.1 and a non-negative
        // Content-Length, and at least one byte consumed.
        if (r.Consumed == 0 || head.Method.empty() || head.Target.empty() || !inside(head.Method) ||
            !inside(head.Target) || (head.HttpVerNum != 10 && head.HttpVerNum != 11) ||
            head.ContentLength < 0)
            std::abort();
        for (const std::string_view field : head.Fields) {
            if (!inside(field) || field.find(':') == std::string_view::npos)
                std::abort();
        }
        // The head alone parses the same, and one byte less is not whole.
        THttpRequestHead again;
        const TParseResult whole = ParseRequestHead(bytes.substr(0, r.Consumed), again);
        if (whole.Status != TParseStatus::Complete || whole.Consumed != r.Consumed)
            std::abort();
        // Consumed is at least 1 here because of the check above, so Consumed - 1 cannot wrap.
        if (ParseRequestHead(bytes.substr(0, r.Consumed - 1), again).Status ==
            TParseStatus::Complete)
            std::abort();
        break;
    }
    case TParseStatus::NeedMore:
        // Unlike the chunked decoder, the head parser must report nothing consumed while it waits
        // for more.
        if (r.Consumed != 0)
            std::abort();
        break;
    case TParseStatus::Error:
        // 400, 501 and 505 are the only error statuses accepted from the head parser.
        if (r.ErrorStatus != 400 && r.ErrorStatus != 501 && r.ErrorStatus != 505)
            std::abort();
        break;
    }
    return 0;
}
