/*
 * Tests the Punycode encoder and decoder, and HostToUnicode, which turns each host label that
 * starts with the xn-- prefix back into UTF-8. Known pairs are checked in both directions, and
 * PunycodeDecode must refuse malformed encodings. A walk over every three-character label checks
 * that decoding and re-encoding agree. The HostToUnicode cases show which labels stay in encoded
 * form: bad digits, overflow, an empty or over-long label, and one that decodes to plain ASCII.
 * Decoded text is compared as char32_t code points, and ToUtf8 builds the UTF-8 that HostToUnicode
 * is expected to return.
 */
#include "util/punycode.h"

#include <gtest/gtest.h>

#include <string>

#include "util/text.h"

namespace {

// Encodes each code point in order with AppendUtf8, giving the UTF-8 text HostToUnicode should
// produce for a decoded label.
std::string ToUtf8(std::u32string_view points)
{
    std::string out;
    for (const char32_t cp : points)
        AppendUtf8(out, cp);
    return out;
}

} // namespace

TEST(Punycode, EncodesAndDecodesKnownStrings)
{
    struct Case
    {
        const char* name;
        std::u32string text;
        const char* encoded;
    };
    const Case kCases[] = {
        {"german", U"b\u00FCcher", "bcher-kva"},
        {"german city", U"m\u00FCnchen", "mnchen-3ya"},
        {"only non-basic", U"\u00FC", "tda"},
        {"arabic",
         U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631"
         U"\u0628\u064A\u061F",
         "egbpdaj6bu4bxfgehfvwxn"},
        {"chinese", U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587",
         "ihqwcrb4cv8a8dqg056pqjye"},
        {"mixed with capitals", U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F",
         "3B-ww4c5e180e575a65lsy2b"},
        {"basic with delimiters", U"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS",
         "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
        {"outside the 16-bit range", U"\U0001F600", "e28h"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string encoded;
        ASSERT_TRUE(PunycodeEncode(c.text, encoded));
        EXPECT_EQ(encoded, c.encoded);
        std::u32string decoded;
        // Decoding the expected string rather than the encoder's output keeps this check
        // meaningful even when the encode expectation above fails.
        ASSERT_TRUE(PunycodeDecode(c.encoded, decoded));
        EXPECT_EQ(decoded, c.text);
    }
}

TEST(Punycode, DecodeRefusesMalformedInput)
{
    // The encoder does not judge its input, which makes it easy to build
    // encodings of values that are not characters.
    std::string surrogate;
    // Both calls succeed, so surrogate and tooLarge hold digits for a lone 0xD800 and for
    // 0x110000, one past the last code point; the last two cases require decoding to turn these
    // away.
    ASSERT_TRUE(PunycodeEncode(std::u32string(1, char32_t{0xD800}), surrogate));
    std::string tooLarge;
    ASSERT_TRUE(PunycodeEncode(std::u32string(1, char32_t{0x110000}), tooLarge));

    struct Case
    {
        const char* name;
        std::string input;
    };
    // "k9" ends while the variable-length number still expects more digits. "99999999999" has no
    // hyphen, so all of it is digits and the value grows past the integer range. Encoding u umlaut
    // alone gives "tda", and "-tda" with an empty part before the hyphen must be refused.
    const Case kCases[] = {
        {"not a digit", "bcher-kv@"},
        {"non-ASCII basic part", "b\xC3\xBC"
                                 "cher-kva"},
        {"ends inside a number", "bcher-k9"},
        {"number overflows", "99999999999"},
        {"leading delimiter only", "-tda"},
        {"surrogate", surrogate},
        {"above 10FFFF", tooLarge},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::u32string decoded;
        EXPECT_FALSE(PunycodeDecode(c.input, decoded));
    }
}

TEST(Punycode, DigitsReadInEitherCase)
{
    std::u32string decoded;
    // Digits are accepted in capitals while the copied part keeps its case, so B and CHER stay
    // uppercase around the decoded u umlaut.
    ASSERT_TRUE(PunycodeDecode("BCHER-KVA", decoded));
    EXPECT_EQ(decoded, U"B\u00FCCHER");
}

// Punycode maps each text to one encoding, up to the case of ASCII letters.
// Walking every decodable three-character label shows that the re-encoding
// check in HostToUnicode only ever turns away what decoding already refused.
TEST(Punycode, EveryDecodableShortLabelReencodesToItself)
{
    // 37 symbols give 37^3 = 50653 labels, and most are refused; the count check at the end keeps
    // the walk from passing because almost nothing decoded.
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789-";
    int decodable = 0;
    for (const char a : alphabet)
        for (const char b : alphabet)
            for (const char c : alphabet) {
                const std::string label{a, b, c};
                std::u32string decoded;
                if (!PunycodeDecode(label, decoded))
                    continue;
                ++decodable;
                std::string again;
                ASSERT_TRUE(PunycodeEncode(decoded, again)) << label;
                ASSERT_TRUE(AsciiEqualNoCase(again, label)) << label << " -> " << again;
            }
    EXPECT_GT(decodable, 1000);
}

TEST(HostToUnicode, DecodesOnlyLabelsThatRoundTrip)
{
    struct Case
    {
        const char* name;
        std::string host;
        std::string result;
    };
    // Only labels beginning with xn--, in either case, are decoded, each on its own; other labels
    // are copied. A label stays exactly as written when its digits are bad, its number overflows,
    // nothing follows the prefix, or it decodes to plain ASCII, so "xn--localhost-" is not turned
    // into "localhost". The trailing dot leaves an empty last label, which is kept.
    const Case kCases[] = {
        {"no encoded label", "www.example.com", "www.example.com"},
        {"empty", "", ""},
        {"one label", "xn--bcher-kva.example",
         "b\xC3\xBC"
         "cher.example"},
        {"every label", "xn--mnchen-3ya.xn--bcher-kva.de",
         "m\xC3\xBCnchen.b\xC3\xBC"
         "cher.de"},
        {"prefix in capitals", "XN--BCHER-KVA.example",
         "B\xC3\xBC"
         "CHER.example"},
        {"emoji", "xn--e28h.example", "\xF0\x9F\x98\x80.example"},
        {"trailing dot", "xn--tda.", "\xC3\xBC."},
        {"prefix not at the start", "a-xn--tda.example", "a-xn--tda.example"},
        {"bad digit stays", "xn--bcher-kv@.example", "xn--bcher-kv@.example"},
        {"overflow stays", "xn--99999999999.example", "xn--99999999999.example"},
        {"nothing after the prefix stays", "xn--.example", "xn--.example"},
        {"plain ASCII text stays encoded", "xn--localhost-", "xn--localhost-"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HostToUnicode(c.host), c.result);
    }
}

TEST(HostToUnicode, LabelsLongerThanTheDnsAllowsStay)
{
    // "aaa...a" followed by u umlaut, grown until its label has the length
    // wanted.
    const auto labelOfLength = [](std::size_t length, std::string& text) {
        // Tries 1 to 79 leading a's and returns the first label whose "xn--" plus encoding is
        // exactly length bytes, storing its UTF-8 text in text; it returns an empty string if no
        // count fits, which the ASSERT_FALSE checks catch.
        for (std::size_t n = 1; n < 80; ++n) {
            std::u32string points(n, U'a');
            points += U'\u00FC';
            std::string encoded;
            if (PunycodeEncode(points, encoded) && encoded.size() + 4 == length) {
                text = ToUtf8(points);
                return "xn--" + encoded;
            }
        }
        return std::string();
    };
    std::string text;
    // 63 bytes is the longest label DNS allows, so this label is still decoded, while the 64-byte
    // one below is left as written.
    const std::string longest = labelOfLength(63, text);
    ASSERT_FALSE(longest.empty());
    EXPECT_EQ(HostToUnicode(longest + ".example"), text + ".example");
    const std::string tooLong = labelOfLength(64, text);
    ASSERT_FALSE(tooLong.empty());
    EXPECT_EQ(HostToUnicode(tooLong + ".example"), tooLong + ".example");
}
