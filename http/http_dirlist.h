#pragma once
// The HTML listing of a directory that has no default document.
//
// The directory is read once: every entry but "." and ".." (and, unless
// hidden entries are shown, every name beginning with ".") goes to the
// filter hook, directories first and then files; what stays visible is
// sorted (directories before files, each group by name, case-insensitively
// in the user's collation order) and becomes one row of the page:
//
//     <HTML> ... <TITLE>Directory List</TITLE> ...
//     <BODY><P>Directory of /a/b/:</P>
//     <TABLE CLASS="dirline">
//     <TR><TD><A HREF="/a/">[To Parent Directrory]</A></TD></TR>   (not for /)
//     <TR><TD>drw--</TD><TD ALIGN="right"></TD> ... link ... </TR>  (one per entry)
//     <TR><TD COLSPAN="8">Total: 3 file(s), 1234 byte(s)</TD></TR>
//     </TABLE></BODY></HTML>
//
// Names reach the page HTML-escaped and their links percent-encoded; links
// to folders, the parent's included, end with "/", which is how clients
// that walk a tree tell folders from files. The links start from the
// request path as the client sent it (still encoded); that text is
// HTML-escaped inside the HREF attribute, which the browser undoes, so the
// URL it follows is exactly the one received and a crafted path cannot add
// markup.
//
// The page is produced as it is read (THttpDirListStream): a folder of a
// hundred thousand entries makes a page of some 30 MB, and a client that
// requests it and never reads would otherwise pin all of it. The stream
// keeps the entries packed and writes rows a chunk at a time; its size is
// known exactly from the start.
//
// Attributes on Linux: hidden = the name starts with "."; read-only = this
// process cannot write it; system = neither a regular file nor a directory
// (FIFO, socket, device). Symbolic links are followed; a dangling link shows
// as a system entry. Times are the last-write time in local time, to the
// second.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
    std::int32_t Sec = 0;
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

// Every entry of the directory but "." and ".." (and names beginning with
// "." unless includeHidden), in the order the system gives them, each
// visible and with its attributes, size and local time. Nothing when the
// directory cannot be read.
[[nodiscard]] std::optional<std::vector<THttpDirEntry>> ReadDirEntries(std::string_view directory,
                                                                       bool includeHidden);

// The listing page of a directory, produced while it is read. Read-only;
// any seek works (a seek backwards starts the rows again).
class THttpDirListStream : public TStream
{
public:
    // One entry as the page keeps it until its row is written: the name in
    // the page's name store, the rest packed. An entry whose fields do not
    // fit (only a filter can make one) is kept whole instead.
    struct TListedEntry
    {
        std::int64_t Size = 0;
        std::uint32_t Name = 0; // offset into the names, or index of the whole entry
        std::uint16_t NameLength = 0;
        std::int16_t Year = 0;
        std::uint8_t Month = 0, Day = 0, Hour = 0, Min = 0, Sec = 0;
        std::uint8_t Flags = 0;
    };

    // entries are in page order; head runs up to the first row, tail from
    // the end of the last one; linkBase is what each link starts with.
    THttpDirListStream(std::string head, std::string linkBase, std::vector<THttpDirEntry> entries,
                       std::string tail);

    using TStream::Read;
    using TStream::Write;
    std::int64_t Read(std::span<std::byte> buffer) override;
    // Read-only: takes nothing.
    std::int64_t Write(std::span<const std::byte> data) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override { return FSize; }

    // Rows produced ahead of the reader are kept up to this much: a small
    // folder's page is written once, whole, when the stream is made.
    static constexpr std::size_t kKeptBytes = 256 * 1024;
    // Rows are produced this much at a time once the kept part is read.
    static constexpr std::size_t kChunkBytes = 64 * 1024;

private:
    // Appends piece i of the page: 0 the head, 1..n the rows, n+1 the tail.
    void AppendPiece(std::string& out, std::size_t piece) const;
    // Replaces the chunk by the pieces that follow it.
    void NextChunk();
    // Back to the first piece.
    void Rewind();
    std::size_t PieceCount() const { return FEntries.size() + 2; }

    std::string FHead;
    std::string FLinkBase;
    std::string FTail;
    std::string FNames;
    std::vector<TListedEntry> FEntries;
    std::vector<THttpDirEntry> FWholeEntries;
    std::int64_t FSize = 0;

    // The page bytes [FChunkStart, FChunkStart + FChunk.size()) and the
    // first piece not in them.
    std::string FChunk;
    std::int64_t FChunkStart = 0;
    std::size_t FNextPiece = 0;
    std::int64_t FPosition = 0;
};

// The listing of the directory document for the raw request path, or
// nothing when the directory cannot be read.
[[nodiscard]] std::unique_ptr<THttpDirListStream>
OpenDirList(std::string_view document, std::string_view path, bool includeHidden,
            const THttpFilterDirEntry& filter = {});

// The same page whole, as text.
[[nodiscard]] std::optional<std::string> BuildDirList(std::string_view document,
                                                      std::string_view path, bool includeHidden,
                                                      const THttpFilterDirEntry& filter = {});
