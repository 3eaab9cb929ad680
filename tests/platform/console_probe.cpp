// Writes through the console as its arguments say, one step per argument:
//   write:TEXT   line:TEXT    ConsoleWrite / ConsoleLine of TEXT
//   wpat:N       lpat:N       the same with N bytes of Pattern
//   lines:N      ConsoleLine(NumberedLine(i)) for i = 0 .. N-1
//   sync         hand-shake with the test (probe_common.h)
//   kill:SIG     sends itself SIGTERM, SIGINT or SIGHUP (TERM, INT, HUP)
//   pause        waits 10 s, so a stop signal under way ends the probe first
//   flush        ConsoleFlush
//   exit:CODE    DosExit(CODE)
//   return:CODE  returns CODE from main
// Stop signals are watched as the programs watch them, from the start; the stop takes the
// probe's writes from its main thread, so nothing is written after it, and ends the process.
// Ends with exit code 2 on an argument it does not know.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "probe_common.h"

namespace {

int Number(std::string_view text) {
    return std::atoi(std::string(text).c_str());
}

// Held by every write of the main thread, and by the stop for good.
std::mutex writes;

void Stop() {
    writes.lock();
    StopEnd();
}

}  // namespace

int main(int argc, char** argv) {
    ProcessStart();
    StopWatchStart(Stop);
    for (int i = 1; i < argc; ++i) {
        const std::string_view step(argv[i]);
        const std::size_t colon = step.find(':');
        const std::string_view verb = step.substr(0, colon);
        const std::string_view value = colon == std::string_view::npos ? "" : step.substr(colon + 1);
        std::unique_lock hold(writes, std::defer_lock);
        if (verb != "sync" && verb != "pause" && verb != "lines") {
            hold.lock();
        }
        if (verb == "write") {
            ConsoleWrite(value);
        } else if (verb == "line") {
            ConsoleLine(value);
        } else if (verb == "wpat") {
            ConsoleWrite(Pattern(static_cast<std::size_t>(Number(value))));
        } else if (verb == "lpat") {
            ConsoleLine(Pattern(static_cast<std::size_t>(Number(value))));
        } else if (verb == "lines") {
            const int count = Number(value);
            for (int n = 0; n < count; ++n) {
                const std::lock_guard line(writes);
                ConsoleLine(NumberedLine(n));
            }
        } else if (verb == "sync") {
            AwaitGo();
        } else if (verb == "kill" && StopSignalNamed(value) != 0) {
            kill(getpid(), StopSignalNamed(value));
        } else if (verb == "pause") {
            sleep(10);
        } else if (verb == "flush") {
            ConsoleFlush();
        } else if (verb == "exit") {
            DosExit(Number(value));
        } else if (verb == "return") {
            return Number(value);
        } else {
            std::fprintf(stderr, "console_probe: unknown step %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}
