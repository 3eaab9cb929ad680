#include "socket/hostnames.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <unordered_map>

#include "protocol/text.h"
#include "socket/ibmTCP32.h"

namespace {

// A name of the longest text and its NUL.
constexpr std::size_t NameAreaBytes = MaxTextChars + 1;

constexpr std::int32_t Ipv4AddressBytes = 4;
constexpr std::int32_t Ipv6AddressBytes = 16;
constexpr std::int32_t AddressTypeInet = 2;   // AF_INET
constexpr std::int32_t AddressTypeInet6 = 10;  // AF_INET6

// The characters before the first NUL, at most 255 of them.
std::string CutAtNul(const char* text) {
    std::size_t count = 0;
    while (count < MaxTextChars && text[count] != '\0') {
        ++count;
    }
    return std::string(text, count);
}

// Through the reentrant call: the programs look names up from several threads at once.
std::string ReverseName(const void* address, std::int32_t length, std::int32_t type) {
    std::array<char, NameAreaBytes> name{};
    if (ibmTCP32::gethostbyaddr_r(address, length, type, name.data(),
                                  static_cast<std::int32_t>(name.size())) != 1) {
        return std::string(HostNameNotFound);
    }
    return CutAtNul(name.data());
}

bool AllZero(const std::array<std::uint8_t, 16>& bytes) {
    for (const std::uint8_t byte : bytes) {
        if (byte != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

::hostent* TcpGetHostByName(std::string_view name) {
    std::array<char, NameAreaBytes> text{};
    name.substr(0, MaxTextChars).copy(text.data(), MaxTextChars);
    return ibmTCP32::gethostbyname(text.data());
}

std::uint32_t HostAddress(std::string_view name) {
    const ::hostent* entry = TcpGetHostByName(name);
    const void* first = ibmTCP32::HostEntryFirstAddress(entry);
    if (first == nullptr) {
        return 0;
    }
    // The bytes as they lie, network order kept: the value goes into sin_addr unchanged.
    std::uint32_t address = 0;
    std::memcpy(&address, first, sizeof address);
    return address;
}

::hostent* TcpGetHostByAddr(const void* address, std::int32_t length, std::int32_t type) {
    return ibmTCP32::gethostbyaddr(address, length, type);
}

std::string HostNameOf(const std::uint32_t& address) {
    return ReverseName(&address, Ipv4AddressBytes, AddressTypeInet);
}

std::string HostNameOf(const NetAddress& address) {
    if (address.family == AddressFamilyInet6) {
        return ReverseName(address.bytes.data(), Ipv6AddressBytes, AddressTypeInet6);
    }
    return ReverseName(address.bytes.data(), Ipv4AddressBytes, AddressTypeInet);
}

std::vector<NetAddress> HostAddresses(std::string_view name) {
    std::array<char, NameAreaBytes> text{};
    name.substr(0, MaxTextChars).copy(text.data(), MaxTextChars);
    ::addrinfo* list = nullptr;
    std::vector<NetAddress> addresses;
    if (ibmTCP32::getaddrinfo(text.data(), &list) != 0) {
        return addresses;
    }
    for (const ::addrinfo* entry = list; entry != nullptr; entry = ibmTCP32::AddrInfoNext(entry)) {
        NetAddress address;
        address.family = ibmTCP32::AddrInfoAddress(entry, address.bytes);
        // Without it connect refuses a link-local address: the kernel cannot tell the link.
        address.scope_id = ibmTCP32::AddrInfoScopeId(entry);
        if (address.family == 0 || AllZero(address.bytes)) {
            continue;
        }
        bool seen = false;
        for (const NetAddress& earlier : addresses) {
            seen = seen || earlier == address;
        }
        if (!seen) {
            addresses.push_back(address);
        }
    }
    ibmTCP32::freeaddrinfo(list);
    return addresses;
}

std::string LocalHostName() {
    std::array<char, NameAreaBytes> buffer{};
    // The result is not looked at: a failed call leaves the zeroed buffer, an empty name.
    ibmTCP32::gethostname(buffer.data(), static_cast<std::int32_t>(buffer.size()));
    std::string name = CutAtNul(buffer.data());
    return name.empty() ? std::string(NoLocalHostName) : name;
}

// ---- Many reverse look-ups at once ----

namespace {

// Each name server is tried twice, the second try given twice the time of the first (the
// resolver's own backing off), so a look-up's limit holds three first tries per server.
constexpr std::int32_t Tries = 2;
constexpr std::int64_t FirstTriesInLimit = 3;
constexpr std::int64_t ShortestTryMs = 100;
// The longest name a name server may give: 255 bytes on the wire are 253 characters.
constexpr std::size_t MaxDnsNameChars = 253;
// Room for the answers to many questions that come together (the system may give less).
constexpr std::int32_t ReceiveBytes = 1 << 20;
constexpr char FromHostsFile = 'f';
constexpr char FromNameServers = 'b';

}  // namespace

std::optional<std::string> LoggableHostName(std::string_view name, bool from_hosts) {
    if (name.empty() || (!from_hosts && name.size() > MaxDnsNameChars)) {
        return std::nullopt;
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte > '~') {
            return std::nullopt;
        }
    }
    return CutText(name);
}

struct ReverseNames::State {
    std::string sources;  // FromHostsFile and FromNameServers, in the order to ask them
    ibmTCP32::AresChannel* hosts = nullptr;
    ibmTCP32::AresChannel* servers = nullptr;
    struct Asked {
        NetAddress address;
        std::size_t next_source = 0;  // the source after the one asked now
        NameEnd end = NameEnd::NoName;  // of the sources asked so far
    };
    std::unordered_map<std::uint64_t, Asked> asked;
    std::vector<NameAnswer> answers;

    ~State() {
        ibmTCP32::ares_destroy(hosts);
        ibmTCP32::ares_destroy(servers);
    }

    // Asks the next source of the look-up, or ends it with what the sources said.
    void AskNext(std::uint64_t ticket) {
        const auto found = asked.find(ticket);
        if (found == asked.end()) {
            return;
        }
        Asked& look_up = found->second;
        while (look_up.next_source < sources.size()) {
            const char source = sources[look_up.next_source++];
            ibmTCP32::AresChannel* channel = source == FromHostsFile ? hosts : servers;
            if (channel == nullptr) {
                continue;
            }
            const NetAddress address = look_up.address;
            const bool v6 = address.family == AddressFamilyInet6;
            // The answer may come at once, and end the look-up (found is then invalid).
            ibmTCP32::ares_gethostbyaddr(channel, address.bytes.data(), v6 ? Ipv6AddressBytes : Ipv4AddressBytes,
                                         v6 ? AddressTypeInet6 : AddressTypeInet, ticket);
            return;
        }
        answers.push_back({ticket, look_up.end, {}});
        asked.erase(found);
    }

    void Answered(bool from_hosts, std::uint64_t ticket, ibmTCP32::AresEnd end, const char* name) {
        const auto found = asked.find(ticket);
        if (found == asked.end()) {
            return;
        }
        if (end == ibmTCP32::AresEnd::Found) {
            if (std::optional<std::string> shown = LoggableHostName(name, from_hosts)) {
                answers.push_back({ticket, NameEnd::Found, std::move(*shown)});
                asked.erase(found);
                return;
            }
            end = ibmTCP32::AresEnd::NoName;
        }
        // The worst of what the sources said decides how long the lack of a name is kept.
        const NameEnd said = end == ibmTCP32::AresEnd::TimedOut ? NameEnd::TimedOut
                             : end == ibmTCP32::AresEnd::Failed ? NameEnd::Failed
                                                                : NameEnd::NoName;
        found->second.end = std::max(found->second.end, said);
        AskNext(ticket);
    }

    static void FromHosts(void* context, std::uint64_t ticket, ibmTCP32::AresEnd end, const char* name) {
        static_cast<State*>(context)->Answered(true, ticket, end, name);
    }
    static void FromServers(void* context, std::uint64_t ticket, ibmTCP32::AresEnd end, const char* name) {
        static_cast<State*>(context)->Answered(false, ticket, end, name);
    }
};

ReverseNames::ReverseNames(std::unique_ptr<State> state) : state_(std::move(state)) {}

ReverseNames::~ReverseNames() = default;

std::unique_ptr<ReverseNames> ReverseNames::Open(std::int64_t limit_ms) {
    ibmTCP32::AresConfig config;
    if (ibmTCP32::ares_read_config(config) != 0) {
        return nullptr;
    }
    auto state = std::make_unique<State>();
    for (const char source : config.lookups) {
        if ((source == FromHostsFile || source == FromNameServers) &&
            state->sources.find(source) == std::string::npos) {
            state->sources += source;
        }
    }
    if (state->sources.empty()) {
        state->sources = {FromHostsFile, FromNameServers};
    }
    const std::int64_t servers = std::max<std::int64_t>(config.servers, 1);
    const auto try_ms = static_cast<std::int32_t>(std::max(limit_ms / (FirstTriesInLimit * servers), ShortestTryMs));
    State* context = state.get();
    if (state->sources.find(FromHostsFile) != std::string::npos &&
        ibmTCP32::ares_init_options(&state->hosts, "f", try_ms, Tries, ReceiveBytes, State::FromHosts, context) != 0) {
        return nullptr;
    }
    if (state->sources.find(FromNameServers) != std::string::npos &&
        ibmTCP32::ares_init_options(&state->servers, "b", try_ms, Tries, ReceiveBytes, State::FromServers, context) != 0) {
        return nullptr;
    }
    return std::unique_ptr<ReverseNames>(new ReverseNames(std::move(state)));
}

void ReverseNames::Ask(const NetAddress& address, std::uint64_t ticket) {
    state_->asked[ticket] = State::Asked{address, 0, NameEnd::NoName};
    state_->AskNext(ticket);
}

std::size_t ReverseNames::AddWaits(std::vector<WaitEntry>& entries) const {
    if (state_->servers == nullptr) {
        return 0;
    }
    const std::vector<ibmTCP32::AresSocket>& sockets = ibmTCP32::ares_sockets(state_->servers);
    for (const ibmTCP32::AresSocket& socket : sockets) {
        WaitEntry entry;
        entry.descriptor = socket.fd;
        entry.read = socket.read;
        entry.write = socket.write;
        entries.push_back(entry);
    }
    return sockets.size();
}

std::optional<std::int64_t> ReverseNames::TimeoutMs() const {
    if (state_->servers == nullptr) {
        return std::nullopt;
    }
    const std::int64_t left = ibmTCP32::ares_timeout_ms(state_->servers);
    return left < 0 ? std::nullopt : std::optional<std::int64_t>(left);
}

void ReverseNames::Process(std::span<const WaitEntry> entries) {
    if (state_->servers == nullptr) {
        return;
    }
    for (const WaitEntry& entry : entries) {
        if (entry.readable || entry.writable) {
            ibmTCP32::ares_process_fd(state_->servers, entry.readable ? entry.descriptor : -1,
                                      entry.writable ? entry.descriptor : -1);
        }
    }
    ibmTCP32::ares_process_fd(state_->servers, -1, -1);
}

std::vector<NameAnswer> ReverseNames::TakeAnswers() {
    std::vector<NameAnswer> taken;
    taken.swap(state_->answers);
    return taken;
}
