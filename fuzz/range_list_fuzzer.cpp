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
    if (list.Count() > size)
        std::abort();
    for (std::size_t i = 0; i < list.Count(); ++i) {
        if (list.Items(i).RangeFrom() < -1 || list.Items(i).RangeTo() < -1)
            std::abort();
    }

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
    return 0;
}
