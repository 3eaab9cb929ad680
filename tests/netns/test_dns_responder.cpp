// The test network's own name server (testnet --dns), through the C library's resolver: each
// of its hosts answers at once, late or never, and none of them holds up another.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/netns/testnet.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class NameServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv(testnet::DnsEnvironmentFlag.data()) == nullptr) {
            GTEST_SKIP() << "needs the test network with its name server: run through testnet --dns";
        }
    }
};

struct Outcome {
    std::string name;  // empty on failure
    int error = 0;     // getnameinfo's or getaddrinfo's EAI_ code, or gethostbyaddr_r's h_errno
    Clock::duration took{};
};

// getnameinfo with NI_NAMEREQD: a name from the resolver or nothing.
Outcome ByGetNameInfo(std::string_view address) {
    sockaddr_storage place{};
    socklen_t length = 0;
    const std::string text(address);
    if (text.find(':') == std::string::npos) {
        auto* in = reinterpret_cast<sockaddr_in*>(&place);
        in->sin_family = AF_INET;
        ::inet_pton(AF_INET, text.c_str(), &in->sin_addr);
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&place);
        in6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
        length = sizeof *in6;
    }
    std::array<char, NI_MAXHOST> host{};
    Outcome outcome;
    const auto start = Clock::now();
    outcome.error = ::getnameinfo(reinterpret_cast<const sockaddr*>(&place), length, host.data(), host.size(),
                                  nullptr, 0, NI_NAMEREQD);
    outcome.took = Clock::now() - start;
    if (outcome.error == 0) {
        outcome.name = host.data();
    }
    return outcome;
}

// gethostbyaddr_r, the call the server makes.
Outcome ByGetHostByAddr(std::string_view address) {
    const std::string text(address);
    const int family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
    std::array<std::uint8_t, 16> bytes{};
    ::inet_pton(family, text.c_str(), bytes.data());
    hostent entry{};
    hostent* found = nullptr;
    std::vector<char> buffer(8192);
    Outcome outcome;
    const auto start = Clock::now();
    const int rc = ::gethostbyaddr_r(bytes.data(), family == AF_INET ? 4 : 16, family, &entry, buffer.data(),
                                     buffer.size(), &found, &outcome.error);
    outcome.took = Clock::now() - start;
    if (rc == 0 && found != nullptr) {
        outcome.name = found->h_name;
        outcome.error = 0;
    }
    return outcome;
}

// getaddrinfo: the first address of a name.
Outcome ByGetAddrInfo(std::string_view name) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    Outcome outcome;
    const auto start = Clock::now();
    outcome.error = ::getaddrinfo(std::string(name).c_str(), nullptr, &hints, &list);
    outcome.took = Clock::now() - start;
    if (outcome.error == 0) {
        std::array<char, NI_MAXHOST> text{};
        ::getnameinfo(list->ai_addr, list->ai_addrlen, text.data(), text.size(), nullptr, 0, NI_NUMERICHOST);
        outcome.name = text.data();
        ::freeaddrinfo(list);
    }
    return outcome;
}

enum class Call { NameInfo, HostByAddr, AddrInfo };

struct Case {
    std::string_view what;
    Call call;
    std::string_view asked;     // an address, or a name for AddrInfo
    std::string_view expected;  // empty: the lookup fails
    int min_ms;
    int max_ms;
};

// With the resolver's defaults a query that is never answered costs two tries of 5 s.
constexpr int PromptMs = 500;
constexpr int LateMinMs = testnet::DnsLateAnswerMs - 500;
constexpr int LateMaxMs = testnet::DnsLateAnswerMs + 2000;
constexpr int SilentMinMs = 8000;
constexpr int SilentMaxMs = 15000;

Outcome Perform(const Case& c) {
    switch (c.call) {
        case Call::NameInfo:
            return ByGetNameInfo(c.asked);
        case Call::HostByAddr:
            return ByGetHostByAddr(c.asked);
        case Call::AddrInfo:
            return ByGetAddrInfo(c.asked);
    }
    return {};
}

void Check(const Case& c, const Outcome& outcome) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome.name, c.expected) << "error " << outcome.error;
    if (c.expected.empty()) {
        EXPECT_NE(outcome.error, 0);
    }
    const auto ms = std::chrono::duration_cast<milliseconds>(outcome.took).count();
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LT(ms, c.max_ms);
}

TEST_F(NameServer, PromptHostsAnswerAtOnceUnknownOnesFailAtOnce) {
    const Case cases[] = {
        {"PTR prompt, getnameinfo", Call::NameInfo, testnet::DnsPromptAddress, testnet::DnsPromptName, 0, PromptMs},
        {"PTR prompt, gethostbyaddr_r", Call::HostByAddr, testnet::DnsPromptAddress, testnet::DnsPromptName, 0, PromptMs},
        {"PTR prompt6, getnameinfo", Call::NameInfo, testnet::DnsPrompt6Address, testnet::DnsPrompt6Name, 0, PromptMs},
        {"PTR prompt6, gethostbyaddr_r", Call::HostByAddr, testnet::DnsPrompt6Address, testnet::DnsPrompt6Name, 0,
         PromptMs},
        {"A prompt", Call::AddrInfo, testnet::DnsPromptName, testnet::DnsPromptAddress, 0, PromptMs},
        {"AAAA prompt6", Call::AddrInfo, testnet::DnsPrompt6Name, testnet::DnsPrompt6Address, 0, PromptMs},
        // The hosts file still comes first.
        {"files before dns", Call::HostByAddr, testnet::AlphaAddress, testnet::AlphaName, 0, PromptMs},
        // The honest caller ranges: a name made from the address, at once.
        {"PTR honest range", Call::HostByAddr, "10.77.0.8", "10-77-0-8.honest.dns.test", 0, PromptMs},
        {"PTR honest range, last", Call::NameInfo, "10.77.255.250", "10-77-255-250.honest.dns.test", 0, PromptMs},
        {"PTR honest6 range", Call::HostByAddr, "2001:db8:77::3:fa", "2001-db8-77--3-fa.honest6.dns.test", 0,
         PromptMs},
        {"PTR unknown", Call::NameInfo, "10.0.0.99", "", 0, PromptMs},
        {"PTR unknown6", Call::NameInfo, "2001:db8::99", "", 0, PromptMs},
        {"PTR no entry", Call::HostByAddr, testnet::NoEntryAddress, "", 0, PromptMs},
        {"name unknown", Call::AddrInfo, "nothing.dns.test", "", 0, PromptMs},
    };
    for (const Case& c : cases) {
        Check(c, Perform(c));
    }
    // NXDOMAIN, not a resolver that gave up: the name is known not to exist.
    EXPECT_EQ(ByGetNameInfo("10.0.0.99").error, EAI_NONAME);
    EXPECT_EQ(ByGetHostByAddr("10.0.0.99").error, HOST_NOT_FOUND);
}

// All at once: late and silent lookups are started first, prompt ones a moment later, and
// every one ends when its own host answers (or the resolver gives up), not when another does.
TEST_F(NameServer, LateAndSilentHostsHoldUpNoOtherLookup) {
    const Case slow[] = {
        {"PTR late", Call::HostByAddr, testnet::DnsLateAddress, testnet::DnsLateName, LateMinMs, LateMaxMs},
        {"PTR late6", Call::NameInfo, testnet::DnsLate6Address, testnet::DnsLate6Name, LateMinMs, LateMaxMs},
        {"A late", Call::AddrInfo, testnet::DnsLateName, testnet::DnsLateAddress, LateMinMs, LateMaxMs},
        {"PTR silent", Call::HostByAddr, testnet::DnsSilentAddress, "", SilentMinMs, SilentMaxMs},
        {"PTR silent, getnameinfo", Call::NameInfo, testnet::DnsSilentAddress, "", SilentMinMs, SilentMaxMs},
        {"PTR silent6", Call::NameInfo, testnet::DnsSilent6Address, "", SilentMinMs, SilentMaxMs},
        {"A silent", Call::AddrInfo, testnet::DnsSilentName, "", SilentMinMs, SilentMaxMs},
        {"PTR silent range", Call::HostByAddr, "10.66.0.250", "", SilentMinMs, SilentMaxMs},
        {"PTR silent6 range", Call::HostByAddr, "2001:db8:66::fa", "", SilentMinMs, SilentMaxMs},
    };
    const Case prompt[] = {
        {"PTR prompt beside them", Call::HostByAddr, testnet::DnsPromptAddress, testnet::DnsPromptName, 0, PromptMs},
        {"PTR prompt6 beside them", Call::NameInfo, testnet::DnsPrompt6Address, testnet::DnsPrompt6Name, 0,
         PromptMs},
        {"PTR unknown beside them", Call::NameInfo, "10.0.0.98", "", 0, PromptMs},
        {"PTR honest range beside them", Call::HostByAddr, "10.77.1.1", "10-77-1-1.honest.dns.test", 0, PromptMs},
    };
    std::vector<Outcome> slow_outcomes(std::size(slow));
    std::vector<Outcome> prompt_outcomes(std::size(prompt));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(slow); ++i) {
        threads.emplace_back([&, i] { slow_outcomes[i] = Perform(slow[i]); });
    }
    std::this_thread::sleep_for(milliseconds(300));  // their queries are out by now
    for (std::size_t i = 0; i < std::size(prompt); ++i) {
        threads.emplace_back([&, i] { prompt_outcomes[i] = Perform(prompt[i]); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < std::size(slow); ++i) {
        Check(slow[i], slow_outcomes[i]);
    }
    for (std::size_t i = 0; i < std::size(prompt); ++i) {
        Check(prompt[i], prompt_outcomes[i]);
    }
    // The resolver gave up on the silent host: a temporary failure, not "no such name".
    EXPECT_EQ(slow_outcomes[4].error, EAI_AGAIN);
}

// The name server also answers on its IPv6 address, which resolv.conf does not name.
TEST_F(NameServer, AnswersOnItsIPv6AddressToo) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 server{};
    server.sin6_family = AF_INET6;
    server.sin6_port = htons(53);
    ASSERT_EQ(::inet_pton(AF_INET6, std::string(testnet::DnsServer6Address).c_str(), &server.sin6_addr), 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
    // A query for "prompt.dns.test" A, id 0x4242.
    std::vector<std::uint8_t> query = {0x42, 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const std::string_view label : {"prompt", "dns", "test"}) {
        query.push_back(static_cast<std::uint8_t>(label.size()));
        query.insert(query.end(), label.begin(), label.end());
    }
    query.insert(query.end(), {0, 0, 1, 0, 1});
    ASSERT_EQ(::send(fd, query.data(), query.size(), 0), static_cast<ssize_t>(query.size()));
    pollfd entry{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
    std::array<std::uint8_t, 512> reply{};
    const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    ::close(fd);
    ASSERT_EQ(n, static_cast<ssize_t>(query.size() + 16));
    EXPECT_EQ(reply[0], 0x42);
    EXPECT_EQ(reply[1], 0x42);
    EXPECT_EQ(reply[7], 1);  // one answer
    std::array<std::uint8_t, 4> expected{};
    ::inet_pton(AF_INET, std::string(testnet::DnsPromptAddress).c_str(), expected.data());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reply.begin() + n - 4));
}

}  // namespace
