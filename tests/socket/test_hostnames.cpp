#include "socket/hostnames.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/netns/testnet.h"

// The test is linked with --wrap=gethostbyaddr_r: once armed, this stands in for the C
// library's reentrant reverse lookup, needing a work area of at least needBytes and
// recording every area size and call it was handed.
namespace fake {
// Set just around the lookup under test; while false the wrapper passes straight through to the C
// library.
bool armed = false;
// Compared with the size offered: 1025 refuses an area of 1024 with ERANGE and accepts the next
// one of 2048.
std::size_t needBytes = 0;
int result = 0;                           // returned when the area is large enough
std::optional<std::string> name;          // the entry's official name; nullopt: no name
bool found = true;                        // false: no entry (HOST_NOT_FOUND)
// Grows by one per armed call, refused calls included. The wrapper doesn't empty it, so a test
// clears it before each lookup it wants to judge.
std::vector<std::size_t> areas;
std::vector<std::pair<socklen_t, int>> lengthsAndTypes;
}  // namespace fake

// Likewise --wrap=getaddrinfo and --wrap=freeaddrinfo: once armed, the forward lookup gets
// the list of addresses given here, and what it asked with is recorded.
namespace fakeList {
// Governs both wrappers and must not change between a lookup and the freeing of its list: entries
// made here come from new FakeEntry, which the C library's freeaddrinfo can't release, nor can
// delete release a list of the library's.
bool armed = false;
// An IPv6 text may end in "%N" to give the entry a scope id.
std::vector<std::pair<int, std::string>> addresses;  // family, textual address
// Nonzero is returned before a list is built, whatever addresses holds.
int result = 0;
std::optional<std::string> name;
// A copy of the caller's structure, since the caller's own may be gone once the lookup has
// returned.
std::optional<addrinfo> hints;
// Counts calls of the wrapper, not entries, so a list of seven freed properly adds 1.
int freed = 0;
}  // namespace fakeList

extern "C" {
// With --wrap the linker sends calls of getaddrinfo to __wrap_getaddrinfo and resolves
// __real_getaddrinfo to the C library's function. That works on plain symbol names, hence the C
// linkage.
int __real_getaddrinfo(const char* name, const char* service, const addrinfo* hints, addrinfo** list);
void __real_freeaddrinfo(addrinfo* list);

// Each entry and its address in one block, so that freeing is one delete per entry.
struct FakeEntry {
    addrinfo info;
    // Large enough and aligned for a record of either family. info.ai_addr points into it, so an
    // entry must stay where it was allocated.
    sockaddr_storage address;
};

int __wrap_getaddrinfo(const char* name, const char* service, const addrinfo* hints, addrinfo** list) {
    if (!fakeList::armed) {
        return __real_getaddrinfo(name, service, hints, list);
    }
    // Name and hints are recorded before the failure check, so a test can also see what a failing
    // lookup asked with.
    fakeList::name = name != nullptr ? std::optional<std::string>(name) : std::nullopt;
    fakeList::hints = hints != nullptr ? std::optional<addrinfo>(*hints) : std::nullopt;
    if (fakeList::result != 0) {
        return fakeList::result;
    }
    addrinfo* head = nullptr;
    // tail is the address of the pointer to fill next: head at first, then the ai_next of the
    // latest entry. This keeps the order of addresses without a special case for the first one.
    addrinfo** tail = &head;
    for (const auto& [family, text] : fakeList::addresses) {
        // The braces zero the whole block, so ai_next is null on the last entry and a scope id
        // stays 0 unless set below.
        auto* entry = new FakeEntry{};
        entry->info.ai_family = family;
        entry->info.ai_socktype = SOCK_STREAM;
        entry->info.ai_addr = reinterpret_cast<sockaddr*>(&entry->address);
        if (family == AF_INET6) {
            auto* record = reinterpret_cast<sockaddr_in6*>(&entry->address);
            record->sin6_family = AF_INET6;
            // "address%N": the scope id N, as the resolver gives it for a scoped address.
            const std::size_t percent = text.find('%');
            ::inet_pton(AF_INET6, text.substr(0, percent).c_str(), &record->sin6_addr);
            // For "fe80::1%2" the sign is at index 7: the seven characters before it are the
            // address and "2" becomes the scope id. Without a sign, substr takes the whole text
            // and the scope id stays 0.
            if (percent != std::string::npos) {
                record->sin6_scope_id = static_cast<std::uint32_t>(std::stoul(text.substr(percent + 1)));
            }
            entry->info.ai_addrlen = sizeof(sockaddr_in6);
        } else {
            auto* record = reinterpret_cast<sockaddr_in*>(&entry->address);
            // Any family other than AF_INET6 lands here and keeps its own number. An AF_UNIX entry
            // thus carries a readable IPv4 address, and just its family can tell the module to
            // leave it out.
            record->sin_family = static_cast<sa_family_t>(family);
            ::inet_pton(AF_INET, text.c_str(), &record->sin_addr);
            entry->info.ai_addrlen = sizeof(sockaddr_in);
        }
        *tail = &entry->info;
        tail = &entry->info.ai_next;
    }
    *list = head;
    // With no addresses this is a success with a null list, which the caller has to cope with.
    return 0;
}

void __wrap_freeaddrinfo(addrinfo* list) {
    if (!fakeList::armed) {
        __real_freeaddrinfo(list);
        return;
    }
    ++fakeList::freed;
    while (list != nullptr) {
        // Read before the delete, since the link lies inside the block being freed.
        addrinfo* next = list->ai_next;
        delete reinterpret_cast<FakeEntry*>(list);  // info is FakeEntry's first member
        list = next;
    }
}

int __real_gethostbyaddr_r(const void* addr, socklen_t len, int type, hostent* entry, char* area,
                           std::size_t areaBytes, hostent** result, int* lookupError);

int __wrap_gethostbyaddr_r(const void* addr, socklen_t len, int type, hostent* entry, char* area,
                           std::size_t areaBytes, hostent** result, int* lookupError) {
    if (!fake::armed) {
        return __real_gethostbyaddr_r(addr, len, type, entry, area, areaBytes, result, lookupError);
    }
    // Recorded before the size check, so the sizes that were refused appear too, in the order they
    // were tried.
    fake::areas.push_back(areaBytes);
    fake::lengthsAndTypes.emplace_back(len, type);
    *result = nullptr;
    // ERANGE together with NETDB_INTERNAL is how the C library asks for a larger work area; the
    // caller is expected to retry with one.
    if (areaBytes < fake::needBytes) {
        *lookupError = NETDB_INTERNAL;
        return ERANGE;
    }
    // found == false with result 0 returns 0 and a null *result, so a return of 0 alone doesn't
    // mean an entry was found. A nonzero result with found == true reports TRY_AGAIN instead.
    if (fake::result != 0 || !fake::found) {
        *lookupError = fake::found ? TRY_AGAIN : HOST_NOT_FOUND;
        return fake::result;
    }
    *entry = hostent{};
    // Without a name the entry is still a success, with a null h_name that the caller must not
    // read as a string.
    if (fake::name) {
        if (fake::name->size() + 1 > areaBytes) {
            return ERANGE;
        }
        // The name lives in the caller's work area, as with the C library: h_name is valid just as
        // long as that area, so the module must copy it before letting the area go.
        std::memcpy(area, fake::name->c_str(), fake::name->size() + 1);
        entry->h_name = area;
    }
    *result = entry;
    return 0;
}
}

// Failures name an address as text and scope, not as the entry's raw bytes.
void PrintTo(const NetAddress& entry, std::ostream* os) {
    // INET6_ADDRSTRLEN is enough for either family. A family other than AF_INET is shown as IPv6,
    // and the zeroed buffer prints as empty text if the conversion fails.
    std::array<char, INET6_ADDRSTRLEN> text{};
    ::inet_ntop(entry.family == AF_INET ? AF_INET : AF_INET6, entry.bytes.data(), text.data(), text.size());
    *os << "family " << entry.family << ' ' << text.data() << " scope " << entry.scope_id;
}

namespace {

using namespace std::chrono_literals;

// These look-ups need the private test network's hosts file and host name.
class HostNames : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running. The flag has to be exactly "1"; unset or
    // another value skips. getenv needs a terminated string, so the view must cover one whose
    // terminator follows.
    void SetUp() override {
        const char* flag = std::getenv(testnet::EnvironmentFlag.data());
        if (flag == nullptr || std::string_view(flag) != "1") {
            GTEST_SKIP() << "needs the private test network: run through the testnet launcher";
        }
    }
};

std::uint32_t Address(std::string_view dotted) {
    in_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET, std::string(dotted).c_str(), &address), 1) << dotted;
    return address.s_addr;
}

// Copies the bytes in memory order, so a comparison with {10, 0, 0, 5} says the same on a host of
// either byte order.
std::array<std::uint8_t, 4> BytesOf(std::uint32_t value) {
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &value, bytes.size());
    return bytes;
}

TEST_F(HostNames, HostAddressGivesTheBytesInNetworkOrder) {
    using Bytes = std::array<std::uint8_t, 4>;
    EXPECT_EQ(BytesOf(HostAddress(testnet::AlphaName)), (Bytes{10, 0, 0, 5}));
    EXPECT_EQ(BytesOf(HostAddress(testnet::ServerName)), (Bytes{10, 0, 0, 1}));
    EXPECT_EQ(HostAddress(testnet::LongName250()), Address(testnet::LongNameAddress));
}

TEST_F(HostNames, HostAddressIsZeroWhenNoAddressIsFound) {
    // An unknown name, a name without a usable address and the empty string give the same 0; a
    // caller can't tell the reasons apart.
    const std::string_view names[] = {"no-such-host", testnet::ZeroAddressName, ""};
    for (const std::string_view name : names) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(HostAddress(name), 0u) << name;
        // The bound catches a lookup that goes on to wait for a name server that doesn't answer,
        // which usually takes seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << name;
    }
}

TEST_F(HostNames, A255CharacterNameReachesTheResolverWhole) {
    const std::string name = testnet::LongName255();
    // Fatal, because the checks below mean something just at the 255-character limit.
    ASSERT_EQ(name.size(), 255u);
    EXPECT_EQ(HostAddress(name), Address(testnet::LongNameAddress));
    // One character short is another name, which the hosts file does not know.
    EXPECT_EQ(HostAddress(std::string_view(name).substr(0, 254)), 0u);

    // Asked for by its 255-character name, the entry comes back with its official name of 250
    // characters: the longer name is an alias, and the result isn't an echo of the question.
    const ::hostent* entry = TcpGetHostByName(name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(entry->h_name), testnet::LongName250());
}

TEST_F(HostNames, HostNameOfGivesTheOfficialNameCutTo255) {
    const std::string overlong = testnet::LongName300();
    // At 300 characters the official name is 45 over the limit; the lookup must give its first 255
    // characters rather than fail.
    ASSERT_EQ(overlong.size(), 300u);
    const struct {
        std::string_view address;
        // An address without an entry gives the fixed text "hostname not found", not an empty
        // string.
        std::string name;
    } cases[] = {
        {testnet::AlphaAddress, std::string(testnet::AlphaName)},
        {testnet::ServerAddress, std::string(testnet::ServerName)},
        {testnet::NoEntryAddress, "hostname not found"},
        {testnet::LongNameAddress, testnet::LongName250()},
        {testnet::OverlongNameAddress, overlong.substr(0, 255)},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(HostNameOf(Address(c.address)), c.name) << c.address;
        // Also bounds the lookup without an entry, where the resolver has run through all its
        // sources before giving up.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << c.address;
    }
}

using Bytes16 = std::array<std::uint8_t, 16>;

// Puts the address into the first four of the sixteen bytes, in network order. The rest and the
// scope id keep the values NetAddress starts with.
NetAddress Entry4(std::string_view dotted) {
    NetAddress entry;
    entry.family = AF_INET;
    const std::uint32_t address = Address(dotted);
    std::memcpy(entry.bytes.data(), &address, sizeof address);
    return entry;
}

// A text that isn't an IPv6 address is reported as a failure, and the result stays all zeros.
Bytes16 Bytes6(std::string_view text) {
    Bytes16 bytes{};
    EXPECT_EQ(::inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()), 1) << text;
    return bytes;
}

NetAddress Entry6(std::string_view text, std::uint32_t scope_id = 0) {
    NetAddress entry;
    entry.family = AF_INET6;
    entry.bytes = Bytes6(text);
    entry.scope_id = scope_id;
    return entry;
}

// Literal addresses need no name service: the resolver reads them as they are.
TEST_F(HostNames, HostAddressesTakesLiteralAddressesOfBothFamilies) {
    // The index is asked for rather than assumed, and 0 is the error result: a scope of 0 would
    // make the scoped cases equal to the unscoped one.
    const std::uint32_t lo = ::if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    const std::string lo_number = "fe80::1%" + std::to_string(lo);
    // The rows fix three rules: an IPv4-mapped address stays an IPv6 entry and isn't turned into
    // its IPv4 form; unspecified addresses give an empty list in whatever spelling; malformed text
    // and an unknown interface give an empty list too, not an entry of zeros.
    const struct {
        std::string_view name;
        std::vector<NetAddress> addresses;
    } cases[] = {
        {"127.0.0.1", {Entry4("127.0.0.1")}},
        {"10.0.0.5", {Entry4("10.0.0.5")}},
        {"::1", {Entry6("::1")}},
        {"2001:db8::5", {Entry6("2001:db8::5")}},
        {"::ffff:10.0.0.5", {Entry6("::ffff:10.0.0.5")}},
        // A link-local address names its link by interface name or index; without one its
        // scope stays 0, as for every global address above.
        {"fe80::1%lo", {Entry6("fe80::1", lo)}},
        {lo_number, {Entry6("fe80::1", lo)}},
        {"fe80::1", {Entry6("fe80::1")}},
        {"fe80::1%nosuchif", {}},
        {"0.0.0.0", {}},
        {"::", {}},
        {"::0", {}},
        {"10.0.0.256", {}},
        {"2001:db8::5::1", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HostAddresses(c.name), c.addresses) << c.name;
    }
}

TEST_F(HostNames, HostAddressesGivesTheNamesAddressesOrNone) {
    const struct {
        // An owned string, not a view: rows such as LongName255() + "xyz" are temporaries that end
        // with the initializer.
        std::string name;
        std::vector<NetAddress> addresses;
    } cases[] = {
        {std::string(testnet::AlphaName), {Entry4(testnet::AlphaAddress)}},
        {std::string(testnet::ServerName), {Entry4(testnet::ServerAddress)}},
        {testnet::LongName255(), {Entry4(testnet::LongNameAddress)}},
        // Cut to 255 characters, the name is one the hosts file knows.
        {testnet::LongName255() + "xyz", {Entry4(testnet::LongNameAddress)}},
        {testnet::LongName255().substr(0, 254), {}},
        {std::string(testnet::ZeroAddressName), {}},
        {"no-such-host", {}},
        {"", {}},
    };
    // The 258-character row is found because its first 255 characters are a listed name, while the
    // 254-character row is one short of it and finds nothing.
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(HostAddresses(c.name), c.addresses) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << c.name;
    }
}

TEST_F(HostNames, HostAddressesGivesBothFamiliesInTheResolversOrder) {
    const struct {
        std::string name;
        // Compared as a whole, so order and count matter: a second copy of an address or IPv4
        // ahead of IPv6 fails the row.
        std::vector<NetAddress> addresses;
    } cases[] = {
        {std::string(testnet::Alpha6Name), {Entry6(testnet::Alpha6Address)}},
        {std::string(testnet::Server6Name), {Entry6(testnet::Server6Address)}},
        {testnet::LongName6_255(), {Entry6(testnet::LongName6Address)}},
        // IPv6 first, as the resolver's default order puts it; each address once although
        // the hosts file names "dual" on two lines.
        {std::string(testnet::DualName), {Entry6(testnet::Dual6Address), Entry4(testnet::DualAddress)}},
        {std::string(testnet::DualQuietFirstName), {Entry6(testnet::Quiet6Address), Entry4(testnet::DualAddress)}},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(HostAddresses(c.name), c.addresses) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << c.name;
    }
}

TEST_F(HostNames, HostNameOfAnIpv6AddressGivesTheOfficialNameCutTo255) {
    const std::string overlong = testnet::LongName6_300();
    // Checked separately from the IPv4 name because the two come from different constants of the
    // test network.
    ASSERT_EQ(overlong.size(), 300u);
    const struct {
        std::string_view address;
        std::string name;
    } cases[] = {
        {testnet::Alpha6Address, std::string(testnet::Alpha6Name)},
        {testnet::Server6Address, std::string(testnet::Server6Name)},
        {testnet::Dual6Address, std::string(testnet::DualName)},
        {testnet::LongName6Address, testnet::LongName6_250()},
        {testnet::OverlongName6Address, overlong.substr(0, 255)},
        {testnet::NoEntry6Address, "hostname not found"},
        {"::1", "hostname not found"},  // the hosts file names 127.0.0.1 only
        {"::ffff:10.0.0.5", "hostname not found"},  // the IPv4 name is HostNameOf's to give
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(HostNameOf(Entry6(c.address)), c.name) << c.address;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << c.address;
    }
}

// With the test network's own name server: the names come from PTR records under
// in-addr.arpa and ip6.arpa and from A and AAAA records, as on a real network.
class HostNamesOverDns : public HostNames {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from the function it stands in, here the base SetUp, and not from
        // this one; hence the IsSkipped check before going on.
        HostNames::SetUp();
        if (IsSkipped()) {
            return;
        }
        // Being set is enough here, whatever the value, unlike the base class's flag, which must
        // be "1".
        if (std::getenv(testnet::DnsEnvironmentFlag.data()) == nullptr) {
            GTEST_SKIP() << "runs only in the test network with its name server (testnet --dns), as ctest "
                            "runs it in test_hostnames_dns";
        }
    }
};

TEST_F(HostNamesOverDns, PromptAnswersGiveNamesAndAddressesOfBothFamilies) {
    // One bound for all six lookups together, so a single query that waits for a timeout and a
    // retry shows up.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HostNameOf(Address(testnet::DnsPromptAddress)), testnet::DnsPromptName);
    EXPECT_EQ(HostNameOf(Entry6(testnet::DnsPrompt6Address)), testnet::DnsPrompt6Name);
    // The whole list is compared, so an extra address in the answer fails as well.
    EXPECT_EQ(HostAddresses(testnet::DnsPromptName), std::vector<NetAddress>{Entry4(testnet::DnsPromptAddress)});
    EXPECT_EQ(HostAddresses(testnet::DnsPrompt6Name),
              std::vector<NetAddress>{Entry6(testnet::DnsPrompt6Address)});
    EXPECT_EQ(HostAddresses("unknown.dns.test"), std::vector<NetAddress>{});
    EXPECT_EQ(HostNameOf(Entry6("2001:db8::77")), "hostname not found");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Many reverse look-ups at once on one thread, each answered in its own time: at once by the
// hosts file or the name server, 3 s late, or never (given up within the limit), and names
// that are no host names answered as none.
TEST_F(HostNamesOverDns, ReverseNamesAnswersManyAtOnceWithinItsLimit) {
    constexpr std::int64_t LimitMs = 4500;
    // A silent name server costs the whole limit and no more: the one server's two tries, a
    // third of the limit and then twice that, fill it exactly and none ends before its time;
    // after the last one only the loop's wake-up is left (up to 10 ms seen on a loaded machine).
    constexpr std::chrono::milliseconds SilentEnd{LimitMs};
    constexpr std::chrono::milliseconds WakeAllowance = 100ms;
    const std::unique_ptr<ReverseNames> resolver = ReverseNames::Open(LimitMs);
    ASSERT_NE(resolver, nullptr);
    struct Asked {
        NetAddress address;
        NameEnd end;
        std::string name;
        std::chrono::milliseconds from;  // answered no sooner
        std::chrono::milliseconds to;    // and no later
    };
    std::vector<Asked> asked = {
        {Entry4(testnet::AlphaAddress), NameEnd::Found, std::string(testnet::AlphaName), 0ms, 100ms},
        {Entry4(testnet::OverlongNameAddress), NameEnd::Found, testnet::LongName300().substr(0, 255), 0ms, 100ms},
        {Entry4(testnet::DnsPromptAddress), NameEnd::Found, std::string(testnet::DnsPromptName), 0ms, 500ms},
        {Entry6(testnet::DnsPrompt6Address), NameEnd::Found, std::string(testnet::DnsPrompt6Name), 0ms, 500ms},
        {Entry4(testnet::DnsLongAddress), NameEnd::Found, testnet::DnsLongName253(), 0ms, 500ms},
        {Entry4(testnet::DnsLateAddress), NameEnd::Found, std::string(testnet::DnsLateName), 2900ms, 3500ms},
        {Entry4(testnet::DnsSilentAddress), NameEnd::TimedOut, "", SilentEnd, SilentEnd + WakeAllowance},
        {Entry4(testnet::NoEntryAddress), NameEnd::NoName, "", 0ms, 500ms},
    };
    for (const std::string_view bad : testnet::DnsBadNameAddresses) {
        asked.push_back({Entry4(bad), NameEnd::NoName, "", 0ms, 500ms});
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < asked.size(); ++i) {
        resolver->Ask(asked[i].address, i + 1);
    }
    std::vector<std::optional<NameAnswer>> answers(asked.size());
    std::vector<std::chrono::milliseconds> when(asked.size());
    std::size_t left = asked.size();
    std::vector<WaitEntry> waits;
    while (left > 0 && std::chrono::steady_clock::now() - start < 10s) {
        for (NameAnswer& answer : resolver->TakeAnswers()) {
            ASSERT_GE(answer.ticket, 1u);
            ASSERT_LE(answer.ticket, asked.size());
            const std::size_t i = answer.ticket - 1;
            ASSERT_FALSE(answers[i].has_value()) << "answered twice";
            when[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            answers[i] = std::move(answer);
            --left;
        }
        if (left == 0) {
            break;
        }
        waits.clear();
        const std::size_t count = resolver->AddWaits(waits);
        EXPECT_EQ(count, waits.size());
        const std::optional<std::int64_t> timeout = resolver->TimeoutMs();
        ASSERT_TRUE(timeout.has_value()) << "look-ups under way but no time to wait for";
        ASSERT_EQ(WaitForEvents(waits, timeout), 0);
        resolver->Process(waits);
    }
    for (std::size_t i = 0; i < asked.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(answers[i].has_value()) << "never answered";
        EXPECT_EQ(answers[i]->end, asked[i].end);
        EXPECT_EQ(answers[i]->name, asked[i].name);
        EXPECT_GE(when[i], asked[i].from);
        EXPECT_LE(when[i], asked[i].to);
    }
}

// Reverse lookups over the network from several threads at once, both families.
TEST_F(HostNamesOverDns, ManyThreadsAtOnceEachGetTheirOwnName) {
    constexpr int LookupsPerThread = 50;
    // Shared by the four threads, hence atomic; the test thread reads it after joining them.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < LookupsPerThread; ++n) {
                // Alternates the families per thread and step: at n = 0 threads 0 and 2 ask for
                // IPv6 and threads 1 and 3 for IPv4, then they swap. Both kinds of lookup are thus
                // mixed throughout the 200 lookups.
                const bool ipv6 = (t + n) % 2 == 0;
                const std::string name = ipv6 ? HostNameOf(Entry6(testnet::DnsPrompt6Address))
                                              : HostNameOf(Address(testnet::DnsPromptAddress));
                if (name != (ipv6 ? testnet::DnsPrompt6Name : testnet::DnsPromptName)) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// Each thread looks up its own address over and over while the others do the same: every
// answer must be its own address's name, never one another thread was given.
TEST_F(HostNames, HostNameOfFromManyThreadsAtOnceGivesEachItsOwnName) {
    // Nine threads with 300 lookups each make 2700. Names of different lengths and addresses
    // without an entry are mixed, so a buffer shared between threads would show as a foreign or
    // mangled name.
    constexpr int LookupsPerThread = 300;
    const std::string overlong = testnet::LongName300();
    const struct {
        std::string_view address;
        std::string name;
    } cases[] = {
        {testnet::AlphaAddress, std::string(testnet::AlphaName)},
        {testnet::ServerAddress, std::string(testnet::ServerName)},
        {testnet::LongNameAddress, testnet::LongName250()},
        {testnet::OverlongNameAddress, overlong.substr(0, 255)},
        {testnet::NoEntryAddress, "hostname not found"},
        {"127.0.0.1", "localhost"},
        {testnet::Alpha6Address, std::string(testnet::Alpha6Name)},
        {testnet::LongName6Address, testnet::LongName6_250()},
        {testnet::NoEntry6Address, "hostname not found"},
    };
    // One slot per thread in each vector, sized before the first thread starts and not resized
    // afterwards. Threads write to different elements, so no lock is needed.
    std::vector<int> wrong(std::size(cases), 0);
    std::vector<std::string> firstWrong(std::size(cases));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A colon appears in the IPv6 texts and not in the dotted ones.
        const bool ipv6 = cases[i].address.find(':') != std::string_view::npos;
        // Parsed before the thread starts, so the threads do nothing but look up and compare, and
        // a bad literal is reported from the test thread.
        const std::uint32_t address = ipv6 ? 0 : Address(cases[i].address);
        const Bytes16 address6 = ipv6 ? Bytes6(cases[i].address) : Bytes16{};
        // i and the parsed addresses are captured by value because they end with this loop step.
        // cases, wrong and firstWrong are captured by reference and outlive the threads, which are
        // joined below.
        threads.emplace_back([&, i, ipv6, address, address6] {
            for (int n = 0; n < LookupsPerThread; ++n) {
                const std::string name = ipv6 ? HostNameOf(NetAddress{AF_INET6, address6, 0}) : HostNameOf(address);
                if (name != cases[i].name) {
                    // The old count is tested, so just the first wrong answer is kept for the
                    // message while the count goes on.
                    if (wrong[i]++ == 0) {
                        firstWrong[i] = name;
                    }
                }
            }
        });
    }
    // Joining comes before reading wrong and firstWrong: it makes the threads' plain writes
    // visible here.
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(wrong[i], 0) << cases[i].address << " once gave \"" << firstWrong[i] << "\"";
    }
}

TEST_F(HostNames, TcpGetHostByAddrPassesLengthAndTypeOn) {
    const std::uint32_t alpha = Address(testnet::AlphaAddress);
    const ::hostent* entry = TcpGetHostByAddr(&alpha, 4, AF_INET);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(entry->h_name), testnet::AlphaName);
    // Three bytes aren't an IPv4 address. The null result shows that the length reaches the
    // resolver as given instead of being taken as 4 from the type.
    EXPECT_EQ(TcpGetHostByAddr(&alpha, 3, AF_INET), nullptr);
}

// The test network's UTS namespace is private, so its host name may be changed freely.
TEST_F(HostNames, LocalHostNameIsTheSystemsNameOrAmnesiac) {
    EXPECT_EQ(LocalHostName(), testnet::UtsHostName);
    const std::string longest(64, 'h');  // the longest name Linux keeps
    // The 64-character row needs 65 bytes with the terminator, which a buffer of just 64 would not
    // hold. The empty row is the one that gives the fallback name.
    const struct {
        std::string set;
        std::string expected;
    } cases[] = {{"alpha", "alpha"}, {"a", "a"}, {longest, longest}, {"", "amnesiac"}};
    for (const auto& c : cases) {
        ASSERT_EQ(::sethostname(c.set.data(), c.set.size()), 0) << c.set;
        const std::string name = LocalHostName();
        EXPECT_EQ(name, c.expected) << c.set;
        // The string must end at the terminator; one made from a whole fixed buffer would carry
        // the zeros after the name.
        EXPECT_EQ(name.find('\0'), std::string::npos) << c.set;
    }
    // Later tests in the same process, and this one when repeated, expect the original name.
    ASSERT_EQ(::sethostname(testnet::UtsHostName.data(), testnet::UtsHostName.size()), 0);
}

}  // namespace

namespace {

// One scripted answer and its outcome: needBytes, result, name and found are copied into the fake,
// while expected and areas are what the lookup must give back and must have tried.
struct AreaCase {
    const char* what;
    std::size_t needBytes;
    int result;
    std::optional<std::string> name;
    bool found;
    std::string expected;
    std::vector<std::size_t> areas;  // work area sizes handed over, in order
};

// The reverse lookup grows its work area while the resolver asks for more, up to 64 KiB, and
// takes the official name out of it before returning.
TEST(ReverseLookupArea, GrowsOnDemandUpToItsBoundAndCopiesTheName) {
    // Doubling from 1024 to 65536 takes seven attempts.
    const std::vector<std::size_t> allSizes = {1024, 2048, 4096, 8192, 16384, 32768, 65536};
    const std::string name300(300, 'q');
    // With 1025 needed, 1024 is refused and 2048 accepted. 65536 succeeds at the last size; 65537
    // is refused at all seven, and the lookup ends as not found. An entry without a name gives an
    // empty string, which keeps it distinct from no entry.
    const AreaCase cases[] = {
        {"fits at once", 1, 0, "alpha", true, "alpha", {1024}},
        {"one growth", 1025, 0, "alpha", true, "alpha", {1024, 2048}},
        {"largest area", 65536, 0, "beta", true, "beta", allSizes},
        {"beyond the bound", 65537, 0, "beta", true, "hostname not found", allSizes},
        {"long name cut", 1, 0, name300, true, name300.substr(0, 255), {1024}},
        {"entry without a name", 1, 0, std::nullopt, true, "", {1024}},
        {"no entry", 1, 0, "alpha", false, "hostname not found", {1024}},
        {"resolver failed", 1, EAGAIN, "alpha", true, "hostname not found", {1024}},
    };
    // In memory on a little-endian host this is 10.0.0.5. The fake doesn't look at the address, so
    // the outcome doesn't hang on it.
    const std::uint32_t address = 0x0500000Au;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake::needBytes = c.needBytes;
        fake::result = c.result;
        fake::name = c.name;
        fake::found = c.found;
        fake::areas.clear();
        fake::lengthsAndTypes.clear();
        fake::armed = true;
        const std::string name = HostNameOf(address);
        // Disarmed before the checks, so that nothing after the lookup is answered or recorded by
        // the fake.
        fake::armed = false;
        EXPECT_EQ(name, c.expected);
        EXPECT_EQ(fake::areas, c.areas);
        // Holds for the retries too: growing the area must not alter length or type. The
        // comparison of areas above has already shown that at least one call was made.
        for (const auto& [length, type] : fake::lengthsAndTypes) {
            EXPECT_EQ(length, 4u);
            EXPECT_EQ(type, AF_INET);
        }

        // The IPv6 lookup takes the same path with its own length and type.
        fake::areas.clear();
        // Just the records are emptied; the scripted answer set above serves for this second
        // lookup as well.
        fake::lengthsAndTypes.clear();
        fake::armed = true;
        const std::string name6 = HostNameOf(NetAddress{AF_INET6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 0});
        fake::armed = false;
        EXPECT_EQ(name6, c.expected);
        EXPECT_EQ(fake::areas, c.areas);
        for (const auto& [length, type] : fake::lengthsAndTypes) {
            EXPECT_EQ(length, 16u);
            EXPECT_EQ(type, AF_INET6);
        }
    }
}

}  // namespace

namespace {

// What the resolver lists is passed on in its order, each address once, without the
// unspecified ones and without other families; the name goes whole, cut to 255.
TEST(ForwardLookupList, KeepsTheOrderDropsRepeatsAndUnspecifiedAddresses) {
    // The text must suit the family, and the scope id stays at its default. A failed conversion
    // isn't reported here, so keep the literals valid.
    const auto entry = [](std::uint16_t family, std::string_view text) {
        NetAddress address;
        address.family = family;
        ::inet_pton(family, std::string(text).c_str(), address.bytes.data());
        return address;
    };
    // Takes the address without "%N" and sets the scope itself, the counterpart of what the fake
    // reads from "fe80::1%2".
    const auto scoped = [&entry](std::string_view text, std::uint32_t scope_id) {
        NetAddress address = entry(AF_INET6, text);
        address.scope_id = scope_id;
        return address;
    };
    const struct {
        const char* what;
        // In the longest row seven entries shrink to three. The repeats aren't neighbours, so
        // comparing an address just with the one before it would let them through.
        std::vector<std::pair<int, std::string>> listed;
        // In the failing row an address is scripted as well, but the wrapper returns EAI_AGAIN
        // before building a list, so the expected result is empty.
        int result;
        std::vector<NetAddress> expected;
    } cases[] = {
        {"both families, resolver's order",
         {{AF_INET6, "2001:db8::5"}, {AF_INET, "10.0.0.5"}},
         0,
         {entry(AF_INET6, "2001:db8::5"), entry(AF_INET, "10.0.0.5")}},
        {"IPv4 first when listed first",
         {{AF_INET, "10.0.0.5"}, {AF_INET6, "2001:db8::5"}},
         0,
         {entry(AF_INET, "10.0.0.5"), entry(AF_INET6, "2001:db8::5")}},
        {"repeats and unspecified left out",
         {{AF_INET, "10.0.0.5"}, {AF_INET6, "::"}, {AF_INET, "10.0.0.5"}, {AF_INET6, "2001:db8::5"},
          {AF_INET, "0.0.0.0"}, {AF_INET6, "2001:db8::5"}, {AF_INET, "10.0.0.6"}},
         0,
         {entry(AF_INET, "10.0.0.5"), entry(AF_INET6, "2001:db8::5"), entry(AF_INET, "10.0.0.6")}},
        {"scope ids kept; one address on two links is two, each once",
         {{AF_INET6, "fe80::1%2"}, {AF_INET6, "fe80::1%3"}, {AF_INET6, "fe80::1%2"}, {AF_INET, "10.0.0.5"}},
         0,
         {scoped("fe80::1", 2), scoped("fe80::1", 3), entry(AF_INET, "10.0.0.5")}},
        {"only unspecified: none", {{AF_INET, "0.0.0.0"}, {AF_INET6, "::"}}, 0, {}},
        {"another family left out", {{AF_UNIX, "10.0.0.7"}, {AF_INET, "10.0.0.5"}}, 0, {entry(AF_INET, "10.0.0.5")}},
        {"resolver failed", {{AF_INET, "10.0.0.5"}}, EAI_AGAIN, {}},
        {"empty list", {}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fakeList::addresses = c.listed;
        fakeList::result = c.result;
        // The counter runs on across lookups, so it's reset for each row.
        fakeList::freed = 0;
        fakeList::armed = true;
        const std::vector<NetAddress> addresses = HostAddresses("alpha");
        fakeList::armed = false;
        EXPECT_EQ(addresses, c.expected);
        // A list that was handed out is freed with one call. After a failure there is none to
        // free, and a null list from an empty success must not be passed to freeaddrinfo.
        EXPECT_EQ(fakeList::freed, c.result == 0 && !c.listed.empty() ? 1 : 0) << "every list freed once";
        EXPECT_EQ(fakeList::name, "alpha");
        // Fatal, since the next three lines read through the optional.
        ASSERT_TRUE(fakeList::hints.has_value());
        // One question covers both families, which lets the resolver decide their order; two
        // separate lookups would lose it.
        EXPECT_EQ(fakeList::hints->ai_family, AF_UNSPEC);
        // Without a socket type getaddrinfo lists an address once per type, so the same address
        // would come back several times.
        EXPECT_EQ(fakeList::hints->ai_socktype, SOCK_STREAM);
        EXPECT_EQ(fakeList::hints->ai_flags, 0);
    }

    fakeList::addresses = {};
    // The answer doesn't matter here; the name is recorded before the failure is returned, and 300
    // characters must have been cut to 255 by then.
    fakeList::result = EAI_NONAME;
    fakeList::armed = true;
    HostAddresses(std::string(300, 'n'));
    fakeList::armed = false;
    EXPECT_EQ(fakeList::name, std::string(255, 'n'));
}

}  // namespace

namespace {

// What a log may show of a name: visible ASCII only, at most 253 characters from a name
// server, a hosts file's name cut to 255 as every text is.
TEST(LoggableHostName, KeepsHostNamesAndRefusesTheRest) {
    struct Case {
        std::string name;
        bool from_hosts;
        std::optional<std::string> shown;
    };
    const std::string long253(253, 'a');
    const std::string long254(254, 'a');
    const std::string long300(300, 'h');
    const Case cases[] = {
        {"alpha.example", false, "alpha.example"},
        {"under_score-and.digits9", false, "under_score-and.digits9"},
        {"", false, std::nullopt},
        {"", true, std::nullopt},
        {"a\r\nforged", false, std::nullopt},
        {std::string("nul\0inside", 10), false, std::nullopt},
        {"esc\x1b[31m", true, std::nullopt},
        {"tab\there", false, std::nullopt},
        {"two words", false, std::nullopt},
        {"del\x7f", false, std::nullopt},
        {"caf\xc3\xa9", false, std::nullopt},
        {"\xff", true, std::nullopt},
        {long253, false, long253},
        {long254, false, std::nullopt},
        {long300, true, long300.substr(0, 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size() > 40 ? std::to_string(c.name.size()) + " characters" : c.name);
        EXPECT_EQ(LoggableHostName(c.name, c.from_hosts), c.shown);
    }
}

}  // namespace
