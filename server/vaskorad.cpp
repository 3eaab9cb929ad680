// vaskorad: answers every TCP connection on the service port with the local date and time.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/doscalls.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/stop_signals.h"
#include "protocol/service_port.h"
#include "server/request_log.h"
#include "server/service.h"

namespace {

[[gnu::used, gnu::retain]] constexpr char IdDescription[] = "@(#)time server for OS/2";
[[gnu::used, gnu::retain]] constexpr char IdVersion[] = "@(#)vaskorad Version 0.90 - 10.10.96";
[[gnu::used, gnu::retain]] constexpr char IdAuthor[] = "@(#)(c) the vaskora developers";

constexpr std::string_view BannerLine = "Vaskora for OS/2  Version 0.90 - the vaskora developers";

// A stop signal asks the log to stop; it ends the process once its lines are out. The
// service manager is told once nobody is answered any more.
void BeginStop() {
    RequestLogStop();
    ServiceManagerNotify("STOPPING=1");
}

}  // namespace

int main() {
    ProcessStart();
    // The watcher is started first, before any other thread, and a failure ends the start
    // below.
    const std::uint32_t watching = StopWatchStart(BeginStop);

    const std::string port_text = EnvValue(ServicePortVariable);
    const std::optional<std::int32_t> port = ServicePortFrom(port_text);
    if (!port) {
        ConsoleWrite(PortRejectedText);
        ConsoleLine(port_text);
        DosExit(PortRejectedExitCode);
    }
    ServicePort = *port;

    ConsoleWrite(HorizontalRule);
    ConsoleLine(BannerLine);
    ConsoleWrite(HorizontalRule);

    std::uint32_t service_thread = 0;
    if (watching != NoError || RequestLogStart() != NoError ||
        DosCreateThread(service_thread, ServiceThread, nullptr, 0, ServiceStackBytes) != NoError) {
        AbortThreadStart();
    }

    // The service threads do all the work; the process lives until it is stopped from
    // outside, also after the service has ended. One sleep lasts only 49.7 days, and a
    // server that ended by itself then would stop serving with success. (The
    // identification strings are kept by their attributes; nothing needs to name them.)
    for (;;) {
        DosSleep(SleepForeverMs);
    }
}
