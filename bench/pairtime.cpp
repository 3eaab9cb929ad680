// pairtime: wall time of one program run against another, paired run by run.
//
//   pairtime --pairs N [--a-expect TEXT] [--b-expect TEXT] -- PROGRAM_A ARGS... --vs PROGRAM_B ARGS...
//
// Each pair starts A and B once each, one after the other (the order alternates from pair to
// pair, so a drift of the machine touches both alike), and times each from its spawn to its
// exit. Standard output of every run goes to a scratch file; with --a-expect (--b-expect) a run
// counts as failed unless its output holds TEXT. Prints one line of key=value pairs: the median
// run time of A and of B and the median, min and max of the per-pair ratio A / B.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t MaxPairs = 100'000;

struct Program {
    std::vector<char*> argv;  // null-terminated
    std::string expect;
    std::int64_t failures = 0;
    std::string first_output;
};

[[noreturn]] void Usage(const char* why) {
    std::fprintf(stderr, "pairtime: %s\n", why);
    std::fprintf(stderr,
                 "usage: pairtime --pairs N [--a-expect TEXT] [--b-expect TEXT] -- A ARGS... --vs B ARGS...\n");
    std::exit(2);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One run of program with its output into scratch; the wall time in microseconds, or -1 when
// it could not be started.
std::int64_t TimeOneRun(Program& program, const std::string& scratch) {
    const int out = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        std::perror("pairtime: scratch file");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);

    const Clock::time_point start = Clock::now();
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.argv[0], &actions, nullptr, program.argv.data(), environ);
    int status = 0;
    if (spawned == 0) {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    const Clock::time_point end = Clock::now();
    posix_spawn_file_actions_destroy(&actions);
    close(out);
    if (spawned != 0) {
        ++program.failures;
        return -1;
    }

    const std::string output = ReadFile(scratch);
    if (program.first_output.empty()) {
        program.first_output = output;
    }
    const bool exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!exited_zero || (!program.expect.empty() && output.find(program.expect) == std::string::npos)) {
        ++program.failures;
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// The first line of a program's output, with blanks for anything that would break key=value.
std::string OneWord(std::string text) {
    text = text.substr(0, text.find_first_of("\r\n"));
    std::replace_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '='; }, '_');
    return text.empty() ? "-" : text;
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t pairs = 0;
    Program a;
    Program b;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) {
            Usage("option without a value");
        }
        if (arg == "--pairs") {
            pairs = std::strtoll(argv[++i], nullptr, 10);
        } else if (arg == "--a-expect") {
            a.expect = argv[++i];
        } else if (arg == "--b-expect") {
            b.expect = argv[++i];
        } else {
            Usage("unknown option");
        }
    }
    if (pairs < 1 || pairs > MaxPairs) {
        Usage("--pairs must be 1 to 100000");
    }
    Program* filling = &a;
    for (; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--vs" && filling == &a) {
            filling = &b;
            continue;
        }
        filling->argv.push_back(argv[i]);
    }
    if (a.argv.empty() || b.argv.empty()) {
        Usage("two programs are needed");
    }
    a.argv.push_back(nullptr);
    b.argv.push_back(nullptr);

    char scratch_template[] = "/tmp/pairtime.XXXXXX";
    const int scratch_fd = mkstemp(scratch_template);
    if (scratch_fd < 0) {
        std::perror("pairtime: mkstemp");
        return 1;
    }
    close(scratch_fd);
    const std::string scratch = scratch_template;

    std::vector<double> a_us;
    std::vector<double> b_us;
    std::vector<double> ratios;
    for (std::int64_t pair = 0; pair < pairs; ++pair) {
        std::int64_t ta = 0;
        std::int64_t tb = 0;
        if (pair % 2 == 0) {
            ta = TimeOneRun(a, scratch);
            tb = TimeOneRun(b, scratch);
        } else {
            tb = TimeOneRun(b, scratch);
            ta = TimeOneRun(a, scratch);
        }
        if (ta > 0 && tb > 0) {
            a_us.push_back(static_cast<double>(ta));
            b_us.push_back(static_cast<double>(tb));
            ratios.push_back(static_cast<double>(ta) / static_cast<double>(tb));
        }
    }
    unlink(scratch.c_str());

    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("pairtime pairs=%lld timed=%zu a_median_us=%.1f b_median_us=%.1f ratio_median=%.4f"
                " ratio_min=%.4f ratio_max=%.4f a_failures=%lld b_failures=%lld a_says=%s b_says=%s\n",
                static_cast<long long>(pairs), ratios.size(), Median(a_us), Median(b_us), Median(ratios),
                ratios.empty() ? 0.0 : *low, ratios.empty() ? 0.0 : *high, static_cast<long long>(a.failures),
                static_cast<long long>(b.failures), OneWord(a.first_output).c_str(),
                OneWord(b.first_output).c_str());
    return a.failures == 0 && b.failures == 0 && !ratios.empty() ? 0 : 1;
}
