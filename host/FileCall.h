#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

/** File-system calls on paths that may lie on a mount that does not answer (a dead network share):
    each runs on a thread of its own and the caller waits for it with a bound. A call that has not
    returned in time is left to itself: a request such a mount has taken cannot be taken back, not
    even by killing the process, until the mount answers or goes. Its thread is never joined, so a
    quit does not wait for it; the process then ends once the mount answers or goes. Any thread. */
namespace tavolin::filecall
{
/** A healthy disk or share answers within milliseconds; a dead one never. */
inline constexpr int answerTimeoutMs = 3000;

template <typename Result>
class Call
{
public:
    /** Starts body on a thread of its own. While a call started under the same key (a path) has not
        returned, that call is handed out instead of a new one: a path that does not answer holds
        one thread, however often it is asked for. */
    static std::shared_ptr<Call> start (const juce::String& key, std::function<Result()> body)
    {
        const std::lock_guard<std::mutex> registryGuard (registryLock());
        auto& running = registry();

        if (auto found = running.find (key); found != running.end())
            if (auto call = found->second.lock())
                return call;

        auto call = std::shared_ptr<Call> (new Call());
        running[key] = call;

        try
        {
            std::thread ([call, key, body = std::move (body)]
            {
                auto result = body();

                {
                    const std::lock_guard<std::mutex> guard (registryLock());

                    if (auto found = registry().find (key); found != registry().end() && found->second.lock() == call)
                        registry().erase (found);
                }

                call->finish (std::move (result));
            }).detach();
        }
        catch (const std::system_error&)
        {
            // No thread: the call counts as one that does not answer.
            running.erase (key);
        }

        return call;
    }

    /** The result once the call has returned; waits at most until the deadline
        (Time::getMillisecondCounterHiRes). */
    std::optional<Result> waitUntil (double deadlineMs)
    {
        std::unique_lock<std::mutex> guard (lock);

        while (! result.has_value())
        {
            const auto left = deadlineMs - juce::Time::getMillisecondCounterHiRes();

            if (left <= 0.0)
                break;

            returned.wait_for (guard, std::chrono::milliseconds ((int) left + 1));
        }

        return result;
    }

    std::optional<Result> waitFor (int timeoutMs)
    {
        return waitUntil (juce::Time::getMillisecondCounterHiRes() + timeoutMs);
    }

    /** Calls back with the result once the call returns: on the call's thread, or on the caller's at
        once when it already has. */
    void whenReturned (std::function<void (const Result&)> callback)
    {
        std::unique_lock<std::mutex> guard (lock);

        if (! result.has_value())
        {
            callbacks.push_back (std::move (callback));
            return;
        }

        const auto copy = *result;
        guard.unlock();
        callback (copy);
    }

private:
    Call() = default;

    void finish (Result value)
    {
        std::vector<std::function<void (const Result&)>> toCall;

        {
            const std::lock_guard<std::mutex> guard (lock);
            result = std::move (value);
            toCall.swap (callbacks);
        }

        returned.notify_all();

        for (auto& callback : toCall)
            callback (*result);
    }

    // Never destroyed: a call that returns while the process ends must still find them.
    static std::mutex& registryLock() { static auto* m = new std::mutex(); return *m; }
    static std::map<juce::String, std::weak_ptr<Call>>& registry()
    {
        static auto* calls = new std::map<juce::String, std::weak_ptr<Call>>();
        return *calls;
    }

    std::mutex lock;
    std::condition_variable returned;
    std::optional<Result> result;
    std::vector<std::function<void (const Result&)>> callbacks;
};

/** Whether the path exists, asked on a thread of its own. */
inline std::shared_ptr<Call<bool>> startExistsCall (const juce::String& path)
{
    return Call<bool>::start ("exists:" + path, [path] { return juce::File (path).exists(); });
}
}
