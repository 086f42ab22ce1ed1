/*
 * Settles under one mutex which side owns a request: start and the waiter both act only on the
 * queued state, so a call either runs or is abandoned, never both.
 */
#include "bridge/MessageThreadHandOver.h"

#include <chrono>

namespace tavolin::bridge
{
bool MessageThreadHandOver::start()
{
    const std::lock_guard<std::mutex> lock (mutex);

    if (state != State::queued)
        return false;

    state = State::running;
    return true;
}

void MessageThreadHandOver::finish (juce::var replyIn, std::exception_ptr failureIn)
{
    const std::lock_guard<std::mutex> lock (mutex);
    reply = std::move (replyIn);
    failure = std::move (failureIn);
    state = State::finished;
    changed.notify_all();
}

bool MessageThreadHandOver::waitUntilFinished (const std::function<bool()>& shouldStop)
{
    std::unique_lock<std::mutex> lock (mutex);

    while (state != State::finished)
    {
        // Asked with the mutex held, so shouldStop must not call back into this object.
        if (state == State::queued && shouldStop())
        {
            state = State::abandoned;
            return false;
        }

        // Releases the mutex while asleep, letting start and finish in; the timeout brings
        // shouldStop round again.
        changed.wait_for (lock, std::chrono::milliseconds (pollMs));
    }

    return true;
}

juce::var MessageThreadHandOver::takeReply()
{
    const std::lock_guard<std::mutex> lock (mutex);

    if (failure != nullptr)
        std::rethrow_exception (failure);

    return std::move (reply);
}
}
