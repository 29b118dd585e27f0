// DecodeChunkedBody over arbitrary bytes: whole, and in two pieces split
// where the first byte says. Both must agree.

#include "http/http_chunked_body.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte only picks the split and is not parsed; with size 10 and a first byte of 23,
    // split is 3.
    const std::size_t split = data[0] % size;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    TChunkedBodyState whole;
    const TParseResult r = DecodeChunkedBody(bytes, whole);
    if (r.Consumed > bytes.size() ||
        (r.Status == TParseStatus::NeedMore && r.Consumed != bytes.size()) ||
        (r.Status == TParseStatus::Error && r.ErrorStatus != 400) || whole.DataBytes > bytes.size())
        std::abort();

    // split can equal bytes.size(): with size 5 and a first byte of 4, split is 4, the whole
    // input, and the second piece is empty.
    const std::size_t cut = split < bytes.size() ? split : bytes.size();
    TChunkedBodyState pieces;
    TParseResult p = DecodeChunkedBody(bytes.substr(0, cut), pieces);
    std::size_t consumed = p.Consumed;
    // The second piece is decoded only if the first asked for more; otherwise the first result
    // must already match the whole run.
    if (p.Status == TParseStatus::NeedMore) {
        p = DecodeChunkedBody(bytes.substr(cut), pieces);
        consumed += p.Consumed;
    }
    if (p.Status != r.Status)
        std::abort();
    if (r.Status == TParseStatus::Complete &&
        (consumed != r.Consumed || pieces.DataBytes != whole.DataBytes))
        std::abort();
    return 0;
}
