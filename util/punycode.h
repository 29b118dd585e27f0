#pragma once
// Internationalised host names: Punycode (initial n 128, bias 72, delimiter
// "-") and the decoding of "xn--" labels of a host name.

#include <string>
#include <string_view>

// Decodes a Punycode string (without the "xn--" prefix) into code points.
// False on malformed input, overflow, or a result that is not a Unicode
// scalar value (surrogates, above 10FFFF).
[[nodiscard]] bool PunycodeDecode(std::string_view input, std::u32string& output);
// Encodes code points as Punycode (without the prefix); false on overflow.
[[nodiscard]] bool PunycodeEncode(std::u32string_view input, std::string& output);

// The host name with every "xn--" label decoded to UTF-8. A label is decoded
// only when decoding succeeds, gives a text with at least one non-ASCII
// character (an encoded plain-ASCII label would pass for another name), and
// encoding that text again reproduces the label (ASCII case ignored);
// otherwise it stays as received. Labels longer than 63 characters (the
// longest a DNS label may be) are left as received. A host without "xn--"
// is returned unchanged.
[[nodiscard]] std::string HostToUnicode(std::string_view host);
