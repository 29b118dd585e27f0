// THttpRangeList::InitFromString over arbitrary Range values, then the range
// body built from the list over a small document.

#include "http/http_ranges.h"
#include "util/stream.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    THttpRangeList list;
    list.InitFromString(value);
    // Positions are kept as written (a signed number may come out
    // negative); the range body below must cope with whatever is kept.
    if (list.Count() > size)
        std::abort();

    constexpr std::int64_t kDocSize = 1000;
    auto document = std::make_unique<TMemoryStream>();
    const std::string content(kDocSize, 'd');
    document->WriteText(content);
    document->SetPosition(0);
    std::unique_ptr<TStream> source = std::move(document);
    bool syntaxError = false;
    const auto body = list.CreateRangeStream(source, "text/plain", kDocSize, syntaxError);
    if (body && (source || body->Size() < 0))
        std::abort();
    if (body) {
        // The whole body reads back to its announced size.
        std::string out(static_cast<std::size_t>(body->Size()), '\0');
        body->SetPosition(0);
        if (body->Read(out.data(), body->Size()) != body->Size())
            std::abort();
    }
    return 0;
}
