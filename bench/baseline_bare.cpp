// baseline_bare PORT [--threads N]: the ceiling of a time server on the CPUs it is given. N
// threads (1 to 64, default 1) accept on the one listening socket, each doing only accept, read
// the clock into 11 bytes, send, shutdown, close; no name lookup, no log, nothing shared
// between the threads but the listener.
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "baseline_common.h"

namespace {

constexpr long MaxThreads = 64;

[[noreturn]] void Usage() {
    std::fprintf(stderr, "usage: baseline_bare PORT [--threads N]   (N from 1 to %ld)\n", MaxThreads);
    std::exit(2);
}

// --threads N from argv[2..3]; 1 without it; exits 2 on anything else.
long ThreadsFrom(int argc, char** argv) {
    if (argc <= 2) {
        return 1;
    }
    if (argc != 4 || std::strcmp(argv[2], "--threads") != 0) {
        Usage();
    }
    char* end = nullptr;
    const long value = std::strtol(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0' || value < 1 || value > MaxThreads) {
        Usage();
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint16_t port = baseline::PortFrom(argc, argv, "baseline_bare");
    const long threads = ThreadsFrom(argc, argv);
    const int listener = baseline::Listen(port);
    // The main thread is one of the N, so exactly N threads take connections.
    std::vector<std::thread> others;
    try {
        for (long k = 1; k < threads; ++k) {
            others.emplace_back(baseline::ServeForever, listener, true);
        }
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "baseline_bare: cannot start thread %zu: %s\n", others.size() + 2, error.what());
        return 99;
    }
    baseline::ServeForever(listener, true);
}
