/*
 * Tests the text helpers: HTML escaping of UTF-8, a UTF-8 encoder and decoder, conversion between
 * UTF-8 and code pages, UTF-8 detection, hex and Base64 formatting, writing text to a stream in a
 * chosen encoding, ASCII case folding and trimming. Throughout, a byte that does not start a
 * well-formed UTF-8 sequence is read as the code point of its own value, so E9 is e acute; the
 * escaping, code page and stream tests each pin that rule. Most tests are tables of cases run
 * under SCOPED_TRACE, so a failure names its case.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/stream.h"

TEST(HtmlEscapeText, EscapesPerCharacter)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::string html;
    };
    // In a run of blanks the first stays a space and each further one becomes &nbsp;, so "a   b"
    // gives "a &nbsp;&nbsp;b", and a lone blank never changes. In "a \t b" the tab comes out as
    // &nbsp; and the space after it as a plain blank. Code points A0 to FF get named entities and
    // anything from 100 up gets a decimal reference. Controls are copied, re-encoded as UTF-8 when
    // they came from a stray byte. Sequences the decoder refuses fall apart into stray bytes, one
    // character per byte.
    const Case kCases[] = {
        {"less-than between letters", "a<b", "a&lt;b"},
        {"markup characters", "&<>\"'", "&amp;&lt;&gt;&#34;&#39;"},
        {"three blanks between letters", "a   b", "a &nbsp;&nbsp;b"},
        {"one blank stays a blank", "a b c", "a b c"},
        {"blanks at the start", "  x", " &nbsp;x"},
        {"blanks at the end", "x  ", "x &nbsp;"},
        {"tab breaks a run of blanks", "a \t b", "a &nbsp; b"},
        {"line feed", "a\nb", "a\n<BR>b"},
        {"carriage return copied", "a\r\nb", "a\r\n<BR>b"},
        {"control character copied", std::string("a\x01z", 3), std::string("a\x01z", 3)},
        {"e acute", "\xC3\xA9", "&eacute;"},
        {"no-break space", "\xC2\xA0", "&nbsp;"},
        {"y umlaut, last entity", "\xC3\xBF", "&yuml;"},
        {"first past the entities", "\xC4\x80", "&#256;"},
        {"euro sign", "\xE2\x82\xAC", "&#8364;"},
        {"four-byte character", "\xF0\x9F\x98\x80", "&#128512;"},
        {"stray byte E9 as U+00E9", "caf\xE9", "caf&eacute;"},
        {"stray byte 85 as U+0085", "\x85", "\xC2\x85"},
        {"encoded surrogate is three stray bytes", "\xED\xA0\x80", "&iacute;&nbsp;\xC2\x80"},
        {"overlong slash is two stray bytes", "\xC0\xAF", "&Agrave;&macr;"},
        {"truncated sequence", "\xE2\x82", "&acirc;\xC2\x82"},
        {"empty", "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HtmlEscapeText(c.text), c.html);
    }
}

TEST(HtmlEscapeText, EntityNamesFollowCodeOrder)
{
    struct Case
    {
        char32_t cp;
        const char* html;
    };
    // Spot checks spread from A9 to FE, including both ends of the capital and small letter groups
    // and the times and divide signs inside them, so an entity table shifted by one shows up.
    const Case kCases[] = {
        {0xA9, "&copy;"},  {0xAD, "&shy;"},    {0xBF, "&iquest;"}, {0xC0, "&Agrave;"},
        {0xC6, "&AElig;"}, {0xD0, "&ETH;"},    {0xD7, "&times;"},  {0xDE, "&THORN;"},
        {0xDF, "&szlig;"}, {0xF7, "&divide;"}, {0xFE, "&thorn;"},
    };
    for (const auto& c : kCases) {
        std::string text;
        AppendUtf8(text, c.cp);
        EXPECT_EQ(HtmlEscapeText(text), c.html) << static_cast<unsigned>(c.cp);
    }
}

TEST(Utf8Codec, DecodesAndEncodesEveryLength)
{
    // One value per UTF-8 length plus range ends: 0xFFFF is the last three-byte value, 0x10000 the
    // first four-byte one and 0x10FFFF the last code point.
    const std::u32string points = {0x41, 0xE9, 0x20AC, 0xFFFF, 0x10000, 0x10FFFF};
    std::string text;
    for (const char32_t cp : points)
        AppendUtf8(text, cp);
    EXPECT_EQ(text, "A\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
    std::u32string decoded;
    // NextCodePoint returns one code point and moves pos past its bytes; the loop ends only
    // because pos always advances.
    for (std::size_t pos = 0; pos < text.size();)
        decoded += NextCodePoint(text, pos);
    EXPECT_EQ(decoded, points);

    std::string replaced;
    // A surrogate and a value past 0x10FFFF are each written as U+FFFD, the three bytes EF BF BD.
    AppendUtf8(replaced, 0xD800);
    AppendUtf8(replaced, 0x110000);
    EXPECT_EQ(replaced, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(CodePages, SystemAndUtf8PassBytesThrough)
{
    // Mixes a lone E9, the bytes FF FE and a valid UTF-8 e acute; both the system code page and
    // UTF-8 return every byte unchanged in either direction, valid or not.
    const std::string bytes = "caf\xE9 \xFF\xFE \xC3\xA9";
    for (const int cp : {kCodePageAnsi, kCodePageUtf8}) {
        SCOPED_TRACE(cp);
        EXPECT_EQ(UnicodeToBytes(bytes, cp), bytes);
        EXPECT_EQ(BytesToUnicode(bytes, cp), bytes);
    }
}

TEST(CodePages, OtherCodePagesConvert)
{
    struct Case
    {
        const char* name;
        int codePage;
        std::string text;
        std::string bytes;
    };
    // Each case must hold both ways; in UTF-16LE, "A" becomes 41 00 and the euro sign U+20AC
    // becomes AC 20, low byte first.
    const Case kCases[] = {
        {"windows-1252", 1252, "caf\xC3\xA9 \xE2\x82\xAC", "caf\xE9 \x80"},
        {"latin-1", 28591, "\xC3\xA9", "\xE9"},
        {"dos 437", 437, "\xC3\xA9", "\x82"},
        {"utf-16le", kCodePageUtf16LE, "A\xE2\x82\xAC", std::string("A\0\xAC\x20", 4)},
        {"shift-jis", 932, "\xE6\x97\xA5", "\x93\xFA"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UnicodeToBytes(c.text, c.codePage), c.bytes);
        EXPECT_EQ(BytesToUnicode(c.bytes, c.codePage), c.text);
    }
}

TEST(CodePages, CharactersWithoutCounterpartBecomeQuestionMarks)
{
    // The three-byte character between a and b has no windows-1252 byte and becomes a single '?',
    // not one per UTF-8 byte.
    EXPECT_EQ(UnicodeToBytes("a\xE4\xB8\xAD"
                             "b",
                             1252),
              "a?b");
    EXPECT_EQ(UnicodeToBytes("\xE2\x82\xAC\xE2\x82\xAC", 28591), "??");
    // A stray byte counts as the code point of its value: E9 is e acute.
    EXPECT_EQ(UnicodeToBytes("caf\xE9", 1252), "caf\xE9");
}

TEST(CodePages, InvalidInputBecomesReplacementCharacters)
{
    // 0x81 starts a two-byte Shift-JIS character; a lone one at the end is
    // incomplete.
    EXPECT_EQ(BytesToUnicode("a\x81", 932), "a\xEF\xBF\xBD");
    // 0x81 has no meaning in windows-1252.
    EXPECT_EQ(BytesToUnicode("a\x81"
                             "b",
                             1252),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(CodePages, UnknownCodePageGivesEmptyText)
{
    // An unknown code page, including a negative one, gives empty text rather than the input.
    EXPECT_EQ(UnicodeToBytes("abc", 12345), "");
    EXPECT_EQ(BytesToUnicode("abc", 12345), "");
    EXPECT_EQ(BytesToUnicode("abc", -1), "");
}

TEST(CodePages, ByteSpanOverload)
{
    // The byte-span overload converts the same way; E9 in windows-1252 becomes the two UTF-8 bytes
    // of e acute.
    const std::byte bytes[] = {std::byte{'c'}, std::byte{0xE9}};
    EXPECT_EQ(BytesToUnicode(std::span<const std::byte>(bytes), 1252), "c\xC3\xA9");
}

TEST(DetectUtf8, ClassifiesBytes)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        int result;
    };
    // Each case runs through the string, pointer-and-length and byte-span overloads, which must
    // agree. Overlong forms, the leads C0, C1 and F8, stray continuations and broken sequences are
    // rejected. Surrogates, values above 10FFFF and the lead F7 pass as valid, whereas HTML
    // escaping splits an encoded surrogate into stray bytes.
    const Case kCases[] = {
        {"plain 7-bit", "index.html", kUtf8Ascii},
        {"empty", "", kUtf8Ascii},
        {"e acute", "\xC3\xA9", kUtf8Valid},
        {"e acute alone in latin-1", "\xE9", kUtf8Invalid},
        {"overlong NUL", "\xC0\x80", kUtf8Invalid},
        {"lead C1", "\xC1\xBF", kUtf8Invalid},
        {"three bytes", "\xE2\x82\xAC", kUtf8Valid},
        {"overlong three bytes", "\xE0\x9F\xBF", kUtf8Invalid},
        {"shortest three bytes", "\xE0\xA0\x80", kUtf8Valid},
        {"four bytes", "\xF0\x9F\x98\x80", kUtf8Valid},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", kUtf8Invalid},
        {"surrogate not rejected", "\xED\xA0\x80", kUtf8Valid},
        {"above 10FFFF not rejected", "\xF4\x90\x80\x80", kUtf8Valid},
        {"lead F7 accepted", "\xF7\xBF\xBF\xBF", kUtf8Valid},
        {"lead F8", "\xF8\x88\x80\x80\x80", kUtf8Invalid},
        {"lone continuation", "a\x80", kUtf8Invalid},
        {"truncated at the end", "ab\xC3", kUtf8Invalid},
        {"missing continuation",
         "\xC3"
         "A",
         kUtf8Invalid},
        {"valid then invalid", "\xC3\xA9\xE9", kUtf8Invalid},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DetectUtf8(c.bytes), c.result);
        EXPECT_EQ(DetectUtf8(c.bytes.data(), c.bytes.size()), c.result);
        EXPECT_EQ(DetectUtf8(std::as_bytes(std::span(c.bytes.data(), c.bytes.size()))), c.result);
    }
    // A null pointer with zero length counts as empty text, which is 7-bit.
    EXPECT_EQ(DetectUtf8(nullptr, 0), kUtf8Ascii);
}

TEST(HexPairToByte, ReadsUpToTwoDigits)
{
    struct Case
    {
        const char* text;
        int value;
    };
    // At most two digits are read, so "FFF" gives 0xFF. A leading space still lets the next digit
    // count (" A" gives 0x0A). Any other non-hex character ends the reading and keeps what came
    // before: "1G" gives 1 and "G1" gives 0.
    const Case kCases[] = {
        {"41", 0x41}, {"ff", 0xFF}, {"Fa", 0xFA}, {"FFF", 0xFF}, {"4", 4},  {"", 0},   {" A", 0x0A},
        {"A ", 0x0A}, {"  ", 0},    {"G1", 0},    {"1G", 1},     {"%2", 0}, {"2%", 2}, {" 9z", 9},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(HexPairToByte(c.text), c.value);
    }
}

TEST(IntToHexText, PadsToTheMinimum)
{
    // Digits are uppercase and the minimum width is honoured only up to 8, so 12 gives eight
    // digits. A negative width means no padding, yet zero still prints one digit, and a value
    // wider than the minimum is never cut.
    EXPECT_EQ(IntToHexText(0, 0), "0");
    EXPECT_EQ(IntToHexText(0, 2), "00");
    EXPECT_EQ(IntToHexText(0xE9, 2), "E9");
    EXPECT_EQ(IntToHexText(0xFF, 4), "00FF");
    EXPECT_EQ(IntToHexText(0xDEADBEEF, 2), "DEADBEEF");
    EXPECT_EQ(IntToHexText(1, 12), "00000001");
    EXPECT_EQ(IntToHexText(0xAB, -3), "AB");
}

TEST(Base64, EncodesTheStandardVectors)
{
    struct Case
    {
        std::string bytes;
        const char* standard;
        const char* url;
    };
    // The url form uses '-' and '_' in place of '+' and '/' and drops the '=' padding, so "f"
    // gives Zg; FB FF shows both substitutions. The three NULs need an explicit length, since a C
    // string would end at the first.
    const Case kCases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xFB\xFF", "+/8=", "-_8"},
        {std::string("\0\0\0", 3), "AAAA", "AAAA"},
        {"\xFF\xFF\xFE", "///+", "___-"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(Base64Encode(c.bytes), c.standard);
        EXPECT_EQ(Base64Encode(std::as_bytes(std::span(c.bytes.data(), c.bytes.size()))),
                  c.standard);
        EXPECT_EQ(Base64UrlEncode(c.bytes), c.url);
    }
}

TEST(WriteTextToStream, WritesEachEncoding)
{
    // "A", e acute, euro sign, and a character outside the 16-bit range.
    const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    struct Case
    {
        const char* name;
        int codePage;
        bool bom;
        std::string bytes;
        std::int64_t count;
    };
    // The count is the bytes written without the mark. It is 10 for the five UTF-16 units, with
    // the emoji as the surrogate pair D83D DE00, 10 for the UTF-8 bytes and 4 for windows-1252.
    // Only UTF-16 and UTF-8 ever get a mark; windows-1252 writes the euro sign as 80 and the emoji
    // as '?'.
    const Case kCases[] = {
        {"utf-16le with mark", kCodePageUtf16LE, true,
         std::string("\xFF\xFE"
                     "A\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE",
                     12),
         10},
        {"utf-16le without mark", kCodePageUtf16LE, false,
         std::string("A\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE", 10), 10},
        {"utf-16be with mark", kCodePageUtf16BE, true,
         std::string("\xFE\xFF\0A\0\xE9\x20\xAC\xD8\x3D\xDE\x00", 12), 10},
        {"utf-8 with mark", kCodePageUtf8, true, "\xEF\xBB\xBF" + text, 10},
        {"utf-8 without mark", kCodePageUtf8, false, text, 10},
        {"system code page never has a mark", kCodePageAnsi, true, text, 10},
        {"windows-1252 never has a mark", 1252, true, "A\xE9\x80?", 4},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TMemoryStream stream;
        EXPECT_EQ(WriteTextToStream(stream, text, c.bom, c.codePage), c.count);
        EXPECT_EQ(stream.AsString(), c.bytes);
    }
}

TEST(WriteTextToStream, StrayByteIsWrittenAsItsCodePoint)
{
    TMemoryStream stream;
    // The lone E9 is read as U+00E9, so UTF-16LE writes E9 00.
    EXPECT_EQ(WriteTextToStream(stream, "\xE9", false, kCodePageUtf16LE), 2);
    EXPECT_EQ(stream.AsString(), std::string("\xE9\0", 2));
}

TEST(WriteTextToStream, WritesNothingForNoText)
{
    for (const int cp : {kCodePageUtf16LE, kCodePageUtf16BE, kCodePageUtf8, kCodePageAnsi}) {
        TMemoryStream stream;
        // No text means no mark either; an unknown code page writes nothing and returns 0.
        EXPECT_EQ(WriteTextToStream(stream, "", true, cp), 0);
        EXPECT_EQ(stream.Size(), 0);
    }
    TMemoryStream stream;
    EXPECT_EQ(WriteTextToStream(stream, "abc", true, 12345), 0);
    EXPECT_EQ(stream.Size(), 0);
}

TEST(AsciiCase, FoldsOnlyAsciiLetters)
{
    // Only A-Z and a-z change; the UTF-8 bytes of capital E acute stay as they are, so it never
    // equals the small form. An empty prefix matches any text.
    EXPECT_EQ(AsciiLower("MyPC.Example:8080 \xC3\x89"), "mypc.example:8080 \xC3\x89");
    EXPECT_EQ(AsciiUpper("xn--bcher-kva"), "XN--BCHER-KVA");
    EXPECT_TRUE(AsciiEqualNoCase("Text/HTML", "text/html"));
    EXPECT_FALSE(AsciiEqualNoCase("text/html", "text/htm"));
    EXPECT_FALSE(AsciiEqualNoCase("\xC3\xA9", "\xC3\x89"));
    EXPECT_TRUE(AsciiStartsWithNoCase("content-TYPE: text/plain", "Content-Type:"));
    EXPECT_TRUE(AsciiStartsWithNoCase("Range", ""));
    EXPECT_FALSE(AsciiStartsWithNoCase("Rang", "Range"));
    EXPECT_FALSE(AsciiStartsWithNoCase("\xC3\xA9t\xC3\xA9", "\xC3\x89"));
}

// Only space and tab are blanks, whatever the locale says of \v, \f or a
// no-break space; the second trim also drops every control character.
TEST(TrimBlanks, TrimsBothEndsOnly)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::string_view blanks;
        std::string_view blanksAndControls;
    };
    // The NUL case needs explicit lengths because a C string would end at the first zero byte. The
    // no-break space case holds both the UTF-8 form and a lone A0, and neither is trimmed.
    const Case kCases[] = {
        {"nothing to trim", "bytes=0-1", "bytes=0-1", "bytes=0-1"},
        {"empty", "", "", ""},
        {"only blanks", " \t \t", "", ""},
        {"spaces and tabs at both ends", " \t a b\t ", "a b", "a b"},
        {"inner blanks stay", "a \t b", "a \t b", "a \t b"},
        {"line ends", "\r\n x \r\n", "\r\n x \r\n", "x"},
        {"vertical tab and form feed", "\v\fx\f\v", "\v\fx\f\v", "x"},
        {"NUL", std::string("\0x\0", 3), std::string_view("\0x\0", 3), "x"},
        {"DEL is not a control here", "\x7Fx\x7F", "\x7Fx\x7F", "\x7Fx\x7F"},
        {"no-break space bytes stay", "\xC2\xA0x\xA0", "\xC2\xA0x\xA0", "\xC2\xA0x\xA0"},
        {"address text", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
        {"port text in spaces and tabs", " \t80\t ", "80", "80"},
        {"one blank inside", " a b ", "a b", "a b"},
        {"odd run of blanks", " \t ", "", ""},
        {"line ends around a host", "\r\nhost\n", "\r\nhost\n", "host"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TrimBlanks(c.text), c.blanks);
        EXPECT_EQ(TrimBlanksAndControls(c.text), c.blanksAndControls);
    }
    // Every char value is checked, so exactly two of the 256 count as blanks.
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(IsBlank(static_cast<char>(c)), c == ' ' || c == '\t') << c;
}

TEST(HexDigitValue, BothCasesAndNothingElse)
{
    // All 256 values, including those that are negative as char, must give -1 except the 22 hex
    // digits.
    for (int c = 0; c < 256; ++c) {
        int expected = -1;
        if (c >= '0' && c <= '9')
            expected = c - '0';
        else if (c >= 'a' && c <= 'f')
            expected = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            expected = c - 'A' + 10;
        EXPECT_EQ(HexDigitValue(static_cast<char>(c)), expected) << c;
    }
}

TEST(AppendHtmlAttributeEscaped, ReplacesOnlyWhatEndsTheAttribute)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::string escaped;
    };
    // Only &, <, > and the double quote are replaced; the apostrophe, blanks, line ends, % escapes
    // and non-ASCII bytes are copied, which is enough for a value inside double quotes.
    const Case kCases[] = {
        {"plain path", "/docs/a%20b/", "/docs/a%20b/"},
        {"markup and quote", "/a\"><b>&c", "/a&#34;&gt;&lt;b&gt;&amp;c"},
        {"apostrophe, blanks and line ends kept", "it's  a\tb\n", "it's  a\tb\n"},
        {"non-ASCII bytes kept", "/caf\xC3\xA9/\xE9", "/caf\xC3\xA9/\xE9"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string out = "<A HREF=\"";
        // The text is appended, so what out already held stays in front.
        AppendHtmlAttributeEscaped(out, c.text);
        EXPECT_EQ(out, "<A HREF=\"" + c.escaped);
    }
}
