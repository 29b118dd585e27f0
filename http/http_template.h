#pragma once
// Template pages: an HTML template whose tags are replaced by values that an
// event handler supplies.
//
// A tag is "<#NAME>" or "<#NAME parameter text>"; names compare ignoring
// case. A block opened by "<#TABLE_ROWS tablename>" and closed by
// "<#/TABLE_ROWS>" (or "</#TABLE_ROWS>") is repeated once per row that the
// row-data callback supplies; inside a block only that row's tags are seen.
// Blocks nest. Values are inserted as given: whoever fills the tags escapes
// HTML where the text needs it.
//
// The template's bytes are decoded with a source code page and every piece of
// output is encoded with a destination code page (0 and 65001 pass bytes
// through). Every failure (template missing, odd tag list) becomes a small
// HTML page in the destination stream; nothing here throws for them.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/http_date.h"
#include "util/stream.h"

// One value of the tag table.
class TStringIndexObject
{
public:
    explicit TStringIndexObject(std::string_view data) : Value(data) {}

    std::string Value;
};

// The tag table: names with their values, in the order added. Names compare
// ignoring ASCII case; a name added twice keeps both entries and Find gives
// the first, so a caller cannot silently override an earlier value.
class TStringIndex
{
public:
    void Add(std::string_view key, std::string_view value);
    // The value of the first entry whose name equals key ignoring case.
    [[nodiscard]] bool Find(std::string_view key, std::string& value) const;
    [[nodiscard]] int Count() const { return static_cast<int>(FList.size()); }
    void Clear() { FList.clear(); }

private:
    struct TEntry
    {
        std::string Key;
        TStringIndexObject Object;
    };
    std::vector<TEntry> FList;
};

// Kinds that a tag list may hold but that have no text of their own; each
// becomes a fixed "Unsupported ..." text in the page so that the mistake is
// visible where the value was meant to appear.
enum class TTagUnsupportedKind {
    vtPointer,
    vtObject,
    vtClass,
    vtCurrency,
    vtVariant,
    vtInterface,
    vtWideString
};

// A kind number that the engine does not know at all.
struct TTagUnknownKind
{
    int Kind = 0;
};

template <typename T>
concept TTagInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                      !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                      !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// One entry of a tag list: a name or a value of mixed kind. The constructors
// are implicit on purpose, so that a list reads { "NAME", "Ann", "AGE", 42 }.
//
// Texts: integers in decimal, booleans "TRUE"/"FALSE", characters and
// strings as they are (a wide character as its UTF-8 form), floating values
// in the shortest form that reads back to the same number. Any other pointer
// is vtPointer. signed char and unsigned char count as small integers.
class TTagValue
{
public:
    using TValue = std::variant<std::string, std::int64_t, std::uint64_t, bool, double,
                                TTagUnsupportedKind, TTagUnknownKind>;

    TTagValue(const char* text) : FValue(std::string(text ? text : "")) {}
    TTagValue(std::string_view text) : FValue(std::string(text)) {}
    TTagValue(const std::string& text) : FValue(text) {}
    TTagValue(std::string&& text) : FValue(std::move(text)) {}
    TTagValue(char c) : FValue(std::string(1, c)) {}
    TTagValue(char16_t c) : TTagValue(static_cast<char32_t>(c)) {}
    TTagValue(wchar_t c) : TTagValue(static_cast<char32_t>(c)) {}
    TTagValue(char32_t c);
    TTagValue(bool b) : FValue(b) {}
    template <TTagInteger I> TTagValue(I n)
    {
        if constexpr (std::is_signed_v<I>)
            FValue = static_cast<std::int64_t>(n);
        else
            FValue = static_cast<std::uint64_t>(n);
    }
    template <std::floating_point F> TTagValue(F x) : FValue(static_cast<double>(x)) {}
    TTagValue(const void*) : FValue(TTagUnsupportedKind::vtPointer) {}
    TTagValue(std::nullptr_t) : FValue(TTagUnsupportedKind::vtPointer) {}
    TTagValue(TTagUnsupportedKind kind) : FValue(kind) {}
    TTagValue(TTagUnknownKind kind) : FValue(kind) {}

    [[nodiscard]] const TValue& Value() const { return FValue; }
    [[nodiscard]] std::string Text() const;

private:
    TValue FValue;
};

// Alternating names and values: entries 0, 2, 4 ... are names.
using TTagList = std::vector<TTagValue>;

// Row-data callback: called for rows 1, 2, 3 ... of a TABLE_ROWS block with
// more already false and tagData empty; it fills tagData with the row's tags
// and sets more to have the row written. The first call that leaves more
// false ends the block, and what it put into tagData is dropped. userData is
// the caller's pointer handed through untouched (it may be null).
using THttpSrvRowDataGetter = std::function<void(
    std::string_view tableName, int row, TStringIndex& tagData, bool& more, void* userData)>;

// The row callback and the caller's data, carried together through the
// engine. An empty Event supplies no rows: every block appears zero times.
struct THttpSrvRowDataGetterUserData
{
    THttpSrvRowDataGetter Event;
    void* UserData = nullptr;
};

// Writes text with the tags of tagIndex replaced, each TABLE_ROWS block
// handed to ProcessTableRows. The text is already decoded; every piece of
// output is encoded with dstCodepage.
void SubstituteTags(std::string_view text, const TStringIndex& tagIndex,
                    const THttpSrvRowDataGetterUserData& rowData, TStream& destStream,
                    int dstCodepage);

// The position just after the '>' of the tag that closes the TABLE_ROWS block
// whose body starts at from, skipping nested blocks; npos when the block has
// no end (an unclosed nested block leaves the outer one without an end too).
[[nodiscard]] std::size_t FindTableRowsEnd(std::string_view text, std::size_t from);

// Writes body once per row that rowData's callback supplies, each time with
// only that row's tags visible. tableName is handed to the callback as given.
void ProcessTableRows(std::string_view tableName, std::string_view body,
                      const THttpSrvRowDataGetterUserData& rowData, TStream& destStream,
                      int dstCodepage);

// Produces the page from a template held in a stream (read whole, from its
// start). A null templateStream writes the "Template stream not assigned"
// page.
void HtmlPageProducerFromStream(TStream* templateStream,
                                const THttpSrvRowDataGetterUserData& rowData, const TTagList& tags,
                                TStream& destStream, int srcCodepage, int dstCodepage);

// The body of an answer built from a template, with everything that goes on
// to the stream answer alongside it: the connection makes DocStream its
// document stream and answers it with Status, ContType, Header and
// LastModified as they are here.
struct THtmlPageAnswer
{
    std::unique_ptr<TMemoryStream> DocStream; // the page, positioned at its start
    std::string Status;
    std::string ContType;
    std::string Header;
    TDateTime LastModified = 0;
};

inline constexpr std::string_view kHtmlPageContentType = "text/html";

// The template engine as the connection offers it to event handlers. It holds
// the folder that template file names are relative to and the row-data
// callback (the connection routes it to its own OnGetRowData). It keeps no
// state between pages, so one producer may serve any number of them.
class THtmlPageProducer
{
public:
    THtmlPageProducer() = default;
    explicit THtmlPageProducer(std::string_view templateDir,
                               THttpSrvRowDataGetter onGetRowData = {})
        : OnGetRowData(std::move(onGetRowData)), FTemplateDir(templateDir)
    {
    }

    THttpSrvRowDataGetter OnGetRowData; // empty = unassigned: blocks get no rows

    [[nodiscard]] const std::string& TemplateDir() const { return FTemplateDir; }
    void SetTemplateDir(std::string_view value) { FTemplateDir = value; }

    // TemplateDir with a trailing "/" ensured, then htmlFile; htmlFile as
    // given when TemplateDir is empty.
    [[nodiscard]] std::string TemplateFileName(std::string_view htmlFile) const;

    // File form: the template is the file TemplateFileName(htmlFile),
    // decoded with fileCodepage.
    void HtmlPageProducerToStream(std::string_view htmlFile, void* userData, const TTagList& tags,
                                  TStream& destStream, int fileCodepage, int dstCodepage) const;
    // Resource form: Linux programs carry no resources, so this always
    // writes the "Unable to open resource" page.
    void HtmlPageProducerToStream(std::string_view resName, std::string_view resType,
                                  void* userData, const TTagList& tags, TStream& destStream,
                                  int resCodepage, int dstCodepage) const;
    // The page as text (produced with the system code page).
    [[nodiscard]] std::string HtmlPageProducerToString(std::string_view htmlFile, void* userData,
                                                       const TTagList& tags,
                                                       int fileCodepage) const;

    // The body-building part of an answer page, file and resource forms.
    [[nodiscard]] THtmlPageAnswer BuildAnswerPage(std::string_view status, std::string_view header,
                                                  std::string_view htmlFile, void* userData,
                                                  const TTagList& tags, int fileCodepage,
                                                  int dstCodepage, TDateTime lastModified) const;
    [[nodiscard]] THtmlPageAnswer BuildAnswerPage(std::string_view status, std::string_view header,
                                                  std::string_view resName,
                                                  std::string_view resType, void* userData,
                                                  const TTagList& tags, int resCodepage,
                                                  int dstCodepage, TDateTime lastModified) const;

private:
    [[nodiscard]] THttpSrvRowDataGetterUserData RowData(void* userData) const
    {
        return {OnGetRowData, userData};
    }

    std::string FTemplateDir;
};
