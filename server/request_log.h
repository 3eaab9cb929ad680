#pragma once
// The server's console log after the start: request lines in the order the connections were
// accepted, each written once its caller's name is known, its deadline has passed, or too
// many lines wait; every other line in its place among them. One thread writes.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/caller_names.h"

struct RequestLogLimits {
    std::chrono::milliseconds name_wait;  // how long a line may wait for its caller's name
    std::size_t waiting;                  // lines held for names, at most; beyond, the oldest goes out
    std::size_t held;                     // lines queued in all, at most; beyond, Request waits
};

class RequestLog {
public:
    RequestLog(CallerNames& names, RequestLogLimits limits);

    // Queues "TCP: request from " + the host text of name and address + tail, then each of
    // after as a line of its own. name null: fixed_name is the name. Waits only while the
    // console is so far behind that limits.held lines are queued.
    void Request(const CallerAddress& address, std::shared_ptr<CallerNames::Lookup> name,
                 std::string fixed_name, std::string tail, std::vector<std::string> after);
    // Queues a line of its own.
    void Line(std::string text);
    // A look-up has ended: lines waiting for it may go out.
    void Wake();
    // Writes the lines as they come due, passing the console on whenever none is due; never returns.
    [[noreturn]] void Run();
    // For a stop: writes every queued line now, "hostname not found" for a name not known
    // yet, and writes none after. Waits at most about a second for a line being written.
    void WriteOutAll();

private:
    struct Entry {
        bool request = false;
        CallerAddress address;
        std::shared_ptr<CallerNames::Lookup> name;
        std::string fixed_name;
        std::string tail;
        std::vector<std::string> after;
        std::chrono::steady_clock::time_point due;
    };
    void Queue(Entry entry);
    bool IsDue(const Entry& entry, std::chrono::steady_clock::time_point now);
    void Write(const Entry& entry);

    CallerNames& names_;
    const RequestLogLimits limits_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable space_;
    std::deque<Entry> entries_;
    bool writing_ = false;  // the writer has taken an entry and is writing it
    bool ended_ = false;    // WriteOutAll has run: nothing more is written
};
