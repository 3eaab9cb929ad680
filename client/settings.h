#pragma once
// The client's command line and language setting, read from texts alone.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "u_datetime/u_datetime.h"

enum class CommandLineVerdict {
    FullUsage,   // no words: the three usage lines, exit 1
    ShortUsage,  // argument 1 begins with "\" or "-": the first usage line, exit 1
    BadMinutes,  // argument 2 is no number above 0: its message, exit 99
    Run,         // host and minutes (0 for a single request) are set
};

struct CommandLine {
    CommandLineVerdict verdict;
    std::string host;          // argument 1, cut to 255 characters
    std::int32_t minutes;      // argument 2 in minutes, 0 when absent
    std::string minutes_text;  // argument 2 as typed, for the message
};

// The verdict on the command-line words (after the program name); words beyond the second
// are ignored. Argument 1's form is judged before argument 2 is looked at.
CommandLine ReadCommandLine(const std::vector<std::string>& words);

// German when lang begins with "de" or "DE", otherwise Default.
LanguageType LanguageFromLang(std::string_view lang);
