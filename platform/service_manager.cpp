#include "platform/service_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/doscalls.h"

namespace {

// Decimal digits only, and not beyond limit (at most 2^31 - 1, so nothing overflows);
// nullopt for anything else, the empty text too.
std::optional<std::int64_t> DecimalOf(std::string_view text, std::int64_t limit) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
        if (value > limit) {
            return std::nullopt;
        }
    }
    return value;
}

std::string_view EnvText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

}  // namespace

std::int32_t PassedDescriptorCountOf(std::string_view listen_pid, std::string_view listen_fds,
                                     std::int64_t own_pid) {
    if (listen_pid.empty()) {
        return 0;
    }
    const std::optional<std::int64_t> pid = DecimalOf(listen_pid, std::numeric_limits<std::int32_t>::max());
    if (!pid) {
        return PassedCountInvalid;
    }
    if (*pid != own_pid) {
        return 0;
    }
    if (listen_fds.empty()) {
        return 0;
    }
    const std::optional<std::int64_t> count =
        DecimalOf(listen_fds, std::numeric_limits<std::int32_t>::max() - FirstPassedDescriptor);
    return count ? static_cast<std::int32_t>(*count) : PassedCountInvalid;
}

std::int32_t PassedDescriptorCount() {
    const std::int32_t count = PassedDescriptorCountOf(EnvText("LISTEN_PID"), EnvText("LISTEN_FDS"), getpid());
    for (std::int32_t fd = FirstPassedDescriptor; fd < FirstPassedDescriptor + count; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags != -1) {
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    return count;
}

// The protocol: one datagram holding the state text, sent to the socket NOTIFY_SOCKET names;
// a name beginning with "@" is in the abstract namespace, its "@" standing for a NUL byte.
std::uint32_t ServiceManagerNotify(std::string_view state) {
    const std::string_view name = EnvText("NOTIFY_SOCKET");
    if (name.empty()) {
        return NoError;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if ((name[0] != '/' && name[0] != '@') || name.size() > sizeof address.sun_path) {
        return ErrorInvalidParameter;
    }
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') {
        address.sun_path[0] = '\0';
    }
    // A path ends at its NUL (room is left for it when it fits); an abstract name has none.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                               (name[0] == '/' && name.size() < sizeof address.sun_path ? 1 : 0));
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return ErrorNotEnoughMemory;
    }
    ssize_t sent = -1;
    do {
        sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                      length);
    } while (sent == -1 && errno == EINTR);
    close(fd);
    return sent == static_cast<ssize_t>(state.size()) ? NoError : ErrorInvalidParameter;
}
