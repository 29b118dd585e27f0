/*
 * Encodes and decodes Punycode over 32-bit code points and uses it to show received host names in
 * Unicode. PunycodeDecode copies the basic code points before the last '-', then reads
 * variable-length base-36 numbers, each giving the place and value of one more code point.
 * PunycodeEncode does the reverse: it writes the basic code points, then the deltas in increasing
 * code-point order. Both share Threshold and Adapt, so the bias evolves identically on both sides.
 * HostToUnicode splits a host at the dots and passes each label to DecodeLabel, which accepts a
 * decoded label only when encoding it again gives the label back.
 */
#include "util/punycode.h"

#include <cstdint>
#include <limits>

#include "util/text.h"

namespace {

constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 128;
constexpr char kDelimiter = '-';
constexpr std::uint32_t kMaxInt = std::numeric_limits<std::uint32_t>::max();

constexpr std::string_view kAcePrefix = "xn--";
// The longest label the DNS carries; longer labels are no host names and
// are not worth the quadratic work of decoding.
constexpr std::size_t kMaxLabelLength = 63;

std::uint32_t DigitValue(char c)
{
    // Digits 0-9 are worth 26-35 and letters of either case 0-25; kBase marks a character that is
    // no digit.
    if (c >= '0' && c <= '9')
        return static_cast<std::uint32_t>(c - '0') + 26;
    if (c >= 'a' && c <= 'z')
        return static_cast<std::uint32_t>(c - 'a');
    if (c >= 'A' && c <= 'Z')
        return static_cast<std::uint32_t>(c - 'A');
    return kBase;
}

char DigitChar(std::uint32_t d)
{
    // Always gives lower case, which is why the round trip in DecodeLabel compares without regard
    // to case.
    return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// The threshold for the digit at position k is k - bias clamped to 1..26; a digit below its
// threshold ends the number.
std::uint32_t Threshold(std::uint32_t k, std::uint32_t bias)
{
    if (k <= bias)
        return kTMin;
    if (k >= bias + kTMax)
        return kTMax;
    return k - bias;
}

std::uint32_t Adapt(std::uint32_t delta, std::uint32_t numPoints, bool firstTime)
{
    // Scales the last delta down (by 700 after the first code point, by 2 after later ones), adds
    // a share for the code points so far, then counts the base-36 levels it spans to give the new
    // bias.
    delta = firstTime ? delta / kDamp : delta / 2;
    delta += delta / numPoints;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

bool IsScalarValue(std::uint32_t cp)
{
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

bool StartsWithAce(std::string_view label)
{
    return label.size() >= kAcePrefix.size() &&
           AsciiEqualNoCase(label.substr(0, kAcePrefix.size()), kAcePrefix);
}

bool ContainsAce(std::string_view host)
{
    // Checks every position, so "xn--" anywhere in the host takes the slower path; DecodeLabel
    // then checks the start of each label.
    for (std::size_t i = 0; i + kAcePrefix.size() <= host.size(); ++i)
        if (AsciiEqualNoCase(host.substr(i, kAcePrefix.size()), kAcePrefix))
            return true;
    return false;
}

// The decoded form of one label, or the label itself when it is not a
// well-formed Punycode label.
std::string DecodeLabel(std::string_view label)
{
    // The length includes the prefix, so the 63 limit applies to the whole label as received.
    if (!StartsWithAce(label) || label.size() > kMaxLabelLength)
        return std::string(label);
    std::u32string decoded;
    if (!PunycodeDecode(label.substr(kAcePrefix.size()), decoded))
        return std::string(label);
    // A label whose text is plain ASCII has no business being encoded:
    // decoding "xn--localhost-" would make it pass for "localhost".
    bool hasNonAscii = false;
    for (const char32_t cp : decoded)
        hasNonAscii = hasNonAscii || cp >= 0x80;
    if (!hasNonAscii)
        return std::string(label);
    // Only a label that is the canonical encoding of its text is decoded:
    // anything else could make two different received names look alike.
    std::string again;
    if (!PunycodeEncode(decoded, again) ||
        !AsciiEqualNoCase(std::string(kAcePrefix) + again, label))
        return std::string(label);
    std::string out;
    for (const char32_t cp : decoded)
        AppendUtf8(out, cp);
    return out;
}

} // namespace

bool PunycodeDecode(std::string_view input, std::u32string& output)
{
    output.clear();
    const std::size_t lastDelimiter = input.rfind(kDelimiter);
    std::size_t in = 0;
    // Code points before the last delimiter must be ASCII; without a delimiter past the start, the
    // whole input is read as digits.
    if (lastDelimiter != std::string_view::npos && lastDelimiter > 0) {
        for (std::size_t j = 0; j < lastDelimiter; ++j) {
            const auto c = static_cast<unsigned char>(input[j]);
            if (c >= 0x80)
                return false;
            output += static_cast<char32_t>(c);
        }
        in = lastDelimiter + 1;
    }

    // For "mnchen-3ya", the basic part gives "mnchen". The digits 3, y and a are worth 29, 24 and
    // 0 and build i = 29 + 24*35 = 869. With 7 code points, n becomes 128 + 869/7 = 252 and i
    // becomes 869 % 7 = 1, so U+00FC is inserted at index 1, giving "münchen".
    std::uint32_t n = kInitialN;
    std::uint32_t i = 0;
    std::uint32_t bias = kInitialBias;
    while (in < input.size()) {
        const std::uint32_t oldI = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (in >= input.size())
                return false;
            const std::uint32_t digit = DigitValue(input[in++]);
            if (digit >= kBase)
                return false;
            // Keeps i + digit * w from wrapping past 32 bits.
            if (digit > (kMaxInt - i) / w)
                return false;
            i += digit * w;
            const std::uint32_t t = Threshold(k, bias);
            if (digit < t)
                break;
            // Keeps the next weight from wrapping past 32 bits.
            if (w > kMaxInt / (kBase - t))
                return false;
            w *= kBase - t;
        }
        const auto length = static_cast<std::uint32_t>(output.size()) + 1;
        bias = Adapt(i - oldI, length, oldI == 0);
        // i / length is how many times the insertion point wrapped past the end, and each wrap
        // raises the code point by one.
        if (i / length > kMaxInt - n)
            return false;
        n += i / length;
        i %= length;
        if (!IsScalarValue(n))
            return false;
        output.insert(output.begin() + i, static_cast<char32_t>(n));
        // Decoding goes on from the position after the code point just inserted.
        ++i;
    }
    return true;
}

bool PunycodeEncode(std::u32string_view input, std::string& output)
{
    output.clear();
    // Basic code points keep their order; each of the others is described later by a delta.
    for (const char32_t c : input)
        if (c < 0x80)
            output += static_cast<char>(c);
    const auto basicCount = static_cast<std::uint32_t>(output.size());
    std::uint32_t handled = basicCount;
    // A basic part is closed with '-'; an input with no basic code points gets no delimiter.
    if (basicCount > 0)
        output += kDelimiter;

    std::uint32_t n = kInitialN;
    std::uint32_t delta = 0;
    std::uint32_t bias = kInitialBias;
    const auto total = static_cast<std::uint32_t>(input.size());
    while (handled < total) {
        // m is the smallest code point not yet handled; each pass of the outer loop handles every
        // copy of it.
        std::uint32_t m = kMaxInt;
        for (const char32_t c : input)
            if (c >= n && c < m)
                m = c;
        // delta advances one step for each value and position skipped; this check keeps (m - n) *
        // (handled + 1) from wrapping.
        if (m - n > (kMaxInt - delta) / (handled + 1))
            return false;
        delta += (m - n) * (handled + 1);
        n = m;
        for (const char32_t c : input) {
            // Each smaller code point passed moves the insertion position on by one; a delta
            // wrapping to 0 means overflow.
            if (c < n && ++delta == 0)
                return false;
            if (c != n)
                continue;
            std::uint32_t q = delta;
            // Writes q as digits whose thresholds rise with k; for the delta 869 of "münchen" this
            // gives "3ya".
            for (std::uint32_t k = kBase;; k += kBase) {
                const std::uint32_t t = Threshold(k, bias);
                if (q < t)
                    break;
                output += DigitChar(t + (q - t) % (kBase - t));
                q = (q - t) / (kBase - t);
            }
            output += DigitChar(q);
            // The damped adaptation is used only for the first non-basic code point, the same one
            // for which the decoder sees oldI == 0.
            bias = Adapt(delta, handled + 1, handled == basicCount);
            delta = 0;
            ++handled;
        }
        // Moves past the current value, so the next pass looks only for larger code points.
        ++delta;
        ++n;
    }
    return true;
}

std::string HostToUnicode(std::string_view host)
{
    // Most hosts have no "xn--" anywhere and are returned without being split.
    if (!ContainsAce(host))
        return std::string(host);
    std::string out;
    out.reserve(host.size());
    std::size_t start = 0;
    while (true) {
        // Each dot-separated label, empty ones included, is decoded on its own, and the dots are
        // copied back unchanged.
        const std::size_t dot = host.find('.', start);
        const std::string_view label = host.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        out += DecodeLabel(label);
        if (dot == std::string_view::npos)
            break;
        out += '.';
        start = dot + 1;
    }
    return out;
}
