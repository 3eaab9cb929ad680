#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/doscalls.h"

namespace {

constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int SignalExitBase = 128;

sigset_t watched;
StopAction action = nullptr;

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

void* Watch(void* /*unused*/) {
    int signal_number = 0;
    while (sigwait(&watched, &signal_number) != 0) {
    }
    // Later stop signals stay held on every thread: this one alone decides the end.
    if (action != nullptr) {
        action();
    }
    ConsoleSeal();
    EndBySignal(signal_number);
}

}  // namespace

std::uint32_t StopWatchStart(StopAction before_stop) {
    action = before_stop;
    sigemptyset(&watched);
    for (const int signal_number : StopSignals) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&watched, signal_number);
        }
    }
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &watched, &previous);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, Watch, nullptr);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return ErrorNotEnoughMemory;
    }
    return NoError;
}
