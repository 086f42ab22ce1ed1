/*
 * Checks how a power assertion is taken and given back, and when the protection around it holds,
 * retries or lets go. Most tests hand over the FakePower table, whose callbacks record calls and
 * fail on request, and ProtectionHarness drives the protection with times chosen by the test. Two
 * tests go to the real Linux interfaces, with private buses and the thread's timer slack. The
 * protection makes its calls on another thread, so a test calls waitForCalls before it reads what
 * the fake recorded, and a further update collects the answer.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

#include "fixtures/FakeDesktopBus.h"
#include "fixtures/StderrCapture.h"
#include "host/StagePowerAssertion.h"
#include "host/StagePowerProtection.h"
#include "ui/Palette.h"

namespace pm = tavolin::platform;
using tavolin::test::StderrCapture;

namespace
{
/** A power table that records every call and fails the ones a test asks it to. */
struct FakePower
{
    // The flags may be changed after construction, since the callbacks read them at each call.
    bool failExecutionState = false;
    bool failGetThrottling = false;
    bool failSetThrottling = false;
    bool failRestoreThrottling = false;
    std::uint32_t threadState = 0x80000000u;
    // These masks differ from the 0x5 and 0x0 that an assertion writes, so a test can tell a
    // restored state from one left in place.
    pm::PowerThrottlingState processThrottling { 0, 0x1u, 0x1u };
    std::vector<std::uint32_t> executionStateCalls;
    std::vector<std::string> reasons;
    std::vector<pm::PowerThrottlingState> throttlingWrites;
    int throttlingReads = 0;

    pm::PowerManagementApi api;

    FakePower()
    {
        // The callbacks capture this, so a FakePower must not be copied or moved: the copy's table
        // would still act on the first object.
        api.setThreadExecutionState = [this] (std::uint32_t flags, const char* reason) -> std::uint32_t
        {
            executionStateCalls.push_back (flags);
            reasons.push_back (reason != nullptr ? reason : "");
            // A failure answers 0 and leaves threadState alone, but the call is already recorded,
            // so call counts include failed attempts.
            if (failExecutionState)
                return 0;
            // The old flags are handed back, and the assertion keeps them as
            // previousExecutionState for its release.
            const auto previous = threadState;
            threadState = flags;
            return previous;
        };
        api.getProcessPowerThrottling = [this] (pm::PowerThrottlingState& state)
        {
            ++throttlingReads;
            if (failGetThrottling)
                return false;
            // The caller has to set the version before asking; only the two masks are filled in
            // here.
            EXPECT_EQ (state.version, 1u);
            state.controlMask = processThrottling.controlMask;
            state.stateMask = processThrottling.stateMask;
            return true;
        };
        api.setProcessPowerThrottling = [this] (const pm::PowerThrottlingState& state)
        {
            // Once one write has succeeded, the next counts as the restore. Refused writes are not
            // recorded, so a failed opt-out does not turn a later write into a restore.
            const bool restoring = ! throttlingWrites.empty();
            if (failSetThrottling || (restoring && failRestoreThrottling))
                return false;
            throttlingWrites.push_back (state);
            processThrottling = state;
            return true;
        };
        // A fixed code that the tests find again at the end of the standard error lines.
        api.getLastError = [] { return std::uint32_t { 87 }; };
    }
};
}

TEST (StagePowerAssertion, HoldsSleepAndThrottlingAndRestoresBothOnRelease)
{
    FakePower power;
    // Old text in the buffer shows that success empties it.
    char error[256] = "stale";

    auto* assertion = createStagePowerAssertion ("Quorvane Tavolin: live audio", error, sizeof (error), power.api);
    ASSERT_NE (assertion, nullptr);
    EXPECT_STREQ (error, "");
    EXPECT_EQ (power.threadState, 0x80000003u);
    EXPECT_EQ (power.reasons, std::vector<std::string> { "Quorvane Tavolin: live audio" }) << "the system shows why it is kept awake";
    // The fields are read before the release, which takes the pointer back.
    EXPECT_EQ (assertion->previousExecutionState, 0x80000000u);
    EXPECT_TRUE (assertion->restoreThrottling);
    ASSERT_EQ (power.throttlingWrites.size(), 1u);
    EXPECT_EQ (power.throttlingWrites[0].version, 1u);
    // The write covers bits 0x1 and 0x4 and clears both in the state mask, although 0x1 was set
    // before.
    EXPECT_EQ (power.throttlingWrites[0].controlMask, 0x5u);
    EXPECT_EQ (power.throttlingWrites[0].stateMask, 0x0u);

    releaseStagePowerAssertion (assertion);
    EXPECT_EQ (power.threadState, 0x80000000u);
    ASSERT_EQ (power.throttlingWrites.size(), 2u);
    // The second write puts back the masks read before the opt-out.
    EXPECT_EQ (power.processThrottling.controlMask, 0x1u);
    EXPECT_EQ (power.processThrottling.stateMask, 0x1u);
}

TEST (StagePowerAssertion, RefusalsFillTheErrorBufferAndReturnNone)
{
    // callsSystem tells whether the sleep call is reached: a missing reason is refused before it.
    // A size of 1 has room only for the terminator, and 6 holds "Power" plus the terminator.
    struct Case { const char* reason; bool failExecutionState; std::size_t bufferSize; const char* expected; bool callsSystem; };
    const Case cases[] = {
        { "", false, 256, "Power assertion requires a reason", false },
        { nullptr, false, 256, "Power assertion requires a reason", false },
        { "reason", true, 256, "Could not prevent idle system/display sleep", true },
        { "", false, 1, "", false },
        { "", false, 6, "Power", false },
    };

    for (const auto& c : cases)
    {
        FakePower power;
        power.failExecutionState = c.failExecutionState;
        char error[256];
        // Filled with x so that a buffer nobody wrote to cannot pass for an empty message.
        std::memset (error, 'x', sizeof (error));

        EXPECT_EQ (createStagePowerAssertion (c.reason, error, c.bufferSize, power.api), nullptr);
        EXPECT_STREQ (error, c.expected);
        EXPECT_EQ (! power.executionStateCalls.empty(), c.callsSystem);
        // Throttling is looked at only after the sleep call has succeeded.
        EXPECT_EQ (power.throttlingReads, 0);
    }
}

TEST (StagePowerAssertion, WithoutThrottlingControlTheSleepGuaranteeAloneIsHeld)
{
    FakePower power;
    power.failGetThrottling = true;
    StderrCapture capture;

    // A null error buffer of size 0 is accepted.
    auto* assertion = createStagePowerAssertion ("reason", nullptr, 0, power.api);
    ASSERT_NE (assertion, nullptr);
    EXPECT_FALSE (assertion->restoreThrottling);
    releaseStagePowerAssertion (assertion);

    EXPECT_EQ (capture.text(), "Stage power throttling policy unavailable: 87\n");
    // With no state read there is nothing to change or restore, yet the release still resets the
    // thread state.
    EXPECT_TRUE (power.throttlingWrites.empty());
    EXPECT_EQ (power.threadState, 0x80000000u);
}

TEST (StagePowerAssertion, FailedOptOutAndFailedRestoreGoToStandardErrorOnly)
{
    {
        FakePower power;
        power.failSetThrottling = true;
        StderrCapture capture;
        auto* assertion = createStagePowerAssertion ("reason", nullptr, 0, power.api);
        ASSERT_NE (assertion, nullptr);
        EXPECT_FALSE (assertion->restoreThrottling);
        releaseStagePowerAssertion (assertion);
        // Exactly one line is expected. Had the release tried to restore as well, its own message
        // would follow.
        EXPECT_EQ (capture.text(), "Stage power throttling opt-out unavailable: 87\n");
    }
    {
        FakePower power;
        // The opt-out still works with this flag, since it affects only writes after the first.
        power.failRestoreThrottling = true;
        StderrCapture capture;
        auto* assertion = createStagePowerAssertion ("reason", nullptr, 0, power.api);
        ASSERT_NE (assertion, nullptr);
        releaseStagePowerAssertion (assertion);
        EXPECT_EQ (capture.text(), "Could not restore stage power throttling: 87\n");
        // A failed restore of throttling must not keep the sleep state held.
        EXPECT_EQ (power.threadState, 0x80000000u);
    }
    // Releasing a null assertion is allowed.
    releaseStagePowerAssertion (nullptr);
}

TEST (StagePowerProtection, LiveAudioNeedsAPlayingDeviceAndSomethingToHear)
{
    using tavolin::power::LiveAudioFacts;
    struct Case { LiveAudioFacts facts; bool live; };
    // The first three facts must all be true, together with at least one of the last three. Rows 4
    // to 6 set just one of those, and row 3 sets none.
    const Case cases[] = {
        { { false, false, false, true, true, true }, false },
        { { true, true, false, true, false, false }, false },
        { { true, true, true, false, false, false }, false },
        { { true, true, true, true, false, false }, true },
        { { true, true, true, false, true, false }, true },
        { { true, true, true, false, false, true }, true },
        { { true, false, true, true, false, false }, false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (tavolin::power::isLiveAudioRunning (c.facts), c.live);
}

namespace
{
struct ProtectionHarness
{
    // Declared before protection and therefore destroyed after it, because the protection's calls
    // reach into this object.
    FakePower power;
    tavolin::power::Protection protection;
    juce::StringArray logLines, statusTexts;
    tavolin::power::Reporting reporting {
        [this] (const juce::String& line) { logLines.add (line); },
        [this] (const juce::String& text, tavolin::StatusMeaning meaning)
        {
            // Runs for each status text, so every test with a failure also checks the meaning
            // passed along.
            EXPECT_EQ (tavolin::palette::forStatus (meaning).getARGB(), 0xffd99b3eu);
            statusTexts.add (text);
        }
    };

    /** One tick; an attempt it starts is answered at the same moment. */
    void tick (bool live, double nowMs)
    {
        protection.update (live, nowMs, power.api, reporting);

        if (protection.isAttemptUnderWay())
        {
            // The first update only starts the attempt. Its answer is taken by a second update, at
            // the same nowMs so that no time passes in between.
            protection.waitForCalls();
            protection.update (live, nowMs, power.api, reporting);
        }

        // Waits for whatever the last update started, so the test can read the fake without racing
        // another thread.
        protection.waitForCalls();
    }
};
}

TEST (StagePowerProtection, HoldsWhileLiveAndReleasesWhenLiveAudioStops)
{
    ProtectionHarness h;

    h.tick (false, 0.0);
    EXPECT_FALSE (h.protection.isHeld());
    EXPECT_TRUE (h.power.executionStateCalls.empty());

    h.tick (true, 100.0);
    ASSERT_TRUE (h.protection.isHeld());
    EXPECT_EQ (h.power.threadState, 0x80000003u);

    h.tick (true, 200.0);
    // A further live tick while the assertion is held makes no new call.
    EXPECT_EQ (h.power.executionStateCalls.size(), 1u);

    h.tick (false, 300.0);
    EXPECT_FALSE (h.protection.isHeld());
    EXPECT_EQ (h.power.threadState, 0x80000000u);
    EXPECT_TRUE (h.logLines.isEmpty());
}

TEST (StagePowerProtection, FailuresRetryEveryFiveSecondsWithOneLogLineAndStatusEach)
{
    ProtectionHarness h;
    h.power.failExecutionState = true;

    // Ticks run from 1000 to 11500 ms in steps of 100, so a fourth attempt, due at 16000, stays
    // out of reach.
    for (double now = 1000.0; now < 11600.0; now += 100.0)
        h.tick (true, now);

    // Attempts at 1000, 6000 and 11000 ms.
    EXPECT_EQ (h.power.executionStateCalls.size(), 3u);
    ASSERT_EQ (h.logLines.size(), 3);
    for (auto& line : h.logLines)
        EXPECT_EQ (line, "Stage power protection: Could not prevent idle system/display sleep");
    ASSERT_EQ (h.statusTexts.size(), 3);
    EXPECT_EQ (h.statusTexts[0],
               juce::String::fromUTF8 ("Не удалось отключить автоматический сон: Could not prevent idle system/display sleep"));

    // Live audio stopping forgets the wait: the next start tries at once and now succeeds.
    h.tick (false, 11700.0);
    h.power.failExecutionState = false;
    h.tick (true, 11800.0);
    // Only 800 ms have passed since the attempt at 11000, far less than the five-second wait.
    EXPECT_TRUE (h.protection.isHeld());
    EXPECT_EQ (h.logLines.size(), 3);
}

TEST (StagePowerProtection, NoRetryIsMadeWhileLiveAudioIsStopped)
{
    ProtectionHarness h;
    h.power.failExecutionState = true;

    h.tick (true, 0.0);
    // The ticks reach 19900 ms and so pass three moments at which a retry would have been due.
    for (double now = 100.0; now < 20000.0; now += 100.0)
        h.tick (false, now);

    EXPECT_EQ (h.power.executionStateCalls.size(), 1u);
    EXPECT_EQ (h.logLines.size(), 1);
}

TEST (StagePowerAssertion, OnThisSystemItHoldsTheLoginManagersLockTheScreensaverAndTheTimerSlack)
{
    using namespace tavolin::test;
    PrivateDesktopBuses buses;
    // Sets a known slack of 60000 ns on this thread, so that both the change and its restoration
    // can be seen. No table is passed below, so the real system is used.
    ASSERT_EQ (::prctl (PR_SET_TIMERSLACK, 60000ul, 0, 0, 0), 0);
    char error[256] = "stale";

    auto* assertion = createStagePowerAssertion ("Quorvane Tavolin: live audio", error, sizeof (error));
    ASSERT_NE (assertion, nullptr) << error;
    EXPECT_STREQ (error, "");
    EXPECT_TRUE (assertion->restoreThrottling);
    // The kernel keeps timer slack per thread, so it has to be read on the thread that created the
    // assertion.
    EXPECT_EQ (::prctl (PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);

    const auto locks = buses.loginManager.heldLocks();
    ASSERT_EQ (locks.size(), 1u);
    EXPECT_EQ (locks[0].what, "sleep:idle");
    EXPECT_EQ (locks[0].mode, "block");
    EXPECT_EQ (locks[0].why, "Quorvane Tavolin: live audio");
    // Must hold before inhibits()[0] is read further down.
    ASSERT_EQ (buses.screenSaver.inhibits().size(), 1u);

    releaseStagePowerAssertion (assertion);
    // The end of the lock is polled for, whereas the screensaver and the slack are checked at
    // once.
    EXPECT_TRUE (waitFor ([&] { return buses.loginManager.heldLocks().empty(); })) << "the lock outlived the assertion";
    EXPECT_TRUE (buses.screenSaver.inhibits()[0].released);
    EXPECT_EQ (::prctl (PR_GET_TIMERSLACK, 0, 0, 0, 0), 60000);
}

TEST (StagePowerAssertion, OnThisSystemWithoutAnyBusCreationFailsWithTheSleepText)
{
    using namespace tavolin::test;
    PrivateBus nowhere;
    // Both addresses are replaced before the assertion is created, so neither bus can be reached.
    ScopedEnvironment systemAddress ("DBUS_SYSTEM_BUS_ADDRESS", nowhere.unreachableAddress());
    ScopedEnvironment sessionAddress ("DBUS_SESSION_BUS_ADDRESS", nowhere.unreachableAddress());
    ASSERT_EQ (::prctl (PR_SET_TIMERSLACK, 60000ul, 0, 0, 0), 0);
    char error[256] = "stale";

    EXPECT_EQ (createStagePowerAssertion ("Quorvane Tavolin: live audio", error, sizeof (error)), nullptr);
    EXPECT_STREQ (error, "Could not prevent idle system/display sleep");
    EXPECT_EQ (::prctl (PR_GET_TIMERSLACK, 0, 0, 0, 0), 60000) << "a failed assertion changes nothing";
}

TEST (StagePowerProtection, ACallThatTakesLongIsWaitedForOffTheCallingThreadAndReportedWhenItEnds)
{
    ProtectionHarness h;
    h.power.failExecutionState = true;

    // The system's call blocks until the test lets it go, on whichever thread makes it.
    std::promise<void> answer;
    // A shared future can be copied along with the lambda that captures it; a plain one can only
    // be moved.
    auto answered = answer.get_future().share();
    // Atomic because the callback writes it on another thread while the test reads it.
    std::atomic<bool> madeHere { false };
    const auto here = std::this_thread::get_id();
    // The old callback is copied first, since the replacement calls it and would otherwise call
    // itself.
    auto failing = h.power.api.setThreadExecutionState;
    h.power.api.setThreadExecutionState = [&, answered, failing] (std::uint32_t flags, const char* reason)
    {
        madeHere = madeHere || std::this_thread::get_id() == here;
        // The wait has a limit, so a test that stops early does not leave the call blocked for
        // good.
        answered.wait_for (std::chrono::milliseconds (tavolin::test::hangGuardMs));
        return failing (flags, reason);
    };

    h.protection.update (true, 1000.0, h.power.api, h.reporting);
    EXPECT_FALSE (madeHere.load());
    EXPECT_TRUE (h.protection.isAttemptUnderWay());

    // Ticks while the call hangs start nothing new and report nothing.
    h.protection.update (true, 7000.0, h.power.api, h.reporting);
    // 7000 is 6000 ms after the start, so a retry would be due by time alone; the open attempt
    // holds it back.
    EXPECT_TRUE (h.logLines.isEmpty());

    // Must come before waitForCalls, which would otherwise wait until the guard time runs out.
    answer.set_value();
    h.protection.waitForCalls();
    h.protection.update (true, 7100.0, h.power.api, h.reporting);
    EXPECT_EQ (h.logLines, juce::StringArray ("Stage power protection: Could not prevent idle system/display sleep"));
    EXPECT_EQ (h.statusTexts.size(), 1);

    // The retry counts from the start of the attempt, as before: the next tick tries again.
    h.tick (true, 7200.0);
    // Counted from the start at 1000, the retry was due at 6000. Counted from the answer collected
    // at 7100, it would come only at 12100.
    EXPECT_EQ (h.power.executionStateCalls.size(), 2u);
    EXPECT_FALSE (madeHere.load());
}

TEST (StagePowerProtection, AnAnswerThatComesAfterLiveAudioStoppedIsGivenBackUnreported)
{
    // Success and failure must look the same from outside once nobody needs the assertion.
    for (const bool succeeds : { true, false })
    {
        SCOPED_TRACE (succeeds);
        ProtectionHarness h;
        h.power.failExecutionState = ! succeeds;

        h.protection.update (true, 0.0, h.power.api, h.reporting);
        // The call has ended, but its answer is still uncollected; the tick below is the first
        // update to see it, and by then audio has stopped.
        h.protection.waitForCalls();
        h.tick (false, 100.0);

        EXPECT_FALSE (h.protection.isHeld());
        // After a success the flags had been raised and must be put back; after a failure they
        // never changed.
        EXPECT_EQ (h.power.threadState, 0x80000000u);
        EXPECT_TRUE (h.logLines.isEmpty());
        // The opt-out therefore belongs to collecting a wanted answer, not to the sleep call
        // itself.
        EXPECT_TRUE (h.power.throttlingWrites.empty()) << "nothing to opt out of for an assertion nobody wants";
    }
}
