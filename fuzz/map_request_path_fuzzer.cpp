// UrlDecodePath, NormalizeDocPath and MapRequestPathToDocument over
// arbitrary request paths. A document that is not flagged outside must lie
// below the document folder.

#include "http/http_paths.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view kDocDir = "/nonexistent-tamberlux-fuzz/root";

    const std::string decoded = UrlDecodePath(path);
    const std::string normalized = NormalizeDocPath(decoded);
    // An absolute normalized path must keep no ".." segment, whether in the middle or at the end.
    if (!normalized.empty() && normalized.front() == '/' &&
        (normalized.find("/../") != std::string::npos || normalized.ends_with("/..")))
        std::abort();

    const THttpDocumentMapping mapping = MapRequestPathToDocument(path, kDocDir, "index.html");
    if (!mapping.OutsideFlag && !mapping.NotFoundFlag) {
        const std::string_view document = mapping.Document;
        // starts_with alone would accept a sibling folder such as
        // "/nonexistent-tamberlux-fuzz/rootx/a", so the byte after the prefix must be a slash.
        if (!document.starts_with(kDocDir) ||
            (document.size() > kDocDir.size() && document[kDocDir.size()] != '/'))
            std::abort();
    }
    return 0;
}
