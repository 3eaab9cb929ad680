#pragma once
// The private test network that the testnet launcher builds and the tests look up. The
// launcher writes its hosts file from HostsFile(), so names and addresses here are exactly
// what the resolver inside the namespace knows.
//
//   10.0.0.1     testserver        the server's host
//   10.0.0.5     alpha
//   10.0.0.6     (no entry)        every look-up of it fails at once
//   10.0.0.7     LongName250()     official name; LongName255() is an alias of it
//   10.0.0.8     LongName300()     an official name longer than any text the system keeps
//   0.0.0.0      ZeroAddressName   a name whose address is 0.0.0.0
//   10.0.0.9     dual, dual-quiet  (also the IPv6 addresses below)
//
//   2001:db8::1  testserver6       the server's host over IPv6
//   2001:db8::5  alpha6
//   2001:db8::6  (no entry)
//   2001:db8::7  LongName6_250()   official name; LongName6_255() is an alias of it
//   2001:db8::8  LongName6_300()
//   2001:db8::9  dual              a name of both families, both on lo
//   2001:db8:ff::9  dual-quiet     not on lo: routed into a device that drops every packet,
//                                  so a connection to it is never answered (nor refused)
//   fe80::1      (no entry)        link-local, on lo: reached only as fe80::1%lo, since the
//                                  kernel refuses a link-local address without its link
//
// getaddrinfo (AF_UNSPEC, the default /etc/gai.conf) gives both dual names' IPv6 address
// first and 10.0.0.9 second: both are usable and global, and ::/0 has a higher precedence
// (40) than IPv4-mapped addresses (35). So "dual-quiet" is the name of both families whose
// first address does not answer; its second one, 10.0.0.9, is on lo.
//
// Every address above except 0.0.0.0 and 2001:db8:ff::9 is on lo (/32 and /128, the IPv6
// ones without duplicate address detection, so usable at once), besides 127.0.0.1 and ::1,
// and so are the name server's addresses below; the UTS host name is UtsHostName, which has
// no hosts entry. Inside, the environment holds VASKORA_TESTNET=1.
//
// Two resolvers:
//   testnet COMMAND...        resolv.conf names 127.0.0.1, where nothing answers, with one
//                             attempt of 1 s: every name the hosts file lacks fails at once.
//   testnet --dns COMMAND...  resolv.conf names the test network's own name server,
//                             DnsServerAddress, with the C library's default timeout and
//                             attempts (5 s, 2), so a query it never answers costs the
//                             resolver about 10 s, as on a real network. It answers the
//                             DnsHosts below (PTR, and A or AAAA for their names), each
//                             after its delay or never; NXDOMAIN at once for any other name.
//                             Two of them have reverse names of 253 characters, the longest
//                             a DNS name may be (DnsLongName253(), DnsLongName6_253()); four
//                             have reverse names that are no host names (DnsBadNames).
//                             VASKORA_TESTNET_DNS=1 is set too.
// The hosts file is the same in both and names none of the DnsHosts addresses.
//
// Caller ranges, for tests that need many callers (DnsZones): every address in them is
// local (a local route on lo, AnyIP), so a test binds any of them as a source, an IPv6 one
// with IP_FREEBIND (the kernel takes a local route for an IPv6 address it may bind only then).
// With --dns the name server never answers the PTR questions of the silent ranges and
// answers those of the honest ranges at once with dns::DerivedName of the address.
//   10.66.0.0/24, 2001:db8:66::/48    silent: SilentCaller(i, v6), i < SilentCallers
//   10.77.0.0/16, 2001:db8:77::/48    honest: HonestCaller(i, v6), i < HonestCallers
//   10.78.0.0/16                      honest, answered 3 s late: SlowHonestCaller(i)
//   10.88.0.0/16, 2001:db8:8800::/40  silent, each caller in a reverse zone of its own (a /24,
//                                     a /48): SilentZoneCaller(i, v6), i < SilentZones
//   10.128.0.0/10                     silent, 16,384 /24s: SilentNetworkCaller(i), i < SilentNetworks
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace testnet {

inline constexpr std::string_view EnvironmentFlag = "VASKORA_TESTNET";
inline constexpr std::string_view DnsEnvironmentFlag = "VASKORA_TESTNET_DNS";

inline constexpr std::string_view ServerName = "testserver";
inline constexpr std::string_view ServerAddress = "10.0.0.1";
inline constexpr std::string_view AlphaName = "alpha";
inline constexpr std::string_view AlphaAddress = "10.0.0.5";
inline constexpr std::string_view NoEntryAddress = "10.0.0.6";
inline constexpr std::string_view LongNameAddress = "10.0.0.7";
inline constexpr std::string_view OverlongNameAddress = "10.0.0.8";
inline constexpr std::string_view ZeroAddressName = "nowhere";
inline constexpr std::string_view UtsHostName = "testhost";

inline constexpr std::string_view DualName = "dual";
inline constexpr std::string_view DualAddress = "10.0.0.9";
inline constexpr std::string_view DualQuietFirstName = "dual-quiet";

inline constexpr std::string_view Server6Name = "testserver6";
inline constexpr std::string_view Server6Address = "2001:db8::1";
inline constexpr std::string_view Alpha6Name = "alpha6";
inline constexpr std::string_view Alpha6Address = "2001:db8::5";
inline constexpr std::string_view NoEntry6Address = "2001:db8::6";
inline constexpr std::string_view LongName6Address = "2001:db8::7";
inline constexpr std::string_view OverlongName6Address = "2001:db8::8";
inline constexpr std::string_view Dual6Address = "2001:db8::9";
// Routed (QuietPrefix6) into QuietDevice, which drops what it is given: never answers.
inline constexpr std::string_view Quiet6Address = "2001:db8:ff::9";
inline constexpr std::string_view QuietPrefix6 = "2001:db8:ff::";
inline constexpr unsigned QuietPrefix6Bits = 64;
inline constexpr std::string_view QuietDevice = "void0";
// On lo without duplicate address detection; its scope is lo's interface index.
inline constexpr std::string_view LinkLocal6Address = "fe80::1";
inline constexpr std::string_view LinkLocalDevice = "lo";

// The test network's name server (testnet --dns), on lo in both modes; resolv.conf names
// only the IPv4 one, which also answers on the IPv6 one (UDP port 53).
inline constexpr std::string_view DnsServerAddress = "10.0.0.53";
inline constexpr std::string_view DnsServer6Address = "2001:db8::53";
inline constexpr int DnsNeverMs = -1;
inline constexpr int DnsLateAnswerMs = 3000;
inline constexpr std::string_view DnsPromptName = "prompt.dns.test";
inline constexpr std::string_view DnsPromptAddress = "10.0.0.10";
inline constexpr std::string_view DnsLateName = "late.dns.test";
inline constexpr std::string_view DnsLateAddress = "10.0.0.11";
inline constexpr std::string_view DnsSilentName = "silent.dns.test";
inline constexpr std::string_view DnsSilentAddress = "10.0.0.12";
inline constexpr std::string_view DnsPrompt6Name = "prompt6.dns.test";
inline constexpr std::string_view DnsPrompt6Address = "2001:db8::10";
inline constexpr std::string_view DnsLate6Name = "late6.dns.test";
inline constexpr std::string_view DnsLate6Address = "2001:db8::11";
inline constexpr std::string_view DnsSilent6Name = "silent6.dns.test";
inline constexpr std::string_view DnsSilent6Address = "2001:db8::12";
inline constexpr std::string_view DnsLongAddress = "10.0.0.13";
inline constexpr std::string_view DnsLong6Address = "2001:db8::13";
// Reverse names no log should show as they are: a line end that would forge a line of its
// own, a terminal's escape sequence, bytes beyond ASCII, and a name stretched beyond the
// longest a name may be.
inline constexpr std::string_view DnsLineEndAddress = "10.0.0.14";
inline constexpr std::string_view DnsLineEndName = "a\r\nTCP: request from forged (010-000-000-001) - OK.dns.test";
inline constexpr std::string_view DnsEscapeAddress = "10.0.0.15";
inline constexpr std::string_view DnsEscapeName = "red\x1b[31m.dns.test";
inline constexpr std::string_view DnsBeyondAsciiAddress = "10.0.0.16";
inline constexpr std::string_view DnsBeyondAsciiName = "caf\xc3\xa9.dns.test";
inline constexpr std::string_view DnsStretchedAddress = "10.0.0.17";
// Four labels of 63 characters, then the question's own name: 280 characters in all.
inline constexpr std::string_view DnsStretchedName =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
    "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb."
    "ccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc."
    "ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd";
inline constexpr std::array<std::string_view, 4> DnsBadNameAddresses = {
    DnsLineEndAddress, DnsEscapeAddress, DnsBeyondAsciiAddress, DnsStretchedAddress};

// A range of callers' addresses that the launcher makes local and the name server knows.
struct DnsZone {
    std::string_view prefix;
    unsigned bits;
    int answer_ms;           // of the PTR answers, or DnsNeverMs
    std::string_view domain;  // of the names derived from the addresses (none when silent)
};
inline constexpr std::string_view HonestDomain = "honest.dns.test";
inline constexpr std::string_view Honest6Domain = "honest6.dns.test";
inline constexpr std::string_view SlowHonestDomain = "slow.dns.test";
inline constexpr int SlowHonestAnswerMs = 3000;
inline constexpr std::array<DnsZone, 8> DnsZones = {{
    {"10.66.0.0", 24, DnsNeverMs, ""},
    {"2001:db8:66::", 48, DnsNeverMs, ""},
    {"10.77.0.0", 16, 0, HonestDomain},
    {"2001:db8:77::", 48, 0, Honest6Domain},
    {"10.78.0.0", 16, SlowHonestAnswerMs, SlowHonestDomain},
    {"10.88.0.0", 16, DnsNeverMs, ""},
    {"2001:db8:8800::", 40, DnsNeverMs, ""},
    {"10.128.0.0", 10, DnsNeverMs, ""},
}};
inline constexpr std::size_t SilentCallers = 250;
inline constexpr std::size_t HonestCallers = 250 * 256;
inline constexpr std::size_t SilentZones = 256;
inline constexpr std::size_t SilentNetworks = 64 * 256;

// The i-th silent caller (i < SilentCallers): 10.66.0.<i+1> or 2001:db8:66::<i+1>.
inline std::string SilentCaller(std::size_t i, bool v6) {
    if (v6) {
        constexpr std::string_view Hex = "0123456789abcdef";
        std::string text = "2001:db8:66::";
        const std::size_t n = i + 1;
        if (n >= 16) {
            text += Hex[n / 16 % 16];
        }
        text += Hex[n % 16];
        return text;
    }
    return "10.66.0." + std::to_string(i + 1);
}

// The i-th honest caller (i < HonestCallers): 10.77.<i/250>.<i%250+1>, or
// 2001:db8:77::<i/250>:<i%250+1> in hex; never the same address for two i.
inline std::string HonestCaller(std::size_t i, bool v6) {
    const std::size_t high = i / 250;
    const std::size_t low = i % 250 + 1;
    if (v6) {
        const auto hex = [](std::size_t n) {
            constexpr std::string_view Hex = "0123456789abcdef";
            std::string digits;
            do {
                digits.insert(digits.begin(), Hex[n % 16]);
                n /= 16;
            } while (n != 0);
            return digits;
        };
        return "2001:db8:77::" + hex(high) + ':' + hex(low);
    }
    return "10.77." + std::to_string(high) + '.' + std::to_string(low);
}

// The i-th caller of the honest zone answered late (i < HonestCallers): as HonestCaller, in 10.78/16.
inline std::string SlowHonestCaller(std::size_t i) {
    return "10.78." + std::to_string(i / 250) + '.' + std::to_string(i % 250 + 1);
}

// The i-th silent caller in a reverse zone of its own (i < SilentZones): 10.88.<i>.1, or
// 2001:db8:88<i in two hex digits>::1.
inline std::string SilentZoneCaller(std::size_t i, bool v6) {
    if (v6) {
        constexpr std::string_view Hex = "0123456789abcdef";
        return std::string("2001:db8:88") + Hex[i / 16 % 16] + Hex[i % 16] + "::1";
    }
    return "10.88." + std::to_string(i % 256) + ".1";
}

// The i-th silent caller of 10.128.0.0/10, each i < SilentNetworks in a /24 of its own:
// 10.<128 + i / 256>.<i % 256>.1.
inline std::string SilentNetworkCaller(std::size_t i) {
    return "10." + std::to_string(128 + i / 256 % 64) + '.' + std::to_string(i % 256) + ".1";
}

// A host name of exactly `length` characters (length >= 8) that starts with `tag` and a
// dot: lower-case letters in labels of at most 50, so that every resolver takes it.
inline std::string LongName(std::size_t length, std::string_view tag) {
    constexpr std::size_t LabelChars = 50;
    std::string name(tag);
    name += '.';
    std::size_t label = 0;
    while (name.size() < length) {
        const bool last = name.size() + 1 == length;
        if (label == LabelChars && !last) {
            name += '.';
            label = 0;
        } else {
            name += static_cast<char>('a' + name.size() % 26);
            ++label;
        }
    }
    return name;
}

// The reverse names of DnsLongAddress and DnsLong6Address, 253 characters each.
inline const std::string& DnsLongName253() {
    static const std::string name = LongName(253, "rev253");
    return name;
}
inline const std::string& DnsLongName6_253() {
    static const std::string name = LongName(253, "rev6253");
    return name;
}

// What the name server knows of one host: the PTR record of its address and the A or AAAA
// record of its name, each sent answer_ms after the query, or never (DnsNeverMs).
struct DnsHost {
    std::string_view name;
    std::string_view address;
    int answer_ms;
    bool stretched = false;  // the name, then a pointer to the question's name (dns::Host)
};
inline const std::array<DnsHost, 12> DnsHosts = {{
    {DnsPromptName, DnsPromptAddress, 0},
    {DnsLateName, DnsLateAddress, DnsLateAnswerMs},
    {DnsSilentName, DnsSilentAddress, DnsNeverMs},
    {DnsPrompt6Name, DnsPrompt6Address, 0},
    {DnsLate6Name, DnsLate6Address, DnsLateAnswerMs},
    {DnsSilent6Name, DnsSilent6Address, DnsNeverMs},
    {DnsLongName253(), DnsLongAddress, 0},
    {DnsLongName6_253(), DnsLong6Address, 0},
    {DnsLineEndName, DnsLineEndAddress, 0},
    {DnsEscapeName, DnsEscapeAddress, 0},
    {DnsBeyondAsciiName, DnsBeyondAsciiAddress, 0},
    {DnsStretchedName, DnsStretchedAddress, 0, true},
}};

// The IPv4 addresses of the hosts file the launcher puts on lo beside 127.0.0.1.
inline constexpr std::array<std::string_view, 5> LoopbackAddresses = {
    ServerAddress, AlphaAddress, NoEntryAddress, LongNameAddress, OverlongNameAddress};
// The other IPv4 addresses on lo: the dual host's and the name server's and its hosts'.
inline constexpr std::array<std::string_view, 10> MoreLoopbackAddresses = {
    DualAddress,      DnsServerAddress,  DnsPromptAddress,      DnsLateAddress,     DnsSilentAddress,
    DnsLongAddress,   DnsLineEndAddress, DnsEscapeAddress,      DnsBeyondAsciiAddress, DnsStretchedAddress};
// Every IPv6 address the launcher puts on lo beside ::1.
inline constexpr std::array<std::string_view, 11> LoopbackAddresses6 = {
    Server6Address,    Alpha6Address,     NoEntry6Address,  LongName6Address,
    OverlongName6Address, Dual6Address,   DnsServer6Address, DnsPrompt6Address,
    DnsLate6Address,   DnsSilent6Address, DnsLong6Address};

inline std::string LongName250() { return LongName(250, "long250"); }
inline std::string LongName255() { return LongName(255, "long255"); }
inline std::string LongName300() { return LongName(300, "long300"); }
inline std::string LongName6_250() { return LongName(250, "six250"); }
inline std::string LongName6_255() { return LongName(255, "six255"); }
inline std::string LongName6_300() { return LongName(300, "six300"); }

// The hosts file of the test network.
inline std::string HostsFile() {
    std::string text = "127.0.0.1 localhost\n";
    text += std::string(ServerAddress) + ' ' + std::string(ServerName) + '\n';
    text += std::string(AlphaAddress) + ' ' + std::string(AlphaName) + '\n';
    text += std::string(LongNameAddress) + ' ' + LongName250() + ' ' + LongName255() + '\n';
    text += std::string(OverlongNameAddress) + ' ' + LongName300() + '\n';
    text += "0.0.0.0 " + std::string(ZeroAddressName) + '\n';
    text += std::string(DualAddress) + ' ' + std::string(DualName) + ' ' + std::string(DualQuietFirstName) + '\n';
    text += std::string(Server6Address) + ' ' + std::string(Server6Name) + '\n';
    text += std::string(Alpha6Address) + ' ' + std::string(Alpha6Name) + '\n';
    text += std::string(LongName6Address) + ' ' + LongName6_250() + ' ' + LongName6_255() + '\n';
    text += std::string(OverlongName6Address) + ' ' + LongName6_300() + '\n';
    text += std::string(Dual6Address) + ' ' + std::string(DualName) + '\n';
    text += std::string(Quiet6Address) + ' ' + std::string(DualQuietFirstName) + '\n';
    return text;
}

}  // namespace testnet
