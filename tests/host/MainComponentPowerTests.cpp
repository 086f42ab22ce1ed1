/*
 * Checks when the host keeps the machine from going to sleep: only while a device plays and there
 * is something to hear, be it the test tone or a loaded slot. Updates, called by a test or by the
 * host's timer, start an attempt whose result arrives later, so the tests run the message loop
 * before they look at it. Fake buses and replaced system calls provide success, refusal or
 * silence. What a test lends to the host or to the logger is local, so it has to be taken back
 * before the test ends.
 */
#include "HostTestSupport.h"

#include "fixtures/FakeDesktopBus.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace tavolin;
using namespace tavolin::test;

namespace
{
// Keeps every line without a filter, so that a comparison with the whole list also shows
// unexpected output.
struct CapturingLogger : juce::Logger
{
    void logMessage (const juce::String& message) override { lines.add (message); }
    juce::StringArray lines;
};

/** Keeps the lines of the power protection. */
struct PowerReportLogger : juce::Logger
{
    void logMessage (const juce::String& message) override
    {
        // Other parts of the host may log during the long waits; their lines must not count as
        // reports.
        if (message.startsWith ("Stage power protection: "))
            lines.add (message);
    }

    juce::StringArray lines;
};
}

TEST_F (HostFixture, NoDeviceMeansNoAssertionWhateverIsOn)
{
    testAccess (*host).engine.setTestToneEnabled (true);
    host->updateStagePowerProtection();
    EXPECT_FALSE (testAccess (*host).stagePowerProtection.isHeld());
    EXPECT_FALSE (testAccess (*host).stagePowerProtection.isAttemptUnderWay());
}

TEST_F (HostWithJackFixture, LiveAudioHoldsTheAssertionAndStoppingReleasesIt)
{
    PrivateDesktopBuses buses;
    // The lock count is waited for even after a release, because the login manager may learn of a
    // change later than the host's own flag shows it.
    const auto sleepLocksHeld = [&buses] (std::size_t count)
    {
        return waitFor ([&] { return buses.loginManager.heldLocks().size() == count; }, hangGuardMs);
    };

    auto internals = testAccess (*host);
    auto& protection = internals.stagePowerProtection;
    openJackDevice();
    host->updateStagePowerProtection();
    EXPECT_FALSE (protection.isAttemptUnderWay()) << "a playing device with nothing to hear is not live audio";

    internals.engine.setTestToneEnabled (true);
    host->updateStagePowerProtection();
    // The update only starts the attempt; the flag turns true once its answer has been taken in by
    // the message loop.
    EXPECT_TRUE (runUntil ([&] { return protection.isHeld(); }));
    EXPECT_TRUE (sleepLocksHeld (1));

    internals.engine.setTestToneEnabled (false);
    host->updateStagePowerProtection();
    // Giving the protection up shows at once, without running the message loop, unlike taking it.
    EXPECT_FALSE (protection.isHeld());
    EXPECT_TRUE (sleepLocksHeld (0));

    choose (0, addToCatalogue (testGainBundle()));
    loadRack (0);
    host->updateStagePowerProtection();
    EXPECT_TRUE (runUntil ([&] { return protection.isHeld(); })) << "a loaded slot on a playing device is live audio";
    EXPECT_TRUE (sleepLocksHeld (1));

    // The slot stays loaded here, so this release comes from the missing device alone.
    internals.deviceManager.closeAudioDevice();
    host->updateStagePowerProtection();
    EXPECT_FALSE (protection.isHeld());
    EXPECT_TRUE (sleepLocksHeld (0));
    EXPECT_EQ (buses.loginManager.requestCount(), 2) << "one lock per start of live audio";
}

TEST_F (HostWithJackFixture, WithoutAnyBusTheFailureIsReportedOncePerRetryPeriodAndTheAudioKeepsRunning)
{
    PrivateBus nowhere;
    // Both addresses are replaced before live audio starts, so the first attempt already finds no
    // bus. The scoped values are declared after the bus they point to and are therefore undone
    // before it goes.
    ScopedEnvironment systemAddress ("DBUS_SYSTEM_BUS_ADDRESS", nowhere.unreachableAddress());
    ScopedEnvironment sessionAddress ("DBUS_SESSION_BUS_ADDRESS", nowhere.unreachableAddress());
    PowerReportLogger logger;
    juce::Logger::setCurrentLogger (&logger);
    auto internals = testAccess (*host);

    openJackDevice();

    // No attempt starts before live audio does, and each report follows its attempt's start.
    const auto beforeFirstAttemptMs = juce::Time::getMillisecondCounterHiRes();
    internals.engine.setTestToneEnabled (true);
    const auto callbacksBefore = internals.engine.getCallbackCount();

    // The host's own timer drives the protection from here on.
    const bool reportedTwice = runUntil ([&] { return logger.lines.size() >= 2; }, hangGuardMs);
    const auto afterSecondReportMs = juce::Time::getMillisecondCounterHiRes();
    // The logger is a local object, so it is detached before the assertion below, which may leave
    // the test early.
    juce::Logger::setCurrentLogger (nullptr);

    ASSERT_TRUE (reportedTwice) << logger.lines.joinIntoString ("\n");
    for (auto& line : logger.lines)
        EXPECT_EQ (line, "Stage power protection: Could not prevent idle system/display sleep");
    // The second attempt starts the retry delay after the first one started, however long the answers
    // took to come and be written: both starts lie between these two readings of the host's clock.
    EXPECT_GE (afterSecondReportMs - beforeFirstAttemptMs, power::retryDelayMs);
    EXPECT_EQ (statusText(),
               juce::String::fromUTF8 ("Не удалось отключить автоматический сон: Could not prevent idle system/display sleep"));

    EXPECT_FALSE (internals.stagePowerProtection.isHeld());
    ASSERT_NE (internals.deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE (internals.deviceManager.getCurrentAudioDevice()->isPlaying());
    // At 48 kHz and 256 frames a callback comes about every 5.3 ms, so 100 of them take roughly
    // half a second, far less than the 5 s between the two attempts.
    EXPECT_GT (internals.engine.getCallbackCount(), callbacksBefore + 100) << "the audio stopped while the protection failed";

    internals.engine.setTestToneEnabled (false);
}

TEST_F (HostWithJackFixture, AFailedAssertionIsLoggedAndShownOnceUntilTheRetryTime)
{
    // This is a copy of the system's table with one entry replaced, so the remaining calls stay
    // real.
    platform::PowerManagementApi refusing = platform::systemPowerManagement();
    std::atomic<int> calls { 0 };
    // Returning 0 is how this call reports failure. The counter is atomic because the call may be
    // made away from the message thread.
    refusing.setThreadExecutionState = [&] (std::uint32_t, const char*) -> std::uint32_t { ++calls; return 0; };
    host->setPowerManagement (&refusing);

    CapturingLogger logger;
    juce::Logger::setCurrentLogger (&logger);

    auto internals = testAccess (*host);
    openJackDevice();
    internals.engine.setTestToneEnabled (true);
    // Five updates in a row must lead to one call: neither an attempt under way nor a fresh
    // failure may start another.
    for (int tick = 0; tick < 5; ++tick)
        host->updateStagePowerProtection();

    // The answer is reported by a later tick of the host's own timer; the next attempt is 5 s away.
    EXPECT_TRUE (runUntil ([&] { return ! logger.lines.isEmpty(); }));
    // Half a second is enough for a repeated report to appear, yet well short of the next attempt.
    runFor (500);
    juce::Logger::setCurrentLogger (nullptr);

    EXPECT_FALSE (internals.stagePowerProtection.isHeld());
    EXPECT_EQ (calls.load(), 1);
    EXPECT_EQ (logger.lines, juce::StringArray ("Stage power protection: Could not prevent idle system/display sleep"));
    EXPECT_EQ (statusText(),
               juce::String::fromUTF8 ("Не удалось отключить автоматический сон: Could not prevent idle system/display sleep"));

    // With the tone off no new attempt can start. Calls still running are then waited for, since
    // they use the local counter through a reference, and only after that is the table taken away
    // from the host.
    internals.engine.setTestToneEnabled (false);
    host->updateStagePowerProtection();
    internals.stagePowerProtection.waitForCalls();
    host->setPowerManagement (nullptr);
}

TEST_F (HostWithJackFixture, ClosingTheHostGivesBackTheExecutionState)
{
    platform::PowerManagementApi recording = platform::systemPowerManagement();
    std::atomic<std::uint32_t> threadState { 0x80000000u };
    recording.setThreadExecutionState = [&] (std::uint32_t flags, const char*) -> std::uint32_t
    {
        // Like the system call, this hands back the previous state, here a value other than 0,
        // which counts as success.
        return threadState.exchange (flags);
    };
    host->setPowerManagement (&recording);

    openJackDevice();
    testAccess (*host).engine.setTestToneEnabled (true);
    host->updateStagePowerProtection();
    ASSERT_TRUE (runUntil ([&] { return testAccess (*host).stagePowerProtection.isHeld(); }));
    // 0x80000003 is the starting value with its two lowest bits set; closing the host must clear
    // exactly those again.
    ASSERT_EQ (threadState, 0x80000003u);

    // The state is read straight after the destructor, so the host has to finish giving it back
    // before it is gone. The table and the state outlive the host here.
    host.reset();
    EXPECT_EQ (threadState, 0x80000000u);
}

TEST_F (HostWithJackFixture, ALoginManagerThatNeverAnswersIsWaitedForOffTheMessageThread)
{
    PrivateDesktopBuses buses;
    buses.loginManager.neverAnswer();

    // The system's own calls, noting each one made on the message thread.
    platform::PowerManagementApi watched = platform::systemPowerManagement();
    std::atomic<int> callsOnMessageThread { 0 };
    watched.setThreadExecutionState = [&] (std::uint32_t flags, const char* reason)
    {
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            ++callsOnMessageThread;

        // The system's table is fetched again because the entry in the copy is this very lambda;
        // calling that one would recurse without end.
        return platform::systemPowerManagement().setThreadExecutionState (flags, reason);
    };
    host->setPowerManagement (&watched);

    PowerReportLogger logger;
    juce::Logger::setCurrentLogger (&logger);
    auto internals = testAccess (*host);
    openJackDevice();
    const auto beforeFirstAttemptMs = juce::Time::getMillisecondCounterHiRes();
    internals.engine.setTestToneEnabled (true);

    // How long a message posted from another thread every 10 ms waits for the message thread while
    // the login manager keeps the calls hanging: what a bridge request or a click would wait.
    auto delays = std::make_shared<std::vector<double>>();
    std::atomic<bool> posting { true };
    std::thread poster ([&posting, delays]
    {
        while (posting)
        {
            const auto sent = juce::Time::getMillisecondCounterHiRes();
            juce::MessageManager::callAsync ([delays, sent]
                                             { delays->push_back (juce::Time::getMillisecondCounterHiRes() - sent); });
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    });

    const bool reportedTwice = runUntil ([&] { return logger.lines.size() >= 2; }, hangGuardMs);
    const auto afterSecondReportMs = juce::Time::getMillisecondCounterHiRes();
    posting = false;
    // The thread reads the flag through a reference and must be joined before any assertion can
    // leave the test; destroying a running std::thread ends the program.
    poster.join();
    // Messages posted just before the stop are delivered here, so that they count too.
    runFor (100);
    juce::Logger::setCurrentLogger (nullptr);

    internals.engine.setTestToneEnabled (false);
    host->updateStagePowerProtection();
    // The hanging attempt has to end before the table is withdrawn, because its calls go through
    // the local lambda.
    ASSERT_TRUE (runUntil ([&] { return ! internals.stagePowerProtection.isAttemptUnderWay(); }));
    internals.stagePowerProtection.waitForCalls();
    host->setPowerManagement (nullptr);

    ASSERT_TRUE (reportedTwice) << logger.lines.joinIntoString ("\n");
    EXPECT_EQ (callsOnMessageThread.load(), 0);
    // A further attempt may start between the second report and switching the tone off, so the
    // count has only a lower bound.
    EXPECT_GE (buses.loginManager.requestCount(), 2);

    // The texts and the rhythm are those of any other failure: one report per attempt, and the second
    // attempt starts the retry delay after the first one did; both starts lie between these readings.
    for (auto& line : logger.lines)
        EXPECT_EQ (line, "Stage power protection: Could not prevent idle system/display sleep");
    EXPECT_GE (afterSecondReportMs - beforeFirstAttemptMs, power::retryDelayMs);
    EXPECT_EQ (statusText(),
               juce::String::fromUTF8 ("Не удалось отключить автоматический сон: Could not prevent idle system/display sleep"));

    std::sort (delays->begin(), delays->end());
    ASSERT_FALSE (delays->empty());
    // Picks from the sorted delays by rank: with 201 of them, 0.5 gives index 100 and 1.0 gives
    // index 200. An empty list would make the size minus one wrap around, hence the check above.
    // The delays are printed, not judged, as they depend on the machine.
    const auto at = [&] (double fraction) { return (*delays)[(size_t) (fraction * (double) (delays->size() - 1))]; };
    std::printf ("message-thread delay while the login manager hangs: %zu messages, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                 delays->size(), at (0.5), at (0.99), at (1.0));
}
