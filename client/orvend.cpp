// orvend host [Minutes]: sets the local clock from a time server, once or every Minutes.
#include <cstdint>
#include <optional>
#include <string>

#include "client/request_cycle.h"
#include "client/settings.h"
#include "platform/console.h"
#include "platform/process.h"
#include "protocol/service_port.h"

namespace {

// The "@(#)" prefix is the mark the what utility searches binaries for. The attributes keep the
// unreferenced text alive: used makes the compiler emit it, retain keeps the linker's section
// collection from dropping it.
[[gnu::used, gnu::retain]] constexpr char IdDescription[] = "@(#)remote date via vaskorad on Port 10037";
[[gnu::used, gnu::retain]] constexpr char IdVersion[] = "@(#)orvend for OS/2  Version 00.90 - 10.10.96";
[[gnu::used, gnu::retain]] constexpr char IdAuthor[] = "@(#)(c) the vaskora developers";

constexpr std::string_view UsageLine = "usage: orvend host [Minutes]";
constexpr std::int32_t UsageExitCode = 1;
constexpr std::int32_t BadMinutesExitCode = 99;

}  // namespace

int main(int argc, char** argv) {
    ProcessStart();
    // One thread, and a stop signal acts by default: with nothing held back, it loses nothing.
    ConsoleImmediate();

    const std::string port_text = EnvValue(ServicePortVariable);
    // Settled before the command line is read, so a rejected port ends the program even when the
    // arguments are wrong too, and the usage text can show the port.
    const std::optional<std::int32_t> port = ServicePortFrom(port_text);
    if (!port) {
        ConsoleWrite(PortRejectedText);
        ConsoleLine(port_text);
        DosExit(PortRejectedExitCode);
    }

    const CommandLine command = ReadCommandLine(CommandWords(argc, argv));
    // The three refusing cases have no break; they rely on DosExit ending the process. Only Run
    // goes on below.
    switch (command.verdict) {
    case CommandLineVerdict::FullUsage:
        ConsoleLine(UsageLine);
        ConsoleLine("       default port is " + std::to_string(*port));
        ConsoleLine("       or via environment set Vaskora2 = PortNo");
        DosExit(UsageExitCode);
    case CommandLineVerdict::ShortUsage:
        ConsoleLine(UsageLine);
        DosExit(UsageExitCode);
    case CommandLineVerdict::BadMinutes:
        ConsoleLine("");
        ConsoleLine("orvend: error - not a value " + command.minutes_text);
        DosExit(BadMinutesExitCode);
    case CommandLineVerdict::Run:
        break;
    }
    // Zero minutes means a single request, which runs without the startup banner.
    if (command.minutes > 0) {
        ConsoleWrite(HorizontalRule);
        ConsoleLine("Startup orvend - Port " + std::to_string(*port) + " - Server " + command.host +
                    " - New request every " + std::to_string(command.minutes) + " minutes");
        ConsoleWrite(HorizontalRule);
    }

    const LanguageType language = LanguageFromLang(EnvValue("LANG"));
    // The fields are set by position: host, port, minutes, language.
    RunRequestCycle({command.host, *port, command.minutes, language});

    // The casts have no effect at run time; they only count as a use of the constants, against
    // unused warnings.
    static_cast<void>(IdDescription);
    static_cast<void>(IdVersion);
    static_cast<void>(IdAuthor);
    DosExit(0);
}
