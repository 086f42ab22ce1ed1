#include "HostTestSupport.h"

#include "fixtures/FakeDesktopBus.h"

using namespace tavolin;
using namespace tavolin::test;

namespace
{
struct CapturingLogger : juce::Logger
{
    void logMessage (const juce::String& message) override { lines.add (message); }
    juce::StringArray lines;
};

/** Keeps the lines of the power protection with the time each was written. */
struct PowerReportLogger : juce::Logger
{
    void logMessage (const juce::String& message) override
    {
        if (message.startsWith ("Stage power protection: "))
        {
            lines.add (message);
            timesMs.push_back (juce::Time::getMillisecondCounterHiRes());
        }
    }

    juce::StringArray lines;
    std::vector<double> timesMs;
};
}

TEST_F (HostFixture, NoDeviceMeansNoAssertionWhateverIsOn)
{
    testAccess (*host).engine.setTestToneEnabled (true);
    host->updateStagePowerProtection();
    EXPECT_EQ (testAccess (*host).stagePowerAssertion, nullptr);
}

TEST_F (HostWithJackFixture, LiveAudioHoldsTheAssertionAndStoppingReleasesIt)
{
    PrivateDesktopBuses buses;
    const auto sleepLocksHeld = [&buses] (std::size_t count)
    {
        return waitFor ([&] { return buses.loginManager.heldLocks().size() == count; }, hangGuardMs);
    };

    auto internals = testAccess (*host);
    openJackDevice();
    host->updateStagePowerProtection();
    EXPECT_EQ (internals.stagePowerAssertion, nullptr) << "a playing device with nothing to hear is not live audio";

    internals.engine.setTestToneEnabled (true);
    host->updateStagePowerProtection();
    EXPECT_NE (internals.stagePowerAssertion, nullptr);
    EXPECT_TRUE (sleepLocksHeld (1));

    internals.engine.setTestToneEnabled (false);
    host->updateStagePowerProtection();
    EXPECT_EQ (internals.stagePowerAssertion, nullptr);
    EXPECT_TRUE (sleepLocksHeld (0));

    choose (0, addToCatalogue (testGainBundle()));
    loadRack (0);
    host->updateStagePowerProtection();
    EXPECT_NE (internals.stagePowerAssertion, nullptr) << "a loaded slot on a playing device is live audio";
    EXPECT_TRUE (sleepLocksHeld (1));

    internals.deviceManager.closeAudioDevice();
    host->updateStagePowerProtection();
    EXPECT_EQ (internals.stagePowerAssertion, nullptr);
    EXPECT_TRUE (sleepLocksHeld (0));
    EXPECT_EQ (buses.loginManager.requestCount(), 2) << "one lock per start of live audio";
}

TEST_F (HostWithJackFixture, WithoutAnyBusTheFailureIsReportedOncePerRetryPeriodAndTheAudioKeepsRunning)
{
    PrivateBus nowhere;
    ScopedEnvironment systemAddress ("DBUS_SYSTEM_BUS_ADDRESS", nowhere.unreachableAddress());
    ScopedEnvironment sessionAddress ("DBUS_SESSION_BUS_ADDRESS", nowhere.unreachableAddress());
    PowerReportLogger logger;
    juce::Logger::setCurrentLogger (&logger);
    auto internals = testAccess (*host);

    openJackDevice();
    internals.engine.setTestToneEnabled (true);
    const auto callbacksBefore = internals.engine.getCallbackCount();

    // The host's own timer drives the protection from here on.
    const bool reportedTwice = runUntil ([&] { return logger.lines.size() >= 2; }, hangGuardMs);
    juce::Logger::setCurrentLogger (nullptr);

    ASSERT_TRUE (reportedTwice) << logger.lines.joinIntoString ("\n");
    for (auto& line : logger.lines)
        EXPECT_EQ (line, "Stage power protection: Could not prevent idle system/display sleep");
    // The attempt itself takes a moment before its line is written; the wait between attempts is 5 s.
    EXPECT_GE (logger.timesMs[1] - logger.timesMs[0], 4900.0);
    EXPECT_EQ (statusText(),
               juce::String::fromUTF8 ("Не удалось отключить автоматический сон: Could not prevent idle system/display sleep"));

    EXPECT_EQ (internals.stagePowerAssertion, nullptr);
    ASSERT_NE (internals.deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE (internals.deviceManager.getCurrentAudioDevice()->isPlaying());
    EXPECT_GT (internals.engine.getCallbackCount(), callbacksBefore + 100) << "the audio stopped while the protection failed";

    internals.engine.setTestToneEnabled (false);
}

TEST_F (HostWithJackFixture, AFailedAssertionIsLoggedAndShownOnceUntilTheRetryTime)
{
    platform::PowerManagementApi refusing = platform::systemPowerManagement();
    int calls = 0;
    refusing.setThreadExecutionState = [&] (std::uint32_t, const char*) -> std::uint32_t { ++calls; return 0; };
    host->setPowerManagement (&refusing);

    CapturingLogger logger;
    juce::Logger::setCurrentLogger (&logger);

    openJackDevice();
    testAccess (*host).engine.setTestToneEnabled (true);
    for (int tick = 0; tick < 5; ++tick)
        host->updateStagePowerProtection();

    juce::Logger::setCurrentLogger (nullptr);

    EXPECT_EQ (testAccess (*host).stagePowerAssertion, nullptr);
    EXPECT_EQ (calls, 1);
    EXPECT_EQ (logger.lines, juce::StringArray ("Stage power protection: Could not prevent idle system/display sleep"));
    EXPECT_EQ (statusText(),
               juce::String::fromUTF8 ("Не удалось отключить автоматический сон: Could not prevent idle system/display sleep"));

    testAccess (*host).engine.setTestToneEnabled (false);
    host->setPowerManagement (nullptr);
}

TEST_F (HostWithJackFixture, ClosingTheHostGivesBackTheExecutionState)
{
    platform::PowerManagementApi recording = platform::systemPowerManagement();
    std::uint32_t threadState = 0x80000000u;
    recording.setThreadExecutionState = [&] (std::uint32_t flags, const char*) -> std::uint32_t
    {
        const auto previous = threadState;
        threadState = flags;
        return previous;
    };
    host->setPowerManagement (&recording);

    openJackDevice();
    testAccess (*host).engine.setTestToneEnabled (true);
    host->updateStagePowerProtection();
    ASSERT_EQ (threadState, 0x80000003u);

    host.reset();
    EXPECT_EQ (threadState, 0x80000000u);
}
