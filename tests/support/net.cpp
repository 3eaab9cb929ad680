// Descriptors, TCP helpers and the scripted test server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "tests/support/support.h"

namespace support {

namespace {

using Clock = std::chrono::steady_clock;

// No test runs this long; the bound keeps a forgotten server thread from living forever.
constexpr auto ServerLifetimeLimit = std::chrono::minutes(15);
// Upper bound in milliseconds on one poll in the server loops, so they look at the lifetime limit
// about once a second even when nothing happens. Stopping does not wait for it, because stop_
// wakes the poll at once.
constexpr int ServerPollMs = 1000;

int MsLeft(Clock::time_point deadline) {
    // Rounded up, so that a wait of this many milliseconds never ends before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline gives 0, which makes poll check once without blocking; a negative value
    // would make it wait forever. The cap of 1 << 30 ms, about 12 days, keeps the cast within int.
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

// Takes a numeric address only, with the port in host byte order. The temporary string supplies
// the terminating null that inet_pton needs and a string_view may lack. The family and port are
// written even when the text is rejected.
bool ParseIPv4(std::string_view text, std::uint16_t port, sockaddr_in& address) {
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    return inet_pton(AF_INET, std::string(text).c_str(), &address.sin_addr) == 1;
}

bool ParseIPv6(std::string_view text, std::uint16_t port, sockaddr_in6& address) {
    address = {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    return inet_pton(AF_INET6, std::string(text).c_str(), &address.sin6_addr) == 1;
}

// A socket address of either family from its text; false when the text is neither.
bool ParseAddress(std::string_view text, std::uint16_t port, sockaddr_storage& storage, socklen_t& length) {
    storage = {};
    if (ParseIPv4(text, port, *reinterpret_cast<sockaddr_in*>(&storage))) {
        length = sizeof(sockaddr_in);
        return true;
    }
    // A failed IPv4 attempt has left AF_INET in storage; ParseIPv6 clears its whole structure
    // first, so nothing of that remains.
    length = sizeof(sockaddr_in6);
    return ParseIPv6(text, port, *reinterpret_cast<sockaddr_in6*>(&storage));
}

std::uint16_t PortOf(const sockaddr_storage& storage) {
    return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(storage).sin6_port
                                               : reinterpret_cast<const sockaddr_in&>(storage).sin_port);
}

// Waits for events on fd; 0 on timeout, -1 on failure, else the returned events.
int WaitFor(int fd, short events, Clock::time_point deadline) {
    // Only EINTR leads to another round. The deadline is absolute, so each round waits just for
    // the time that is left, and signals cannot stretch the total.
    for (int round = 0; round < 10000; ++round) {
        pollfd entry{fd, events, 0};
        const int n = poll(&entry, 1, MsLeft(deadline));
        if (n > 0) {
            // poll also reports POLLERR and POLLHUP unasked, so a positive result does not prove
            // that the requested event occurred.
            return entry.revents;
        }
        if (n == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
    return -1;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        // other gives up its descriptor before the old one here is closed, so each descriptor
        // keeps exactly one owner.
        reset(other.release());
    }
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

// Gives the descriptor away without closing it; the caller must close it from then on. The value
// -1 marks an empty holder.
int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Closes the held descriptor before taking the new one, so fd must not be the one already held.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

// Binds to port 0, which lets the kernel pick a port, and reads the choice back. The socket closes
// on return, so the port is free but not reserved for the caller. Returns 0 on failure.
std::uint16_t FreeLoopbackPort() {
    // A dual-stack wildcard bind: the port is then free for every address of both families,
    // also for a server that binds [::] itself. Without IPv6, the IPv4 loopback alone.
    UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int off = 0;
    sockaddr_storage address{};
    socklen_t length = sizeof(sockaddr_in6);
    // IPV6_V6ONLY has to be cleared before bind, since Linux refuses to change it on a bound
    // socket.
    const bool dual_stack = fd.valid() && setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
                            ParseIPv6("::", 0, reinterpret_cast<sockaddr_in6&>(address)) &&
                            bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
    if (!dual_stack) {
        fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        length = sizeof(sockaddr_in);
        if (!fd.valid() || !ParseIPv4("127.0.0.1", 0, reinterpret_cast<sockaddr_in&>(address)) ||
            bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            return 0;
        }
    }
    // getsockname takes the buffer capacity in length and replaces it with the real address size.
    length = sizeof address;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return PortOf(address);
}

namespace {

// A connected TCP socket of the target's family, bound first to source when it is given.
UniqueFd Connect(const sockaddr_storage& target, socklen_t target_length, const sockaddr_storage* source,
                 socklen_t source_length, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Non-blocking, so that connect returns at once and the wait is limited by the deadline rather
    // than by the kernel's own retry time.
    UniqueFd fd(socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        return {};
    }
    if (source != nullptr && bind(fd.get(), reinterpret_cast<const sockaddr*>(source), source_length) != 0) {
        return {};
    }
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), target_length) != 0) {
        // EINPROGRESS means the handshake is still running; any other error is final.
        if (errno != EINPROGRESS) {
            return {};
        }
        const int events = WaitFor(fd.get(), POLLOUT, deadline);
        if (events == 0) {
            // A poll that times out does not set errno, so the cause is stored here for the
            // caller.
            errno = ETIMEDOUT;
            return {};
        }
        // Writable means only that the attempt has ended. SO_ERROR tells how: 0 for connected, or
        // for instance ECONNREFUSED.
        int error = 0;
        socklen_t length = sizeof error;
        if (events < 0 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return {};
        }
        if (error != 0) {
            errno = error;
            return {};
        }
    }
    // Callers get an ordinary blocking socket; the other status flags are kept.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

// An empty source_address leaves the choice of local address to the kernel. A given one is bound
// with port 0, so the local port is still picked automatically. Text that is not a numeric IPv4
// address fails with EINVAL before a socket is made.
UniqueFd ConnectIPv4(std::string_view address, std::uint16_t port, int timeout_ms, std::string_view source_address) {
    sockaddr_storage target{};
    sockaddr_storage source{};
    if (!ParseIPv4(address, port, reinterpret_cast<sockaddr_in&>(target)) ||
        (!source_address.empty() && !ParseIPv4(source_address, 0, reinterpret_cast<sockaddr_in&>(source)))) {
        errno = EINVAL;
        return {};
    }
    return Connect(target, sizeof(sockaddr_in), source_address.empty() ? nullptr : &source, sizeof(sockaddr_in),
                   timeout_ms);
}

UniqueFd ConnectIPv6(std::string_view address, std::uint16_t port, int timeout_ms, std::string_view source_address) {
    sockaddr_storage target{};
    sockaddr_storage source{};
    if (!ParseIPv6(address, port, reinterpret_cast<sockaddr_in6&>(target)) ||
        (!source_address.empty() && !ParseIPv6(source_address, 0, reinterpret_cast<sockaddr_in6&>(source)))) {
        errno = EINVAL;
        return {};
    }
    return Connect(target, sizeof(sockaddr_in6), source_address.empty() ? nullptr : &source, sizeof(sockaddr_in6),
                   timeout_ms);
}

UniqueFd ConnectLoopback(std::uint16_t port, int timeout_ms) { return ConnectIPv4("127.0.0.1", port, timeout_ms); }

// The timeout covers the whole call, not each read. Bytes collected so far are returned in every
// case: eof is set when the peer closed, error when a call failed, and neither is set on timeout.
Received ReceiveAll(int fd, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    Received result;
    char buffer[4096];
    for (;;) {
        const int events = WaitFor(fd, POLLIN, deadline);
        if (events == 0) {
            return result;
        }
        if (events < 0) {
            result.error = errno;
            return result;
        }
        // Readiness may be gone by the time of the read, so MSG_DONTWAIT keeps a blocking fd from
        // overrunning the deadline; the resulting EAGAIN just goes back to waiting.
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            result.bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            result.eof = true;
            return result;
        } else if (errno != EINTR && errno != EAGAIN) {
            result.error = errno;
            return result;
        }
    }
}

TestServer::TestServer(std::vector<ServerScript> scripts, std::string bind_address) : scripts_(std::move(scripts)) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!ParseAddress(bind_address, 0, address, length)) {
        return;
    }
    listener_.reset(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    stop_.reset(eventfd(0, EFD_CLOEXEC));
    if (!listener_.valid() || !stop_.valid() ||
        bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(listener_.get(), 16) != 0) {
        return;
    }
    length = sizeof address;
    if (getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    // The thread starts last, because Run uses the listener, the stop descriptor and the scripts.
    // The socket already listens here, so a client may connect as soon as the constructor returns.
    // On the early returns above no thread exists.
    port_ = PortOf(address);
    thread_ = std::thread([this] { Run(); });
}

TestServer::~TestServer() { Stop(); }

// Wakes the server thread and waits for it to end. Nothing reads the eventfd, so it stays readable
// and every later poll on it, in Run, Pause or Hold, sees the stop too. A second call finds no
// thread to join.
void TestServer::Stop() {
    if (stop_.valid()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(stop_.get(), &one, sizeof one);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Counts accepted connections, including one still being served. The count is tested before the
// deadline, so a timeout of 0 succeeds if the number has already been reached.
bool TestServer::WaitConnections(int count, int timeout_ms) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (connections_.load() < count) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Returns a copy made under the lock, since the server thread may be appending. Bytes of all
// connections are joined in the order they were read.
std::string TestServer::received() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

// Serves one connection at a time on this thread; further clients wait in the listen backlog until
// Serve returns.
void TestServer::Run() {
    const auto end = Clock::now() + ServerLifetimeLimit;
    while (Clock::now() < end) {
        pollfd entries[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (poll(entries, 2, ServerPollMs) < 0 && errno != EINTR) {
            return;
        }
        // Tested before the listener, so a stop wins over a waiting client. After a timeout or
        // EINTR both revents are still 0 and the loop goes round again.
        if (entries[1].revents != 0) {
            return;
        }
        if ((entries[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // fetch_add returns the old count, so the first connection has index 0. The last script
        // repeats: with two scripts, connections 0, 1, 2 and 3 use scripts 0, 1, 1 and 1.
        const int index = connections_.fetch_add(1);
        static const ServerScript none;
        const ServerScript& script =
            scripts_.empty() ? none : scripts_[std::min<std::size_t>(static_cast<std::size_t>(index), scripts_.size() - 1)];
        Serve(fd, script);
    }
}

// A sleep that Stop can cut short: false when the stop was signalled, true when the time is up.
bool TestServer::Pause(int timeout_ms) {
    pollfd entry{stop_.get(), POLLIN, 0};
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (int round = 0; round < 100000; ++round) {
        const int n = poll(&entry, 1, MsLeft(deadline));
        if (n > 0) {
            return false;
        }
        if (n == 0 || errno != EINTR) {
            return true;
        }
    }
    return true;
}

// Owns fd and closes it on every return. On Linux, closing a TCP socket with unread input sends a
// reset, which can cost the peer data already sent to it; draining with take_received first also
// avoids that for input that has arrived.
void TestServer::Serve(int fd, const ServerScript& script) {
    UniqueFd connection(fd);
    auto take_received = [&] {
        char buffer[4096];
        // At most 1024 reads of 4096 bytes, 4 MiB a call, so a peer that never stops sending
        // cannot hold the thread here.
        for (int round = 0; round < 1024; ++round) {
            const ssize_t n = recv(connection.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                return n == 0;  // true: the peer has closed
            }
            const std::lock_guard<std::mutex> lock(mutex_);
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        return false;
    };
    for (const ServerAction& action : script) {
        switch (action.kind) {
            case ServerAction::Kind::Send: {
                std::size_t sent = 0;
                while (sent < action.bytes.size()) {
                    // send may accept only a part: if 4096 of 10000 bytes go out, the next round
                    // sends 5904 from offset 4096. MSG_NOSIGNAL turns a closed peer into an error
                    // instead of a SIGPIPE that would end the process.
                    const ssize_t n =
                        send(connection.get(), action.bytes.data() + sent, action.bytes.size() - sent, MSG_NOSIGNAL);
                    if (n < 0 && errno == EINTR) {
                        continue;
                    }
                    if (n <= 0) {
                        take_received();
                        return;
                    }
                    sent += static_cast<std::size_t>(n);
                }
                break;
            }
            case ServerAction::Kind::Sleep:
                // Limited before the cast, as a large unsigned value such as 3000000000 would not
                // fit int.
                if (!Pause(static_cast<int>(std::min<std::uint32_t>(action.ms, 1u << 30)))) {
                    take_received();
                    return;
                }
                break;
            case ServerAction::Kind::Close:
                take_received();
                return;
            case ServerAction::Kind::Reset: {
                take_received();
                // Lingering on with a time of 0 makes the close at return drop unsent data and
                // send a reset instead of a normal end of stream.
                const linger abort{1, 0};
                setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                return;
            }
            case ServerAction::Kind::Hold: {
                // Keeps the connection open and records input until the peer closes, a stop is
                // signalled or the limit passes.
                const auto end = Clock::now() + ServerLifetimeLimit;
                while (Clock::now() < end) {
                    pollfd entries[2] = {{connection.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
                    if (poll(entries, 2, ServerPollMs) < 0 && errno != EINTR) {
                        return;
                    }
                    if (entries[1].revents != 0) {
                        take_received();
                        return;
                    }
                    // Reads before the error test below, so that the last bytes of a peer that
                    // hung up are still recorded.
                    if (entries[0].revents != 0 && take_received()) {
                        return;
                    }
                    if ((entries[0].revents & (POLLERR | POLLHUP)) != 0) {
                        return;
                    }
                }
                return;
            }
        }
    }
    // A script that runs out ends like Close.
    take_received();
}

}  // namespace support
