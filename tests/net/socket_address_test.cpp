/*
 * Tests the address and name helpers: IPv4 and IPv6 addresses as text, and resolving protocol,
 * port and host texts, plus host resolution by family. Failures are raised as ESocketException,
 * whose message holds a Winsock-style text and, for lookup failures, an error number. ResolveError
 * turns such a failure into its message so the exact text can be compared.
 */
#include "net/socket_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

TEST(WSocketPlatform, AddressTexts)
{
    EXPECT_EQ(WSocketIPv4ToStr(htonl(0x7F000001)), "127.0.0.1");
    EXPECT_EQ(WSocketIPv4ToStr(htonl(0xC0A8FF0A)), "192.168.255.10");

    struct Case
    {
        const char* literal;
        std::uint32_t scope;
        const char* text;
    };
    constexpr Case kCases[] = {
        {"::", 0, "::"},
        {"::1", 0, "::1"},
        {"fe80::1", 3, "fe80::1%3"},
        {"2001:DB8:0:0:1:0:0:1", 0, "2001:db8::1:0:0:1"},
        {"2001:db8:0:1:1:1:1:1", 0, "2001:db8:0:1:1:1:1:1"}, // one zero group stays
        {"1:0:0:2:0:0:0:3", 0, "1:0:0:2::3"},                // the longest run wins
        {"0:0:1:2:3:4:5:0", 0, "::1:2:3:4:5:0"},
        {"1:2:3:4:5:6:0:0", 0, "1:2:3:4:5:6::"},
        {"::ffff:10.0.0.1", 0, "::ffff:a00:1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.literal);
        in6_addr addr{};
        ASSERT_EQ(::inet_pton(AF_INET6, c.literal, &addr), 1);
        EXPECT_EQ(WSocketIPv6ToStr(addr, c.scope), c.text);
    }
}

namespace {

// Returns the exception message, or "(no exception)" when the call succeeds; other exception types
// pass through.
std::string ResolveError(auto&& call)
{
    try {
        call();
    } catch (const ESocketException& e) {
        return e.what();
    }
    return "(no exception)";
}

} // namespace

// Spaces around the name are ignored and case does not matter; a number is read from the leading
// digits, so "17abc" gives 17.
TEST(WSocketPlatform, ResolvesProtocolTexts)
{
    EXPECT_EQ(WSocketResolveProto(" TCP "), 6);
    EXPECT_EQ(WSocketResolveProto("udp"), 17);
    EXPECT_EQ(WSocketResolveProto("raw"), 255);
    EXPECT_EQ(WSocketResolveProto("17abc"), 17);
    EXPECT_EQ(ResolveError([] { (void)WSocketResolveProto("  "); }),
              "Winsock Resolve Proto: Invalid Protocol.");
    EXPECT_EQ(ResolveError([] { (void)WSocketResolveProto("nosuchproto"); }),
              "Winsock Resolve Proto: Cannot convert protocol 'nosuchproto' - No Data (#11004)");
}

// The leading digits are read ("  80x" gives 80), and anything above 65535 is rejected. This
// includes 4294967297, which is 2^32 + 1 and would become 1 if the digits wrapped at 32 bits.
TEST(WSocketPlatform, ResolvesPortTexts)
{
    EXPECT_EQ(WSocketResolvePort("8080", "tcp"), 8080u);
    EXPECT_EQ(WSocketResolvePort("  80x", "tcp"), 80u);
    EXPECT_EQ(WSocketResolvePort("65535", "tcp"), 65535u);
    EXPECT_EQ(WSocketResolvePort("0", "tcp"), 0u);
    // Above 16 bits (also beyond 32 bits, where the digits would wrap) and
    // empty: not a port.
    for (const char* text : {"", "65536", "70000", "4294967297", "99999999999999999999"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ResolveError([text] { (void)WSocketResolvePort(text, "tcp"); }),
                  "Winsock Resolve Port: Invalid Port.");
    }
    EXPECT_EQ(ResolveError([] { (void)WSocketResolvePort("80", ""); }),
              "Winsock Resolve Port: Invalid Proto.");
    EXPECT_EQ(ResolveError([] { (void)WSocketResolvePort("no-such-service", "tcp"); }),
              "Winsock Resolve Port: Cannot convert port 'no-such-service' - No Data (#11004)");
}

TEST(WSocketPlatform, ResolvesIPv4HostTexts)
{
    EXPECT_EQ(WSocketResolveHost("127.0.0.1"), htonl(0x7F000001));
    EXPECT_EQ(WSocketResolveHost(" 10 . 1.2.3 "), htonl(0x0A010203));
    EXPECT_EQ(WSocketResolveHost("255.255.255.255"), 0xFFFFFFFFu);
    EXPECT_EQ(WSocketResolveHost("localhost"), htonl(0x7F000001));
    struct Case
    {
        const char* text;
        const char* message;
    };
    constexpr Case kCases[] = {
        {"", "Winsock Resolve Host: '' Invalid Hostname."},
        {"256.1.1.1", "Winsock Resolve Host: '256.1.1.1' Invalid IP address."},
        {"1.2.3", "Winsock Resolve Host: '1.2.3' Invalid IP address."},
        {"1.2.3.4.5", "Winsock Resolve Host: '1.2.3.4.5' Invalid IP address."},
        {"255.255.255.0255", "Winsock Resolve Host: '255.255.255.0255' Invalid IP address."},
        {"no-such-host.invalid",
         "Winsock Resolve Host: Cannot convert host address 'no-such-host.invalid' - "
         "Host not found (#11001)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ResolveError([&] { (void)WSocketResolveHost(c.text); }), c.message);
    }
}

// An IPv6 literal with no family given resolves to AF_INET6. An IPv4 literal stays AF_INET when
// AF_INET6 is passed only as the second family, but requiring AF_INET6 in the first argument makes
// it fail.
TEST(WSocketPlatform, ResolvesByFamily)
{
    sockaddr_storage addr{};
    WSocketResolveHostFamily("::1", AF_UNSPEC, AF_UNSPEC, addr);
    EXPECT_EQ(addr.ss_family, AF_INET6);
    EXPECT_EQ(WSocketSockAddrToStr(addr), "::1");
    WSocketResolveHostFamily("127.0.0.1", AF_UNSPEC, AF_INET6, addr);
    EXPECT_EQ(addr.ss_family, AF_INET);
    EXPECT_EQ(WSocketSockAddrToStr(addr), "127.0.0.1");
    EXPECT_NE(
        ResolveError([&] { WSocketResolveHostFamily("127.0.0.1", AF_INET6, AF_INET6, addr); }),
        "(no exception)");
}
