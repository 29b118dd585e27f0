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
#include "util/write_access.h"

namespace {

constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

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
std::vector<TSortedEntry*> SortByName(std::vector<TSortedEntry>& entries)
{
    std::vector<TSortedEntry*> order;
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

// What one row shows, whichever form its entry is kept in.
struct TRowFields
{
    std::string_view Name;
    std::int64_t Size = 0;
    int Year = 0, Month = 0, Day = 0, Hour = 0, Min = 0, Sec = 0;
    bool VolumeID = false, Directory = false, ReadOnly = false, SysFile = false, Hidden = false;
};

TRowFields RowFieldsOf(const THttpDirEntry& e)
{
    return {e.Name, e.Size(),   e.Year,      e.Month,    e.Day,     e.Hour,  e.Min,
            e.Sec,  e.VolumeID, e.Directory, e.ReadOnly, e.SysFile, e.Hidden};
}

// What every link of a page starts with: the request path as received,
// escaped for the attribute, with a "/" when it lacks one.
std::string LinkBase(std::string_view path)
{
    std::string base;
    base.reserve(path.size() + 1);
    if (path != "/")
        AppendHtmlAttributeEscaped(base, path);
    if (path == "/" || path.empty() || path.back() != '/')
        base += '/';
    return base;
}

// The cells of one row (FormatDirEntry), appended to out; the page is
// written in one piece rather than assembled from a text per cell.
void AppendDirEntry(std::string& out, const TRowFields& row, std::string_view linkBase)
{
    if (row.VolumeID || row.Name == "." || row.Name == "..")
        return;

    char attr[] = "-rw--";
    if (row.Directory)
        attr[0] = 'd';
    if (row.ReadOnly)
        attr[2] = '-';
    if (row.SysFile)
        attr[3] = 's';
    if (row.Hidden)
        attr[4] = 'h';

    out += "<TD>";
    out += attr;
    out += "</TD><TD ALIGN=\"right\">";
    if (!row.Directory)
        AppendDecimal(out, row.Size);
    out += "</TD><TD WIDTH=\"10\"></TD><TD>";
    if (row.Month >= 1 && row.Month <= 12)
        out += kMonthNames[row.Month - 1];
    out += ' ';
    AppendPadded(out, row.Day, 2);
    out += ", ";
    AppendPadded(out, row.Year, 4);
    out += "</TD><TD WIDTH=\"10\"></TD><TD>";
    AppendPadded(out, row.Hour, 2);
    out += ':';
    AppendPadded(out, row.Min, 2);
    out += ':';
    AppendPadded(out, row.Sec, 2);
    out += "</TD><TD WIDTH=\"10\"></TD><TD><A HREF=\"";

    // The encoded name needs no escaping (letters, digits, "." and "%"
    // only). Names are UTF-8, whose bytes UrlEncodeName takes unchanged. A
    // folder's link ends with "/", so that it names the folder and not a
    // file of that name.
    out += linkBase;
    AppendUrlEncodedBytes(out, row.Name);
    if (row.Directory)
        out += '/';
    out += "\">";
    out += HtmlEscapeText(row.Name);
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

std::string FormatDirEntry(const THttpDirEntry& dirEntry, std::string_view path)
{
    std::string row;
    AppendDirEntry(row, RowFieldsOf(dirEntry), LinkBase(path));
    return row;
}

std::optional<std::vector<THttpDirEntry>> ReadDirEntries(std::string_view directory,
                                                         bool includeHidden)
{
    if (directory.empty() || directory.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string base(directory);
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(base.c_str()));
    if (!dir)
        return std::nullopt;
    std::vector<THttpDirEntry> entries;
    // Entries are looked up relative to the open folder: a full name would
    // make the system walk the folder's own path again for every entry.
    const int dirFd = ::dirfd(dir.get());
    const TWriteAccess writeAccess(dirFd);
    TLocalTimeCache localTime;

    while (const dirent* de = ::readdir(dir.get())) {
        const std::string_view name = de->d_name;
        if (name == "." || name == ".." || (!includeHidden && name.front() == '.'))
            continue;
        // Links are followed; a link to nothing is listed as itself.
        struct statx st = {};
        constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_UID | STATX_SIZE | STATX_MTIME;
        if (::statx(dirFd, de->d_name, AT_STATX_SYNC_AS_STAT, kWanted, &st) != 0 &&
            ::statx(dirFd, de->d_name, AT_STATX_SYNC_AS_STAT | AT_SYMLINK_NOFOLLOW, kWanted,
                    &st) != 0)
            continue; // gone since readdir named it

        THttpDirEntry& e = entries.emplace_back();
        e.Name = std::string(name);
        e.Directory = S_ISDIR(st.stx_mode);
        e.SysFile = !S_ISDIR(st.stx_mode) && !S_ISREG(st.stx_mode);
        e.Hidden = name.front() == '.';
        // What the process could do, not what the mode bits say alone: they
        // know nothing of read-only mounts, access lists or root.
        e.ReadOnly = writeAccess.CannotWrite(dirFd, de->d_name, st);
        e.SetSize(e.Directory ? 0 : static_cast<std::int64_t>(st.stx_size));

        if (const struct tm* local = localTime.Convert(st.stx_mtime.tv_sec)) {
            e.Year = local->tm_year + 1900;
            e.Month = local->tm_mon + 1;
            e.Day = local->tm_mday;
            e.Hour = local->tm_hour;
            e.Min = local->tm_min;
            e.Sec = local->tm_sec;
        }
    }
    return entries;
}

std::unique_ptr<THttpDirListStream> OpenDirList(std::string_view document, std::string_view path,
                                                bool includeHidden,
                                                const THttpFilterDirEntry& filter)
{
    std::optional<std::vector<THttpDirEntry>> found = ReadDirEntries(document, includeHidden);
    if (!found)
        return nullptr;

    // Directories go through the filter first, then files, as two passes
    // over the directory would give them. The group is the one the entry was
    // found in, whatever the filter does to its Directory field.
    const auto firstFile = std::stable_partition(
        found->begin(), found->end(), [](const THttpDirEntry& e) { return e.Directory; });
    std::vector<TSortedEntry> dirs;
    std::vector<TSortedEntry> files;
    dirs.reserve(static_cast<std::size_t>(firstFile - found->begin()));
    files.reserve(static_cast<std::size_t>(found->end() - firstFile));
    for (auto it = found->begin(); it != found->end(); ++it) {
        const bool isDirectory = it < firstFile;
        if (filter)
            filter(*it);
        if (it->Visible)
            (isDirectory ? dirs : files).push_back({{}, std::move(*it)});
    }
    found.reset();
    std::vector<THttpDirEntry> ordered;
    ordered.reserve(dirs.size() + files.size());
    std::int64_t bytes = 0;
    for (auto* group : {&dirs, &files}) {
        for (TSortedEntry* e : SortByName(*group)) {
            if (group == &files)
                bytes += e->Entry.Size();
            ordered.push_back(std::move(e->Entry));
        }
        *group = {};
    }
    const std::size_t count = ordered.size();

    const std::string title = HtmlEscapeText(
        BackslashesToSlashes(NormalizeDocPath(SlashesToBackslashes(UrlDecodePath(path)))));
    std::string parent = ParentLink(path);

    std::string head;
    head += "<HTML>\r\n<HEAD>\r\n\r\n<STYLE TYPE=\"text/css\">\r\n";
    head += ".dirline { font-family: arial; color: black; font-style: normal; }\r\n</STYLE>\r\n";
    head += "<TITLE>Directory List</TITLE>\r\n</HEAD>\r\n";
    head += "<BODY><P>Directory of ";
    head += title;
    head += ":</P>\r\n";
    head += "<TABLE CLASS=\"dirline\">\r\n";
    if (!parent.empty()) {
        // The parent is a folder: its link ends with "/" like every other.
        if (parent != "/")
            parent += '/';
        head += "<TR><TD><A HREF=\"";
        AppendHtmlAttributeEscaped(head, parent);
        head += "\">[To Parent Directrory]</A></TD></TR>";
    }
    std::string tail;
    if (count == 0) {
        head += "<TR><TD>No file</TD></TR>";
    } else {
        tail += "<TR><TD COLSPAN=\"8\">Total: ";
        AppendDecimal(tail, static_cast<std::int64_t>(count));
        tail += " file(s), ";
        AppendDecimal(tail, bytes);
        tail += " byte(s)</TD></TR>";
    }
    tail += "</TABLE></BODY></HTML>\r\n";
    return std::make_unique<THttpDirListStream>(std::move(head), LinkBase(path), std::move(ordered),
                                                std::move(tail));
}

std::optional<std::string> BuildDirList(std::string_view document, std::string_view path,
                                        bool includeHidden, const THttpFilterDirEntry& filter)
{
    const std::unique_ptr<THttpDirListStream> stream =
        OpenDirList(document, path, includeHidden, filter);
    if (!stream)
        return std::nullopt;
    std::string page(static_cast<std::size_t>(stream->Size()), '\0');
    page.resize(static_cast<std::size_t>(
        std::max<std::int64_t>(0, stream->Read(page.data(), std::ssize(page)))));
    return page;
}

// ---- THttpDirListStream --------------------------------------------------------

namespace {

enum : std::uint8_t {
    kDirectory = 1,
    kReadOnly = 2,
    kSysFile = 4,
    kHidden = 8,
    kVolumeID = 16,
    kKeptWhole = 32,
};

// A hundred thousand entries kept by each of dozens of clients: every byte
// of an entry counts.
static_assert(sizeof(THttpDirListStream::TListedEntry) == 24);

bool FitsByte(std::int32_t value)
{
    return value >= 0 && value <= 255;
}

} // namespace

THttpDirListStream::THttpDirListStream(std::string head, std::string linkBase,
                                       std::vector<THttpDirEntry> entries, std::string tail)
    : FHead(std::move(head)), FLinkBase(std::move(linkBase)), FTail(std::move(tail))
{
    std::size_t nameBytes = 0;
    for (const THttpDirEntry& e : entries)
        nameBytes += e.Name.size();
    FNames.reserve(nameBytes);
    FEntries.reserve(entries.size());
    for (THttpDirEntry& e : entries) {
        TListedEntry& packed = FEntries.emplace_back();
        if (!FitsByte(e.Month) || !FitsByte(e.Day) || !FitsByte(e.Hour) || !FitsByte(e.Min) ||
            !FitsByte(e.Sec) || e.Year < INT16_MIN || e.Year > INT16_MAX ||
            e.Name.size() > UINT16_MAX || FNames.size() + e.Name.size() > UINT32_MAX) {
            packed.Flags = kKeptWhole;
            packed.Name = static_cast<std::uint32_t>(FWholeEntries.size());
            FWholeEntries.push_back(std::move(e));
            continue;
        }
        packed.Size = e.Size();
        packed.Name = static_cast<std::uint32_t>(FNames.size());
        packed.NameLength = static_cast<std::uint16_t>(e.Name.size());
        FNames += e.Name;
        packed.Year = static_cast<std::int16_t>(e.Year);
        packed.Month = static_cast<std::uint8_t>(e.Month);
        packed.Day = static_cast<std::uint8_t>(e.Day);
        packed.Hour = static_cast<std::uint8_t>(e.Hour);
        packed.Min = static_cast<std::uint8_t>(e.Min);
        packed.Sec = static_cast<std::uint8_t>(e.Sec);
        packed.Flags = static_cast<std::uint8_t>(
            (e.Directory ? kDirectory : 0) | (e.ReadOnly ? kReadOnly : 0) |
            (e.SysFile ? kSysFile : 0) | (e.Hidden ? kHidden : 0) | (e.VolumeID ? kVolumeID : 0));
    }
    entries = {};

    // The size is known only once every row has been written: the first
    // pass writes them all, keeps what fits in kKeptBytes (the whole page
    // of most folders, which then is never written again) and only counts
    // the rest.
    FChunk.reserve(std::min(kKeptBytes + 4096, FHead.size() + FTail.size() +
                                                   FEntries.size() * (240 + FLinkBase.size())));
    std::string scratch;
    for (std::size_t piece = 0; piece < PieceCount(); ++piece) {
        if (FNextPiece == piece && FChunk.size() < kKeptBytes) {
            AppendPiece(FChunk, piece);
            FNextPiece = piece + 1;
        } else {
            scratch.clear();
            AppendPiece(scratch, piece);
            FSize += std::ssize(scratch);
        }
    }
    FSize += std::ssize(FChunk);
}

void THttpDirListStream::AppendPiece(std::string& out, std::size_t piece) const
{
    if (piece == 0) {
        out += FHead;
        return;
    }
    if (piece == FEntries.size() + 1) {
        out += FTail;
        return;
    }
    const TListedEntry& e = FEntries[piece - 1];
    out += "<TR>";
    if (e.Flags & kKeptWhole) {
        AppendDirEntry(out, RowFieldsOf(FWholeEntries[e.Name]), FLinkBase);
    } else {
        TRowFields row;
        row.Name = std::string_view(FNames).substr(e.Name, e.NameLength);
        row.Size = e.Size;
        row.Year = e.Year;
        row.Month = e.Month;
        row.Day = e.Day;
        row.Hour = e.Hour;
        row.Min = e.Min;
        row.Sec = e.Sec;
        row.Directory = (e.Flags & kDirectory) != 0;
        row.ReadOnly = (e.Flags & kReadOnly) != 0;
        row.SysFile = (e.Flags & kSysFile) != 0;
        row.Hidden = (e.Flags & kHidden) != 0;
        row.VolumeID = (e.Flags & kVolumeID) != 0;
        AppendDirEntry(out, row, FLinkBase);
    }
    out += "</TR>\r\n";
}

void THttpDirListStream::NextChunk()
{
    FChunkStart += std::ssize(FChunk);
    // The kept first part is let go once read, not carried along.
    if (FChunk.capacity() > 2 * kChunkBytes)
        std::string().swap(FChunk);
    else
        FChunk.clear();
    while (FNextPiece < PieceCount() && FChunk.size() < kChunkBytes)
        AppendPiece(FChunk, FNextPiece++);
}

void THttpDirListStream::Rewind()
{
    FChunk.clear();
    FChunkStart = 0;
    FNextPiece = 0;
    NextChunk();
}

std::int64_t THttpDirListStream::Read(std::span<std::byte> buffer)
{
    if (FPosition < FChunkStart)
        Rewind();
    std::int64_t copied = 0;
    while (copied < std::ssize(buffer) && FPosition < FSize) {
        const std::int64_t chunkEnd = FChunkStart + std::ssize(FChunk);
        if (FPosition >= chunkEnd) {
            if (FNextPiece >= PieceCount())
                break;
            NextChunk();
            continue;
        }
        const std::int64_t count = std::min(chunkEnd - FPosition, std::ssize(buffer) - copied);
        std::memcpy(buffer.data() + copied, FChunk.data() + (FPosition - FChunkStart),
                    static_cast<std::size_t>(count));
        copied += count;
        FPosition += count;
    }
    return copied;
}

std::int64_t THttpDirListStream::Write(std::span<const std::byte>)
{
    return 0;
}

std::int64_t THttpDirListStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    const std::int64_t target = ResolveSeekTarget(offset, origin, FPosition, FSize);
    if (target >= 0)
        FPosition = target;
    return target;
}
