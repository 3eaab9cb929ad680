// baseline_plain PORT: the least a time server can do per connection. Sequential accept, read
// the clock into 11 bytes, send them, close; no name lookup, no log.
#include "baseline_common.h"

int main(int argc, char** argv) {
    const int listener = baseline::Listen(baseline::PortFrom(argc, argv, "baseline_plain"));
    for (;;) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;  // a caller gone before the accept; nothing to answer
        }
        baseline::Record record{};
        tm local{};
        if (baseline::ReadClock(record, local)) {
            baseline::SendRecord(connection, record);
        }
        close(connection);
    }
}
