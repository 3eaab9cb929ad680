#pragma once
// The process around the programs: environment, command line and exit.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The value of the first entry of entries (a null-terminated list of "NAME=value" texts)
// whose name equals name without regard to the case of a-z and is followed at once by "=";
// cut to 255 characters; the empty text when none matches.
std::string EnvLookup(const char* const* entries, std::string_view name);

// EnvLookup over this process's environment.
std::string EnvValue(std::string_view name);

// The words of the command line after the program name: every argument split once more at
// each character with a code of 32 or less; empty words dropped; each word kept whole.
std::vector<std::string> CommandWords(int argc, const char* const* argv);

// Makes the process safe in whatever surroundings it was started: opens /dev/null on each of
// descriptors 0, 1 and 2 that is closed, so no socket ever becomes standard output, and
// makes a write to a pipe whose reader has gone fail (EPIPE) instead of ending the process.
// Call first in main.
void ProcessStart();

// The CPUs the calling thread may run on (its affinity mask, which a thread started after
// inherits): at least 1, also when the system does not tell.
std::uint32_t UsableCpuCount();

// Ends the whole process, from any thread, with code, after console output is written out.
[[noreturn]] void DosExit(std::int32_t code);
