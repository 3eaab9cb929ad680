// testnet: runs one command inside a private test network.
//
//   testnet COMMAND [ARG...]
//
// The command runs in fresh network, mount and UTS namespaces: only lo is up, carrying
// 127.0.0.1 and the 10.0.0.x addresses of testnet.h (each /32); /etc/hosts is the hosts file
// of testnet.h, /etc/nsswitch.conf says "hosts: files dns", and /etc/resolv.conf names a
// nameserver on 127.0.0.1 where nothing answers, so every name the hosts file lacks fails at
// once. The host name is "testhost" and VASKORA_TESTNET=1 is set. No route leaves the
// namespace, so nothing the command does reaches another machine; the bind mounts are
// private to the namespace and vanish with it.
//
// Exit status: the command's (128 + signal when a signal ended it); 77 when the namespaces
// cannot be made (not root, or the kernel refuses), which CTest reports as skipped; 125 when
// the namespaces exist but the network in them cannot be set up.
#include "tests/netns/testnet.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int ExitSkipped = 77;
constexpr int ExitSetupFailed = 125;
constexpr int ExitSignalBase = 128;

[[noreturn]] void Fail(int code, const std::string& what) {
    std::fprintf(stderr, "testnet: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(code);
}

bool WriteFile(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) {
        return false;
    }
    bool written = true;
    while (!text.empty() && written) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        written = n > 0;
        if (written) {
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    return ::close(fd) == 0 && written;
}

void BringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        Fail(ExitSetupFailed, "socket for lo");
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == -1) {
        Fail(ExitSetupFailed, "read flags of lo");
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) == -1) {
        Fail(ExitSetupFailed, "bring lo up");
    }
    ::close(fd);
}

// One RTM_NEWADDR for address/32 on lo, and its acknowledgement.
void AddLoopbackAddress(int netlink, unsigned loIndex, std::string_view address) {
    in_addr bytes{};
    const std::string text(address);
    if (::inet_pton(AF_INET, text.c_str(), &bytes) != 1) {
        errno = EINVAL;
        Fail(ExitSetupFailed, "address " + text);
    }
    struct Request {
        nlmsghdr header;
        ifaddrmsg message;
        std::array<char, 64> attributes;
    } request{};
    request.header.nlmsg_type = RTM_NEWADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    request.header.nlmsg_seq = 1;
    request.message.ifa_family = AF_INET;
    request.message.ifa_prefixlen = 32;
    request.message.ifa_scope = RT_SCOPE_UNIVERSE;
    request.message.ifa_index = loIndex;
    std::size_t length = NLMSG_LENGTH(sizeof(ifaddrmsg));
    for (const unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
        char* place = reinterpret_cast<char*>(&request) + NLMSG_ALIGN(length);
        auto* attribute = reinterpret_cast<rtattr*>(place);
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(sizeof bytes));
        std::memcpy(RTA_DATA(attribute), &bytes, sizeof bytes);
        length = NLMSG_ALIGN(length) + RTA_ALIGN(attribute->rta_len);
    }
    request.header.nlmsg_len = static_cast<std::uint32_t>(length);
    if (::send(netlink, &request, length, 0) == -1) {
        Fail(ExitSetupFailed, "send address " + text);
    }
    std::array<char, 1024> reply{};
    const ssize_t n = ::recv(netlink, reply.data(), reply.size(), 0);
    const auto* answer = reinterpret_cast<const nlmsghdr*>(reply.data());
    const auto ackBytes = static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)));
    if (n < ackBytes || answer->nlmsg_type != NLMSG_ERROR) {
        errno = EPROTO;
        Fail(ExitSetupFailed, "acknowledgement for " + text);
    }
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(answer));
    if (error->error != 0) {
        errno = -error->error;
        Fail(ExitSetupFailed, "add address " + text);
    }
}

void AddLoopbackAddresses() {
    const unsigned loIndex = ::if_nametoindex("lo");
    if (loIndex == 0) {
        Fail(ExitSetupFailed, "find lo");
    }
    const int netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (netlink == -1) {
        Fail(ExitSetupFailed, "netlink socket");
    }
    for (const std::string_view address : testnet::LoopbackAddresses) {
        AddLoopbackAddress(netlink, loIndex, address);
    }
    ::close(netlink);
}

struct ConfigFile {
    const char* name;
    const char* target;
    std::string text;
    bool optional;  // without the target the C library's default already asks 127.0.0.1
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: testnet COMMAND [ARG...]\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "testnet: not root, so no private network can be made\n");
        return ExitSkipped;
    }
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) == -1) {
        Fail(ExitSkipped, "the kernel refused new namespaces");
    }
    // Without this the bind mounts below would propagate back into the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) {
        Fail(ExitSkipped, "make the mounts private");
    }

    BringLoopbackUp();
    AddLoopbackAddresses();
    if (::sethostname(testnet::UtsHostName.data(), testnet::UtsHostName.size()) == -1) {
        Fail(ExitSetupFailed, "set the host name");
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string directory = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    directory += "/testnet.XXXXXX";
    if (::mkdtemp(directory.data()) == nullptr) {
        Fail(ExitSetupFailed, "make " + directory);
    }
    const std::vector<ConfigFile> files = {
        {"hosts", "/etc/hosts", testnet::HostsFile(), false},
        {"nsswitch.conf", "/etc/nsswitch.conf", "hosts: files dns\n", false},
        {"resolv.conf", "/etc/resolv.conf",
         "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", true},
    };
    for (const ConfigFile& file : files) {
        const std::string path = directory + '/' + file.name;
        if (!WriteFile(path, file.text)) {
            Fail(ExitSetupFailed, "write " + path);
        }
        if (::mount(path.c_str(), file.target, nullptr, MS_BIND, nullptr) == -1 &&
            !(file.optional && errno == ENOENT)) {
            Fail(ExitSetupFailed, std::string("bind over ") + file.target);
        }
    }
    // The mounts hold the files; removing them now leaves nothing behind however we end.
    for (const ConfigFile& file : files) {
        ::unlink((directory + '/' + file.name).c_str());
    }
    ::rmdir(directory.c_str());
    if (::setenv(testnet::EnvironmentFlag.data(), "1", 1) == -1) {
        Fail(ExitSetupFailed, "set the environment");
    }

    const pid_t child = ::fork();
    if (child == -1) {
        Fail(ExitSetupFailed, "fork");
    }
    if (child == 0) {
        ::execvp(argv[1], &argv[1]);
        Fail(ExitSetupFailed, std::string("run ") + argv[1]);
    }
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited == -1 && errno == EINTR);

    if (waited == -1) {
        Fail(ExitSetupFailed, "wait for the command");
    }
    if (WIFSIGNALED(status)) {
        return ExitSignalBase + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}
