#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/process.h"
#include "protocol/service_port.h"

int main() {
    const std::string port_text = EnvValue(ServicePortVariable);
    const std::optional<std::int32_t> port = ServicePortFrom(port_text);
    if (!port) {
        ConsoleWrite(PortRejectedText);
        ConsoleLine(port_text);
        DosExit(PortRejectedExitCode);
    }
    DosExit(0);
}
