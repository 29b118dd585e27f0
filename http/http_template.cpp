/*
 * Builds HTML pages from templates in which "<#NAME>" tags are replaced by values and
 * "<#TABLE_ROWS name>" blocks are repeated once per row. A template is read whole from a stream or
 * a file and decoded from its source codepage. SubstituteTags then walks the text, writing literal
 * runs and tag values to the destination stream in the destination codepage. FindTableRowsEnd and
 * ProcessTableRows handle row blocks by calling SubstituteTags again on each row's body. A missing
 * stream, an unopenable or unreadable file, a resource request, or an odd tag list produces a
 * small HTML error page instead.
 */
#include "http/http_template.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "util/buffered_file_stream.h"
#include "util/text.h"

namespace {

// A tag starts with "<" followed by this marker, then its name.
constexpr std::string_view kTagMarker = "#";
// Tag names are upper-cased before they are compared with this, so "<#table_rows>" counts too.
constexpr std::string_view kTableRows = "TABLE_ROWS";
constexpr std::string_view kCrLf = "\r\n";

constexpr std::string_view kOddTagsPage =
    "<HTML><BODY>Odd number of tags for substition<BR></BODY></HTML>\r\n";
constexpr std::string_view kNoTemplateStreamPage =
    "<HTML><BODY>Template stream not assigned<BR></BODY></HTML>\r\n";

// Names of the failures that the "Unable to open" page reports. Linux
// programs carry no resources, so every resource lookup ends in the first.
constexpr std::string_view kResourceErrorClass = "EResNotFound";
constexpr std::string_view kFileOpenErrorClass = "EFOpenError";
constexpr std::string_view kReadErrorClass = "EReadError";

// Every piece of output goes through here, so all of it is written in the destination codepage.
void Emit(TStream& destStream, std::string_view text, int dstCodepage)
{
    WriteTextToStream(destStream, text, false, dstCodepage);
}

// True when text holds word at pos, ignoring case.
bool MatchesAt(std::string_view text, std::size_t pos, std::string_view word)
{
    // The bounds test comes first so that a position past the end gives false instead of letting
    // substr throw. For example, with text "ab", position 3 is false and position 2 with "" is
    // true.
    return pos <= text.size() && text.size() - pos >= word.size() &&
           AsciiEqualNoCase(text.substr(pos, word.size()), word);
}

// The character after a TABLE_ROWS name must end the name; a template may
// well hold a tag whose name merely starts with TABLE_ROWS.
bool EndsTagName(std::string_view text, std::size_t pos)
{
    // A name that ends the text does not count: "<#TABLE_ROWS" with nothing after it is not an
    // opening tag.
    return pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '>');
}

// Matches "<#TABLE_ROWS" in any case, followed by a space, tab or '>'; a name such as
// "<#TABLE_ROWSX>" is rejected by EndsTagName.
bool IsTableRowsOpen(std::string_view text, std::size_t pos)
{
    std::size_t at = pos;
    if (!MatchesAt(text, at, "<"))
        return false;
    at += 1;
    if (!MatchesAt(text, at, kTagMarker))
        return false;
    at += kTagMarker.size();
    if (!MatchesAt(text, at, kTableRows))
        return false;
    return EndsTagName(text, at + kTableRows.size());
}

// Both closing forms: "</#TABLE_ROWS>" and "<#/TABLE_ROWS>".
bool IsTableRowsClose(std::string_view text, std::size_t pos)
{
    // Either form must still be followed by a name end, so "</#TABLE_ROWS2>" is neither.
    if (!MatchesAt(text, pos, "<"))
        return false;
    const std::size_t after = pos + 1;
    std::size_t nameAt = 0;
    if (MatchesAt(text, after, "/") && MatchesAt(text, after + 1, kTagMarker))
        nameAt = after + 1 + kTagMarker.size();
    else if (MatchesAt(text, after, kTagMarker) && MatchesAt(text, after + kTagMarker.size(), "/"))
        nameAt = after + kTagMarker.size() + 1;
    else
        return false;
    return MatchesAt(text, nameAt, kTableRows) && EndsTagName(text, nameAt + kTableRows.size());
}

// Position of the next "<" that is followed by the tag marker, from pos on.
std::size_t FindTagStart(std::string_view text, std::size_t pos)
{
    // A "<" without the marker is plain text and is skipped. In "a<b<#X>" the result is 3, not 1.
    for (std::size_t at = text.find('<', pos); at != std::string_view::npos;
         at = text.find('<', at + 1)) {
        if (MatchesAt(text, at + 1, kTagMarker))
            return at;
    }
    return std::string_view::npos;
}

// The stream is rewound first, so its position before the call does not matter. A read returning
// zero or less ends the loop with the bytes read so far.
std::string ReadWholeStream(TStream& stream)
{
    std::string bytes;
    stream.SetPosition(0);
    char block[8192];
    for (;;) {
        const std::int64_t count = stream.Read(block, sizeof(block));
        if (count <= 0)
            break;
        bytes.append(block, static_cast<std::size_t>(count));
    }
    return bytes;
}

// Checks the tag list, builds the tag table and writes the page of an
// already loaded template.
void ProducePage(std::string_view templateBytes, const THttpSrvRowDataGetterUserData& rowData,
                 const TTagList& tags, TStream& destStream, int srcCodepage, int dstCodepage)
{
    // Tags alternate name and value (tags[0] names, tags[1] its value), so an odd count has a name
    // without a value. Only the error page is written then.
    if (tags.size() % 2 != 0) {
        Emit(destStream, kOddTagsPage, dstCodepage);
        return;
    }
    // Duplicate names are all added, but Find returns the first, so the earliest pair wins.
    TStringIndex tagIndex;
    for (std::size_t i = 0; i < tags.size(); i += 2)
        tagIndex.Add(tags[i].Text(), tags[i + 1].Text());
    // The template is decoded once, and every later search works on the decoded text.
    const std::string text = BytesToUnicode(templateBytes, srcCodepage);
    SubstituteTags(text, tagIndex, rowData, destStream, dstCodepage);
}

// The page that stands in for a template that could not be opened. The
// names come from the caller and may hold markup, so they are escaped: the
// page is HTML.
void WriteUnableToOpenPage(TStream& destStream, std::string_view what, std::string_view errorClass,
                           std::string_view message, int dstCodepage)
{
    // The what text is inserted as given, so callers escape it themselves; only the message is
    // escaped here.
    std::string page = "<HTML><BODY>";
    page += kCrLf;
    page += "Unable to open ";
    page += what;
    page += "<BR>";
    page += kCrLf;
    page += errorClass;
    page += ": ";
    page += HtmlEscapeText(message);
    page += kCrLf;
    page += "</BODY></HTML>";
    page += kCrLf;
    Emit(destStream, page, dstCodepage);
}

// A fresh memory stream with the HTML content type; the page is written into it afterwards.
THtmlPageAnswer MakeAnswer(std::string_view status, std::string_view header, TDateTime lastModified)
{
    THtmlPageAnswer answer;
    answer.DocStream = std::make_unique<TMemoryStream>();
    answer.Status = status;
    answer.ContType = kHtmlPageContentType;
    answer.Header = header;
    answer.LastModified = lastModified;
    return answer;
}

} // namespace

// Appends without checking for an existing key.
void TStringIndex::Add(std::string_view key, std::string_view value)
{
    FList.push_back({std::string(key), TStringIndexObject(value)});
}

// A linear, case-insensitive scan that stops at the first match. On a miss, value keeps whatever
// it held.
bool TStringIndex::Find(std::string_view key, std::string& value) const
{
    for (const TEntry& entry : FList) {
        if (AsciiEqualNoCase(entry.Key, key)) {
            value = entry.Object.Value;
            return true;
        }
    }
    return false;
}

// The character is stored as its UTF-8 text, so Text yields the character itself rather than its
// code.
TTagValue::TTagValue(char32_t c)
{
    std::string text;
    AppendUtf8(text, c);
    FValue = std::move(text);
}

// Each kind of stored value becomes text: integers in decimal, bool as "TRUE" or "FALSE", and
// unsupported or unknown kinds as a descriptive message instead of an exception.
std::string TTagValue::Text() const
{
    struct TToText
    {
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(std::int64_t n) const { return std::to_string(n); }
        std::string operator()(std::uint64_t n) const { return std::to_string(n); }
        std::string operator()(bool b) const { return b ? "TRUE" : "FALSE"; }
        std::string operator()(double x) const
        {
            // Shortest form that reads back to the same value, and the same
            // on every locale (a page must not change with the desktop's
            // decimal separator).
            char buffer[64];
            // to_chars writes no terminator; result.ptr marks the end of the digits.
            const auto result = std::to_chars(buffer, buffer + sizeof(buffer), x);
            return std::string(buffer, result.ptr);
        }
        std::string operator()(TTagUnsupportedKind kind) const
        {
            std::string_view name;
            switch (kind) {
            case TTagUnsupportedKind::vtPointer:
                name = "vtPointer";
                break;
            case TTagUnsupportedKind::vtObject:
                name = "vtObject";
                break;
            case TTagUnsupportedKind::vtClass:
                name = "vtClass";
                break;
            case TTagUnsupportedKind::vtCurrency:
                name = "vtCurrency";
                break;
            case TTagUnsupportedKind::vtVariant:
                name = "vtVariant";
                break;
            case TTagUnsupportedKind::vtInterface:
                name = "vtInterface";
                break;
            case TTagUnsupportedKind::vtWideString:
                name = "vtWideString";
                break;
            }
            // A kind not covered by the switch leaves name empty, and the text is just the prefix.
            return "Unsupported TVarRec.VType = " + std::string(name);
        }
        std::string operator()(TTagUnknownKind kind) const
        {
            return "Unknown TVarRec.VType = \"" + std::to_string(kind.Kind) + "\" ";
        }
    };
    return std::visit(TToText{}, FValue);
}

// Example: "Hi <#NAME>!" with NAME=Bob writes "Hi ", finds the name between index 5 and the '>' at
// 9, writes "Bob", resumes at 10 and writes "!".
void SubstituteTags(std::string_view text, const TStringIndex& tagIndex,
                    const THttpSrvRowDataGetterUserData& rowData, TStream& destStream,
                    int dstCodepage)
{
    std::size_t pos = 0;
    for (;;) {
        const std::size_t tagStart = FindTagStart(text, pos);
        if (tagStart == std::string_view::npos) {
            Emit(destStream, text.substr(pos), dstCodepage);
            return;
        }
        Emit(destStream, text.substr(pos, tagStart - pos), dstCodepage);

        // An unfinished tag at the end of the text ends the page there; half
        // a tag is never written.
        const std::size_t nameStart = tagStart + 1 + kTagMarker.size();
        // A name ends at the first '>', tab or space, so names cannot contain those characters.
        const std::size_t nameEnd = text.find_first_of(">\t ", nameStart);
        if (nameEnd == std::string_view::npos)
            return;
        std::size_t tagClose = nameEnd;
        std::string parameter;
        // After a blank, everything up to '>' is the parameter. It is trimmed and upper-cased:
        // "<#TABLE_ROWS  orders >" gives "ORDERS". Only TABLE_ROWS uses it; other tags ignore it.
        if (text[nameEnd] != '>') {
            tagClose = text.find('>', nameEnd);
            if (tagClose == std::string_view::npos)
                return;
            parameter = AsciiUpper(TrimBlanksAndControls(text.substr(nameEnd, tagClose - nameEnd)));
        }
        // Upper-casing lets the comparison with kTableRows ignore case.
        const std::string name = AsciiUpper(text.substr(nameStart, nameEnd - nameStart));
        pos = tagClose + 1;

        // A name missing from the index writes nothing, so an unknown tag simply disappears from
        // the page.
        if (name != kTableRows) {
            std::string value;
            if (tagIndex.Find(name, value))
                Emit(destStream, value, dstCodepage);
            continue;
        }
        // The body runs up to and including the closing tag's '>', so the
        // closing tag is seen again once per row: "<#/TABLE_ROWS>" is an
        // unknown tag there and vanishes, "</#TABLE_ROWS>" is plain text and
        // is copied with every row.
        const std::size_t blockEnd = std::min(FindTableRowsEnd(text, pos), text.size());
        ProcessTableRows(parameter, text.substr(pos, blockEnd - pos), rowData, destStream,
                         dstCodepage);
        // When blockEnd equals the text size, the next search finds nothing and an empty tail is
        // written, which ends the loop.
        pos = blockEnd;
    }
}

// Returns the position just past the '>' of the closing tag that matches depth 0, or npos.
// Example: from 0 in "row</#TABLE_ROWS>" the close is found at 3, its '>' at 16, so the result is
// 17.
std::size_t FindTableRowsEnd(std::string_view text, std::size_t from)
{
    // The shortest tag that matters here, "<#TABLE_ROWS" and the character
    // that ends its name, is 13 characters long.
    constexpr std::size_t kShortestTag = 13;
    // Nested blocks are counted rather than searched recursively, so that a
    // deeply nested template cannot exhaust the stack.
    std::size_t depth = 0;
    std::size_t pos = from;
    // No opening or closing form fits in fewer than 13 characters, so the scan stops once fewer
    // remain.
    while (pos < text.size() && text.size() - pos >= kShortestTag) {
        const bool opens = IsTableRowsOpen(text, pos);
        if (!opens && !IsTableRowsClose(text, pos)) {
            ++pos;
            continue;
        }
        // For an opening tag with a parameter, this skips past the parameter to its '>'. A tag
        // with no '>' at all means no end is found.
        const std::size_t tagClose = text.find('>', pos);
        if (tagClose == std::string_view::npos)
            return std::string_view::npos;
        if (opens) {
            ++depth;
        } else {
            if (depth == 0)
                return tagClose + 1;
            --depth;
        }
        pos = tagClose + 1;
    }
    return std::string_view::npos;
}

// Each row's body is substituted with only the tags the callback supplied for that row; page-level
// tags inside the body find nothing and vanish. Nested blocks in the body are handled by the
// recursive SubstituteTags call.
void ProcessTableRows(std::string_view tableName, std::string_view body,
                      const THttpSrvRowDataGetterUserData& rowData, TStream& destStream,
                      int dstCodepage)
{
    TStringIndex rowTags;
    // Rows are numbered from 1; the count stops short of overflowing the row
    // number even for a callback that never says "no more".
    for (int row = 1; row < std::numeric_limits<int>::max(); ++row) {
        bool more = false;
        // With no event assigned, more stays false and the block produces no rows.
        if (rowData.Event)
            rowData.Event(tableName, row, rowTags, more, rowData.UserData);
        if (!more)
            return;
        SubstituteTags(body, rowTags, rowData, destStream, dstCodepage);
        // Cleared after each row, so values from one row never leak into the next.
        rowTags.Clear();
    }
}

void HtmlPageProducerFromStream(TStream* templateStream,
                                const THttpSrvRowDataGetterUserData& rowData, const TTagList& tags,
                                TStream& destStream, int srcCodepage, int dstCodepage)
{
    // A null stream writes only the error page; the tags are not checked.
    if (templateStream == nullptr) {
        Emit(destStream, kNoTemplateStreamPage, dstCodepage);
        return;
    }
    ProducePage(ReadWholeStream(*templateStream), rowData, tags, destStream, srcCodepage,
                dstCodepage);
}

std::string THtmlPageProducer::TemplateFileName(std::string_view htmlFile) const
{
    // With no template folder, the name is used as given, relative to the working directory.
    if (FTemplateDir.empty())
        return std::string(htmlFile);
    std::string fileName = FTemplateDir;
    // A single '/' is added only when the folder lacks one: "tpl" and "a.html" give "tpl/a.html",
    // and "tpl/" gives the same.
    if (fileName.back() != '/')
        fileName += '/';
    fileName += htmlFile;
    return fileName;
}

void THtmlPageProducer::HtmlPageProducerToStream(std::string_view htmlFile, void* userData,
                                                 const TTagList& tags, TStream& destStream,
                                                 int fileCodepage, int dstCodepage) const
{
    const std::string fileName = TemplateFileName(htmlFile);
    // The name is escaped here because WriteUnableToOpenPage inserts what unescaped.
    const std::string quotedName = "'" + HtmlEscapeText(fileName) + "'";
    std::string bytes;
    try {
        TOrvoBufferedFileStream file(fileName);
        bytes.reserve(static_cast<std::size_t>(file.Size()));
        char block[8192];
        for (;;) {
            const std::int64_t count = file.Read(block, sizeof(block));
            // A negative count is a read error. The message names the file; WriteUnableToOpenPage
            // escapes it, and the bytes read so far are dropped.
            if (count < 0) {
                WriteUnableToOpenPage(destStream, quotedName, kReadErrorClass,
                                      "Cannot read file \"" + fileName + "\"", dstCodepage);
                return;
            }
            if (count == 0)
                break;
            bytes.append(block, static_cast<std::size_t>(count));
        }
    } catch (const EFOpenError& e) {
        WriteUnableToOpenPage(destStream, quotedName, kFileOpenErrorClass, e.what(), dstCodepage);
        return;
    }
    // The file's bytes are decoded with fileCodepage, then checked and substituted as for a
    // stream.
    ProducePage(bytes, RowData(userData), tags, destStream, fileCodepage, dstCodepage);
}

// Writes only the not-found page; the template arguments are never read.
void THtmlPageProducer::HtmlPageProducerToStream(std::string_view resName, std::string_view resType,
                                                 void* /*userData*/, const TTagList& /*tags*/,
                                                 TStream& destStream, int /*resCodepage*/,
                                                 int dstCodepage) const
{
    const std::string what =
        "resource '" + HtmlEscapeText(resName) + " (" + HtmlEscapeText(resType) + ")'";
    WriteUnableToOpenPage(destStream, what, kResourceErrorClass,
                          "Resource " + std::string(resName) + " not found", dstCodepage);
}

std::string THtmlPageProducer::HtmlPageProducerToString(std::string_view htmlFile, void* userData,
                                                        const TTagList& tags,
                                                        int fileCodepage) const
{
    TMemoryStream page;
    // The page is written in the ANSI codepage and decoded back with the same codepage, so the
    // string holds the text rather than raw bytes.
    HtmlPageProducerToStream(htmlFile, userData, tags, page, fileCodepage, kCodePageAnsi);
    return BytesToUnicode(page.Data(), kCodePageAnsi);
}

THtmlPageAnswer THtmlPageProducer::BuildAnswerPage(std::string_view status, std::string_view header,
                                                   std::string_view htmlFile, void* userData,
                                                   const TTagList& tags, int fileCodepage,
                                                   int dstCodepage, TDateTime lastModified) const
{
    THtmlPageAnswer answer = MakeAnswer(status, header, lastModified);
    HtmlPageProducerToStream(htmlFile, userData, tags, *answer.DocStream, fileCodepage,
                             dstCodepage);
    // Writing leaves the stream at its end; rewinding lets whoever sends the answer read the page
    // from the start.
    answer.DocStream->SetPosition(0);
    return answer;
}

THtmlPageAnswer THtmlPageProducer::BuildAnswerPage(std::string_view status, std::string_view header,
                                                   std::string_view resName,
                                                   std::string_view resType, void* userData,
                                                   const TTagList& tags, int resCodepage,
                                                   int dstCodepage, TDateTime lastModified) const
{
    THtmlPageAnswer answer = MakeAnswer(status, header, lastModified);
    HtmlPageProducerToStream(resName, resType, userData, tags, *answer.DocStream, resCodepage,
                             dstCodepage);
    // As with the file version, the rewind makes the page readable from its first byte.
    answer.DocStream->SetPosition(0);
    return answer;
}
