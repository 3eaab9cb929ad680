/*
 * Checks three things a program takes from the process around it: environment values, command line
 * words and the number of CPUs it may use. The first two run tables of cases through functions
 * that take plain pointer lists, so two helpers turn strings into the null-terminated form of
 * environ and argv. EnvValue is then tried on the real environment, and the CPU count on a thread
 * whose affinity mask the test narrows itself.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// A null-terminated entry list as the environment holds it.
std::vector<const char*> EntryList(const std::vector<std::string>& entries) {
    // The pointers refer to the strings in entries, so the caller must keep those alive and
    // unchanged while the list is in use.
    std::vector<const char*> list;
    for (const std::string& entry : entries) {
        list.push_back(entry.c_str());
    }
    // With no entries the list still holds this null, so its data() points at a valid, empty list.
    list.push_back(nullptr);
    return list;
}

// Same layout as main's argv, with the program name first; the pointers borrow from arguments, as
// in EntryList.
std::vector<const char*> ArgumentList(const std::vector<std::string>& arguments) {
    std::vector<const char*> list;
    for (const std::string& argument : arguments) {
        list.push_back(argument.c_str());
    }
    list.push_back(nullptr);
    return list;
}

}  // namespace

TEST(EnvLookup, FindsTheValueByTheLookupRule) {
    // The two lengths pin the limit from both sides: 300 bytes must come back as the first 255,
    // and 255 must come back whole.
    const std::string value300(300, 'v');
    const std::string value255(255, 'w');
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        std::string name;
        std::string value;
    };
    const Case cases[] = {
        {"same case", {"PATH=/bin", "Vaskora2=4711"}, "Vaskora2", "4711"},
        {"stored in capitals", {"VASKORA2=4711"}, "Vaskora2", "4711"},
        {"stored in small letters", {"vaskora2=$2735"}, "Vaskora2", "$2735"},
        {"mixed case both sides", {"vAsKoRa2=1"}, "VaSkOrA2", "1"},
        {"lang=de for LANG", {"lang=de"}, "LANG", "de"},
        {"missing", {"PATH=/bin", "HOME=/root"}, "Vaskora2", ""},
        {"no entries at all", {}, "LANG", ""},
        {"empty value", {"Vaskora2="}, "Vaskora2", ""},
        {"value keeps blanks and '='", {"Vaskora2=  a=b "}, "Vaskora2", "  a=b "},
        {"first match in order wins", {"vaskora2=first", "VASKORA2=second", "Vaskora2=third"}, "Vaskora2",
         "first"},
        {"a non-matching entry before the match", {"Vaskora2x=1", "Vaskora2=2"}, "Vaskora2", "2"},
        {"name must be followed at once by '='", {"Vaskora2 =5", "Vaskora2"}, "Vaskora2", ""},
        {"searched name is a prefix of the entry's name", {"LANGUAGE=en", "LANG=de"}, "LANG", "de"},
        {"only a longer entry name", {"LANGUAGE=en"}, "LANG", ""},
        {"entry name is a prefix of the searched name", {"Vaskora=5"}, "Vaskora2", ""},
        {"the entry's value does not make a match", {"X=Vaskora2=5"}, "Vaskora2", ""},
        {"an empty entry in the list", {"", "LANG=en"}, "LANG", "en"},
        // Only a-z fold: '@' and '`', '[' and '{', '_' and DEL differ by the same bit as a
        // letter's two cases but are different characters.
        {"'[' is not '{'", {"A{B=1"}, "A[B", ""},
        {"'@' is not '`'", {"`X=1"}, "@X", ""},
        {"'_' is not DEL", {"A\x7f" "B=1"}, "A_B", ""},
        {"digits compare as they are", {"Vaskora3=1"}, "Vaskora2", ""},
        {"non-ASCII letters do not fold", {"\xc3\x84X=1"}, "\xc3\xa4X", ""},
        {"non-ASCII bytes match themselves", {"\xc3\xa4X=1"}, "\xc3\xa4X", "1"},
        {"value cut to 255", {"Vaskora2=" + value300}, "Vaskora2", std::string(255, 'v')},
        {"value of exactly 255 kept", {"Vaskora2=" + value255}, "Vaskora2", value255},
    };
    for (const Case& c : cases) {
        const std::vector<const char*> list = EntryList(c.entries);
        // The label is the one hint at which row failed, and EXPECT lets the remaining rows run.
        EXPECT_EQ(EnvLookup(list.data(), c.name), c.value) << c.what;
    }
}

// The variable is set under a different spelling from the one asked for, so this passes only if
// EnvValue folds case on the live environment and keeps leading blanks. The last check needs an
// environment without any other spelling of the name: an exported VASKORA2 would still be found
// after unsetenv.
TEST(EnvValue, ReadsThisProcesssEnvironment) {
    ASSERT_EQ(setenv("vASKORa2", "  4711", 1), 0);
    EXPECT_EQ(EnvValue("Vaskora2"), "  4711");
    ASSERT_EQ(unsetenv("vASKORa2"), 0);
    EXPECT_EQ(EnvValue("Vaskora2"), "");
}

TEST(CommandWords, SplitsEveryArgumentAtCodesUpTo32) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;  // the program name first
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"program name only", {"orvend"}, {}},
        {"host and minutes", {"orvend", "timehost", "5"}, {"timehost", "5"}},
        {"program name is never a word", {"my orvend", "x"}, {"x"}},
        {"one argument with a blank", {"orvend", "timehost 5"}, {"timehost", "5"}},
        {"tab, newline and CR", {"orvend", "\ttimehost\t\t5\r\n"}, {"timehost", "5"}},
        {"control codes 1 and 31 split", {"p", "a\x01" "b\x1f" "c"}, {"a", "b", "c"}},
        {"DEL and '!' do not split", {"p", "a\x7f" "b!c"}, {"a\x7f" "b!c"}},
        {"empty arguments dropped", {"p", "", "a", "", "b"}, {"a", "b"}},
        {"arguments of blanks only dropped", {"p", "   ", "\t", "a"}, {"a"}},
        {"order across arguments", {"p", "a b", "c", " d e "}, {"a", "b", "c", "d", "e"}},
        {"bytes from 128 up stay inside words", {"p", "h\xc3\xa4st\x80\xff 5"}, {"h\xc3\xa4st\x80\xff", "5"}},
        {"a word of bytes from 128 up", {"p", "\xa0\x80\xff"}, {"\xa0\x80\xff"}},
        {"quotes are not special", {"p", "\"a b\"", "'c d'"}, {"\"a", "b\"", "'c", "d'"}},
    };
    for (const Case& c : cases) {
        const std::vector<const char*> argv = ArgumentList(c.arguments);
        // The count passed leaves out the closing null, as argc does: {"p", "a b"} gives 2 for a
        // list of three pointers.
        EXPECT_EQ(CommandWords(static_cast<int>(c.arguments.size()), argv.data()), c.words) << c.what;
    }
}

// The count follows the calling thread's mask, as it was set: run on a thread of its own, so
// that the mask of the test's other threads stays as it was.
TEST(UsableCpuCount, CountsTheCpusOfTheCallersMask) {
    cpu_set_t all;
    CPU_ZERO(&all);
    // Process id 0 means the calling thread here and in sched_setaffinity below.
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    // Allowed CPU numbers need not be consecutive. With CPUs 2, 5 and 7 allowed, n = 2 must set 2
    // and 5, not 0 and 1.
    std::vector<int> usable;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            usable.push_back(cpu);
        }
    }
    EXPECT_EQ(UsableCpuCount(), usable.size());
    // usable.size() may repeat 1, 2 or 3, which just runs that size again; sizes above what the
    // machine allows are skipped.
    for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, usable.size()}) {
        if (n > usable.size()) {
            continue;
        }
        SCOPED_TRACE(std::to_string(n) + " CPUs");
        std::uint32_t counted = 0;
        // Starts as a failure value. The thread writes both variables and join() orders those
        // writes before the reads below.
        int set = -1;
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t i = 0; i < n; ++i) {
                CPU_SET(usable[i], &some);
            }
            set = sched_setaffinity(0, sizeof some, &some);
            counted = UsableCpuCount();
        }).join();
        // Checked here because a fatal assertion inside the lambda would leave only the lambda. If
        // the mask was not applied, the count says nothing about n, so the test stops.
        ASSERT_EQ(set, 0);
        EXPECT_EQ(counted, n);
    }
}
