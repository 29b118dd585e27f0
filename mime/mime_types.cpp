/*
 * Implements TMimeTypesList as two cross-linked hashed lists: each extension stores the index of
 * its content type, and each content type stores the index of the first extension that maps to it.
 * Every loader clears the table, marks it loaded, reads its source and then merges the built-in
 * pairs with ignoreDup set, so they never displace what the source said. Each lookup first calls
 * EnsureLoaded; with LoadOSonDemand set, a miss runs LoadFromOS once and probes again.
 * FallbackContentType needs no table and scans only the first kFallbackPairs built-in pairs.
 */
#include "mime/mime_types.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/text.h"

namespace {

// The 28 pairs merged into every table, in the order they are added.
constexpr std::string_view kStandardTypes[] = {
    ".htm=text/html",
    ".html=text/html",
    ".gif=image/gif",
    ".bmp=image/bmp",
    ".jpg=image/jpeg",
    ".jpeg=image/jpeg",
    ".tif=image/tiff",
    ".tiff=image/tiff",
    ".txt=text/plain",
    ".css=text/css",
    ".wav=audio/x-wav",
    ".ico=image/x-icon",
    ".wml=text/vnd.wap.wml",
    ".wbmp=image/vnd.wap.wbmp",
    ".wmlc=application/vnd.wap.wmlc",
    ".wmlscript=text/vnd.wap.wmlscript",
    ".wmlscriptc=application/vnd.wap.wmlscriptc",
    ".pdf=application/pdf",
    ".png=image/png",
    ".xml=application/xml",
    ".xhtml=application/xhtml+xml",
    ".zip=application/zip",
    ".exe=application/x-msdownload",
    ".msi=application/x-msdownload",
    ".bin=application/octet-stream",
    ".iso=application/octet-stream",
    ".js=application/javascript",
    ".json=application/json",
};

// A key-file line carries at most this many characters of content type.
constexpr std::size_t kMaxContentLength = 99;

// A list without a table behind it knows the standard pairs up to this one.
constexpr std::size_t kFallbackPairs = 21;
// Adding or reordering built-in pairs ahead of this one breaks the build here, so the fallback
// range cannot shift unnoticed.
static_assert(kStandardTypes[kFallbackPairs - 1] == ".xhtml=application/xhtml+xml");

// This differs from the table's own default unknown type, "application/octet-stream".
constexpr std::string_view kFallbackUnknown = "application/binary";

// The extension of a file name: from the last "." that follows the last
// "/", dot included; empty when there is none.
std::string_view ExtensionOf(std::string_view fileName)
{
    // Example: "dir/page.HTML" gives ".HTML" with its case kept, and "/a.b/c" gives empty because
    // the slash at 4 follows the dot at 2.
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    const std::size_t slash = fileName.rfind('/');
    if (slash != std::string_view::npos && slash > dot)
        return {};
    return fileName.substr(dot);
}

// The callers in this file compare only with rrOk, so a missing file and an unreadable one are
// handled alike.
enum class TReadResult { rrOk, rrMissing, rrFailed };

// Reads a text file as lines (LF or CR LF line ends). The file is opened
// without blocking and must be a regular file, so that a FIFO named by
// mistake cannot stall the thread.
TReadResult ReadLines(const std::string& fileName, std::vector<std::string>& lines)
{
    lines.clear();
    // An embedded NUL would cut the name short at c_str, so a different path would be opened.
    if (fileName.empty() || fileName.find('\0') != std::string::npos)
        return TReadResult::rrMissing;
    int fd = -1;
    do {
        fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    // Only "no such file" and "a path component is not a directory" count as missing.
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? TReadResult::rrMissing : TReadResult::rrFailed;
    struct stat st
    {
    };
    std::string content;
    // A failed fstat or a non-regular file skips the read loop, but the descriptor is still closed
    // below.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[8192];
    while (ok) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        // A read of 0 is end of file and counts as success; any other error fails the whole read.
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        content.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!ok)
        return TReadResult::rrFailed;

    // The last line needs no line end, and a final newline adds no empty line because the loop
    // stops at the end. Inner empty lines are kept. Example: "a\r\n\nb" gives "a", "", "b".
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string_view line(content.data() + start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return TReadResult::rrOk;
}

// Loops over partial writes; a write that returns 0 or an error other than EINTR ends the loop
// with false.
bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t put = ::write(fd, data.data(), data.size());
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

} // namespace

// The bytes are folded before they are mixed, so "HTML" and "html" hash alike, as TFoldedEqual
// requires for the map to find them.
std::size_t TMimeTypesList::THashedList::TFoldedHash::operator()(std::string_view s) const noexcept
{
    // FNV-1a over the folded bytes.
    std::size_t h = 14695981039346656037ULL;
    for (const char c : s) {
        h ^= static_cast<unsigned char>(AsciiLowerChar(c));
        h *= 1099511628211ULL;
    }
    return h;
}

bool TMimeTypesList::THashedList::TFoldedEqual::operator()(std::string_view a,
                                                           std::string_view b) const noexcept
{
    return AsciiEqualNoCase(a, b);
}

int TMimeTypesList::THashedList::IndexOf(std::string_view key) const
{
    const auto it = FIndex.find(key);
    return it == FIndex.end() ? -1 : it->second;
}

// The key is copied into the index before it is moved into the items; reversed, the index would
// hold an emptied string. emplace leaves an existing key's index as it is, so callers check
// IndexOf first.
int TMimeTypesList::THashedList::Add(std::string key, int value)
{
    const auto index = static_cast<int>(FItems.size());
    FIndex.emplace(key, index);
    FItems.emplace_back(std::move(key), value);
    return index;
}

void TMimeTypesList::THashedList::Clear()
{
    FItems.clear();
    FIndex.clear();
}

// FDefaultTypes can be replaced through SetDefaultTypes, while FStndTypes stays the fixed list
// merged by every loader.
TMimeTypesList::TMimeTypesList() : FDefaultTypes(StandardTypes()), FStndTypes(StandardTypes()) {}

const std::vector<std::string>& TMimeTypesList::StandardTypes()
{
    static const std::vector<std::string> kList(std::begin(kStandardTypes),
                                                std::end(kStandardTypes));
    return kList;
}

void TMimeTypesList::EnsureLoaded()
{
    if (!FLoaded)
        LoadTypeList();
}

int TMimeTypesList::FindExtension(std::string_view extn)
{
    EnsureLoaded();
    int index = FExtensionList.IndexOf(extn);
    if (index < 0 && FLoadOSonDemand) {
        // Happens at most once: LoadFromOS switches the on-demand load off.
        LoadFromOS();
        index = FExtensionList.IndexOf(extn);
    }
    return index;
}

std::string TMimeTypesList::TypeFromExtn(std::string_view extn)
{
    const int index = FindExtension(extn);
    // An unknown extension gives FUnknownType.
    if (index >= 0 && FExtensionList.Value(index) >= 0)
        return FContentList.Key(FExtensionList.Value(index));
    return FUnknownType;
}

std::string TMimeTypesList::TypeFromFile(std::string_view fileName)
{
    return TypeFromExtn(ExtensionOf(fileName));
}

// The content type's link gives the first extension recorded for it; -1 or a miss gives an empty
// string.
std::string TMimeTypesList::TypeGetExtn(std::string_view content)
{
    EnsureLoaded();
    int index = FContentList.IndexOf(content);
    if (index < 0 && FLoadOSonDemand) {
        LoadFromOS();
        index = FContentList.IndexOf(content);
    }
    if (index >= 0 && FContentList.Value(index) >= 0)
        return FExtensionList.Key(FContentList.Value(index));
    return {};
}

// The table is cleared first, so a loader that fails leaves it empty with FLoaded false, and the
// next lookup tries again.
bool TMimeTypesList::LoadTypeList()
{
    Clear();
    switch (FMimeTypeSrc) {
    case TMimeTypeSrc::MTypeList:
        return LoadFromList();
    case TMimeTypeSrc::MTypeOS:
        return LoadFromOS();
    case TMimeTypeSrc::MTypeMimeFile:
        return LoadMimeFile(FMimeTypesFile);
    case TMimeTypeSrc::MTypeKeyFile:
        return LoadFromFile(FMimeTypesFile);
    case TMimeTypeSrc::MTypeRes:
        return LoadFromResource(FMimeTypesFile);
    }
    return false;
}

// Resetting FLoaded makes the next lookup reload from the chosen source.
void TMimeTypesList::Clear()
{
    FContentList.Clear();
    FExtensionList.Clear();
    FLoaded = false;
}

// A content type's link names the first extension that maps to it, or -1.
// Keeping that true on every change is what makes TypeGetExtn answer an
// extension that TypeFromExtn maps back to the same type.
bool TMimeTypesList::AddContentType(std::string_view extn, std::string_view content, bool ignoreDup)
{
    // Both texts are lower-cased before the checks. Example: "HTM" is refused for lacking a dot,
    // and ".htm" with "text" for lacking a slash.
    std::string ext = AsciiLower(extn);
    std::string type = AsciiLower(content);
    if (ext.empty() || ext.front() != '.' || type.find('/') == std::string::npos)
        return false;
    int e = FExtensionList.IndexOf(ext);
    int c = FContentList.IndexOf(type);
    bool added = false;
    // A new content type starts linked to the extension's current index, which may be -1.
    if (c < 0) {
        c = FContentList.Add(std::move(type), e);
        added = true;
    }
    if (e < 0) {
        e = FExtensionList.Add(std::move(ext), c);
        if (FContentList.Value(c) < 0)
            FContentList.SetValue(c, e);
        return true;
    }
    const int previous = FExtensionList.Value(e);
    // Example: ".htm" maps to content 0 and (".htm", "text/x", true) arrives. "text/x" is added as
    // content 1 linked to extension 0, the extension keeps content 0, so content 1 is unlinked to
    // -1 and true is returned.
    if (ignoreDup || previous == c) {
        // The extension keeps its earlier type, so a type that was only
        // just added has no extension of its own yet.
        if (added && previous != c)
            FContentList.SetValue(c, -1);
        return added;
    }
    // The later definition wins.
    FExtensionList.SetValue(e, c);
    if (FContentList.Value(c) < 0)
        FContentList.SetValue(c, e);
    // If the old type's link named this extension, it now names the next extension still mapped to
    // it, or -1.
    if (previous >= 0 && FContentList.Value(previous) == e)
        RelinkContent(previous);
    return true;
}

// Linear scan in the order extensions were added, so the link becomes the earliest remaining
// extension.
void TMimeTypesList::RelinkContent(int content)
{
    for (int i = 0; i < CountExtn(); ++i) {
        if (FExtensionList.Value(i) == content) {
            FContentList.SetValue(content, i);
            return;
        }
    }
    FContentList.SetValue(content, -1);
}

void TMimeTypesList::AddContentTypes(const std::vector<std::string>& list, bool ignoreDup)
{
    for (const std::string& line : list) {
        // Lines without "=" or with an empty extension are skipped; the content type is cut to
        // kMaxContentLength characters.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        AddContentType(std::string_view(line).substr(0, eq),
                       std::string_view(line).substr(eq + 1, kMaxContentLength), ignoreDup);
    }
}

bool TMimeTypesList::LoadContentTypes(const std::vector<std::string>& list)
{
    Clear();
    FLoaded = true;
    AddContentTypes(list, false);
    return true;
}

void TMimeTypesList::GetContentTypes(std::vector<std::string>& list) const
{
    list.clear();
    list.reserve(FExtensionList.Count());
    for (int i = 0; i < CountExtn(); ++i) {
        const int c = FExtensionList.Value(i);
        list.push_back(FExtensionList.Key(i) + "=" + (c >= 0 ? FContentList.Key(c) : ""));
    }
}

void TMimeTypesList::AddStandardTypes()
{
    AddContentTypes(FStndTypes, true);
}

// With an empty default list nothing is loaded. Otherwise the defaults go in with later lines
// winning, then the built-in pairs.
bool TMimeTypesList::LoadFromList()
{
    if (FDefaultTypes.empty())
        return false;
    Clear();
    FLoaded = true;
    AddContentTypes(FDefaultTypes, false);
    AddStandardTypes();
    return true;
}

bool TMimeTypesList::LoadFromOS()
{
    Clear();
    FLoaded = true;
    // Turning on-demand loading off here is what keeps FindExtension's retry to a single load.
    FLoadOSonDemand = false;
    const bool ok = ReadMimeTypesFormat(FOSMimeTypesFile);
    // The built-in pairs are merged even when the file could not be read; the return value still
    // reports the read.
    AddStandardTypes();
    return ok;
}

bool TMimeTypesList::LoadMimeFile(std::string_view fileName)
{
    Clear();
    FLoaded = true;
    FLoadOSonDemand = false;
    const bool ok = ReadMimeTypesFormat(std::string(fileName));
    AddStandardTypes();
    return ok;
}

// The mime.types format: a content type, then its extensions without dots,
// separated by blanks and tabs. A line holding "#" anywhere is a comment.
//
//   image/jpeg      jpeg jpg jpe
bool TMimeTypesList::ReadMimeTypesFormat(const std::string& fileName)
{
    // The table is not cleared here; the callers clear it. A line that starts with a blank has an
    // empty type, so AddContentType refuses each of its extensions.
    std::vector<std::string> lines;
    if (ReadLines(fileName, lines) != TReadResult::rrOk)
        return false;
    for (const std::string& text : lines) {
        if (text.find('#') != std::string::npos)
            continue;
        std::string_view line(text);
        std::size_t pos = 0;
        while (pos < line.size() && !IsBlank(line[pos]))
            ++pos;
        const std::string_view type = line.substr(0, pos);
        while (pos < line.size()) {
            while (pos < line.size() && IsBlank(line[pos]))
                ++pos;
            const std::size_t start = pos;
            while (pos < line.size() && !IsBlank(line[pos]))
                ++pos;
            if (pos > start)
                AddContentType("." + std::string(line.substr(start, pos - start)), type, false);
        }
    }
    return true;
}

bool TMimeTypesList::LoadFromFile(std::string_view fileName)
{
    std::vector<std::string> lines;
    const bool ok = ReadLines(std::string(fileName), lines) == TReadResult::rrOk;
    if (ok)
        LoadContentTypes(lines);
    else
        FLoaded = true; // a missing file is not looked for again at every lookup
    AddStandardTypes();
    return ok;
}

bool TMimeTypesList::LoadFromResource(std::string_view /*resName*/)
{
    FLoaded = true;
    AddStandardTypes();
    return false;
}

bool TMimeTypesList::SaveToFile(std::string_view fileName) const
{
    const std::string name(fileName);
    if (name.empty() || name.find('\0') != std::string::npos)
        return false;
    // O_EXCL makes "refuse to overwrite" a single atomic step.
    int fd = -1;
    do {
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    std::vector<std::string> lines;
    GetContentTypes(lines);
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    // The write result is taken first so that close runs in every case; either failure fails the
    // save.
    bool ok = WriteAll(fd, text);
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        ::unlink(name.c_str()); // the file is ours: no half-written table stays behind
    return ok;
}

void TMimeTypesList::SetDefaultTypes(const std::vector<std::string>& value)
{
    // An equal list keeps the loaded table and does not trigger a reload.
    if (value == FDefaultTypes)
        return;
    FDefaultTypes = value;
    FLoaded = false;
}

std::string FallbackContentType(std::string_view fileName)
{
    std::string ext = AsciiLower(ExtensionOf(fileName));
    // The dot is dropped to match the pairs, except when the extension is only ".", which then
    // matches nothing.
    if (ext.size() > 1)
        ext.erase(0, 1);
    // Example: "logo.PNG" becomes "png", found among the first 21 pairs, giving "image/png".
    // "app.js" lies past that range and gives "application/binary".
    for (std::size_t i = 0; i < kFallbackPairs; ++i) {
        const std::string_view pair = kStandardTypes[i];
        const std::size_t equals = pair.find('=');
        if (pair.substr(1, equals - 1) == ext)
            return std::string(pair.substr(equals + 1));
    }
    return std::string(kFallbackUnknown);
}
