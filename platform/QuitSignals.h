#pragma once

#include <functional>
#include <memory>

namespace tavolin::platform
{
/** Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in the threads it starts from then
    on, so that one arriving before the watcher exists stays pending instead of ending the program
    unsaved. Called first thing in main; `QuitSignalWatcher::install` unblocks them on its thread.
    Child processes get an empty mask of their own (ChildProcess). */
void holdQuitSignals();

/** Turns SIGTERM, SIGINT and SIGHUP into a call on the message thread, so that a terminated program
    shuts down in order (settings saved) instead of dying. The signal handler only writes a byte into a
    pipe; a thread of this object reads it and posts the call. One watcher per process; destroying it
    restores the previous handlers. Created and destroyed on the message thread. */
class QuitSignalWatcher
{
public:
    /** Returns none when the handlers could not be installed (the signals then keep their default).
        Either way the signals are unblocked on the calling thread afterwards: one held since the start
        is then delivered, to the watcher when there is one. */
    static std::unique_ptr<QuitSignalWatcher> install (std::function<void()> onQuitRequested);

    ~QuitSignalWatcher();

private:
    QuitSignalWatcher() = default;

    struct State;
    std::shared_ptr<State> state;
};
}
