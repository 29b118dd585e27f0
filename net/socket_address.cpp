/*
 * Turns socket addresses into text and port numbers, and resolves protocol names, service names
 * and host names into the numbers the socket layer uses. IPv4 and IPv6 text is built by hand from
 * the address bytes, while protocol, service and host lookups go through the system databases and
 * getaddrinfo. Dotted IPv4 host literals are parsed here and never sent to the resolver.
 * WSocketResolveHost hands other names to WSocketResolveHostFamily restricted to IPv4. Failures
 * throw ESocketException with a message built from a Winsock-style error code.
 */
#include "net/socket_address.h"

#include "util/text.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

// --- Addresses --------------------------------------------------------------------------

std::string WSocketIPv4ToStr(std::uint32_t addrNetworkOrder)
{
    const std::uint32_t a = ntohl(addrNetworkOrder);
    return std::to_string((a >> 24) & 0xFF) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

std::string WSocketIPv6ToStr(const in6_addr& addr, std::uint32_t scopeId)
{
    // Each 16-bit group is read big-endian from two consecutive address bytes.
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < groups.size(); ++i)
        groups[i] = (static_cast<unsigned>(addr.s6_addr[2 * i]) << 8) | addr.s6_addr[2 * i + 1];

    // The longest run of zero groups (two or more; the first of equal runs).
    int bestStart = -1;
    int bestLen = 0;
    // Strict greater-than keeps the first of equal runs; groups 1,0,0,2,0,0,0,3 give bestStart 4,
    // bestLen 3 and the text "1:0:0:2::3".
    for (int i = 0; i < 8;) {
        if (groups[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[static_cast<std::size_t>(j)] == 0)
            ++j;
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    // A lone zero group is printed as "0" rather than shortened to "::".
    if (bestLen < 2)
        bestStart = -1;

    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 8; ++i) {
        // The loop's ++i then lands just past the run, and the next group adds no colon because
        // the text already ends in ':'; all zero groups print as "::".
        if (i == bestStart) {
            text += "::";
            i += bestLen - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':')
            text += ':';
        const unsigned g = groups[static_cast<std::size_t>(i)];
        bool started = false;
        // Leading zero nibbles are dropped, but the shift == 0 case makes a zero group still print
        // "0".
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (g >> shift) & 0xF;
            if (nibble != 0 || started || shift == 0) {
                text += kHex[nibble];
                started = true;
            }
        }
    }
    // A nonzero scope id is appended in decimal after '%'.
    if (scopeId != 0)
        text += "%" + std::to_string(scopeId);
    return text;
}

std::string WSocketSockAddrToStr(const sockaddr_storage& addr)
{
    if (addr.ss_family == AF_INET) {
        sockaddr_in sin{};
        // The storage is copied into the concrete struct chosen by ss_family rather than cast in
        // place.
        std::memcpy(&sin, &addr, sizeof(sin));
        return WSocketIPv4ToStr(sin.sin_addr.s_addr);
    }
    if (addr.ss_family == AF_INET6) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, &addr, sizeof(sin6));
        return WSocketIPv6ToStr(sin6.sin6_addr, sin6.sin6_scope_id);
    }
    // Families other than IPv4 and IPv6 give an empty string here and port 0 below.
    return {};
}

int WSocketSockAddrPort(const sockaddr_storage& addr)
{
    if (addr.ss_family == AF_INET) {
        sockaddr_in sin{};
        std::memcpy(&sin, &addr, sizeof(sin));
        return ntohs(sin.sin_port);
    }
    if (addr.ss_family == AF_INET6) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, &addr, sizeof(sin6));
        return ntohs(sin6.sin6_port);
    }
    return 0;
}

// --- Resolution ---------------------------------------------------------------------------

namespace {

constexpr const char* kInvalidProtocol = "Winsock Resolve Proto: Invalid Protocol.";
constexpr const char* kInvalidPort = "Winsock Resolve Port: Invalid Port.";
constexpr std::uint32_t kMaxPort = 65535;
constexpr const char* kInvalidPortProto = "Winsock Resolve Port: Invalid Proto.";

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The decimal digits at the start of text, modulo 2^32 like a 32-bit
// counter, which keeps the low 16 bits exact however long the number is.
std::uint32_t LeadingNumber(std::string_view text)
{
    // Stops at the first non-digit, so "17abc" gives 17 and text without leading digits gives 0.
    std::uint32_t value = 0;
    for (const char c : text) {
        if (!IsDigit(c))
            break;
        value = value * 10u + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

// A dotted IPv4 literal: four decimal parts below 256, blanks allowed
// around each part. Returns false when the text is not such a literal.
bool ParseDottedIPv4(std::string_view text, std::uint32_t& hostOrder)
{
    // Parts are shifted in from the right, so "10. 0 .0.1" yields 0x0A000001; an empty part, a
    // trailing dot or a part above 255 rejects the text at once.
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t pos = 0;
    while (true) {
        while (pos < text.size() && text[pos] == ' ')
            ++pos;
        std::uint32_t part = 0;
        std::size_t digits = 0;
        while (pos < text.size() && IsDigit(text[pos])) {
            part = part * 10 + static_cast<std::uint32_t>(text[pos] - '0');
            if (part > 255)
                return false;
            ++pos;
            ++digits;
        }
        if (digits == 0)
            return false;
        while (pos < text.size() && text[pos] == ' ')
            ++pos;
        value = (value << 8) | part;
        ++parts;
        if (pos == text.size())
            break;
        // Anything after a fourth part, or a separator other than '.', rejects the text.
        if (text[pos] != '.' || parts == 4)
            return false;
        ++pos;
    }
    if (parts != 4)
        return false;
    hostOrder = value;
    return true;
}

// Text made only of digits, dots and spaces is treated as an IPv4 literal, so a malformed one such
// as "1.2.3" fails instead of reaching the resolver.
bool LooksLikeDottedLiteral(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return IsDigit(c) || c == '.' || c == ' '; });
}

} // namespace

bool WSocketIsIPv4Literal(std::string_view text)
{
    std::uint32_t ignored = 0;
    return ParseDottedIPv4(TrimBlanks(text), ignored);
}

bool WSocketIsIPv6Literal(std::string_view text)
{
    text = TrimBlanks(text);
    // Only the address before a '%' zone is checked; the length test rejects anything too long to
    // be an IPv6 address before it is copied.
    if (const auto percent = text.find('%'); percent != std::string_view::npos)
        text = text.substr(0, percent);
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return false;
    const std::string literal(text);
    in6_addr addr{};
    return ::inet_pton(AF_INET6, literal.c_str(), &addr) == 1;
}

namespace {

// getaddrinfo codes without their own case, including EAI_NONAME, all become WSAHOST_NOT_FOUND.
int AddrInfoErrorCode(int gaiError)
{
    switch (gaiError) {
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_FAIL:
        return WSANO_RECOVERY;
    case EAI_NODATA:
        return WSANO_DATA;
    case EAI_FAMILY:
        return WSAEAFNOSUPPORT;
    case EAI_MEMORY:
        return WSAENOBUFS;
    case EAI_SYSTEM:
        return WSocketErrnoToCode(errno);
    default:
        return WSAHOST_NOT_FOUND;
    }
}

std::string HostLookupFailed(std::string_view host, int code)
{
    return "Winsock Resolve Host: Cannot convert host address '" + std::string(host) + "' - " +
           WSocketErrorMsgFromErrorCode(code);
}

std::string InvalidHostname(std::string_view host)
{
    return "Winsock Resolve Host: '" + std::string(host) + "' Invalid Hostname.";
}

} // namespace

int WSocketResolveProto(std::string_view proto)
{
    // Numeric text is returned without a range check, so "6x" gives 6; tcp, udp and raw skip the
    // protocol database.
    const std::string text = AsciiLower(TrimBlanks(proto));
    if (text.empty())
        throw ESocketException(kInvalidProtocol);
    if (IsDigit(text.front()))
        return static_cast<int>(LeadingNumber(text));
    if (text == "tcp")
        return IPPROTO_TCP;
    if (text == "udp")
        return IPPROTO_UDP;
    if (text == "raw")
        return IPPROTO_RAW;
    protoent entry{};
    protoent* found = nullptr;
    std::array<char, 1024> buffer{};
    // A failed or empty lookup, including one whose entry does not fit the 1024-byte buffer, is
    // reported as WSANO_DATA.
    if (::getprotobyname_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        throw ESocketException("Winsock Resolve Proto: Cannot convert protocol '" + text + "' - " +
                               WSocketErrorMsgFromErrorCode(WSANO_DATA));
    return found->p_proto;
}

std::uint32_t WSocketResolvePort(std::string_view port, std::string_view proto)
{
    // Only leading spaces are stripped here, so a numeric port must start right after them.
    std::string_view text = port;
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    if (TrimBlanks(text).empty())
        throw ESocketException(kInvalidPort);
    // A protocol is required even when the port is numeric.
    if (TrimBlanks(proto).empty())
        throw ESocketException(kInvalidPortProto);
    if (IsDigit(text.front())) {
        // A number that does not fit 16 bits names no port; taking its low
        // bits would quietly listen somewhere else.
        std::uint32_t value = 0;
        // Digits are read until the first non-digit, so "80 " gives 80, and the bound is checked
        // after each digit, so "65536" throws before any wrap.
        for (const char c : text) {
            if (!IsDigit(c))
                break;
            value = value * 10u + static_cast<std::uint32_t>(c - '0');
            if (value > kMaxPort)
                throw ESocketException(kInvalidPort);
        }
        return value;
    }
    const std::string name(TrimBlanks(text));
    // Service names are looked up with the trimmed name and the lowercased protocol, and the error
    // message quotes the caller's original port text.
    const std::string protoName = AsciiLower(TrimBlanks(proto));
    servent entry{};
    servent* found = nullptr;
    std::array<char, 1024> buffer{};
    if (::getservbyname_r(name.c_str(), protoName.c_str(), &entry, buffer.data(), buffer.size(),
                          &found) != 0 ||
        found == nullptr)
        throw ESocketException("Winsock Resolve Port: Cannot convert port '" + std::string(port) +
                               "' - " + WSocketErrorMsgFromErrorCode(WSANO_DATA));
    // s_port holds the port in network order in an int, so it is narrowed and converted to host
    // order.
    return ntohs(static_cast<std::uint16_t>(found->s_port));
}

std::uint32_t WSocketResolveHost(std::string_view host)
{
    const std::string_view text = TrimBlanks(host);
    if (text.empty())
        throw ESocketException(InvalidHostname(host));
    // The returned address is in network order like sin_addr.s_addr, whichever branch produces it.
    if (LooksLikeDottedLiteral(text)) {
        std::uint32_t hostOrder = 0;
        // All ones is also what the classic conversion returns on failure, so it
        // is taken only when written out exactly.
        if (!ParseDottedIPv4(text, hostOrder) ||
            (hostOrder == 0xFFFFFFFFu && text != "255.255.255.255"))
            throw ESocketException("Winsock Resolve Host: '" + std::string(host) +
                                   "' Invalid IP address.");
        return htonl(hostOrder);
    }
    sockaddr_storage result{};
    // Asking for and preferring AF_INET guarantees the result holds a sockaddr_in.
    WSocketResolveHostFamily(text, AF_INET, AF_INET, result);
    sockaddr_in sin{};
    std::memcpy(&sin, &result, sizeof(sin));
    return sin.sin_addr.s_addr;
}

void WSocketResolveHostFamily(std::string_view host, int family, int preferred,
                              sockaddr_storage& result)
{
    const std::string text(TrimBlanks(host));
    if (text.empty())
        throw ESocketException(InvalidHostname(host));
    addrinfo hints{};
    hints.ai_family = family;
    // The stream socket type narrows the entries getaddrinfo returns.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(text.c_str(), nullptr, &hints, &list);
    if (rc != 0 || list == nullptr)
        throw ESocketException(HostLookupFailed(text, AddrInfoErrorCode(rc)));
    const addrinfo* chosen = nullptr;
    // The first IPv4 or IPv6 entry is kept unless an entry of the preferred family appears later;
    // with AF_UNSPEC the first one wins.
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        if (chosen == nullptr)
            chosen = ai;
        if (preferred != AF_UNSPEC && ai->ai_family == preferred) {
            chosen = ai;
            break;
        }
    }
    if (chosen == nullptr) {
        ::freeaddrinfo(list);
        throw ESocketException(HostLookupFailed(text, WSANO_DATA));
    }
    // The result is cleared first, so bytes beyond the copied address length stay zero, and the
    // copy never exceeds the storage size.
    result = sockaddr_storage{};
    std::memcpy(&result, chosen->ai_addr,
                std::min<std::size_t>(chosen->ai_addrlen, sizeof(result)));
    ::freeaddrinfo(list);
}
