/*
 * Implements the text helpers declared in util/text.h: lenient UTF-8 decoding and encoding, HTML
 * escaping, code-page conversion, UTF-8 detection, hex and Base64 formatting, and writing
 * converted text into a TStream. Conversion to a code page first decodes UTF-8 with NextCodePoint
 * into UTF-32LE, so iconv sees fixed four-byte units. The iconv descriptor is held by TIconv. A
 * failure is recovered by stepping past the offending input and emitting a substitute.
 * WriteTextToStream encodes UTF-16 itself, passes UTF-8 through, and leaves every other code page
 * to UnicodeToBytes. No state is shared between calls: each conversion opens and closes its own
 * descriptor.
 */
#include "util/text.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <vector>

#include "util/stream.h"

namespace {

// Written by AppendUtf8 in place of code points it cannot encode, and by BytesToUnicode for each
// stop iconv reports.
constexpr char32_t kReplacementChar = 0xFFFD;

// Entity names of the characters 160 to 255, in code order.
constexpr std::array<std::string_view, 96> kLatin1Entities = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",
    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn",
    "sup2",   "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",
    "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde",
    "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave",
    "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
    "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
    "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
    "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};

// Index i holds the Base64 digit for the six-bit value i; Base64Encode only indexes it with values
// from 0 to 63.
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Code pages whose bytes both conversions hand back unchanged, so invalid UTF-8 survives a round
// trip.
bool PassesThrough(int codePage)
{
    return codePage == kCodePageAnsi || codePage == kCodePageUtf8;
}

// The iconv name of a Windows code page number. Numbers without a named
// counterpart are tried as "CP<n>", which glibc knows for the DOS and
// Windows families.
std::string CharsetName(int codePage)
{
    switch (codePage) {
    case 1200:
        return "UTF-16LE";
    case 1201:
        return "UTF-16BE";
    case 12000:
        return "UTF-32LE";
    case 12001:
        return "UTF-32BE";
    case 20127:
        return "ASCII";
    case 20866:
        return "KOI8-R";
    case 21866:
        return "KOI8-U";
    case 10000:
        return "MACINTOSH";
    case 20932:
    case 51932:
        return "EUC-JP";
    case 51949:
        return "EUC-KR";
    case 54936:
        return "GB18030";
    case 50220:
        return "ISO-2022-JP";
    case 65000:
        return "UTF-7";
    default:
        break;
    }
    // The ISO 8859 range maps by offset: 28591 gives ISO-8859-1, and 28605 gives ISO-8859-15.
    if (codePage >= 28591 && codePage <= 28606)
        return "ISO-8859-" + std::to_string(codePage - 28590);
    // A name iconv does not know makes iconv_open fail, and the calling conversion then returns
    // empty text.
    return "CP" + std::to_string(codePage);
}

// An open conversion descriptor, closed on scope exit.
class TIconv
{
public:
    // On an unknown name iconv_open returns (iconv_t)-1; the handle keeps that value, so Valid can
    // report it and the destructor skips the close.
    TIconv(const std::string& to, const std::string& from)
        : FHandle(iconv_open(to.c_str(), from.c_str()))
    {
    }
    ~TIconv()
    {
        if (Valid())
            iconv_close(FHandle);
    }
    // Copying is deleted so that the handle is closed exactly once.
    TIconv(const TIconv&) = delete;
    TIconv& operator=(const TIconv&) = delete;

    bool Valid() const { return FHandle != reinterpret_cast<iconv_t>(-1); }

    // Converts as much of [in, in+inLeft) as it can, appending to out.
    // Returns 0 when all was taken, otherwise the errno that stopped it
    // (EILSEQ or EINVAL), with in/inLeft at the offending input.
    int Convert(const char*& in, std::size_t& inLeft, std::string& out)
    {
        // Output goes through a fixed 1024-byte buffer. iconv reports E2BIG when the buffer fills,
        // and the loop appends what was written and calls again.
        char buf[1024];
        while (inLeft > 0) {
            char* inPtr = const_cast<char*>(in);
            char* outPtr = buf;
            std::size_t outLeft = sizeof buf;
            const std::size_t rc = iconv(FHandle, &inPtr, &inLeft, &outPtr, &outLeft);
            // errno is read straight after iconv, before append can change it.
            const int err = errno;
            in = inPtr;
            out.append(buf, static_cast<std::size_t>(outPtr - buf));
            // A return other than -1 means all input was taken and inLeft is zero, so the loop
            // ends.
            if (rc != static_cast<std::size_t>(-1))
                continue;
            // E2BIG only means the buffer filled. Any other errno goes to the caller, with in at
            // the input that stopped it.
            if (err != E2BIG)
                return err;
        }
        // Also reached at once for empty input.
        return 0;
    }

    // Writes the shift sequence that returns a stateful encoding to its
    // initial state.
    void Flush(std::string& out)
    {
        char buf[64];
        char* outPtr = buf;
        std::size_t outLeft = sizeof buf;
        // With null input, iconv writes the reset sequence of the target encoding; a stateless
        // encoding gets nothing.
        iconv(FHandle, nullptr, nullptr, &outPtr, &outLeft);
        out.append(buf, static_cast<std::size_t>(outPtr - buf));
    }

private:
    iconv_t FHandle;
};

// Four little-endian bytes per code point, the layout UnicodeToBytes opens its descriptor for; for
// example, U+20AC gives AC 20 00 00.
void AppendUtf32LE(std::string& out, char32_t cp)
{
    out += static_cast<char>(cp & 0xFF);
    out += static_cast<char>((cp >> 8) & 0xFF);
    out += static_cast<char>((cp >> 16) & 0xFF);
    out += static_cast<char>((cp >> 24) & 0xFF);
}

// A code point from 0x10000 up becomes a surrogate pair. For U+1F600: 0x1F600 - 0x10000 = 0xF600,
// the high unit is 0xD800 + 0x3D = 0xD83D, and the low unit is 0xDC00 + 0x200 = 0xDE00.
void AppendUtf16(std::string& out, char32_t cp, bool bigEndian)
{
    auto unit = [&](std::uint16_t u) {
        const auto hi = static_cast<char>(u >> 8);
        const auto lo = static_cast<char>(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    };
    if (cp >= 0x10000) {
        cp -= 0x10000;
        unit(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
        unit(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        unit(static_cast<std::uint16_t>(cp));
    }
}

// Continuation bytes have the bit pattern 10xxxxxx, which is 0x80 to 0xBF.
bool IsContinuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

// The reference for a character that ends an attribute value or starts
// markup (& < > "); nullptr for any other.
const char* MarkupReference(char32_t c)
{
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&#34;";
    default:
        return nullptr;
    }
}

} // namespace

// A non-hex character gives -1, which HexPairToByte treats as the end of the digits.
int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char32_t NextCodePoint(std::string_view text, std::size_t& pos)
{
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = at(pos);
    // left counts the bytes from pos to the end. Each multi-byte branch checks it before reading
    // ahead, so a sequence cut off at the end falls through to the single-byte fallback.
    const std::size_t left = text.size() - pos;
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    // C0 and C1 could only start overlong forms, so two-byte leads begin at C2. For example, C3 A9
    // gives (0x03 << 6) | 0x29 = 0xE9.
    if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && IsContinuation(at(pos + 1))) {
        const char32_t cp = (char32_t(b0 & 0x1F) << 6) | (at(pos + 1) & 0x3F);
        pos += 2;
        return cp;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3) {
        const unsigned char b1 = at(pos + 1);
        // E0 needs A0.. to rule out overlong forms; ED stops at 9F to rule
        // out surrogates.
        const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
        if (b1 >= low && b1 <= high && IsContinuation(at(pos + 2))) {
            const char32_t cp =
                (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (at(pos + 2) & 0x3F);
            pos += 3;
            return cp;
        }
    }
    // F0 needs a second byte of 90 or more to rule out overlong forms, and F4 stops at 8F so the
    // result never exceeds 10FFFF.
    if (b0 >= 0xF0 && b0 <= 0xF4 && left >= 4) {
        const unsigned char b1 = at(pos + 1);
        const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
        if (b1 >= low && b1 <= high && IsContinuation(at(pos + 2)) && IsContinuation(at(pos + 3))) {
            const char32_t cp = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) |
                                (char32_t(at(pos + 2) & 0x3F) << 6) | (at(pos + 3) & 0x3F);
            pos += 4;
            return cp;
        }
    }
    // Any other byte stands for itself, for example 0xFF gives U+00FF. This covers a stray
    // continuation byte, a lead followed by a bad byte, and a truncated sequence.
    ++pos;
    return b0;
}

void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = kReplacementChar;
    // The length follows the value: U+20AC is below 0x10000, so it takes three bytes, E2 82 AC.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string HtmlEscapeText(std::string_view text)
{
    std::string out;
    // Reserves a quarter more than the input for added references; the string can still grow past
    // that.
    out.reserve(text.size() + text.size() / 4);
    // Every character other than a space clears afterBlank, so only the first space of a run stays
    // a plain space; three spaces give " &nbsp;&nbsp;".
    bool afterBlank = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = NextCodePoint(text, pos);
        // Browsers fold a run of blanks into one; keeping the first as a
        // blank lets lines still break there.
        if (cp == ' ') {
            out += afterBlank ? "&nbsp;" : " ";
            afterBlank = true;
            continue;
        }
        afterBlank = false;
        // & < > " go through MarkupReference, the same table AppendHtmlAttributeEscaped uses.
        if (const char* reference = MarkupReference(cp)) {
            out += reference;
            continue;
        }
        switch (cp) {
        case '\'':
            out += "&#39;";
            break;
        case '\t':
            out += "&nbsp;";
            break;
        case '\n':
            out += "\n<BR>";
            break;
        default:
            // Code points 160 to 255 index the entity table from 0; for example, 233 gives index
            // 73, "eacute".
            if (cp >= 160 && cp <= 255) {
                out += '&';
                out += kLatin1Entities[cp - 160];
                out += ';';
            } else if (cp >= 256) {
                out += "&#" + std::to_string(static_cast<std::uint32_t>(cp)) + ';';
            } else {
                // The remaining code points below 160 are encoded back as UTF-8. A stray byte from
                // 0x80 to 0x9F that NextCodePoint returned as itself therefore comes out as a
                // two-byte character.
                AppendUtf8(out, cp);
            }
            break;
        }
    }
    return out;
}

void AppendHtmlAttributeEscaped(std::string& out, std::string_view text)
{
    // Works byte by byte without decoding, so multi-byte UTF-8 and invalid bytes are copied as
    // they are.
    for (const char ch : text) {
        if (const char* reference = MarkupReference(static_cast<unsigned char>(ch)))
            out += reference;
        else
            out += ch;
    }
}

std::string UnicodeToBytes(std::string_view text, int codePage)
{
    // Empty text and the pass-through code pages return the input bytes without opening a
    // descriptor.
    if (text.empty() || PassesThrough(codePage))
        return std::string(text);
    TIconv conv(CharsetName(codePage), "UTF-32LE");
    // An unknown code page makes iconv_open fail, and the result is empty.
    if (!conv.Valid())
        return {};
    // Decode with this module's own rules (a stray byte is the code point
    // of its value) and hand iconv fixed-width code points, so that a
    // character it cannot map is skipped exactly.
    std::string wide;
    wide.reserve(text.size() * 4);
    for (std::size_t pos = 0; pos < text.size();)
        AppendUtf32LE(wide, NextCodePoint(text, pos));
    std::string substitute;
    // The "?" substitute goes through the same descriptor, so it comes out in the target code
    // page's own form.
    AppendUtf32LE(substitute, '?');

    std::string out;
    const char* in = wide.data();
    std::size_t inLeft = wide.size();
    // Each pass converts until iconv stops on a unit. It then steps over exactly four bytes, which
    // is one code point, and writes the substitute, so each character without a counterpart costs
    // one "?".
    while (inLeft > 0) {
        if (conv.Convert(in, inLeft, out) == 0)
            break;
        // No counterpart in the target: write the default character.
        in += 4;
        inLeft -= 4;
        const char* sub = substitute.data();
        std::size_t subLeft = substitute.size();
        conv.Convert(sub, subLeft, out);
    }
    // Ends a stateful target, such as ISO-2022-JP, in its initial shift state.
    conv.Flush(out);
    return out;
}

std::string BytesToUnicode(std::string_view bytes, int codePage)
{
    if (bytes.empty() || PassesThrough(codePage))
        return std::string(bytes);
    // Converts straight to UTF-8, the form this module keeps its text in.
    TIconv conv("UTF-8", CharsetName(codePage));
    if (!conv.Valid())
        return {};
    std::string out;
    const char* in = bytes.data();
    std::size_t inLeft = bytes.size();
    while (inLeft > 0) {
        const int err = conv.Convert(in, inLeft, out);
        if (err == 0)
            break;
        // Each stop writes one U+FFFD and skips one input byte before resuming, so the output gets
        // one replacement per stop.
        AppendUtf8(out, kReplacementChar);
        // EINVAL means the input ends inside a sequence; the remaining bytes are dropped after the
        // one replacement.
        if (err == EINVAL)
            break; // incomplete sequence at the end
        ++in;
        --inLeft;
    }
    return out;
}

std::string BytesToUnicode(std::span<const std::byte> bytes, int codePage)
{
    return BytesToUnicode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), codePage);
}

int DetectUtf8(std::string_view bytes)
{
    // need counts the continuation bytes still expected. lead holds the lead byte only until the
    // first continuation byte is checked, then it is zeroed so later bytes are not tested against
    // it.
    int need = 0;
    bool multi = false;
    unsigned char lead = 0;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (need > 0) {
            if (!IsContinuation(b))
                return kUtf8Invalid;
            // The first continuation byte decides whether a three- or
            // four-byte form is overlong.
            if (lead == 0xE0 && b < 0xA0)
                return kUtf8Invalid;
            if (lead == 0xF0 && b < 0x90)
                return kUtf8Invalid;
            lead = 0;
            // multi becomes true on the first continuation byte accepted, which decides kUtf8Valid
            // over kUtf8Ascii.
            multi = true;
            --need;
        } else if (b < 0x80) {
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            lead = b;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            lead = b;
        } else if (b >= 0xF0 && b <= 0xF7) {
            need = 3;
            lead = b;
        } else {
            // A continuation byte without a lead, C0, C1, and F8 to FF fail at once; for example,
            // C0 80 is rejected at C0.
            return kUtf8Invalid;
        }
    }
    // Input that ends inside a sequence is invalid; for example, a lone E2 82.
    if (need > 0)
        return kUtf8Invalid;
    return multi ? kUtf8Valid : kUtf8Ascii;
}

int DetectUtf8(std::span<const std::byte> bytes)
{
    return DetectUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

int DetectUtf8(const void* data, std::size_t len)
{
    // A null pointer counts as empty input, whatever len is.
    if (data == nullptr)
        return kUtf8Ascii;
    return DetectUtf8(std::string_view(static_cast<const char*>(data), len));
}

std::uint8_t HexPairToByte(std::string_view text)
{
    // Only the first two characters are examined, and leading blanks use up that budget: " F"
    // gives 15, and "  " gives 0.
    const std::size_t end = text.size() < 2 ? text.size() : 2;
    std::size_t i = 0;
    while (i < end && text[i] == ' ')
        ++i;
    unsigned value = 0;
    for (; i < end; ++i) {
        const int digit = HexDigitValue(text[i]);
        // A non-hex character ends the digits: "4z" gives 4.
        if (digit < 0)
            break;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<std::uint8_t>(value);
}

std::string IntToHexText(std::uint32_t n, int minDigits)
{
    constexpr std::string_view kDigits = "0123456789ABCDEF";
    // Eight is the most hex digits a 32-bit value needs.
    if (minDigits > 8)
        minDigits = 8;
    std::string out;
    // The do-while emits at least one digit, so 0 gives "0". For 0x1F with minDigits 4, the loop
    // gives "1F" and the padding gives "001F".
    do {
        out.insert(out.begin(), kDigits[n & 0xF]);
        n >>= 4;
    } while (n != 0);
    // A minDigits of zero or less adds no padding.
    if (std::ssize(out) < minDigits)
        out.insert(0, static_cast<std::size_t>(minDigits) - out.size(), '0');
    return out;
}

std::string Base64Encode(std::string_view bytes)
{
    std::string out;
    // Each started group of three bytes makes four characters; for example, 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
    };
    // Three bytes form a 24-bit value cut into four six-bit indices; for example, "Man" is
    // 0x4D616E and gives "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kBase64Alphabet[v >> 18];
        out += kBase64Alphabet[(v >> 12) & 0x3F];
        out += kBase64Alphabet[(v >> 6) & 0x3F];
        out += kBase64Alphabet[v & 0x3F];
    }
    // One leftover byte gives two characters and "==", and two give three characters and "="; for
    // example, "M" gives "TQ==".
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = at(i) << 16;
        out += kBase64Alphabet[v >> 18];
        out += kBase64Alphabet[(v >> 12) & 0x3F];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
        out += kBase64Alphabet[v >> 18];
        out += kBase64Alphabet[(v >> 12) & 0x3F];
        out += kBase64Alphabet[(v >> 6) & 0x3F];
        out += '=';
    }
    return out;
}

std::string Base64Encode(std::span<const std::byte> bytes)
{
    return Base64Encode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string Base64UrlEncode(std::string_view text)
{
    // Code page 0 passes through, so the bytes encoded are the text's UTF-8 bytes as given.
    std::string out = Base64Encode(UnicodeToBytes(text, kCodePageAnsi));
    // Strips the fill; for example, "TQ==" becomes "TQ".
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    for (char& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

std::int64_t WriteTextToStream(TStream& stream, std::string_view text, bool writeBom, int codePage)
{
    // Empty text returns before any mark is written.
    if (text.empty())
        return 0;
    std::string bytes;
    std::string_view bom;
    if (codePage == kCodePageUtf16LE || codePage == kCodePageUtf16BE) {
        const bool bigEndian = codePage == kCodePageUtf16BE;
        bytes.reserve(text.size() * 2);
        for (std::size_t pos = 0; pos < text.size();)
            AppendUtf16(bytes, NextCodePoint(text, pos), bigEndian);
        if (writeBom)
            bom = bigEndian ? std::string_view("\xFE\xFF", 2) : std::string_view("\xFF\xFE", 2);
    } else if (codePage == kCodePageUtf8) {
        bytes.assign(text);
        if (writeBom)
            bom = "\xEF\xBB\xBF";
    } else {
        // Other code pages never get a mark. An unknown code page gives empty bytes.
        bytes = UnicodeToBytes(text, codePage);
    }
    // Returning here before the mark means a failed conversion leaves the stream untouched.
    if (bytes.empty())
        return 0;
    if (!bom.empty())
        stream.WriteText(bom);
    // Only the text bytes are counted in the result, not the mark.
    return stream.WriteText(bytes);
}

std::string AsciiLower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = AsciiLowerChar(c);
    return out;
}

std::string AsciiUpper(std::string_view text)
{
    std::string out(text);
    // Bytes outside a to z, including every UTF-8 byte above 0x7F, are kept.
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool AsciiEqualNoCase(std::string_view a, std::string_view b)
{
    // Different lengths fail at once. Only ASCII letters compare without case; every other byte
    // must match exactly.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLowerChar(a[i]) != AsciiLowerChar(b[i]))
            return false;
    return true;
}

bool AsciiStartsWithNoCase(std::string_view text, std::string_view prefix)
{
    // The length check comes first, so the prefix compared is never cut short by the end of text.
    return text.size() >= prefix.size() && AsciiEqualNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string_view TrimBlanksAndControls(std::string_view text)
{
    // Tab, CR, LF and NUL are trimmed. The unsigned cast keeps bytes above 0x7F, which as a signed
    // char would fall below ' '.
    const auto isBlankOrControl = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && isBlankOrControl(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlankOrControl(text.back()))
        text.remove_suffix(1);
    return text;
}
