// End-to-end tests of vaskorad started as a service manager starts it: on a listening socket
// passed by systemd-socket-activate (the same protocol as a socket unit's), and telling a
// notification socket when it is ready and when it stops.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/vaskorad_fixture.h"

namespace {

using namespace vaskorad_e2e;
using namespace std::chrono_literals;

constexpr std::string_view ActivateAddress = "127.0.0.3";
constexpr int ActivateTimeoutMs = 10000;

bool HaveSocketActivate() {
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= rest.size();) {
        const std::size_t end = std::min(rest.find(':', at), rest.size());
        if (access((rest.substr(at, end - at) + "/systemd-socket-activate").c_str(), X_OK) == 0) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

#define REQUIRE_SOCKET_ACTIVATE()                                                                  \
    if (!HaveSocketActivate()) {                                                                   \
        GTEST_SKIP() << "systemd-socket-activate is not installed; as root: apt-get install -y systemd"; \
    }

// systemd-socket-activate ARGS... vaskorad, with the seam and these settings passed on to
// the server (the tool hands its child only what -E names) and stdout to a pipe.
support::ChildProcess Activate(const std::vector<std::string>& listen_args, const Env& env,
                               const std::string& stderr_path = "/dev/null") {
    std::vector<std::string> argv = {"systemd-socket-activate"};
    argv.insert(argv.end(), listen_args.begin(), listen_args.end());
    Env passed = env;
    passed.emplace_back("LD_PRELOAD", support::SeamPath());
    passed.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1");
    for (const char* name : {"UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            passed.emplace_back(name, value);
        }
    }
    for (const auto& [name, value] : passed) {
        argv.push_back("-E");
        argv.push_back(name + "=" + value);
    }
    argv.push_back(support::VaskoradPath());
    support::SpawnOptions options;
    options.stdout_pipe = true;
    options.preload_seam = false;  // the tool itself runs as it is
    options.stderr_path = stderr_path;
    return support::Spawn(argv, {}, options);
}

// A connection to address:port, tried until the tool listens there.
support::UniqueFd ConnectWhenListening(std::string_view address, std::uint16_t port, std::string_view source = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ActivateTimeoutMs);
    for (;;) {
        support::UniqueFd fd = support::ConnectIPv4(address, port, RequestTimeoutMs, source);
        if (fd.valid() || std::chrono::steady_clock::now() > deadline) {
            return fd;
        }
        std::this_thread::sleep_for(10ms);
    }
}

bool ConnectRefused(std::string_view address, std::uint16_t port) {
    const support::UniqueFd fd = support::ConnectIPv4(address, port, RequestTimeoutMs);
    return !fd.valid() && errno == ECONNREFUSED;
}

TEST(SocketActivation, ServesOnThePassedSocketAndBindsNothingItself) {
    REQUIRE_SOCKET_ACTIVATE();
    const std::uint16_t port = support::FreeLoopbackPort();
    const std::uint16_t own_port = support::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    ASSERT_NE(own_port, 0);
    Env env = PinnedClock();
    env.emplace_back("Vaskora2", std::to_string(own_port));
    support::ChildProcess child = Activate({"-l", std::string(ActivateAddress) + ":" + std::to_string(port)}, env);
    ASSERT_TRUE(child.ok()) << child.error;

    // The first caller starts the server, which answers it on the socket it was given.
    for (int request = 0; request < 2; ++request) {
        SCOPED_TRACE("request " + std::to_string(request + 1));
        ExpectAnswered(AnswerOn(ConnectWhenListening(ActivateAddress, port, "127.0.0.1")), Pinned.record);
    }
    const std::string expected = StartText(std::to_string(port)) + LoopbackOkLine() + LoopbackOkLine();
    support::ReadUntil(child, [&](std::string_view out) { return out.size() >= expected.size(); }, RequestTimeoutMs);
    support::ReadAvailable(child, 50);
    EXPECT_EQ(child.output, expected);

    // Nothing but the passed socket listens: neither the port elsewhere nor Vaskora2's port.
    EXPECT_TRUE(ConnectRefused("127.0.0.1", port));
    EXPECT_TRUE(ConnectRefused("127.0.0.1", own_port));
    EXPECT_TRUE(support::IsRunning(child));
    ASSERT_TRUE(support::SendSignal(child, SIGTERM));
    EXPECT_EQ(support::WaitExit(child, ActivateTimeoutMs), support::ExitStatus::Signal(SIGTERM));
}

// What the first caller of each kind of passed descriptor does to wake the tool.
enum class Wake { TcpConnect, UdpDatagram, UnixConnect };

void WakeUp(Wake wake, std::uint16_t port, const std::string& unix_path) {
    if (wake == Wake::TcpConnect) {
        // The caller is taken by a refused server: it may see a reset or the end.
        const support::UniqueFd fd = ConnectWhenListening(ActivateAddress, port);
        ASSERT_TRUE(fd.valid()) << std::strerror(errno);
        support::ReceiveAll(fd.get(), RequestTimeoutMs);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ActivateTimeoutMs);
    for (;;) {
        if (wake == Wake::UdpDatagram) {
            const support::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            inet_pton(AF_INET, std::string(ActivateAddress).c_str(), &to.sin_addr);
            // A datagram sent before the tool's socket is bound is refused, which a connected
            // socket hears of (ICMP) as an error on it.
            if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                send(fd.get(), "x", 1, 0) == 1) {
                std::this_thread::sleep_for(50ms);
                pollfd ready{fd.get(), 0, 0};
                if (poll(&ready, 1, 0) == 0) {
                    return;
                }
            }
        } else {
            const support::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            std::strncpy(to.sun_path, unix_path.c_str(), sizeof to.sun_path - 1);
            if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
                return;
            }
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the tool never listened";
        std::this_thread::sleep_for(10ms);
    }
}

TEST(SocketActivation, APassedSocketItCannotServeEndsTheStartWith99) {
    REQUIRE_SOCKET_ACTIVATE();
    const std::string refused = "TCP socket rc:            3  passed: not a listening TCP stream socket\r\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;  // "<port>", "<port2>", "<unix>" filled in
        Wake wake;
        std::string line;
    };
    const Case cases[] = {
        {"a UDP socket", {"--datagram", "-l", "<address>:<port>"}, Wake::UdpDatagram, refused},
        {"a listening Unix stream socket", {"-l", "<unix>"}, Wake::UnixConnect, refused},
        // As a socket unit with Accept=yes passes it: one caller's connection, not a listener.
        {"two listening TCP sockets", {"-l", "<address>:<port>", "-l", "<address>:<port2>"}, Wake::TcpConnect,
         "TCP socket rc:            3  passed: 2 sockets, not one\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::TempDir dir;
        const std::uint16_t port = support::FreeLoopbackPort();
        const std::uint16_t port2 = support::FreeLoopbackPort();
        ASSERT_NE(port, 0);
        const std::string unix_path = dir.File("listener");
        std::vector<std::string> args;
        for (std::string arg : c.args) {
            for (const auto& [mark, value] :
                 {std::pair<std::string, std::string>{"<address>", std::string(ActivateAddress)},
                  {"<port2>", std::to_string(port2)}, {"<port>", std::to_string(port)}, {"<unix>", unix_path}}) {
                if (const std::size_t at = arg.find(mark); at != std::string::npos) {
                    arg.replace(at, mark.size(), value);
                }
            }
            args.push_back(arg);
        }
        support::ChildProcess child = Activate(args, {{"Vaskora2", std::to_string(support::FreeLoopbackPort())}});
        ASSERT_TRUE(child.ok()) << child.error;
        WakeUp(c.wake, port, unix_path);
        EXPECT_TRUE(support::ReadToEnd(child, ActivateTimeoutMs));
        EXPECT_EQ(support::WaitExit(child, ActivateTimeoutMs), support::ExitStatus::Code(99));
        EXPECT_EQ(child.output, BannerText() + c.line + "\r\nprogram aborted\r\n");
    }
}

TEST(SocketActivation, OneCallersConnectionPassedAsByAcceptIsRefused) {
    REQUIRE_SOCKET_ACTIVATE();
    // A socket unit with Accept=yes passes each caller's connection to a server of its own,
    // which is no listener: the tool here goes on listening and reports its child's end.
    support::TempDir dir;
    const std::uint16_t port = support::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    support::ChildProcess child =
        Activate({"--accept", "-l", std::string(ActivateAddress) + ":" + std::to_string(port)},
                 {{"Vaskora2", std::to_string(support::FreeLoopbackPort())}}, dir.File("tool.err"));
    ASSERT_TRUE(child.ok()) << child.error;
    WakeUp(Wake::TcpConnect, port, "");
    const std::string expected =
        BannerText() + "TCP socket rc:            3  passed: not a listening TCP stream socket\r\n\r\nprogram aborted\r\n";
    support::ReadUntil(child, expected, ActivateTimeoutMs);
    EXPECT_EQ(child.output, expected);
    EXPECT_TRUE(support::WaitFileContains(dir.File("tool.err"), "died with code 99", ActivateTimeoutMs))
        << support::ReadFile(dir.File("tool.err"));
}

// The protocol's two variables set by a shell that then becomes the server, so that
// LISTEN_PID names it, with descriptor 3 as the shell leaves it.
support::ChildProcess StartWithPassed(const std::string& listen_fds, const std::string& open_fd3, const Env& env) {
    support::SpawnOptions options;
    options.stdout_pipe = true;
    const std::string script = open_fd3 + "LISTEN_PID=$$ LISTEN_FDS='" + listen_fds + "' exec \"$0\"";
    return support::Spawn({"/bin/sh", "-c", script, support::VaskoradPath()}, env, options);
}

TEST(SocketActivation, WhatIsNoListeningSocketOrNoCountIsRefused) {
    support::TempDir dir;
    struct Case {
        const char* what;
        std::string listen_fds;
        std::string open_fd3;
        std::string line;
    };
    const Case cases[] = {
        {"a plain file", "1", "exec 3>'" + dir.File("file") + "'; ",
         "TCP socket rc:            3  passed: not a listening TCP stream socket\r\n"},
        {"a closed descriptor", "1", "exec 3>&-; ",
         "TCP socket rc:            3  passed: not a listening TCP stream socket\r\n"},
        {"no count", "one", "", "TCP socket rc:           -1  passed: LISTEN_FDS is not a count\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::ChildProcess child =
            StartWithPassed(c.listen_fds, c.open_fd3, {{"Vaskora2", std::to_string(support::FreeLoopbackPort())}});
        ASSERT_TRUE(child.ok()) << child.error;
        EXPECT_TRUE(support::ReadToEnd(child, StartTimeoutMs));
        EXPECT_EQ(support::WaitExit(child, StartTimeoutMs), support::ExitStatus::Code(99));
        EXPECT_EQ(child.output, BannerText() + c.line + "\r\nprogram aborted\r\n");
    }
}

TEST(SocketActivation, DescriptorsMeantForAnotherProcessOrNoneAreLeftAlone) {
    // LISTEN_PID of another process (one that inherited the variables), or no descriptors:
    // the server opens its own port, as without a service manager.
    for (const Env& listen : {Env{{"LISTEN_PID", "1"}, {"LISTEN_FDS", "1"}}, Env{{"LISTEN_FDS", "1"}}}) {
        SCOPED_TRACE(listen.size() == 2 ? "LISTEN_PID=1" : "no LISTEN_PID");
        Env env = PinnedClock();
        env.insert(env.end(), listen.begin(), listen.end());
        Server server = StartServer(env);
        ASSERT_EQ(server.start_failure, "");
        ExpectAnswered(Request(server.port), Pinned.record);
    }
    support::ChildProcess child = StartWithPassed("0", "", {{"Vaskora2", std::to_string(support::FreeLoopbackPort())}});
    ASSERT_TRUE(child.ok()) << child.error;
    EXPECT_TRUE(support::ReadUntil(child, "waiting for clients.\r\n", StartTimeoutMs)) << child.output;
}

// ---- Readiness ---------------------------------------------------------------------------

TEST(Readiness, ReadyArrivesOnceThePortAnswersAndStoppingWhenAStopBegins) {
    support::TempDir dir;
    const std::string names[] = {dir.File("notify"),
                                 "@vaskora-test-" + std::to_string(getpid()) + "-" + std::to_string(support::TestSeed())};
    for (const std::string& name : names) {
        SCOPED_TRACE("NOTIFY_SOCKET=" + name);
        const NotifySocket notify = BindNotifySocket(name);
        ASSERT_TRUE(notify.fd.valid()) << std::strerror(errno);
        support::ChildProcess child;
        std::uint16_t port = 0;
        std::optional<Message> ready;
        // A port taken by someone else between the look-up and the bind is tried again.
        for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
            port = support::FreeLoopbackPort();
            Env env = PinnedClock();
            env.emplace_back("Vaskora2", std::to_string(port));
            env.emplace_back("NOTIFY_SOCKET", name);
            // Word sent before the socket listens would now come well before it does.
            env.emplace_back("SEAM_DELAY", "listen:300");
            support::SpawnOptions options;
            options.stdout_pipe = true;
            child = support::Spawn({support::VaskoradPath()}, env, options);
            ASSERT_TRUE(child.ok()) << child.error;
            ready = NextMessage(notify, StartTimeoutMs);
            if (!ready) {
                support::ReadToEnd(child, StartTimeoutMs);
                ASSERT_NE(child.output.find("bind   rc:"), std::string::npos) << "no READY=1: " << child.output;
            }
        }
        ASSERT_TRUE(ready.has_value());
        // Told at once: the caller asking now is answered, and the start line is out.
        ExpectAnswered(Request(port), Pinned.record);
        EXPECT_EQ(ready->text, "READY=1");
        EXPECT_EQ(ready->sender, child.pid) << "the service manager takes word only from the service's process";
        support::ReadUntil(child, LoopbackOkLine(), RequestTimeoutMs);
        EXPECT_EQ(child.output, StartText(std::to_string(port)) + LoopbackOkLine());
        EXPECT_FALSE(NextMessage(notify, 100).has_value()) << "more than one message while serving";

        ASSERT_TRUE(support::SendSignal(child, SIGTERM));
        const std::optional<Message> stopping = NextMessage(notify, StartTimeoutMs);
        ASSERT_TRUE(stopping.has_value());
        EXPECT_EQ(stopping->text, "STOPPING=1");
        EXPECT_EQ(stopping->sender, child.pid);
        EXPECT_EQ(support::WaitExit(child, StartTimeoutMs), support::ExitStatus::Signal(SIGTERM));
        EXPECT_FALSE(NextMessage(notify, 0).has_value());
    }
}

TEST(Readiness, ANotificationSocketNobodyListensOnChangesNothing) {
    support::TempDir dir;
    for (const std::string& name : {dir.File("nobody"), std::string("@vaskora-test-nobody-") + std::to_string(getpid()),
                                   std::string("not-a-socket-name")}) {
        SCOPED_TRACE("NOTIFY_SOCKET=" + name);
        Env env = PinnedClock();
        env.emplace_back("NOTIFY_SOCKET", name);
        Server server = StartServer(env);
        ASSERT_EQ(server.start_failure, "");
        ExpectAnswered(Request(server.port), Pinned.record);
        EXPECT_TRUE(support::ReadUntil(server.child, LoopbackOkLine(), RequestTimeoutMs));
    }
}

}  // namespace
