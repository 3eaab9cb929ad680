#include "platform/stop_signals.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/console.h"
#include "platform/doscalls.h"

namespace {

constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int SignalExitBase = 128;
// How long writing out may take before the process ends by the signal anyway: standard
// output may be a pipe that nobody reads, and a stop must still stop.
constexpr long StopDeadlineMs = 5000;

sigset_t watched;
StopAction action = nullptr;
// Posted once by the watcher when the stop begins; the deadline thread waits on it.
sem_t stop_begun;
std::atomic<int> stop_signal{0};

[[noreturn]] void EndBySignal(int signal_number) {
    signal(signal_number, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    raise(signal_number);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    // Only reached if the signal could not end the process.
    _exit(SignalExitBase + signal_number);
}

// Waits for the stop to begin, then gives it StopDeadlineMs (on the monotonic clock, so a
// clock set meanwhile changes nothing) and ends the process by its signal if it still runs.
void* Deadline(void* /*unused*/) {
    while (sem_wait(&stop_begun) != 0) {
    }
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += StopDeadlineMs / 1000;
    until.tv_nsec += (StopDeadlineMs % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    // Nobody posts again: the wait ends at the deadline.
    while (sem_clockwait(&stop_begun, CLOCK_MONOTONIC, &until) != 0 && errno != ETIMEDOUT) {
    }
    EndBySignal(stop_signal.load());
}

void* Watch(void* /*unused*/) {
    int signal_number = 0;
    while (sigwait(&watched, &signal_number) != 0) {
    }
    stop_signal.store(signal_number);
    sem_post(&stop_begun);
    // Later stop signals stay held on every thread: this one alone decides the end.
    action();
    // The program ends the process; this thread has nothing more to do.
    for (;;) {
        pause();
    }
}

}  // namespace

std::uint32_t StopWatchStart(StopAction ask_stop) {
    action = ask_stop;
    sigemptyset(&watched);
    for (const int signal_number : StopSignals) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&watched, signal_number);
        }
    }
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &watched, &previous);
    sem_init(&stop_begun, 0, 0);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // The deadline thread first: a watcher without it could hang the stop for ever.
    pthread_t thread;
    int result = pthread_create(&thread, &attributes, Deadline, nullptr);
    if (result == 0) {
        result = pthread_create(&thread, &attributes, Watch, nullptr);
        // A deadline thread left waiting without a watcher is never woken: harmless.
    }
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return ErrorNotEnoughMemory;
    }
    return NoError;
}

void StopEnd() {
    const int signal_number = stop_signal.load();
    ConsoleFlush();
    EndBySignal(signal_number != 0 ? signal_number : SIGTERM);
}
