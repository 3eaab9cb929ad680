// The private test network as the C library's resolver and the sockets see it, in both of
// its modes (run once by plain testnet and once by testnet --dns).
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/netns/testnet.h"
#include "tests/support/support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Checks the laid-out network from inside: the files in /etc, the names they resolve and the
// addresses that sockets can bind or reach. The launcher tells the tests where they run through
// two environment variables; without the first the fixture skips every test, and the second only
// chooses which resolv.conf is expected. Forward lookups go through Addresses, reverse ones
// through ReverseLookup, and SocketAddress turns address text into what bind and connect take. No
// test leaves state behind for another, so they can run in any order.
bool InTestnet() {
    const char* flag = std::getenv(testnet::EnvironmentFlag.data());
    return flag != nullptr && std::string_view(flag) == "1";
}

// The variable's presence alone counts here, whatever its value, while InTestnet insists on "1".
bool WithDns() { return std::getenv(testnet::DnsEnvironmentFlag.data()) != nullptr; }

// A skip in SetUp keeps the test body from running, so the tests themselves need no check that the
// network is there.
class Testnet : public ::testing::Test {
protected:
    void SetUp() override {
        if (!InTestnet()) {
            GTEST_SKIP() << "needs the private test network: run through the testnet launcher";
        }
    }
};

// Every address getaddrinfo gives for a name, in its order; empty when it gives none.
std::vector<std::string> Addresses(std::string_view name, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    // One socket type gives one entry per address; without it getaddrinfo repeats each address for
    // stream, datagram and raw, and the exact comparisons in the tests would fail.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::vector<std::string> found;
    // Every EAI_ code becomes an empty list, so callers cannot tell "no such name" from a resolver
    // that gave up. There is no list to free on this path.
    if (::getaddrinfo(std::string(name).c_str(), nullptr, &hints, &list) != 0) {
        return found;
    }
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        std::array<char, NI_MAXHOST> text{};
        // NI_NUMERICHOST writes the address as text without asking the resolver again.
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text.data(), text.size(), nullptr, 0, NI_NUMERICHOST) == 0) {
            found.emplace_back(text.data());
        }
    }
    ::freeaddrinfo(list);
    return found;
}

// A colon in the text selects IPv6. The storage starts zeroed, so an IPv6 scope id stays 0 until
// the caller sets it. The length is that of the family's own structure, not of sockaddr_storage,
// and goes to bind or connect along with the result. Text that does not parse records a failure
// but still returns, with the address left zero.
sockaddr_storage SocketAddress(std::string_view text, std::uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    const std::string address(text);
    if (address.find(':') == std::string::npos) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &in->sin_addr), 1) << address;
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr), 1) << address;
        length = sizeof *in6;
    }
    return storage;
}

// The name getnameinfo gives for an address with NI_NAMEREQD, or the EAI_ code, and how long it took.
struct Lookup {
    std::string name;
    int error = 0;
    Clock::duration took{};
};
Lookup ReverseLookup(std::string_view address) {
    socklen_t length = 0;
    const sockaddr_storage place = SocketAddress(address, 0, length);
    // Has to hold the 300-character name of the hosts file and its terminating null.
    std::vector<char> host(1025);
    Lookup result;
    const auto start = Clock::now();
    // Without NI_NAMEREQD an address that has no name would succeed and give its own numeric text,
    // and the tests for missing names could not see the difference.
    result.error = ::getnameinfo(reinterpret_cast<const sockaddr*>(&place), length, host.data(),
                                 static_cast<socklen_t>(host.size()), nullptr, 0, NI_NAMEREQD);
    result.took = Clock::now() - start;
    if (result.error == 0) {
        result.name = host.data();
    }
    return result;
}

// Compares whole files, so the texts here have to change together with those the launcher's main
// writes.
TEST_F(Testnet, TheFilesAreTheNetworksOwn) {
    EXPECT_EQ(support::ReadFile("/etc/hosts"), testnet::HostsFile());
    EXPECT_EQ(support::ReadFile("/etc/nsswitch.conf"), "hosts: files dns\n");
    const std::string resolver = WithDns() ? "nameserver " + std::string(testnet::DnsServerAddress) + "\n"
                                           : "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    EXPECT_EQ(support::ReadFile("/etc/resolv.conf"), resolver);
}

TEST_F(Testnet, TheHostsFileNamesNoneOfTheNameServersHosts) {
    const std::string hosts = testnet::HostsFile();
    for (const testnet::DnsHost& host : testnet::DnsHosts) {
        EXPECT_EQ(hosts.find(std::string(host.address) + ' '), std::string::npos) << host.address;
        EXPECT_EQ(hosts.find(host.name), std::string::npos) << host.name;
    }
}

TEST_F(Testnet, EveryAddressIsOnLoAndUsableAtOnce) {
    // Binding fails (EADDRNOTAVAIL) for an address that is missing or still tentative.
    std::vector<std::string_view> all(testnet::LoopbackAddresses.begin(), testnet::LoopbackAddresses.end());
    all.insert(all.end(), testnet::MoreLoopbackAddresses.begin(), testnet::MoreLoopbackAddresses.end());
    all.insert(all.end(), testnet::LoopbackAddresses6.begin(), testnet::LoopbackAddresses6.end());
    for (const std::string_view address : all) {
        socklen_t length = 0;
        const sockaddr_storage place = SocketAddress(address, 0, length);
        // Each address takes a new socket, since a bound one cannot be bound a second time. Port 0
        // lets the kernel choose a free port, so nothing can collide.
        support::UniqueFd fd(::socket(place.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(fd.valid());
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&place), length), 0)
            << address << ": " << std::strerror(errno);
    }
    // The quiet address is routed away, not local.
    socklen_t length = 0;
    // The launcher gives this prefix only a unicast route to a device, which makes it reachable in
    // the routing table but not an address of this machine, so a plain bind has to fail.
    const sockaddr_storage quiet = SocketAddress(testnet::Quiet6Address, 0, length);
    support::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_NE(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&quiet), length), 0);
}

TEST_F(Testnet, TheLinkLocalAddressIsOnLoAndNeedsItsLink) {
    const unsigned lo = ::if_nametoindex(std::string(testnet::LinkLocalDevice).c_str());
    ASSERT_NE(lo, 0u);
    for (const unsigned scope : {lo, 0u}) {
        SCOPED_TRACE(scope);
        socklen_t length = 0;
        sockaddr_storage place = SocketAddress(testnet::LinkLocal6Address, 0, length);
        // SocketAddress leaves the scope id at 0, so the link has to be filled in here; the second
        // pass keeps 0 on purpose.
        reinterpret_cast<sockaddr_in6*>(&place)->sin6_scope_id = scope;
        support::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(fd.valid());
        errno = 0;
        const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&place), length);
        // Usable at once on its link; without one the kernel cannot place it.
        EXPECT_EQ(bound == 0 ? 0 : errno, scope == lo ? 0 : EINVAL) << std::strerror(errno);
    }
}

TEST_F(Testnet, IPv6NamesResolveBothWays) {
    // The 250- and 255-character names share one address, and its reverse lookup gives the
    // 250-character one for both. The 300-character name has an address to itself, so it comes
    // back whole.
    const struct {
        std::string name;
        std::string_view address;
        std::string official;  // the reverse lookup's answer
    } cases[] = {
        {std::string(testnet::Server6Name), testnet::Server6Address, std::string(testnet::Server6Name)},
        {std::string(testnet::Alpha6Name), testnet::Alpha6Address, std::string(testnet::Alpha6Name)},
        {testnet::LongName6_250(), testnet::LongName6Address, testnet::LongName6_250()},
        {testnet::LongName6_255(), testnet::LongName6Address, testnet::LongName6_250()},
        {testnet::LongName6_300(), testnet::OverlongName6Address, testnet::LongName6_300()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        EXPECT_EQ(Addresses(c.name, AF_UNSPEC), std::vector<std::string>{std::string(c.address)});
        // The names have IPv6 addresses only, so asking for IPv4 must give nothing, not a mapped
        // address.
        EXPECT_EQ(Addresses(c.name, AF_INET), std::vector<std::string>{});
        const Lookup reverse = ReverseLookup(c.address);
        EXPECT_EQ(reverse.error, 0) << gai_strerror(reverse.error);
        EXPECT_EQ(reverse.name, c.official);
        // Without --dns resolv.conf sets a timeout of 1 s, so a lookup that waited for a name
        // server even once would overrun this limit.
        EXPECT_LT(reverse.took, 500ms);
    }
    // Guards the table above: if the helpers gave shorter names, its long-name cases would pass
    // without testing any length limit.
    ASSERT_EQ(testnet::LongName6_300().size(), 300u);
    ASSERT_EQ(testnet::LongName6_255().size(), 255u);
}

TEST_F(Testnet, AddressesWithoutANameFailAtOnce) {
    for (const std::string_view address : {testnet::NoEntryAddress, testnet::NoEntry6Address}) {
        const Lookup reverse = ReverseLookup(address);
        // Only failure is asked for, not a particular EAI_ code, because this runs both with and
        // without a name server that answers.
        EXPECT_NE(reverse.error, 0) << address << " is " << reverse.name;
        EXPECT_LT(reverse.took, 500ms) << address;
    }
}

TEST_F(Testnet, UnknownNamesFailAtOnce) {
    // One name without a dot and one with dots, as the resolver may treat the two differently when
    // it applies a search domain.
    for (const std::string_view name : {"no-such-host", "no-such.host.test"}) {
        const auto start = Clock::now();
        EXPECT_EQ(Addresses(name, AF_UNSPEC), std::vector<std::string>{}) << name;
        EXPECT_LT(Clock::now() - start, 500ms) << name;
    }
}

// getaddrinfo's order (RFC 6724 with the default gai.conf): IPv6 first when both are usable.
TEST_F(Testnet, DualNamesGiveTheIPv6AddressFirst) {
    EXPECT_EQ(Addresses(testnet::DualName, AF_UNSPEC),
              (std::vector<std::string>{std::string(testnet::Dual6Address), std::string(testnet::DualAddress)}));
    // The quiet address sorts first although nothing there answers: the order depends on whether a
    // route and a source address exist, not on a reply. A client that tries the addresses in order
    // therefore meets the silent one before the working one.
    EXPECT_EQ(Addresses(testnet::DualQuietFirstName, AF_UNSPEC),
              (std::vector<std::string>{std::string(testnet::Quiet6Address), std::string(testnet::DualAddress)}));
    EXPECT_EQ(Addresses(testnet::DualName, AF_INET), std::vector<std::string>{std::string(testnet::DualAddress)});
}

TEST_F(Testnet, TheQuietAddressNeverAnswersWhereALocalOneRefuses) {
    const std::uint16_t port = support::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    const auto start = Clock::now();
    // The address is local and the port has no listener, so the kernel itself refuses the
    // connection at once.
    support::UniqueFd refused = support::ConnectIPv6(testnet::Dual6Address, port, 2000);
    EXPECT_FALSE(refused.valid());
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_LT(Clock::now() - start, 500ms);

    // The same port as before, so the address alone makes the difference: the packets vanish in
    // the quiet device and only the time limit ends the attempt.
    support::UniqueFd quiet = support::ConnectIPv6(testnet::Quiet6Address, port, 700);
    EXPECT_FALSE(quiet.valid());
    EXPECT_EQ(errno, ETIMEDOUT);
}

// A dual-stack listener on the port FreeLoopbackPort gives, reached from named sources of both
// families; an IPv4 caller arrives as an IPv4-mapped address.
TEST_F(Testnet, CallersOfBothFamiliesReachADualStackListener) {
    const std::uint16_t port = support::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    support::UniqueFd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener.valid());
    const int off = 0;
    // Has to come before bind. It is set explicitly because the system default may make IPv6
    // sockets refuse IPv4 callers.
    ASSERT_EQ(::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
    // The zeroed address is ::, which listens on every local address of both families.
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(port);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener.get(), 8), 0);

    const struct {
        std::string_view target, source, seen;
    } cases[] = {
        {testnet::Server6Address, testnet::Alpha6Address, testnet::Alpha6Address},
        {"::1", testnet::NoEntry6Address, testnet::NoEntry6Address},
        {testnet::ServerAddress, testnet::AlphaAddress, "::ffff:10.0.0.5"},
    };
    for (const auto& c : cases) {
        const bool six = c.target.find(':') != std::string_view::npos;
        support::UniqueFd caller = six ? support::ConnectIPv6(c.target, port, 2000, c.source)
                                       : support::ConnectIPv4(c.target, port, 2000, c.source);
        ASSERT_TRUE(caller.valid()) << c.target << ": " << std::strerror(errno);
        sockaddr_in6 peer{};
        socklen_t length = sizeof peer;
        // The kernel completes the connection in the listen queue, so connecting first and
        // accepting afterwards works in a single thread. Each round accepts its own caller, so the
        // queue never holds an earlier one.
        support::UniqueFd accepted(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted.valid());
        std::array<char, INET6_ADDRSTRLEN> text{};
        ASSERT_NE(::inet_ntop(AF_INET6, &peer.sin6_addr, text.data(), text.size()), nullptr);
        EXPECT_EQ(std::string(text.data()), c.seen) << c.target;
    }
}

// Every address of the caller ranges is local: a caller bound to it (an IPv6 one with
// IP_FREEBIND) reaches a listener, which sees that address.
TEST_F(Testnet, EveryCallerRangeAddressIsASourceOfItsOwn) {
    const std::uint16_t port = support::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    for (const bool v6 : {false, true}) {
        const std::string_view server = v6 ? testnet::Server6Address : testnet::ServerAddress;
        socklen_t length = 0;
        const sockaddr_storage listen_at = SocketAddress(server, port, length);
        support::UniqueFd listener(::socket(listen_at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(listener.valid());
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&listen_at), length), 0)
            << std::strerror(errno);
        ASSERT_EQ(::listen(listener.get(), 8), 0);
        // The first and last caller of each range stand for the whole: a route too narrow for the
        // range would leave the last one out.
        for (const std::string& source :
             {testnet::SilentCaller(0, v6), testnet::SilentCaller(testnet::SilentCallers - 1, v6),
              testnet::HonestCaller(0, v6), testnet::HonestCaller(testnet::HonestCallers - 1, v6)}) {
            SCOPED_TRACE(source);
            // Overwrites the length used for the listener, which is harmless because source and
            // server are of the same family; connect below relies on that.
            const sockaddr_storage from = SocketAddress(source, 0, length);
            support::UniqueFd caller(::socket(from.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const int one = 1;
            // With this option bind also accepts addresses that are not local, so a successful
            // bind proves nothing here. The proof is that the connection completes and the
            // listener sees the source.
            ASSERT_EQ(::setsockopt(caller.get(), SOL_IP, IP_FREEBIND, &one, sizeof one), 0);
            ASSERT_EQ(::bind(caller.get(), reinterpret_cast<const sockaddr*>(&from), length), 0) << std::strerror(errno);
            ASSERT_EQ(::connect(caller.get(), reinterpret_cast<const sockaddr*>(&listen_at), length), 0)
                << std::strerror(errno);
            sockaddr_storage peer{};
            socklen_t peer_length = sizeof peer;
            support::UniqueFd accepted(
                ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC));
            ASSERT_TRUE(accepted.valid());
            std::array<char, INET6_ADDRSTRLEN> text{};
            // The address sits at a different offset in the two structures, so the family decides
            // where inet_ntop reads.
            const void* bytes = v6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr)
                                   : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr);
            ASSERT_NE(::inet_ntop(peer.ss_family, bytes, text.data(), text.size()), nullptr);
            // Passes the source through inet_pton and inet_ntop, so both sides are in the same
            // canonical spelling; 2001:db8:0::1 and 2001:db8::1 would otherwise differ as text.
            std::array<std::uint8_t, 16> expected{};
            std::array<char, INET6_ADDRSTRLEN> expected_text{};
            ::inet_pton(peer.ss_family, source.c_str(), expected.data());
            ::inet_ntop(peer.ss_family, expected.data(), expected_text.data(), expected_text.size());
            EXPECT_EQ(std::string(text.data()), std::string(expected_text.data()));
        }
    }
    // Next to the ranges nothing is local.
    for (const std::string_view outside : {"10.66.1.1", "10.79.0.1", "10.89.0.1", "10.192.0.1"}) {
        socklen_t length = 0;
        const sockaddr_storage place = SocketAddress(outside, 0, length);
        support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // IP_FREEBIND is left off here, since with it bind would accept these addresses too.
        EXPECT_NE(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&place), length), 0) << outside;
    }
}

TEST_F(Testnet, ConnectIPv6RefusesTextThatIsNoIPv6Address) {
    // An IPv4 address, a host name, empty text and an IPv6 address with an unknown link: each must
    // be rejected as text, without a lookup or a connection attempt.
    for (const std::string_view bad : {"10.0.0.1", "testserver6", "", "2001:db8::1%lo0x"}) {
        // Cleared each time, so that EINVAL left by the previous text cannot satisfy the check.
        errno = 0;
        EXPECT_FALSE(support::ConnectIPv6(bad, 1, 100).valid()) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    errno = 0;
    // The target is valid this time; the IPv4 source alone must cause the refusal.
    EXPECT_FALSE(support::ConnectIPv6("::1", 1, 100, "10.0.0.5").valid());
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
