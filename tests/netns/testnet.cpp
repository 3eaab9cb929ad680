// testnet: runs one command inside a private test network.
//
//   testnet [--dns] COMMAND [ARG...]
//
// The command runs in fresh network, mount and UTS namespaces laid out as testnet.h
// describes: only lo is up, carrying 127.0.0.1, ::1 and the addresses of testnet.h (each /32
// or /128) and the caller ranges (local routes), and a device that drops every packet takes
// the quiet IPv6 prefix. /etc shows the network's own hosts, nsswitch.conf ("hosts: files
// dns") and resolv.conf through an overlay, so nothing is written to the machine's /etc and
// files missing there (a minimal root) are no obstacle. Without --dns resolv.conf names a nameserver on 127.0.0.1 where nothing answers,
// so every name the hosts file lacks fails at once; with --dns it names the network's own name
// server, which the launcher runs until the command ends. The host name is "testhost" and
// VASKORA_TESTNET=1 is set (and VASKORA_TESTNET_DNS=1 with --dns). No route leaves the
// namespace, so nothing the command does reaches another machine; the mounts are private to
// the namespace and vanish with it. Works in a chroot too.
//
// Exit status: the command's (128 + signal when a signal ended it); 77 when the namespaces
// cannot be made (not root, or the kernel refuses), which CTest reports as skipped; 125 when
// the namespaces exist but the network in them cannot be set up.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/netns/dns_responder.h"
#include "tests/netns/private_etc.h"
#include "tests/netns/testnet.h"

namespace {

constexpr int ExitSkipped = 77;
constexpr int ExitSetupFailed = 125;
constexpr int ExitSignalBase = 128;
constexpr std::uint16_t DnsPort = 53;

std::string scratch_directory;  // removed on the way out, once made

[[noreturn]] void Fail(int code, const std::string& what) {
    std::fprintf(stderr, "testnet: %s: %s\n", what.c_str(), std::strerror(errno));
    if (!scratch_directory.empty()) {
        ::rmdir(scratch_directory.c_str());
    }
    std::exit(code);
}

void Warn(const std::string& what) {
    std::fprintf(stderr, "testnet: %s: %s\n", what.c_str(), std::strerror(errno));
}

void BringUp(const char* device, short more_flags) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        Fail(ExitSetupFailed, std::string("socket for ") + device);
    }
    ifreq request{};
    std::strncpy(request.ifr_name, device, IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == -1) {
        Fail(ExitSetupFailed, std::string("read flags of ") + device);
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | more_flags);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) == -1) {
        Fail(ExitSetupFailed, std::string("bring ") + device + " up");
    }
    ::close(fd);
}

// One rtnetlink request: a header, a fixed body and attributes (nests allowed).
class Request {
public:
    Request(std::uint16_t type, std::uint16_t flags, const void* body, std::size_t body_bytes) {
        auto* header = reinterpret_cast<nlmsghdr*>(bytes_.data());
        header->nlmsg_type = type;
        header->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        header->nlmsg_seq = 1;
        std::memcpy(bytes_.data() + NLMSG_HDRLEN, body, body_bytes);
        length_ = NLMSG_LENGTH(body_bytes);
    }
    void Add(unsigned short type, const void* data, std::size_t data_bytes) {
        auto* attribute = Place(type, data_bytes);
        std::memcpy(RTA_DATA(attribute), data, data_bytes);
        length_ = NLMSG_ALIGN(length_) + RTA_ALIGN(attribute->rta_len);
    }
    std::size_t Open(unsigned short type) {
        const std::size_t at = NLMSG_ALIGN(length_);
        Place(type, 0);
        length_ = at + RTA_LENGTH(0);
        return at;
    }
    void Close(std::size_t at) {
        reinterpret_cast<rtattr*>(bytes_.data() + at)->rta_len = static_cast<unsigned short>(length_ - at);
    }
    // 0 when the kernel acknowledged it, else the errno it gave.
    int Send(int netlink) {
        reinterpret_cast<nlmsghdr*>(bytes_.data())->nlmsg_len = static_cast<std::uint32_t>(length_);
        if (::send(netlink, bytes_.data(), length_, 0) == -1) {
            return errno;
        }
        alignas(nlmsghdr) std::array<char, 1024> reply{};
        const ssize_t n = ::recv(netlink, reply.data(), reply.size(), 0);
        const auto* answer = reinterpret_cast<const nlmsghdr*>(reply.data());
        if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) || answer->nlmsg_type != NLMSG_ERROR) {
            return EPROTO;
        }
        return -static_cast<const nlmsgerr*>(NLMSG_DATA(answer))->error;
    }

private:
    rtattr* Place(unsigned short type, std::size_t data_bytes) {
        if (NLMSG_ALIGN(length_) + RTA_SPACE(data_bytes) > bytes_.size()) {
            errno = EMSGSIZE;
            Fail(ExitSetupFailed, "build a netlink request");
        }
        auto* attribute = reinterpret_cast<rtattr*>(bytes_.data() + NLMSG_ALIGN(length_));
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(data_bytes));
        return attribute;
    }
    alignas(nlmsghdr) std::array<std::uint8_t, 512> bytes_{};
    std::size_t length_ = 0;
};

// address/32 or address/128 on lo, usable at once (no duplicate address detection); the
// kernel gives a link-local one link scope whatever ifa_scope says.
int AddLoopbackAddress(int netlink, unsigned lo_index, std::string_view address) {
    const std::string text(address);
    std::array<std::uint8_t, 16> bytes{};
    const int family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (::inet_pton(family, text.c_str(), bytes.data()) != 1) {
        return EINVAL;
    }
    const std::size_t address_bytes = family == AF_INET ? 4 : 16;
    ifaddrmsg message{};
    message.ifa_family = static_cast<std::uint8_t>(family);
    message.ifa_prefixlen = static_cast<std::uint8_t>(address_bytes * 8);
    message.ifa_flags = family == AF_INET6 ? IFA_F_NODAD : 0;
    message.ifa_scope = RT_SCOPE_UNIVERSE;
    message.ifa_index = lo_index;
    Request request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &message, sizeof message);
    request.Add(IFA_LOCAL, bytes.data(), address_bytes);
    request.Add(IFA_ADDRESS, bytes.data(), address_bytes);
    return request.Send(netlink);
}

// A bridge without ports and without neighbour discovery: whatever is routed to it vanishes,
// so a connection there is never answered, as with a host that is down.
int AddQuietRoute(int netlink) {
    const std::string device(testnet::QuietDevice);
    ifinfomsg link{};
    link.ifi_family = AF_UNSPEC;
    Request create(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, &link, sizeof link);
    create.Add(IFLA_IFNAME, device.c_str(), device.size() + 1);
    const std::size_t info = create.Open(IFLA_LINKINFO);
    create.Add(IFLA_INFO_KIND, "bridge", sizeof "bridge");
    create.Close(info);
    if (const int error = create.Send(netlink); error != 0) {
        return error;
    }
    BringUp(device.c_str(), IFF_NOARP);
    const unsigned index = ::if_nametoindex(device.c_str());
    std::array<std::uint8_t, 16> prefix{};
    if (index == 0 || ::inet_pton(AF_INET6, std::string(testnet::QuietPrefix6).c_str(), prefix.data()) != 1) {
        return index == 0 ? errno : EINVAL;
    }
    rtmsg route{};
    route.rtm_family = AF_INET6;
    route.rtm_dst_len = static_cast<std::uint8_t>(testnet::QuietPrefix6Bits);
    route.rtm_table = RT_TABLE_MAIN;
    route.rtm_protocol = RTPROT_STATIC;
    route.rtm_scope = RT_SCOPE_UNIVERSE;
    route.rtm_type = RTN_UNICAST;
    Request add(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &route, sizeof route);
    add.Add(RTA_DST, prefix.data(), prefix.size());
    const std::uint32_t oif = index;
    add.Add(RTA_OIF, &oif, sizeof oif);
    return add.Send(netlink);
}

// Every address of prefix/bits local, on lo (AnyIP): a route in the local table, so that a
// test may use any of them as its source and the server sees each as a caller of its own.
int AddLocalRoute(int netlink, unsigned lo_index, std::string_view prefix, unsigned bits) {
    const std::string text(prefix);
    std::array<std::uint8_t, 16> bytes{};
    const int family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (::inet_pton(family, text.c_str(), bytes.data()) != 1) {
        return EINVAL;
    }
    rtmsg route{};
    route.rtm_family = static_cast<std::uint8_t>(family);
    route.rtm_dst_len = static_cast<std::uint8_t>(bits);
    route.rtm_table = RT_TABLE_LOCAL;
    route.rtm_protocol = RTPROT_STATIC;
    route.rtm_scope = RT_SCOPE_HOST;
    route.rtm_type = RTN_LOCAL;
    Request add(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &route, sizeof route);
    add.Add(RTA_DST, bytes.data(), family == AF_INET ? 4 : 16);
    const std::uint32_t oif = lo_index;
    add.Add(RTA_OIF, &oif, sizeof oif);
    return add.Send(netlink);
}

void AddCallerRanges(int netlink, unsigned lo_index, bool with_ipv6) {
    for (const testnet::DnsZone& zone : testnet::DnsZones) {
        const bool v6 = zone.prefix.find(':') != std::string_view::npos;
        if (v6 && !with_ipv6) {
            continue;
        }
        if (const int error = AddLocalRoute(netlink, lo_index, zone.prefix, zone.bits); error != 0) {
            errno = error;
            Fail(ExitSetupFailed, "add the local route " + std::string(zone.prefix) + '/' + std::to_string(zone.bits));
        }
    }
}

// IPv6 may be off for lo in a fresh namespace (a system default); this namespace wants it.
bool EnableIPv6OnLoopback() {
    const int fd = ::open("/proc/sys/net/ipv6/conf/lo/disable_ipv6", O_RDWR | O_CLOEXEC);
    if (fd == -1) {
        return false;  // the kernel has no IPv6
    }
    char value = '1';
    const bool enabled = (::read(fd, &value, 1) == 1 && value == '0') ||
                         (::lseek(fd, 0, SEEK_SET) == 0 && ::write(fd, "0", 1) == 1);
    ::close(fd);
    return enabled;
}

void SetUpNetwork() {
    BringUp("lo", 0);
    const unsigned lo_index = ::if_nametoindex("lo");
    if (lo_index == 0) {
        Fail(ExitSetupFailed, "find lo");
    }
    const int netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (netlink == -1) {
        Fail(ExitSetupFailed, "netlink socket");
    }
    auto add_all = [&](const auto& addresses) {
        for (const std::string_view address : addresses) {
            if (const int error = AddLoopbackAddress(netlink, lo_index, address); error != 0) {
                errno = error;
                Fail(ExitSetupFailed, "add address " + std::string(address));
            }
        }
    };
    add_all(testnet::LoopbackAddresses);
    add_all(testnet::MoreLoopbackAddresses);
    // Without IPv6 the IPv4 network is still of use; say so and go on.
    const bool with_ipv6 = EnableIPv6OnLoopback();
    AddCallerRanges(netlink, lo_index, with_ipv6);
    if (!with_ipv6) {
        Warn("no IPv6 on lo, so the network has IPv4 addresses only");
    } else {
        add_all(testnet::LoopbackAddresses6);
        add_all(std::array{testnet::LinkLocal6Address});
        if (const int error = AddQuietRoute(netlink); error != 0) {
            errno = error;
            Warn("no device for the quiet prefix, so its addresses are unreachable instead");
        }
    }
    ::close(netlink);
}

// The network's name server on its addresses, bound before the command starts so that its
// first query finds it. The sockets, empty when IPv6 is missing.
constexpr int NameServerReceiveBytes = 8 << 20;

std::vector<int> BindNameServer() {
    std::vector<int> sockets;
    for (const std::string_view address : {testnet::DnsServerAddress, testnet::DnsServer6Address}) {
        const std::string text(address);
        sockaddr_storage place{};
        socklen_t length = 0;
        const int family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&place);
            in->sin_family = AF_INET;
            in->sin_port = htons(DnsPort);
            ::inet_pton(AF_INET, text.c_str(), &in->sin_addr);
            length = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&place);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(DnsPort);
            ::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
            length = sizeof *in6;
        }
        const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd == -1 || ::bind(fd, reinterpret_cast<const sockaddr*>(&place), length) == -1) {
            if (family == AF_INET) {
                Fail(ExitSetupFailed, "bind the name server to " + text);
            }
            Warn("bind the name server to " + text);
            if (fd != -1) {
                ::close(fd);
            }
            continue;
        }
        // A busy name server takes a burst of questions without dropping them: room for
        // thousands (as root the system's cap does not apply).
        const int room = NameServerReceiveBytes;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) == -1) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        }
        sockets.push_back(fd);
    }
    return sockets;
}

pid_t StartNameServer() {
    const std::vector<int> sockets = BindNameServer();
    std::vector<dns::Host> hosts;
    for (const testnet::DnsHost& host : testnet::DnsHosts) {
        hosts.push_back({std::string(host.name), std::string(host.address), host.answer_ms, host.stretched});
    }
    std::vector<dns::Zone> zones;
    for (const testnet::DnsZone& zone : testnet::DnsZones) {
        zones.push_back({std::string(zone.prefix), zone.bits, zone.answer_ms, std::string(zone.domain)});
    }
    const pid_t parent = ::getpid();
    const pid_t server = ::fork();
    if (server == -1) {
        Fail(ExitSetupFailed, "fork the name server");
    }
    if (server == 0) {
        // It must not outlive the launcher, however the launcher ends.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || ::getppid() != parent) {
            ::_exit(1);
        }
        const int error = dns::Serve(sockets, hosts, -1, zones);
        errno = error;
        Warn("the name server stopped");
        ::_exit(1);
    }
    for (const int fd : sockets) {
        ::close(fd);
    }
    return server;
}

}  // namespace

int main(int argc, char** argv) {
    const bool with_dns = argc > 1 && std::string_view(argv[1]) == "--dns";
    const int command = with_dns ? 2 : 1;
    if (argc <= command) {
        std::fprintf(stderr, "usage: testnet [--dns] COMMAND [ARG...]\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "testnet: the test network's tests need root to make their own network and mount "
                             "namespaces; run scripts/run-tests as root to include them\n");
        return ExitSkipped;
    }
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) == -1) {
        Fail(ExitSkipped, "the kernel refused new network, mount and UTS namespaces (a container or "
                          "chroot that forbids unshare?); the test network's tests need them");
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string directory = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    directory += "/testnet.XXXXXX";
    if (::mkdtemp(directory.data()) == nullptr) {
        Fail(ExitSetupFailed, "make " + directory);
    }
    scratch_directory = directory;
    if (const std::string failed = testnet::MakeMountsPrivate(directory); !failed.empty()) {
        Fail(ExitSkipped, failed);
    }

    SetUpNetwork();
    if (::sethostname(testnet::UtsHostName.data(), testnet::UtsHostName.size()) == -1) {
        Fail(ExitSetupFailed, "set the host name");
    }

    const std::string nameserver = with_dns ? "nameserver " + std::string(testnet::DnsServerAddress) + '\n'
                                            : "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    const std::array<testnet::EtcFile, 3> files = {{
        {"hosts", testnet::HostsFile()},
        {"nsswitch.conf", "hosts: files dns\n"},
        {"resolv.conf", nameserver},
    }};
    if (const std::string failed = testnet::ShowEtcFiles("/etc", directory, files); !failed.empty()) {
        Fail(ExitSetupFailed, failed);
    }
    ::rmdir(directory.c_str());
    scratch_directory.clear();

    if (::setenv(testnet::EnvironmentFlag.data(), "1", 1) == -1 ||
        (with_dns && ::setenv(testnet::DnsEnvironmentFlag.data(), "1", 1) == -1)) {
        Fail(ExitSetupFailed, "set the environment");
    }
    const pid_t name_server = with_dns ? StartNameServer() : -1;

    const pid_t child = ::fork();
    if (child == -1) {
        Fail(ExitSetupFailed, "fork");
    }
    if (child == 0) {
        ::execvp(argv[command], &argv[command]);
        Fail(ExitSetupFailed, std::string("run ") + argv[command]);
    }
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited == -1 && errno == EINTR);
    const int wait_error = errno;

    if (name_server > 0) {
        int server_status = 0;
        if (::waitpid(name_server, &server_status, WNOHANG) == name_server) {
            std::fprintf(stderr, "testnet: the name server ended before the command\n");
        } else {
            ::kill(name_server, SIGTERM);
            while (::waitpid(name_server, &server_status, 0) == -1 && errno == EINTR) {
            }
        }
    }
    if (waited == -1) {
        errno = wait_error;
        Fail(ExitSetupFailed, "wait for the command");
    }
    if (WIFSIGNALED(status)) {
        return ExitSignalBase + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}
