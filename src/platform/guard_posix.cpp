// SPDX-License-Identifier: MIT
// The process readied for its outputs on POSIX systems: a closed pipe or the
// file size limit is an error of the write, not the end of the process, and
// every signal whose default action ends a process (a fault, a timer, a
// real-time signal alike) removes the live temporary first and then ends it
// by that same signal.
#include <csignal>
#include <unistd.h>

#include "platform/posix.hpp"

namespace vicfit {

namespace posix {

namespace {

// Every signal whose default action ends the process, but SIGKILL and
// SIGSTOP, which cannot be caught, and SIGPIPE and SIGXFSZ, which the
// process ignores; the real-time ones are added at run time.
constexpr int cleanup_signals[] = {
    SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGABRT,
    SIGBUS,  SIGSEGV, SIGFPE,    SIGILL,  SIGTRAP, SIGSYS,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

// Calls `take` with every cleanup signal.
template <typename Take>
void each_cleanup_signal(Take take) {
    for (int s : cleanup_signals) take(s);
#ifdef SIGRTMIN
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) take(s);
#endif
}

// The temporary being written and its folder, for the signal handler. They
// change only while the cleanup signals are held off, so the handler never
// sees them half made.
const char* volatile live_temporary = nullptr;
volatile sig_atomic_t live_folder = -1;

extern "C" void remove_live_temporary(int signal_number) {
    const char* name = live_temporary;
    if (name != nullptr) ::unlinkat(live_folder, name, 0);
    // SA_RESETHAND has put the default action back: raised again, the signal
    // ends the process as soon as this handler returns, and the exit status
    // tells which signal it was.
    ::raise(signal_number);
}

sigset_t cleanup_set() {
    sigset_t set;
    sigemptyset(&set);
    each_cleanup_signal([&set](int s) { sigaddset(&set, s); });
    return set;
}

// Gives `signal_number` the action `handler` unless it is ignored or handled
// already (nohup, a background job, a caller of its own).
void take_signal(int signal_number, void (*handler)(int), int flags) {
    struct sigaction before {};
    if (::sigaction(signal_number, nullptr, &before) != 0 || before.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = cleanup_set();
    action.sa_flags = flags;
    ::sigaction(signal_number, &action, nullptr);
}

}  // namespace

void handle_cleanup_signals() {
    static bool handled = false;
    if (handled) return;
    handled = true;
    each_cleanup_signal([](int s) { take_signal(s, remove_live_temporary, SA_RESETHAND); });
}

sigset_t hold_cleanup_signals() {
    const sigset_t held = cleanup_set();
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &held, &before);
    return before;
}

sigset_t hold_all_signals() {
    sigset_t all;
    sigfillset(&all);
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &all, &before);
    return before;
}

void restore_signals(const sigset_t& before) { ::sigprocmask(SIG_SETMASK, &before, nullptr); }

void set_live_temporary(int folder, const char* name) {
    live_folder = folder;
    live_temporary = name;
}

}  // namespace posix

void guard_process() {
    posix::take_signal(SIGPIPE, SIG_IGN, 0);
    posix::take_signal(SIGXFSZ, SIG_IGN, 0);
    posix::handle_cleanup_signals();
}

}  // namespace vicfit
