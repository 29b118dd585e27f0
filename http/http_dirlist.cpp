#include "http/http_dirlist.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utility>

#include "http/http_paths.h"

namespace {

constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The raw request path goes into an HREF attribute as received. Only the
// characters that could end the attribute or start markup are replaced, by
// references the browser turns back into the same characters, so the link
// still leads to the same URL.
void AppendAttributeEscaped(std::string& out, std::string_view text)
{
    for (const char ch : text) {
        switch (ch) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&#34;";
            break;
        default:
            out += ch;
            break;
        }
    }
}

// The bytes of a UTF-8 name, percent-encoded for a link (see UrlEncodeName).
void AppendUrlEncodedBytes(std::string& out, std::string_view bytes)
{
    constexpr std::string_view kHexDigits = "0123456789ABCDEF";
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b == '.' || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') ||
            (b >= 'a' && b <= 'z')) {
            out += ch;
        } else {
            out += '%';
            out += kHexDigits[b >> 4];
            out += kHexDigits[b & 0xF];
        }
    }
}

// printf's "%2.2d" (width 2 for the time and day fields) or "%4.4d" (the
// year): digits, at least that many, a leading minus for a negative value.
// A filter may put any number in an entry, so only the usual range takes
// the short way.
void AppendPadded(std::string& out, int value, int digits)
{
    if (value >= 0 && value < (digits == 2 ? 100 : 10000)) {
        char buf[4];
        for (int i = digits - 1; i >= 0; --i) {
            buf[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        out.append(buf, static_cast<std::size_t>(digits));
        return;
    }
    char buf[16];
    const int n = std::snprintf(buf, sizeof(buf), "%.*d", digits, value);
    out.append(buf, static_cast<std::size_t>(std::max(n, 0)));
}

void AppendDecimal(std::string& out, std::int64_t value)
{
    char buf[24];
    const auto [end, ec] = std::to_chars(std::begin(buf), std::end(buf), value);
    out.append(buf, end);
}

// Sort key: the name's characters folded to lower case by the user's
// locale, turned into the collation's own form (wcsxfrm), so that a plain
// comparison of two keys orders them as the collation compares the folded
// names; each name is transformed once instead of once per comparison. A
// byte that is not UTF-8 counts as the character of the same value, as
// everywhere else.
std::wstring SortKey(std::string_view name)
{
    std::wstring folded;
    folded.reserve(name.size());
    for (std::size_t pos = 0; pos < name.size();)
        folded +=
            static_cast<wchar_t>(std::towlower(static_cast<wint_t>(NextCodePoint(name, pos))));
    std::wstring key(folded.size() + 1, L'\0');
    std::size_t length = std::wcsxfrm(key.data(), folded.c_str(), key.size());
    if (length >= key.size()) {
        key.assign(length + 1, L'\0');
        length = std::wcsxfrm(key.data(), folded.c_str(), key.size());
    }
    key.resize(length);
    return key;
}

struct TSortedEntry
{
    std::wstring Key;
    THttpDirEntry Entry;
};

// Orders the entries by name; returns them in that order (the entries stay
// where they are, only pointers move).
std::vector<const TSortedEntry*> SortByName(std::vector<TSortedEntry>& entries)
{
    std::vector<const TSortedEntry*> order;
    order.reserve(entries.size());
    for (auto& e : entries) {
        e.Key = SortKey(e.Entry.Name);
        order.push_back(&e);
    }
    // Linux allows names that differ only in case; their bytes settle the
    // order so the page does not depend on the order readdir gave.
    std::sort(order.begin(), order.end(), [](const TSortedEntry* a, const TSortedEntry* b) {
        const int c = a->Key.compare(b->Key);
        return c != 0 ? c < 0 : a->Entry.Name < b->Entry.Name;
    });
    return order;
}

// The link to the parent directory, from the raw request path: "" for the
// root, else the path up to its last "/" (a trailing "/" ignored), without
// that "/" unless it is all that is left.
std::string ParentLink(std::string_view path)
{
    if (path == "/")
        return {};
    std::string_view p = path;
    if (!p.empty() && p.back() == '/')
        p.remove_suffix(1);
    const auto slash = p.rfind('/');
    std::string parent(slash == std::string_view::npos ? std::string_view{}
                                                       : p.substr(0, slash + 1));
    if (!parent.empty() && parent != "/")
        parent.pop_back();
    return parent;
}

struct DirCloser
{
    void operator()(DIR* d) const { ::closedir(d); }
};

} // namespace

std::string UrlEncodeName(std::string_view name, int codePage)
{
    const std::string bytes = UnicodeToBytes(name, codePage);
    std::string out;
    out.reserve(bytes.size() * 3);
    AppendUrlEncodedBytes(out, bytes);
    return out;
}

namespace {

// The cells of one row (FormatDirEntry), appended to out; the page is
// written in one piece rather than assembled from a text per cell.
void AppendDirEntry(std::string& out, const THttpDirEntry& dirEntry, std::string_view path)
{
    if (dirEntry.VolumeID || dirEntry.Name == "." || dirEntry.Name == "..")
        return;

    char attr[] = "-rw--";
    if (dirEntry.Directory)
        attr[0] = 'd';
    if (dirEntry.ReadOnly)
        attr[2] = '-';
    if (dirEntry.SysFile)
        attr[3] = 's';
    if (dirEntry.Hidden)
        attr[4] = 'h';

    out += "<TD>";
    out += attr;
    out += "</TD><TD ALIGN=\"right\">";
    if (!dirEntry.Directory)
        AppendDecimal(out, dirEntry.Size());
    out += "</TD><TD WIDTH=\"10\"></TD><TD>";
    if (dirEntry.Month >= 1 && dirEntry.Month <= 12)
        out += kMonthNames[dirEntry.Month - 1];
    out += ' ';
    AppendPadded(out, dirEntry.Day, 2);
    out += ", ";
    AppendPadded(out, dirEntry.Year, 4);
    out += "</TD><TD WIDTH=\"10\"></TD><TD>";
    AppendPadded(out, dirEntry.Hour, 2);
    out += ':';
    AppendPadded(out, dirEntry.Min, 2);
    out += ':';
    AppendPadded(out, dirEntry.Sec, 2);
    out += "</TD><TD WIDTH=\"10\"></TD><TD><A HREF=\"";

    // The link: the request path as received, a "/" when it lacks one, then
    // the encoded name, which needs no escaping (letters, digits, "." and
    // "%" only). Names are UTF-8, whose bytes UrlEncodeName takes unchanged.
    if (path != "/")
        AppendAttributeEscaped(out, path);
    if (path == "/" || path.empty() || path.back() != '/')
        out += '/';
    AppendUrlEncodedBytes(out, dirEntry.Name);
    out += "\">";
    out += HtmlEscapeText(dirEntry.Name);
    out += "</A></TD>\r\n";
}

// localtime_r takes a lock and searches the zone's transitions on every
// call, while the entries of one folder mostly share a handful of times
// (files written together): the latest conversions are kept, one slot per
// low bits of the time.
class TLocalTimeCache
{
public:
    const struct tm* Convert(time_t seconds)
    {
        TSlot& slot = FSlots[static_cast<std::size_t>(seconds) % FSlots.size()];
        if (!slot.Valid || slot.Seconds != seconds) {
            slot.Valid = true;
            slot.Seconds = seconds;
            slot.Ok = ::localtime_r(&seconds, &slot.Local) != nullptr;
        }
        return slot.Ok ? &slot.Local : nullptr;
    }

private:
    struct TSlot
    {
        bool Valid = false;
        bool Ok = false;
        time_t Seconds = 0;
        struct tm Local = {};
    };
    std::array<TSlot, 16> FSlots;
};

} // namespace

THttpPageStream::THttpPageStream(std::string page) : FPage(std::move(page)) {}

std::int64_t THttpPageStream::Read(std::span<std::byte> buffer)
{
    const std::int64_t available = std::max<std::int64_t>(0, Size() - FPosition);
    const std::int64_t count = std::min<std::int64_t>(available, std::ssize(buffer));
    if (count > 0)
        std::memcpy(buffer.data(), FPage.data() + FPosition, static_cast<std::size_t>(count));
    FPosition += count;
    return count;
}

std::int64_t THttpPageStream::Write(std::span<const std::byte>)
{
    return 0;
}

std::int64_t THttpPageStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    std::int64_t base = 0;
    if (origin == TSeekOrigin::soCurrent)
        base = FPosition;
    else if (origin == TSeekOrigin::soEnd)
        base = Size();
    if (offset < 0 ? base + offset < 0 : base > std::numeric_limits<std::int64_t>::max() - offset)
        return -1;
    FPosition = base + offset;
    return FPosition;
}

std::string FormatDirEntry(const THttpDirEntry& dirEntry, std::string_view path)
{
    std::string row;
    AppendDirEntry(row, dirEntry, path);
    return row;
}

std::vector<THttpDirEntry> ReadDirEntries(std::string_view directory)
{
    std::vector<THttpDirEntry> entries;
    if (directory.empty() || directory.find('\0') != std::string_view::npos)
        return entries;
    const std::string base(directory);
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(base.c_str()));
    if (!dir)
        return entries;
    // Entries are looked up relative to the open folder: a full name would
    // make the system walk the folder's own path again for every entry.
    const int dirFd = ::dirfd(dir.get());
    TLocalTimeCache localTime;

    while (const dirent* de = ::readdir(dir.get())) {
        const std::string_view name = de->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st = {};
        if (::fstatat(dirFd, de->d_name, &st, 0) != 0 &&
            ::fstatat(dirFd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since readdir named it

        THttpDirEntry& e = entries.emplace_back();
        e.Name = std::string(name);
        e.Directory = S_ISDIR(st.st_mode);
        e.SysFile = !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode);
        e.Hidden = name.front() == '.';
        // Asked of the system rather than read from the mode bits, which
        // know nothing of read-only mounts, ACLs or root.
        e.ReadOnly = ::faccessat(dirFd, de->d_name, W_OK, 0) != 0;
        e.SetSize(e.Directory ? 0 : st.st_size);

        if (const struct tm* local = localTime.Convert(st.st_mtim.tv_sec)) {
            e.Year = local->tm_year + 1900;
            e.Month = local->tm_mon + 1;
            e.Day = local->tm_mday;
            e.Hour = local->tm_hour;
            e.Min = local->tm_min;
            e.Sec = local->tm_sec & ~1;
        }
    }
    return entries;
}

std::string BuildDirList(std::string_view document, std::string_view path,
                         const THttpFilterDirEntry& filter)
{
    std::vector<THttpDirEntry> found = ReadDirEntries(document);

    // Directories go through the filter first, then files, as two passes
    // over the directory would give them. The group is the one the entry was
    // found in, whatever the filter does to its Directory field.
    const auto firstFile = std::stable_partition(
        found.begin(), found.end(), [](const THttpDirEntry& e) { return e.Directory; });
    std::vector<TSortedEntry> dirs;
    std::vector<TSortedEntry> files;
    dirs.reserve(static_cast<std::size_t>(firstFile - found.begin()));
    files.reserve(static_cast<std::size_t>(found.end() - firstFile));
    for (auto it = found.begin(); it != found.end(); ++it) {
        const bool isDirectory = it < firstFile;
        if (filter)
            filter(*it);
        if (it->Visible)
            (isDirectory ? dirs : files).push_back({{}, std::move(*it)});
    }
    const std::vector<const TSortedEntry*> dirOrder = SortByName(dirs);
    const std::vector<const TSortedEntry*> fileOrder = SortByName(files);

    const std::string title = HtmlEscapeText(
        BackslashesToSlashes(NormalizeDocPath(SlashesToBackslashes(UrlDecodePath(path)))));
    const std::string parent = ParentLink(path);
    const std::size_t count = dirs.size() + files.size();
    std::int64_t bytes = 0;
    for (const auto& f : files)
        bytes += f.Entry.Size();

    std::string page;
    // A row takes some 200 bytes beside its name and link.
    page.reserve(512 + count * (220 + path.size()));
    page += "<HTML>\r\n<HEAD>\r\n\r\n<STYLE TYPE=\"text/css\">\r\n";
    page += ".dirline { font-family: arial; color: black; font-style: normal; }\r\n</STYLE>\r\n";
    page += "<TITLE>Directory List</TITLE>\r\n</HEAD>\r\n";
    page += "<BODY><P>Directory of ";
    page += title;
    page += ":</P>\r\n";
    page += "<TABLE CLASS=\"dirline\">\r\n";
    if (!parent.empty()) {
        page += "<TR><TD><A HREF=\"";
        AppendAttributeEscaped(page, parent);
        page += "\">[To Parent Directrory]</A></TD></TR>";
    }
    if (count == 0) {
        page += "<TR><TD>No file</TD></TR>";
    } else {
        for (const auto* group : {&dirOrder, &fileOrder}) {
            for (const TSortedEntry* e : *group) {
                page += "<TR>";
                AppendDirEntry(page, e->Entry, path);
                page += "</TR>\r\n";
            }
        }
        page += "<TR><TD COLSPAN=\"8\">Total: ";
        AppendDecimal(page, static_cast<std::int64_t>(count));
        page += " file(s), ";
        AppendDecimal(page, bytes);
        page += " byte(s)</TD></TR>";
    }
    page += "</TABLE></BODY></HTML>\r\n";
    return page;
}
