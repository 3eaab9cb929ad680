// Peers that misbehave, in a seeded random mix with normal clients: the server survives,
// answers every normal client, and its log holds only whole lines of its own forms.
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "tests/reliability/reliability.h"

namespace reliability {
namespace {

constexpr int Steps = 400;
constexpr int MostHeldOpen = 64;
constexpr int ConnectTimeoutMs = 10000;
constexpr int ReplyTimeoutMs = 20000;
constexpr int MixSeconds = 120;
constexpr std::size_t UnreadBytes = 64 * 1024;

enum class Peer {
    Normal,      // takes the record and the end of the stream
    Reset,       // connects and resets at once (SO_LINGER 0)
    SendsBytes,  // sends bytes the server never reads, then waits for its answer
    NeverReads,  // connects and stays, reading nothing, until the end of the test
    Vanishes,    // connects and closes at once, reading nothing
};
constexpr std::array<Peer, 5> AllPeers = {Peer::Normal, Peer::Reset, Peer::SendsBytes, Peer::NeverReads,
                                          Peer::Vanishes};

const char* Name(Peer peer) {
    switch (peer) {
        case Peer::Normal: return "normal";
        case Peer::Reset: return "reset";
        case Peer::SendsBytes: return "sends-bytes";
        case Peer::NeverReads: return "never-reads";
        case Peer::Vanishes: return "vanishes";
    }
    return "?";
}

void ResetAtOnce(support::UniqueFd& fd) {
    const linger abort{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd.reset();
}

// As much of UnreadBytes as the buffers take without waiting.
void SendUnread(int fd) {
    const std::string bytes(UnreadBytes, 'x');
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

// Each kind at least once, the rest drawn at random; half of all steps normal clients.
std::vector<Peer> Mix(std::mt19937_64& random) {
    std::vector<Peer> steps(AllPeers.begin(), AllPeers.end());
    std::uniform_int_distribution<std::size_t> pick(1, AllPeers.size() - 1);
    std::bernoulli_distribution normal(0.5);
    while (steps.size() < static_cast<std::size_t>(Steps)) {
        steps.push_back(normal(random) ? Peer::Normal : AllPeers[pick(random)]);
    }
    std::shuffle(steps.begin(), steps.end(), random);
    return steps;
}

TEST(Faults, MisbehavingPeersNeitherEndTheServiceNorKeepNormalClientsWaiting) {
    const std::uint64_t seed = TestSeed();
    std::mt19937_64 random(seed);
    const std::vector<Peer> steps = Mix(random);

    Server server;
    ASSERT_EQ(server.Start(), "");
    int normal_answered = 1;  // the one Start made

    std::vector<support::UniqueFd> held;
    std::vector<std::string> failures;
    const auto deadline = Clock::now() + std::chrono::seconds(MixSeconds);
    int step = 0;
    for (; step < Steps && Clock::now() < deadline; ++step) {
        const Peer peer = steps[static_cast<std::size_t>(step)];
        if (peer == Peer::Normal) {
            const Reply reply = Request(server.port(), ReplyTimeoutMs);
            if (reply.whole() && PlausibleRecord(reply.received.bytes)) {
                ++normal_answered;
            } else {
                failures.push_back("step " + std::to_string(step) + ": normal client got '" +
                                   Printable(reply.received.bytes) + "', connected " +
                                   std::to_string(reply.connected) + ", eof " + std::to_string(reply.received.eof) +
                                   ", errno " + std::to_string(reply.received.error));
            }
            continue;
        }
        support::UniqueFd fd = support::ConnectLoopback(server.port(), ConnectTimeoutMs);
        if (!fd.valid()) {
            failures.push_back("step " + std::to_string(step) + ": " + Name(peer) + " could not connect");
            continue;
        }
        switch (peer) {
            case Peer::Reset:
                ResetAtOnce(fd);
                break;
            case Peer::SendsBytes:
                SendUnread(fd.get());
                // Answered or reset (unread bytes turn the server's close into a reset): either way it ends.
                support::ReceiveAll(fd.get(), ReplyTimeoutMs);
                break;
            case Peer::NeverReads:
                held.push_back(std::move(fd));
                if (held.size() > static_cast<std::size_t>(MostHeldOpen)) {
                    held.erase(held.begin());
                }
                break;
            case Peer::Vanishes:
                fd.reset();
                break;
            case Peer::Normal:
                break;
        }
    }
    EXPECT_EQ(step, Steps) << "the mix did not finish within " << MixSeconds << " s";
    for (const std::string& failure : failures) {
        ADD_FAILURE() << failure;
    }

    // Still serving after all of it, also with the silent peers still connected.
    ASSERT_TRUE(server.Running());
    const Reply last = Request(server.port(), ReplyTimeoutMs);
    EXPECT_TRUE(last.whole()) << "after the mix: '" << Printable(last.received.bytes) << "'";
    normal_answered += last.whole() ? 1 : 0;
    held.clear();

    const auto status = server.Stop(SIGTERM);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, support::ExitStatus::Signal(SIGTERM));
    const ServerLog log = ReadServerLog(server.Log(), server.port());
    std::cout << Describe(log) << std::endl;
    EXPECT_TRUE(log.clean()) << Describe(log);
    EXPECT_GE(log.answered, normal_answered) << Describe(log);
    const int connections = log.answered + log.send_failed + log.clock_failed;
    EXPECT_LE(connections, Steps + 2) << Describe(log);
    EXPECT_EQ(server.Errors(), "");
}

}  // namespace
}  // namespace reliability
