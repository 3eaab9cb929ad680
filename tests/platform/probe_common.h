#pragma once
// Pieces the probes and the tests that drive them both need.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

// A text without CR or LF whose bytes do not repeat with a period that divides 4096, so a
// block lost, doubled or out of place shows.
inline std::string Pattern(std::size_t size) {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('!' + i % 89);
    }
    return text;
}

// Line n of a numbered run, without its line end. The lengths vary, so that block ends fall
// at every place in a line, between a text and its line end too.
inline std::string NumberedLine(int n) {
    return "line " + std::to_string(n) + " " + std::string(static_cast<std::size_t>(n % 17), '.');
}

// The number of a stop signal named TERM, INT or HUP; 0 for any other name.
inline int StopSignalNamed(std::string_view name) {
    if (name == "TERM") {
        return SIGTERM;
    }
    if (name == "INT") {
        return SIGINT;
    }
    if (name == "HUP") {
        return SIGHUP;
    }
    return 0;
}

// The probe's half of the hand-shake: "ready" on standard error, then wait (at most 10 s)
// until the test writes a byte to standard input or closes it.
inline void AwaitGo() {
    const char ready = 'R';
    if (write(2, &ready, 1) != 1) {
        return;
    }
    pollfd input{0, POLLIN, 0};
    if (poll(&input, 1, 10000) > 0) {
        char go = 0;
        if (read(0, &go, 1) < 0) {
            return;
        }
    }
}
