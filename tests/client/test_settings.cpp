/*
 * Pins down how the client reads its command line and its language setting. The words go to
 * ReadCommandLine as a vector without the program name, and each result is checked by verdict
 * first, then by the fields that verdict leaves behind. Tables cover the number formats and the
 * language prefixes, with the input printed on failure to tell the rows apart.
 */
#include "client/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Words = std::vector<std::string>;

TEST(ReadCommandLine, UsageComesBeforeAnyLookAtMinutes) {
    EXPECT_EQ(ReadCommandLine({}).verdict, CommandLineVerdict::FullUsage);
    EXPECT_EQ(ReadCommandLine(Words{"-h"}).verdict, CommandLineVerdict::ShortUsage);
    // The literal is a backslash and an x. Usage wins although the second word is a valid number.
    EXPECT_EQ(ReadCommandLine(Words{"\\x", "5"}).verdict, CommandLineVerdict::ShortUsage);
    EXPECT_EQ(ReadCommandLine(Words{"-x", "abc"}).verdict, CommandLineVerdict::ShortUsage);

    // A slash does not mark a switch here: the word is taken as the host, and without a second
    // word minutes stays 0.
    const CommandLine slash = ReadCommandLine(Words{"/x"});
    EXPECT_EQ(slash.verdict, CommandLineVerdict::Run);
    EXPECT_EQ(slash.host, "/x");
    EXPECT_EQ(slash.minutes, 0);
}

TEST(ReadCommandLine, MinutesTable) {
    struct Case {
        std::string word;
        CommandLineVerdict verdict;
        std::int32_t minutes;
    };
    // A dollar sign starts a hexadecimal number, so $1E is 16 + 14 = 30, while a lone one has no
    // digits. 2147483648 is one more than a signed 32-bit value holds.
    const Case cases[] = {
        {"abc", CommandLineVerdict::BadMinutes, 0},
        {"0", CommandLineVerdict::BadMinutes, 0},
        {"-3", CommandLineVerdict::BadMinutes, 0},
        {"5x", CommandLineVerdict::BadMinutes, 0},
        {"2147483648", CommandLineVerdict::BadMinutes, 0},
        {"$", CommandLineVerdict::BadMinutes, 0},
        {"+7", CommandLineVerdict::Run, 7},
        {"$1E", CommandLineVerdict::Run, 30},
        {"2147483647", CommandLineVerdict::Run, 2147483647},
        {"71583", CommandLineVerdict::Run, 71583},
    };
    for (const Case& c : cases) {
        const CommandLine line = ReadCommandLine(Words{"alpha", c.word});
        EXPECT_EQ(line.verdict, c.verdict) << c.word;
        EXPECT_EQ(line.minutes, c.minutes) << c.word;
        // The typed word is kept for accepted and rejected rows alike.
        EXPECT_EQ(line.minutes_text, c.word);
    }
}

TEST(ReadCommandLine, ExtraWordsAreIgnored) {
    // A -h in fourth place does not ask for usage.
    const CommandLine line = ReadCommandLine(Words{"alpha", "10", "junk", "-h"});
    EXPECT_EQ(line.verdict, CommandLineVerdict::Run);
    EXPECT_EQ(line.host, "alpha");
    EXPECT_EQ(line.minutes, 10);
}

TEST(ReadCommandLine, LongWordsKeepTheirWholeValueButTheHostIsCut) {
    const std::string long_host(300, 'h');
    // 292 characters in all: cutting this word to 255, as the host is, would leave zeros alone and
    // lose the 15.
    const std::string long_minutes = std::string(290, '0') + "15";  // leading zeros only
    const CommandLine line = ReadCommandLine(Words{long_host, long_minutes});
    EXPECT_EQ(line.verdict, CommandLineVerdict::Run);
    EXPECT_EQ(line.host, std::string(255, 'h'));
    EXPECT_EQ(line.minutes, 15);

    const std::string bad = std::string(280, '9');
    const CommandLine rejected = ReadCommandLine(Words{"alpha", bad});
    EXPECT_EQ(rejected.verdict, CommandLineVerdict::BadMinutes);
    EXPECT_EQ(rejected.minutes_text, bad);  // the message shows the word as typed
}

// Both letters must share one case, and what follows them does not matter: deutsch counts, De and
// xde do not.
TEST(LanguageFromLang, OnlyLeadingLowerOrUpperDeIsGerman) {
    struct Case {
        std::string lang;
        LanguageType language;
    };
    const Case cases[] = {
        {"de_DE", LanguageType::German},   {"DE", LanguageType::German},
        {"deutsch", LanguageType::German}, {"de", LanguageType::German},
        {"De", LanguageType::Default},     {"dE", LanguageType::Default},
        {"en_US", LanguageType::Default},  {"xde", LanguageType::Default},
        {"", LanguageType::Default},       {"d", LanguageType::Default},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LanguageFromLang(c.lang), c.language) << c.lang;
    }
}
