// The test run must not be able to set the machine's clock, neither in this process nor in
// any program it starts. Only reads /proc: it never calls anything that sets the clock.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/support.h"

namespace support {
namespace {

const char* const Advice = "this run could set the machine's clock: run the tests through scripts/run-tests";

// The sets that decide whether a process, or a program it executes, may set the clock. The
// bounding set limits what a root exec gains, so it counts only when running as root.
std::vector<std::string> SetsThatMatter() {
    std::vector<std::string> sets = {"CapEff", "CapPrm", "CapInh", "CapAmb"};
    if (geteuid() == 0) {
        sets.emplace_back("CapBnd");
    }
    return sets;
}

void ExpectNoClockRight(pid_t pid, const std::string& who) {
    for (const auto& set : SetsThatMatter()) {
        const auto bits = CapabilitySet(pid, set);
        ASSERT_TRUE(bits.has_value()) << set << " of " << who << " unreadable";
        EXPECT_EQ((*bits >> CapSysTimeBit) & 1u, 0u)
            << "CAP_SYS_TIME (bit " << CapSysTimeBit << ") is in " << set << " of " << who << ": " << Advice;
    }
}

TEST(ClockGuard, ThisProcessCannotSetTheClock) {
    ExpectNoClockRight(0, "the test process");
    EXPECT_EQ(ClockGuardProblem(), "");
}

TEST(ClockGuard, ProgramsStartedFromHereCannotSetTheClock) {
    // An exec as root recomputes the capabilities: check a started program, after its exec.
    SpawnOptions options;
    options.preload_seam = false;
    ChildProcess child = Spawn({"sleep", "30"}, {}, options);
    ASSERT_TRUE(child.ok()) << child.error;
    ExpectNoClockRight(child.pid, "a started program");
}

}  // namespace
}  // namespace support
