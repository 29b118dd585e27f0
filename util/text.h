#pragma once
// Text helpers: HTML escaping, code-page conversion, UTF-8 detection, the
// pieces URL coding is built from, Base64, and writing text into a stream.
//
// Text is UTF-8 in a std::string. Code page 0 (the system code page) and
// 65001 (UTF-8) pass bytes through unchanged, invalid sequences included,
// because file names are bytes. Other code pages go through iconv.
// Routines that work per character decode UTF-8; a byte that is not part of
// a valid sequence counts as the code point of the same value.
//
// Nothing here throws for bad input: failed conversions give empty text.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class TStream;

inline constexpr int kCodePageAnsi = 0;
inline constexpr int kCodePageUtf16LE = 1200;
inline constexpr int kCodePageUtf16BE = 1201;
inline constexpr int kCodePageUtf8 = 65001;

// Results of DetectUtf8.
inline constexpr int kUtf8Ascii = 0;   // only 7-bit bytes
inline constexpr int kUtf8Valid = 1;   // valid UTF-8 with a multi-byte character
inline constexpr int kUtf8Invalid = 2; // not UTF-8

// Decodes the code point at pos and moves pos past it. A byte that does not
// start a valid, shortest-form sequence (surrogates and values above 10FFFF
// are not valid) gives its own value and advances by one. pos must be below
// text.size().
[[nodiscard]] char32_t NextCodePoint(std::string_view text, std::size_t& pos);
// Appends the UTF-8 form of a code point (values above 10FFFF and surrogates
// are written as U+FFFD).
void AppendUtf8(std::string& out, char32_t codePoint);

// HTML text of a plain text: & < > " ' escaped, tab as &nbsp;, line feed as
// LF + "<BR>", the second and further blanks of a run as &nbsp;, 160..255 as
// named entities, 256 and up as decimal references.
[[nodiscard]] std::string HtmlEscapeText(std::string_view text);
// Appends text for use inside a double-quoted HTML attribute (an HREF, say):
// only & < > " are replaced, by references a browser turns back into the
// same characters, so a link made of it still leads to the same URL.
void AppendHtmlAttributeEscaped(std::string& out, std::string_view text);

// UTF-8 text to bytes in a code page; characters without a counterpart
// become "?". Empty for an unknown code page.
[[nodiscard]] std::string UnicodeToBytes(std::string_view text, int codePage = kCodePageAnsi);
// Bytes in a code page to UTF-8 text; invalid sequences become U+FFFD.
// Empty for an unknown code page.
[[nodiscard]] std::string BytesToUnicode(std::string_view bytes, int codePage = kCodePageAnsi);
[[nodiscard]] std::string BytesToUnicode(std::span<const std::byte> bytes,
                                         int codePage = kCodePageAnsi);

// kUtf8Ascii, kUtf8Valid or kUtf8Invalid. Surrogates and values above 10FFFF
// are not rejected; overlong forms are.
[[nodiscard]] int DetectUtf8(std::string_view bytes);
[[nodiscard]] int DetectUtf8(std::span<const std::byte> bytes);
[[nodiscard]] int DetectUtf8(const void* data, std::size_t len);

// Value of the hex digits among the first two characters of text (blanks
// among them skipped first); 0 when there are none. Pass the text that
// follows a "%": the caller always steps over two characters.
[[nodiscard]] std::uint8_t HexPairToByte(std::string_view text);
// Value of one hex digit of either case; -1 for any other character.
[[nodiscard]] int HexDigitValue(char c);

// Upper-case hex of n, zero-filled to at least minDigits (capped at 8).
[[nodiscard]] std::string IntToHexText(std::uint32_t n, int minDigits);

// Standard Base64 with "=" fill.
[[nodiscard]] std::string Base64Encode(std::string_view bytes);
[[nodiscard]] std::string Base64Encode(std::span<const std::byte> bytes);
// Base64 of the text in the system code page, trailing "=" removed, "+" as
// "-" and "/" as "_".
[[nodiscard]] std::string Base64UrlEncode(std::string_view text);

// Writes text in a code page: 1200/1201 as UTF-16 LE/BE (byte-order mark
// FF FE / FE FF when writeBom), 65001 as UTF-8 (EF BB BF when writeBom),
// anything else converted and never with a mark. Returns the text bytes
// written, mark not counted; 0 and nothing written for empty text.
std::int64_t WriteTextToStream(TStream& stream, std::string_view text, bool writeBom, int codePage);

// ASCII-only case folding and comparison (locale-independent).
[[nodiscard]] constexpr char AsciiLowerChar(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string AsciiLower(std::string_view text);
[[nodiscard]] std::string AsciiUpper(std::string_view text);
[[nodiscard]] bool AsciiEqualNoCase(std::string_view a, std::string_view b);
[[nodiscard]] bool AsciiStartsWithNoCase(std::string_view text, std::string_view prefix);

// Blanks, locale-independent. A blank is a space or a horizontal tab: HTTP's
// optional white space, and the separator of configuration lines.
[[nodiscard]] constexpr bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}
// Text without the blanks at either end.
[[nodiscard]] std::string_view TrimBlanks(std::string_view text);
// Text without blanks and control characters (every byte up to 0x20) at
// either end: for text that may carry line ends or stray controls, such as
// a parameter written inside a template tag.
[[nodiscard]] std::string_view TrimBlanksAndControls(std::string_view text);
