#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>

namespace tavolin::bridge
{
/** One request handed from the bridge thread to a call posted to the message thread. Both sides hold it
    through a std::shared_ptr: the posted call may run after the waiting thread has given up, or never. */
class MessageThreadHandOver
{
public:
    /** Message thread, before the handler runs: false when the waiting side has given up, and the call
        must then touch nothing it captured besides this object. */
    bool start();

    /** Message thread, after the handler: its reply, or the exception it threw. */
    void finish (juce::var reply, std::exception_ptr failure);

    /** Bridge thread: true once the handler has finished. False when shouldStop returns true before the
        handler has started, which it then never does. A handler that has started is waited for to the
        end: it runs on the message thread, and nothing that stops the server can happen there meanwhile. */
    bool waitUntilFinished (const std::function<bool()>& shouldStop);

    /** Bridge thread, after waitUntilFinished returned true: the reply, or the handler's exception thrown
        again on this thread. */
    juce::var takeReply();

    /** How often waitUntilFinished asks shouldStop. */
    static constexpr int pollMs = 10;

private:
    enum class State
    {
        queued,
        running,
        finished,
        abandoned
    };

    std::mutex mutex;
    std::condition_variable changed;
    State state = State::queued;
    juce::var reply;
    std::exception_ptr failure;
};
}
