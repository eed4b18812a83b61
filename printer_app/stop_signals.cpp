// SIGTERM and SIGINT of the server: the running jobs' conversions are ended,
// then the server stops.
//
// PAPPL 1.3.1's handler for these signals only notes the time; its main loop
// then waits up to 60 seconds for the printers' active jobs to end, and
// papplSystemIsShutdown() stays false meanwhile, so a job whose conversion
// does not end by itself (ghostscript in an endless document) kept the
// server alive that long. Here the signals are blocked in every thread of
// the server and taken by one thread with sigwait(): it raises the stop flag
// that the jobs' cancel checks read, then passes the signal on to the
// handler the server has installed by then, and wakes the main loop with
// SIGURG (caught by a handler that does nothing; nothing else here uses it).
#include "printer_app.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace {

std::atomic<bool> gStopRequested{false};
pthread_t gMainThread; // runs PAPPL's main loop

// Only interrupts the main loop's poll().
void Wake(int) {}

void TakeStopSignals(sigset_t signals)
{
    for (;;) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0)
            continue;
        gStopRequested.store(true);
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) != 0)
            continue;
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN)
            continue;
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
            // Before the server's main loop runs: the signal's default
            // action, which ends the process.
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            raise(sig);
            continue;
        }
        if (current.sa_flags & SA_SIGINFO) {
            siginfo_t info = {};
            info.si_signo = sig;
            current.sa_sigaction(sig, &info, nullptr);
        } else {
            current.sa_handler(sig);
        }
        // The main loop sleeps in poll() with the signal blocked: wake it so
        // that it sees the stop at once rather than at its next timeout.
        pthread_kill(gMainThread, SIGURG);
    }
}

} // namespace

void KvTakeStopSignals()
{
    static std::atomic<bool> started{false};
    if (started.exchange(true))
        return;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // The threads started from here on (PAPPL's clients, jobs, main loop)
    // inherit the mask; helpers are started with an empty mask (KvSpawn).
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    gMainThread = pthread_self();
    struct sigaction wake = {};
    wake.sa_handler = Wake;
    sigemptyset(&wake.sa_mask);
    sigaction(SIGURG, &wake, nullptr);
    std::thread(TakeStopSignals, signals).detach();
}

bool KvStopRequested()
{
    return gStopRequested.load();
}
