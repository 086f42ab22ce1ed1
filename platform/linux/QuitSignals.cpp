/*
 * Turns termination signals into a callback on the JUCE message thread. The signal handler just
 * writes a byte to a pipe; a reader thread waits on that pipe and posts the callback, which may
 * then do work a handler must not. Signals can be held early in the start-up and are let in again
 * when the install function returns, whether it succeeded or not.
 */
#include "platform/QuitSignals.h"
#include "platform/linux/WaitForInput.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace tavolin::platform
{
namespace
{
// -1 while no watcher is installed; the install function also uses it to refuse a second one.
std::atomic<int> signalPipeWriteEnd { -1 };

// SIGHUP is what a closed terminal (or a session ending under it) sends: a quit like the others.
constexpr int quitSignals[] { SIGTERM, SIGINT, SIGHUP };
constexpr auto quitSignalCount = sizeof (quitSignals) / sizeof (quitSignals[0]);

// Restricted to async-signal-safe work. The pipe does not block, so a full one drops the byte, but
// the reader has bytes waiting then anyway.
extern "C" void writeQuitByte (int)
{
    const int savedErrno = errno;
    const int fd = signalPipeWriteEnd.load();

    if (fd >= 0)
    {
        const char byte = 'q';
        [[maybe_unused]] auto written = ::write (fd, &byte, 1);
    }

    errno = savedErrno;
}

sigset_t quitSignalSet()
{
    sigset_t set;
    sigemptyset (&set);

    for (int sig : quitSignals)
        sigaddset (&set, sig);

    return set;
}

/** Lets the held signals in on this thread: a pending one is handled right here. */
void releaseQuitSignals()
{
    const auto set = quitSignalSet();
    ::pthread_sigmask (SIG_UNBLOCK, &set, nullptr);
}
}

// Threads inherit the signal mask, so call this before starting others; a thread that does not
// block these signals could take one early.
void holdQuitSignals()
{
    const auto set = quitSignalSet();
    ::pthread_sigmask (SIG_BLOCK, &set, nullptr);
}

struct QuitSignalWatcher::State
{
    std::function<void()> onQuitRequested;
    int signalPipe[2] { -1, -1 };
    int stopPipe[2] { -1, -1 };
    struct sigaction previous[quitSignalCount] {};
    std::thread reader;
};

std::unique_ptr<QuitSignalWatcher> QuitSignalWatcher::install (std::function<void()> onQuitRequested)
{
    // Whatever happens below, a held signal must not stay held: without a handler its default ends us.
    struct Release { ~Release() { releaseQuitSignals(); } } release;

    if (signalPipeWriteEnd.load() >= 0)
        return {};

    auto state = std::make_shared<State>();
    state->onQuitRequested = std::move (onQuitRequested);

    if (::pipe2 (state->signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return {};

    if (::pipe2 (state->stopPipe, O_CLOEXEC) != 0)
    {
        ::close (state->signalPipe[0]);
        ::close (state->signalPipe[1]);
        return {};
    }

    // Set before the handlers go in, so the first signal already finds the pipe.
    signalPipeWriteEnd.store (state->signalPipe[1]);

    struct sigaction action {};
    action.sa_handler = writeQuitByte;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;

    for (size_t i = 0; i < quitSignalCount; ++i)
        ::sigaction (quitSignals[i], &action, &state->previous[i]);

    std::weak_ptr<State> weakState (state);

    state->reader = std::thread ([readFd = state->signalPipe[0], stopFd = state->stopPipe[0], weakState]
    {
        while (waitForInputOrStop (readFd, stopFd))
        {
            char buffer[16];

            // Takes up to 16 bytes at once: three signals in quick succession may give a single
            // callback.
            if (::read (readFd, buffer, sizeof (buffer)) <= 0)
                continue;

            juce::MessageManager::callAsync ([weakState]
            {
                // The watcher holds the lasting reference to the state, so a callback still queued
                // after its destruction does nothing.
                if (auto alive = weakState.lock())
                    if (alive->onQuitRequested)
                        alive->onQuitRequested();
            });
        }
    });

    std::unique_ptr<QuitSignalWatcher> watcher (new QuitSignalWatcher());
    watcher->state = std::move (state);
    return watcher;
}

QuitSignalWatcher::~QuitSignalWatcher()
{
    // The old actions come back first, then the reader is stopped and joined, and the pipes are
    // closed last because the reader waits on them until then.
    for (size_t i = 0; i < quitSignalCount; ++i)
        ::sigaction (quitSignals[i], &state->previous[i], nullptr);

    signalPipeWriteEnd.store (-1);

    const char byte = 's';
    [[maybe_unused]] auto written = ::write (state->stopPipe[1], &byte, 1);

    if (state->reader.joinable())
        state->reader.join();

    for (int fd : { state->signalPipe[0], state->signalPipe[1], state->stopPipe[0], state->stopPipe[1] })
        ::close (fd);
}
}
