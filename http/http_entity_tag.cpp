#include "http/http_entity_tag.h"

#include "util/crc32.h"
#include "util/text.h"

#include <string>

namespace {

std::string TagOfText(std::string_view hashed)
{
    const std::string hex = IntToHexText(Crc32Bzip2(hashed), 8);
    return "\"" + Base64UrlEncode(hex) + "\"";
}

// Trims blanks and tabs (optional white space around list members).
std::string_view TrimOws(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Characters allowed between the quotes of a tag: any visible character
// but the double quote, and bytes from 0x80 up.
bool IsEtagChar(unsigned char c)
{
    return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80;
}

// Takes one entity tag ([W/] DQUOTE *etagc DQUOTE) off the front of s.
bool TakeEntityTag(std::string_view& s, std::string_view& tag, bool& weak)
{
    weak = s.starts_with("W/");
    std::size_t i = weak ? 2 : 0;
    if (i >= s.size() || s[i] != '"')
        return false;
    const std::size_t open = i++;
    while (i < s.size() && IsEtagChar(static_cast<unsigned char>(s[i])))
        ++i;
    if (i >= s.size() || s[i] != '"')
        return false;
    tag = s.substr(open, i + 1 - open);
    s.remove_prefix(i + 1);
    return true;
}

} // namespace

std::string BuildEntityTag(TDateTime lastModified, std::int64_t docSize)
{
    if (docSize <= 0 || lastModified == 0)
        return {};
    return TagOfText(FormatIsoDateTime(false, lastModified) + std::to_string(docSize));
}

std::string BuildFileEntityTag(const TFileVersion& version)
{
    if (version.Size <= 0)
        return {};
    std::string text = std::to_string(static_cast<std::int64_t>(version.MTime.tv_sec));
    text += '.';
    // Nine digits, so that 1.05 s and 1.5 s differ.
    const std::string nanos = std::to_string(static_cast<long>(version.MTime.tv_nsec));
    text.append(nanos.size() < 9 ? 9 - nanos.size() : 0, '0');
    text += nanos;
    text += '-';
    text += std::to_string(version.Size);
    text += '-';
    text += std::to_string(version.Inode);
    return TagOfText(text);
}

bool IsFreshModification(const struct timespec& mtime, const struct timespec& now)
{
    const std::int64_t ageNanos =
        (static_cast<std::int64_t>(now.tv_sec) - static_cast<std::int64_t>(mtime.tv_sec)) *
            1000000000 +
        (static_cast<std::int64_t>(now.tv_nsec) - static_cast<std::int64_t>(mtime.tv_nsec));
    return ageNanos < 1000000000;
}

std::string WeakEntityTag(std::string_view strongTag)
{
    return "W/" + std::string(strongTag);
}

bool EntityTagListMatches(std::string_view fieldValue, std::string_view currentTag,
                          bool weakComparison)
{
    std::string_view rest = TrimOws(fieldValue);
    if (rest == "*")
        return true;
    if (currentTag.empty())
        return false;
    bool currentWeak = currentTag.starts_with("W/");
    if (currentWeak) {
        if (!weakComparison)
            return false;
        currentTag.remove_prefix(2);
    }
    // Every member must be a tag: a list that does not parse matches
    // nothing, even where a member before the fault would have.
    bool matched = false;
    bool any = false;
    while (true) {
        rest = TrimOws(rest);
        if (rest.empty())
            break;
        if (rest.front() == ',') {
            rest.remove_prefix(1);
            continue;
        }
        std::string_view tag;
        bool weak = false;
        if (!TakeEntityTag(rest, tag, weak))
            return false;
        any = true;
        if (tag == currentTag && (weakComparison || !weak))
            matched = true;
        rest = TrimOws(rest);
        if (!rest.empty() && rest.front() != ',')
            return false;
    }
    return any && matched;
}
