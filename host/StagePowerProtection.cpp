#include "host/StagePowerProtection.h"

#include "platform/Utf8.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace tavolin::power
{
/** The thread that makes the execution-state calls, one after the other, and what its current attempt
    brought. */
struct Protection::Calls
{
    Calls() : thread ([this] { run(); }) {}

    ~Calls()
    {
        {
            std::unique_lock<std::mutex> guard (lock);
            stopping = true;
            wake.notify_one();

            // The calls posted so far get one call's time to end; a service that has not answered by
            // then never keeps a quit waiting any longer.
            if (! ended.wait_for (guard, std::chrono::milliseconds (callsGraceMs), [this] { return runEnded; }))
                stop.stop();
        }

        thread.join();
    }

    void post (std::function<void()> job)
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            jobs.push_back (std::move (job));
        }

        wake.notify_one();
    }

    void run()
    {
        stop.listenOnThisThread();
        std::unique_lock<std::mutex> guard (lock);

        // Every job posted before the stop still runs: an assertion begun here is ended here.
        for (;;)
        {
            wake.wait (guard, [this] { return stopping || ! jobs.empty(); });

            if (jobs.empty())
            {
                runEnded = true;
                ended.notify_one();
                return;
            }

            auto job = std::move (jobs.front());
            jobs.pop_front();
            guard.unlock();
            job();
            guard.lock();
        }
    }

    static constexpr int callsGraceMs = 2000;

    platform::PowerCallsStop stop;
    std::mutex lock;
    std::condition_variable wake, ended;
    std::deque<std::function<void()>> jobs;
    bool stopping = false, runEnded = false;

    // The attempt's outcome, under the lock.
    bool attemptFinished = false;
    StagePowerAssertion* begun = nullptr;
    char attemptError[errorBufferSize] {};

    std::thread thread; // last: starts once everything above exists
};

Protection::Protection() : calls (std::make_unique<Calls>()) {}

Protection::~Protection()
{
    if (held != nullptr)
    {
        restorePowerThrottling (*held);
        calls->post ([assertion = held] { endStagePowerAssertion (assertion); });
        held = nullptr;
    }

    // An attempt still under way hands its assertion, if any, to no one: it is ended where it was begun.
    auto* c = calls.get();
    c->post ([c]
    {
        const std::lock_guard<std::mutex> guard (c->lock);
        endStagePowerAssertion (std::exchange (c->begun, nullptr));
    });

    calls.reset();
}

void Protection::waitForCalls()
{
    std::promise<void> done;
    auto made = done.get_future();
    calls->post ([&done] { done.set_value(); });
    made.wait();
}

void Protection::takeFinishedAttempt (bool liveAudio, const Reporting& reporting)
{
    if (! attemptUnderWay)
        return;

    StagePowerAssertion* begun = nullptr;

    {
        const std::lock_guard<std::mutex> guard (calls->lock);

        if (! calls->attemptFinished)
            return;

        begun = std::exchange (calls->begun, nullptr);
        std::memcpy (error, calls->attemptError, sizeof (error));
    }

    attemptUnderWay = false;

    if (begun != nullptr)
    {
        if (liveAudio)
        {
            optOutOfPowerThrottling (*begun);
            held = begun;
        }
        else
        {
            calls->post ([begun] { endStagePowerAssertion (begun); });
        }

        return;
    }

    // A failure nobody waits for any more is not reported: live audio has stopped meanwhile.
    if (! liveAudio)
        return;

    // The bus's or the system's text, checked before it becomes a String.
    const auto text = platform::utf8WithReplacements (error, ::strnlen (error, sizeof (error)));

    if (reporting.writeLog)
        reporting.writeLog ("Stage power protection: " + text);

    if (reporting.showStatus)
        reporting.showStatus (juce::String::fromUTF8 ("Не удалось отключить автоматический сон: ") + text,
                              StatusMeaning::warning);

    nextAttemptMs = attemptStartMs + retryDelayMs;
}

void Protection::update (bool liveAudio, double nowMs, const platform::PowerManagementApi& api, const Reporting& reporting)
{
    takeFinishedAttempt (liveAudio, reporting);

    if (! liveAudio)
    {
        if (held != nullptr)
        {
            restorePowerThrottling (*held);
            calls->post ([assertion = held] { endStagePowerAssertion (assertion); });
            held = nullptr;
        }

        // Forgetting the retry time lets the next start of live audio try at once.
        error[0] = '\0';
        nextAttemptMs = 0.0;
        return;
    }

    if (held != nullptr)
    {
        nextAttemptMs = 0.0;
        return;
    }

    if (attemptUnderWay || nowMs < nextAttemptMs)
        return;

    attemptUnderWay = true;
    attemptStartMs = nowMs;

    {
        const std::lock_guard<std::mutex> guard (calls->lock);
        calls->attemptFinished = false;
    }

    auto* c = calls.get();
    c->post ([c, &api]
    {
        char attemptError[errorBufferSize] {};
        auto* begun = beginStagePowerAssertion (assertionReason, attemptError, sizeof (attemptError), api);

        const std::lock_guard<std::mutex> guard (c->lock);
        c->begun = begun;
        std::memcpy (c->attemptError, attemptError, sizeof (attemptError));
        c->attemptFinished = true;
    });
}
}
