#include "server/request_log.h"

#include "platform/console.h"
#include "server/request_line.h"
#include "socket/hostnames.h"

namespace {

constexpr std::chrono::milliseconds WriterWaitMs{1000};

}  // namespace

RequestLog::RequestLog(CallerNames& names, RequestLogLimits limits) : names_(names), limits_(limits) {}

void RequestLog::Request(const CallerAddress& address, std::shared_ptr<CallerNames::Lookup> name,
                         std::string fixed_name, std::string tail, std::vector<std::string> after) {
    Entry entry;
    entry.request = true;
    entry.address = address;
    entry.name = std::move(name);
    entry.fixed_name = std::move(fixed_name);
    entry.tail = std::move(tail);
    entry.after = std::move(after);
    entry.due = std::chrono::steady_clock::now() + limits_.name_wait;
    Queue(std::move(entry));
}

void RequestLog::Line(std::string text) {
    Entry entry;
    entry.tail = std::move(text);
    entry.due = std::chrono::steady_clock::now();
    Queue(std::move(entry));
}

void RequestLog::Queue(Entry entry) {
    {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [this] { return entries_.size() < limits_.held || ended_; });
        entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
}

void RequestLog::Wake() {
    // Taking the lock orders this after the writer's check, so the wake-up is not missed.
    { const std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

bool RequestLog::IsDue(const Entry& entry, std::chrono::steady_clock::time_point now) {
    return !entry.request || !entry.name || names_.Result(*entry.name).has_value() || now >= entry.due ||
           entries_.size() > limits_.waiting;
}

void RequestLog::Write(const Entry& entry) {
    if (!entry.request) {
        ConsoleLine(entry.tail);
        return;
    }
    std::string name = entry.fixed_name;
    if (entry.name) {
        name = names_.Result(*entry.name).value_or(std::string(HostNameNotFound));
    }
    const std::string host = entry.address.v6 ? HostText6(name, entry.address.v6_bytes)
                                              : HostText(name, entry.address.v4);
    ConsoleLine("TCP: request from " + host + entry.tail);
    for (const std::string& line : entry.after) {
        ConsoleLine(line);
    }
}

void RequestLog::Run() {
    std::unique_lock lock(mutex_);
    bool passed_on = false;
    for (;;) {
        if (ended_) {
            changed_.wait(lock);
            continue;
        }
        if (!entries_.empty() && IsDue(entries_.front(), std::chrono::steady_clock::now())) {
            const Entry entry = std::move(entries_.front());
            entries_.pop_front();
            space_.notify_all();
            writing_ = true;
            lock.unlock();
            Write(entry);
            lock.lock();
            writing_ = false;
            changed_.notify_all();
            passed_on = false;
            continue;
        }
        // About to wait: what is held goes out now, not with the next block.
        if (!passed_on) {
            lock.unlock();
            ConsoleFlush();
            lock.lock();
            passed_on = true;
            continue;
        }
        if (entries_.empty()) {
            changed_.wait(lock);
        } else {
            changed_.wait_until(lock, entries_.front().due);
        }
    }
}

void RequestLog::WriteOutAll() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, WriterWaitMs, [this] { return !writing_; });
    ended_ = true;
    for (const Entry& entry : entries_) {
        Write(entry);
    }
    entries_.clear();
    space_.notify_all();
}
