// baseline_logged PORT [--no-lookup]: the work the real server has to do per connection,
// written as plainly as possible. Sequential accept, reverse lookup of the caller, clock into
// 11 bytes, send, one log line on stdout (stdio, fully buffered), shutdown, close. With
// --no-lookup every caller is "hostname not found": the same work without the resolver, the
// fair measure of what the server's own hand-off and log cost.
#include <netdb.h>

#include <cstring>

#include "baseline_common.h"

namespace {

constexpr std::size_t StdoutBufferBytes = 4096;
constexpr std::size_t HostTextBytes = 256;
constexpr std::size_t DateTextBytes = 64;

}  // namespace

int main(int argc, char** argv) {
    const bool look_up = !(argc > 2 && std::strcmp(argv[2], "--no-lookup") == 0);
    const int listener = baseline::Listen(baseline::PortFrom(argc, argv, "baseline_logged"));
    static char stdout_buffer[StdoutBufferBytes];
    std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
    std::printf("baseline_logged listening\r\n");

    for (;;) {
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        const int connection = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        const hostent* entry = look_up ? gethostbyaddr(&peer.sin_addr, sizeof peer.sin_addr, AF_INET) : nullptr;
        char host[HostTextBytes];
        const auto* octet = reinterpret_cast<const std::uint8_t*>(&peer.sin_addr);
        std::snprintf(host, sizeof host, "%s (%03u.%03u.%03u.%03u)",
                      entry != nullptr ? entry->h_name : "hostname not found", octet[0], octet[1], octet[2],
                      octet[3]);

        baseline::Record record{};
        tm local{};
        if (baseline::ReadClock(record, local)) {
            baseline::SendRecord(connection, record);
            char date[DateTextBytes];
            std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &local);
            std::printf("TCP: request from %s - %s - OK.\r\n", host, date);
        } else {
            std::printf("TCP: request from %s clock read failed\r\n", host);
        }
        shutdown(connection, SHUT_RD);
        close(connection);
    }
}
