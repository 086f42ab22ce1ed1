#pragma once

#include <functional>
#include <memory>

namespace tavolin::platform
{
/** Turns SIGTERM, SIGINT and SIGHUP into a call on the message thread, so that a terminated program
    shuts down in order (settings saved) instead of dying. The signal handler only writes a byte into a
    pipe; a thread of this object reads it and posts the call. One watcher per process; destroying it
    restores the previous handlers. Created and destroyed on the message thread. */
class QuitSignalWatcher
{
public:
    /** Returns none when the handlers could not be installed (the signals then keep their default). */
    static std::unique_ptr<QuitSignalWatcher> install (std::function<void()> onQuitRequested);

    ~QuitSignalWatcher();

private:
    QuitSignalWatcher() = default;

    struct State;
    std::shared_ptr<State> state;
};
}
