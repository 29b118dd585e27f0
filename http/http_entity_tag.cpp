#include "http/http_entity_tag.h"

#include "util/crc32.h"
#include "util/text.h"

std::string BuildEntityTag(TDateTime lastModified, std::int64_t docSize)
{
    if (docSize <= 0 || lastModified == 0)
        return {};
    const std::string hashed = FormatIsoDateTime(false, lastModified) + std::to_string(docSize);
    const std::string hex = IntToHexText(Crc32Bzip2(hashed), 8);
    return "\"" + Base64UrlEncode(hex) + "\"";
}
