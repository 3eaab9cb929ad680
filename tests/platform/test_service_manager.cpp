/*
 * Runs a table of LISTEN_PID and LISTEN_FDS texts through PassedDescriptorCountOf, separating
 * "nothing for this process" (0) from malformed input (PassedCountInvalid).
 */
#include "platform/service_manager.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PassedDescriptorCountOf, CountsOnlyDescriptorsMeantForThisProcess) {
    // A fixed id passed as an argument, so the result does not depend on the real process id.
    constexpr std::int64_t Own = 4242;
    struct Case {
        const char* what;
        std::string listen_pid;
        std::string listen_fds;
        std::int32_t count;
    };
    // LISTEN_PID decides first: for 4243 even the count "x" yields 0. The upper limit follows from
    // passed descriptors starting at 3: 3 + 2147483644 is 2147483647, the largest std::int32_t.
    const Case cases[] = {
        {"nothing set", "", "", 0},
        {"one for this process", "4242", "1", 1},
        {"three for this process", "4242", "3", 3},
        {"none for this process", "4242", "0", 0},
        {"count without LISTEN_PID", "", "1", 0},
        {"for another process", "4243", "1", 0},
        {"for another process, count no number", "1", "x", 0},
        {"LISTEN_PID without count", "4242", "", 0},
        {"count with a sign", "4242", "+1", PassedCountInvalid},
        {"count with a blank", "4242", "1 ", PassedCountInvalid},
        {"count in hexadecimal", "4242", "0x1", PassedCountInvalid},
        {"count beyond the descriptors", "4242", "2147483645", PassedCountInvalid},
        {"largest count", "4242", "2147483644", 2147483644},
        {"LISTEN_PID no number", "42a", "1", PassedCountInvalid},
        {"LISTEN_PID beyond any process id", "99999999999999999999999", "1", PassedCountInvalid},
        {"LISTEN_PID with leading zeros", "004242", "1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PassedDescriptorCountOf(c.listen_pid, c.listen_fds, Own), c.count);
    }
}

}  // namespace
