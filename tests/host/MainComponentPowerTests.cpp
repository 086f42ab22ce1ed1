#include "HostTestSupport.h"

using namespace tavolin;
using namespace tavolin::test;

namespace
{
struct CapturingLogger : juce::Logger
{
    void logMessage (const juce::String& message) override { lines.add (message); }
    juce::StringArray lines;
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
    auto internals = testAccess (*host);
    openJackDevice();
    host->updateStagePowerProtection();
    EXPECT_EQ (internals.stagePowerAssertion, nullptr) << "a playing device with nothing to hear is not live audio";

    internals.engine.setTestToneEnabled (true);
    host->updateStagePowerProtection();
    EXPECT_NE (internals.stagePowerAssertion, nullptr);

    internals.engine.setTestToneEnabled (false);
    host->updateStagePowerProtection();
    EXPECT_EQ (internals.stagePowerAssertion, nullptr);

    choose (0, addToCatalogue (testGainBundle()));
    loadRack (0);
    host->updateStagePowerProtection();
    EXPECT_NE (internals.stagePowerAssertion, nullptr) << "a loaded slot on a playing device is live audio";

    internals.deviceManager.closeAudioDevice();
    host->updateStagePowerProtection();
    EXPECT_EQ (internals.stagePowerAssertion, nullptr);
}

TEST_F (HostWithJackFixture, AFailedAssertionIsLoggedAndShownOnceUntilTheRetryTime)
{
    platform::PowerManagementApi refusing = platform::systemPowerManagement();
    int calls = 0;
    refusing.setThreadExecutionState = [&] (std::uint32_t) -> std::uint32_t { ++calls; return 0; };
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
    recording.setThreadExecutionState = [&] (std::uint32_t flags) -> std::uint32_t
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
