#include "http/http_dirlist.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "http/http_paths.h"

namespace {

constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The raw request path goes into an HREF attribute as received. Only the
// characters that could end the attribute or start markup are replaced, by
// references the browser turns back into the same characters, so the link
// still leads to the same URL.
std::string AttributeEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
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
    return out;
}

// Sort key: the name's characters folded to lower case by the user's
// locale, compared with its collation. A byte that is not UTF-8 counts as
// the character of the same value, as everywhere else.
std::wstring FoldedName(std::string_view name)
{
    std::wstring out;
    out.reserve(name.size());
    for (std::size_t pos = 0; pos < name.size();)
        out += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(NextCodePoint(name, pos))));
    return out;
}

struct TSortedEntry
{
    std::wstring Key;
    THttpDirEntry Entry;
};

void SortByName(std::vector<TSortedEntry>& entries)
{
    for (auto& e : entries)
        e.Key = FoldedName(e.Entry.Name);
    // Linux allows names that differ only in case; their bytes settle the
    // order so the page does not depend on the order readdir gave.
    std::sort(entries.begin(), entries.end(), [](const TSortedEntry& a, const TSortedEntry& b) {
        const int c = std::wcscoll(a.Key.c_str(), b.Key.c_str());
        return c != 0 ? c < 0 : a.Entry.Name < b.Entry.Name;
    });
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

std::string TwoDigits(int n)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%2.2d", n);
    return buf;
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
    for (const char ch : bytes) {
        const unsigned char b = static_cast<unsigned char>(ch);
        if (b == '.' || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') ||
            (b >= 'a' && b <= 'z')) {
            out += ch;
        } else {
            out += '%';
            out += IntToHexText(b, 2);
        }
    }
    return out;
}

std::string FormatDirEntry(const THttpDirEntry& dirEntry, std::string_view path)
{
    if (dirEntry.VolumeID || dirEntry.Name == "." || dirEntry.Name == "..")
        return {};

    std::string attr = "-rw--";
    if (dirEntry.Directory)
        attr[0] = 'd';
    if (dirEntry.ReadOnly)
        attr[2] = '-';
    if (dirEntry.SysFile)
        attr[3] = 's';
    if (dirEntry.Hidden)
        attr[4] = 'h';

    const std::string size = dirEntry.Directory ? std::string{} : std::to_string(dirEntry.Size());

    char date[64];
    const char* month =
        dirEntry.Month >= 1 && dirEntry.Month <= 12 ? kMonthNames[dirEntry.Month - 1] : "";
    std::snprintf(date, sizeof(date), "%s %2.2d, %4.4d", month, dirEntry.Day, dirEntry.Year);
    const std::string time =
        TwoDigits(dirEntry.Hour) + ":" + TwoDigits(dirEntry.Min) + ":" + TwoDigits(dirEntry.Sec);

    std::string link;
    if (path == "/")
        link = "/" + UrlEncodeName(dirEntry.Name);
    else if (!path.empty() && path.back() == '/')
        link = std::string(path) + UrlEncodeName(dirEntry.Name);
    else
        link = std::string(path) + "/" + UrlEncodeName(dirEntry.Name);

    std::string row;
    row += "<TD>" + attr + "</TD>";
    row += "<TD ALIGN=\"right\">" + size + "</TD>";
    row += "<TD WIDTH=\"10\"></TD>";
    row += "<TD>" + std::string(date) + "</TD>";
    row += "<TD WIDTH=\"10\"></TD>";
    row += "<TD>" + time + "</TD>";
    row += "<TD WIDTH=\"10\"></TD>";
    row += "<TD><A HREF=\"" + AttributeEscape(link) + "\">" + HtmlEscapeText(dirEntry.Name) +
           "</A></TD>";
    row += "\r\n";
    return row;
}

std::vector<THttpDirEntry> ReadDirEntries(std::string_view directory)
{
    std::vector<THttpDirEntry> entries;
    if (directory.empty() || directory.find('\0') != std::string_view::npos)
        return entries;
    std::string base(directory);
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(base.c_str()));
    if (!dir)
        return entries;
    if (base.back() != '/')
        base += '/';

    while (const dirent* de = ::readdir(dir.get())) {
        const std::string_view name = de->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string full = base + std::string(name);
        struct stat st = {};
        if (::stat(full.c_str(), &st) != 0 && ::lstat(full.c_str(), &st) != 0)
            continue; // gone since readdir named it

        THttpDirEntry e;
        e.Name = std::string(name);
        e.Directory = S_ISDIR(st.st_mode);
        e.SysFile = !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode);
        e.Hidden = name.front() == '.';
        e.ReadOnly = ::access(full.c_str(), W_OK) != 0;
        e.SetSize(e.Directory ? 0 : st.st_size);

        struct tm local = {};
        const time_t seconds = st.st_mtim.tv_sec;
        if (::localtime_r(&seconds, &local) != nullptr) {
            e.Year = local.tm_year + 1900;
            e.Month = local.tm_mon + 1;
            e.Day = local.tm_mday;
            e.Hour = local.tm_hour;
            e.Min = local.tm_min;
            e.Sec = local.tm_sec & ~1;
        }
        entries.push_back(std::move(e));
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
    for (auto it = found.begin(); it != found.end(); ++it) {
        const bool isDirectory = it < firstFile;
        if (filter)
            filter(*it);
        if (it->Visible)
            (isDirectory ? dirs : files).push_back({{}, std::move(*it)});
    }
    SortByName(dirs);
    SortByName(files);

    const std::string title = HtmlEscapeText(
        BackslashesToSlashes(NormalizeDocPath(SlashesToBackslashes(UrlDecodePath(path)))));
    const std::string parent = ParentLink(path);
    const std::size_t count = dirs.size() + files.size();
    std::int64_t bytes = 0;
    for (const auto& f : files)
        bytes += f.Entry.Size();

    std::string page;
    page += "<HTML>\r\n<HEAD>\r\n\r\n<STYLE TYPE=\"text/css\">\r\n";
    page += ".dirline { font-family: arial; color: black; font-style: normal; }\r\n</STYLE>\r\n";
    page += "<TITLE>Directory List</TITLE>\r\n</HEAD>\r\n";
    page += "<BODY><P>Directory of " + title + ":</P>\r\n";
    page += "<TABLE CLASS=\"dirline\">\r\n";
    if (!parent.empty())
        page += "<TR><TD><A HREF=\"" + AttributeEscape(parent) +
                "\">[To Parent Directrory]</A></TD></TR>";
    if (count == 0) {
        page += "<TR><TD>No file</TD></TR>";
    } else {
        for (const auto* group : {&dirs, &files})
            for (const auto& e : *group)
                page += "<TR>" + FormatDirEntry(e.Entry, path) + "</TR>\r\n";
        page += "<TR><TD COLSPAN=\"8\">Total: " + std::to_string(count) + " file(s), " +
                std::to_string(bytes) + " byte(s)</TD></TR>";
    }
    page += "</TABLE></BODY></HTML>\r\n";
    return page;
}
