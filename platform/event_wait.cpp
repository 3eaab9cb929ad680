#include "platform/event_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

std::int32_t WaitForEvents(std::span<WaitEntry> entries, std::optional<std::int64_t> timeout_ms) {
    std::vector<pollfd> polled;
    polled.reserve(entries.size());
    for (WaitEntry& entry : entries) {
        entry.readable = false;
        entry.writable = false;
        const auto events = static_cast<short>((entry.read ? POLLIN : 0) | (entry.write ? POLLOUT : 0));
        // A skipped entry keeps its slot, so that the results map back one to one.
        polled.push_back({entry.descriptor, events, 0});
    }
    int timeout = -1;
    if (timeout_ms) {
        const std::int64_t limit = std::numeric_limits<int>::max();
        timeout = static_cast<int>(std::min(std::max<std::int64_t>(*timeout_ms, 0), limit));
    }
    const int ready = ::poll(polled.data(), polled.size(), timeout);
    if (ready < 0) {
        return errno;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const short got = polled[i].revents;
        // An error or hang-up is what the next read or write will report: ready for both.
        const bool failed = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        entries[i].readable = entries[i].read && ((got & POLLIN) != 0 || failed);
        entries[i].writable = entries[i].write && ((got & POLLOUT) != 0 || failed);
    }
    return 0;
}

Waker::Waker() : descriptor_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

void Waker::Wake() {
    const std::uint64_t one = 1;
    // A counter already at its top is readable anyway: nothing is lost when this fails.
    [[maybe_unused]] const ssize_t written = ::write(descriptor_, &one, sizeof one);
}

void Waker::Drain() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t taken = ::read(descriptor_, &count, sizeof count);
}
