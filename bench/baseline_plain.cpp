// baseline_plain PORT: the least a time server can do per connection. Sequential accept, read
// the clock into 11 bytes, send them, close; no name lookup, no log.
#include "baseline_common.h"

int main(int argc, char** argv) {
    const int listener = baseline::Listen(baseline::PortFrom(argc, argv, "baseline_plain"));
    baseline::ServeForever(listener, false);
}
