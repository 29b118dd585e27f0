#pragma once
// Address texts of the socket layer: literal tests, the text forms of
// addresses, and the resolution of address, port and protocol texts through
// the system's databases.

#include "net/socket_errors.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

// --- Addresses ----------------------------------------------------------------

// Whether a text is a dotted IPv4 literal (four decimal parts below 256,
// blanks allowed around each part).
[[nodiscard]] bool WSocketIsIPv4Literal(std::string_view text);
// Whether a text is an IPv6 literal, with or without a "%" zone.
[[nodiscard]] bool WSocketIsIPv6Literal(std::string_view text);

// Four decimal numbers joined by "." (first octet first) from an address in
// network byte order.
[[nodiscard]] std::string WSocketIPv4ToStr(std::uint32_t addrNetworkOrder);
// Compressed lower-case hexadecimal form: the longest run of two or more zero
// groups (the first of equally long runs) becomes "::"; "%" and the scope id
// follow when the scope id is not 0.
[[nodiscard]] std::string WSocketIPv6ToStr(const in6_addr& addr, std::uint32_t scopeId = 0);
// The address text of an AF_INET or AF_INET6 socket address; "" for any
// other family.
[[nodiscard]] std::string WSocketSockAddrToStr(const sockaddr_storage& addr);
// The port (host order) of an AF_INET or AF_INET6 socket address; 0 otherwise.
[[nodiscard]] int WSocketSockAddrPort(const sockaddr_storage& addr);

// --- Resolution of address, port and protocol texts -----------------------------

// Protocol number of a text: blank-trimmed and lower-cased; a leading digit
// means the decimal number; "tcp" 6, "udp" 17, "raw" 255; otherwise the
// protocol database. Throws ESocketException.
[[nodiscard]] int WSocketResolveProto(std::string_view proto);
// Port of a text for a protocol: a leading digit (after leading blanks) means
// the decimal digits up to the first non-digit, otherwise the service
// database. The value is not limited to 16 bits; callers keep its low 16
// bits. Throws ESocketException.
[[nodiscard]] std::uint32_t WSocketResolvePort(std::string_view port, std::string_view proto);
// IPv4 address (network byte order) of a text: a dotted literal is converted
// directly, anything else is looked up by name. Throws ESocketException.
[[nodiscard]] std::uint32_t WSocketResolveHost(std::string_view host);
// Address of a text through the name service. family is AF_INET or AF_INET6
// to accept only that family, AF_UNSPEC for any; preferred (AF_INET,
// AF_INET6 or AF_UNSPEC) picks the first result of that family when there is
// one. The port of the result is 0. Throws ESocketException.
void WSocketResolveHostFamily(std::string_view host, int family, int preferred,
                              sockaddr_storage& result);
