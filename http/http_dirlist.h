#pragma once
// The HTML listing of a directory that has no default document.
//
// BuildDirList reads the directory once, hands every entry (but "." and "..")
// to the filter hook, directories first and then files, sorts what stays
// visible (directories before files, each group by name, case-insensitively
// in the user's collation order), and writes the page whole:
//
//     <HTML> ... <TITLE>Directory List</TITLE> ...
//     <BODY><P>Directory of /a/b/:</P>
//     <TABLE CLASS="dirline">
//     <TR><TD><A HREF="/a">[To Parent Directrory]</A></TD></TR>   (not for /)
//     <TR><TD>drw--</TD><TD ALIGN="right"></TD> ... link ... </TR>  (one per entry)
//     <TR><TD COLSPAN="8">Total: 3 file(s), 1234 byte(s)</TD></TR>
//     </TABLE></BODY></HTML>
//
// Names reach the page HTML-escaped and their links percent-encoded. The
// links start from the request path as the client sent it (still encoded);
// that text is HTML-escaped inside the HREF attribute, which the browser
// undoes, so the URL it follows is exactly the one received and a crafted
// path cannot add markup.
//
// Attributes on Linux: hidden = the name starts with "."; read-only = this
// process cannot write it; system = neither a regular file nor a directory
// (FIFO, socket, device). Symbolic links are followed; a dangling link shows
// as a system entry. Times are the last-write time in local time.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/stream.h"
#include "util/text.h"

// One listed entry, as the filter hook sees and may change it.
struct THttpDirEntry
{
    bool Visible = true; // the filter clears it to drop the entry
    std::string Name;    // no path
    std::uint32_t SizeLow = 0;
    std::uint32_t SizeHigh = 0;
    std::int32_t Year = 0;
    std::int32_t Month = 0; // 1-12
    std::int32_t Day = 0;
    std::int32_t Hour = 0;
    std::int32_t Min = 0;
    std::int32_t Sec = 0;  // always even: the time is kept to two seconds
    bool VolumeID = false; // an entry with it set gives an empty row
    bool Directory = false;
    bool ReadOnly = false;
    bool SysFile = false;
    bool Hidden = false;

    [[nodiscard]] std::int64_t Size() const
    {
        return static_cast<std::int64_t>((std::uint64_t{SizeHigh} << 32) | SizeLow);
    }
    void SetSize(std::int64_t size)
    {
        SizeLow = static_cast<std::uint32_t>(static_cast<std::uint64_t>(size));
        SizeHigh = static_cast<std::uint32_t>(static_cast<std::uint64_t>(size) >> 32);
    }
};

// The body of a listing answer: a read-only memory stream over the page
// text it owns, so that the page goes out without another copy of it.
class THttpPageStream : public TStream
{
public:
    explicit THttpPageStream(std::string page);

    using TStream::Read;
    using TStream::Write;
    std::int64_t Read(std::span<std::byte> buffer) override;
    // Read-only: takes nothing.
    std::int64_t Write(std::span<const std::byte> data) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override { return std::ssize(FPage); }

    const std::string& Page() const { return FPage; }

private:
    std::string FPage;
    std::int64_t FPosition = 0;
};

// Stands for the connection's OnFilterDirEntry: may clear Visible or change
// any field, Name included (the entry is then sorted under its new name).
using THttpFilterDirEntry = std::function<void(THttpDirEntry& dirEntry)>;

// Percent-encodes a name for a link: bytes of the name in codePage; ".",
// digits and ASCII letters stay, every other byte becomes "%" and two
// upper-case hex digits (a blank is %20, "é" in UTF-8 is %C3%A9).
[[nodiscard]] std::string UrlEncodeName(std::string_view name, int codePage = kCodePageUtf8);

// The cells of one row, ending in CR LF; empty for a volume label and for
// "." or "..". path is the raw request path the links start from.
[[nodiscard]] std::string FormatDirEntry(const THttpDirEntry& dirEntry, std::string_view path);

// Every entry of the directory but "." and "..", in the order the system
// gives them, each visible and with its attributes, size and local time.
// Empty when the directory cannot be read.
[[nodiscard]] std::vector<THttpDirEntry> ReadDirEntries(std::string_view directory);

// The listing page of the directory document for the raw request path.
// A directory that cannot be read gives the page with its "No file" row.
[[nodiscard]] std::string BuildDirList(std::string_view document, std::string_view path,
                                       const THttpFilterDirEntry& filter = {});
