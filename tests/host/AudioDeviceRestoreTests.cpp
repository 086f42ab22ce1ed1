/*
 * Checks how a saved audio device state, passed as text, is opened through a device manager, and
 * what is reported when that fails. One test feeds outcomes to the attempt counter alone and opens
 * no device; the others work against a JACK dummy server. RunningJack brings that server up before
 * the test body, while the test of a late device holds its own so that it can fail first and start
 * the server afterwards.
 */
#include <gtest/gtest.h>

#include "fixtures/JackDummyServer.h"
#include "fixtures/MessageLoop.h"
#include "host/AudioDeviceRestore.h"
#include "host/JackDeviceGuard.h"
#include "ui/Palette.h"

using namespace tavolin::audiorestore;
using tavolin::jackguard::GuardedAudioDeviceManager;
using tavolin::test::JackDummyServer;
using tavolin::test::activeChannelsBecome;

namespace
{
juce::String jackStateText (const juce::String& deviceName)
{
    return JackDummyServer::deviceState (deviceName);
}

/** Up to five attempts, as the start-up makes: a JACK client sometimes fails to connect while
    other test servers start and stop beside it. */
juce::String applyWithRetries (juce::AudioDeviceManager& manager, const juce::String& state)
{
    // Holds just the latest attempt's error, so a success after failures returns an empty string
    // and a full run of failures returns the last one.
    juce::String error;

    for (int attempt = 0; attempt < maximumAttempts; ++attempt)
    {
        error = applySavedState (manager, state);
        if (error.isEmpty())
            break;
        juce::Thread::sleep (retryDelayMs);
    }

    return error;
}

/** A JACK dummy server for the device manager the host uses, whose JACK devices are Tavolin's own. */
struct RunningJack : testing::Test
{
    void SetUp() override
    {
        jack.becomeDefaultForThisProcess();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // server that did not start.
        ASSERT_TRUE (jack.start()) << "jackd with the dummy driver did not come up";
    }

    JackDummyServer jack;
};
}

TEST (AudioDeviceRestore, AttemptOutcomesRetryFourTimesThenGiveUp)
{
    // outcomeOfAttempt changes this counter itself: the four failures below take it from 0 to 4,
    // and a success sets it back to 0.
    int attempts = 0;

    for (int i = 1; i <= 4; ++i)
    {
        const auto outcome = outcomeOfAttempt (false, attempts);
        EXPECT_TRUE (outcome.retry);
        EXPECT_EQ (outcome.statusText, juce::String::fromUTF8 ("Аудиоинтерфейс ещё не готов. Повторяю подключение..."));
        EXPECT_EQ (tavolin::palette::forStatus (outcome.meaning), juce::Colour (0xffd99b3e));
        EXPECT_EQ (attempts, i);
    }

    // With 4 failures already counted this is the fifth, the first that asks for no further retry.
    const auto last = outcomeOfAttempt (false, attempts);
    EXPECT_FALSE (last.retry);
    EXPECT_FALSE (last.succeeded);
    EXPECT_EQ (last.statusText, juce::String::fromUTF8 ("Аудиоинтерфейс не найден. Откройте настройки звука"));
    EXPECT_EQ (tavolin::palette::forStatus (last.meaning), juce::Colour (0xffc97870));

    const auto success = outcomeOfAttempt (true, attempts);
    EXPECT_TRUE (success.succeeded);
    EXPECT_FALSE (success.retry);
    EXPECT_EQ (attempts, 0);
    EXPECT_EQ (success.statusText, juce::String::fromUTF8 ("Настройки звука восстановлены"));
}

TEST_F (RunningJack, SavedJackDeviceIsReopenedWithBothInputs)
{
    GuardedAudioDeviceManager manager;
    EXPECT_EQ (applyWithRetries (manager, jackStateText ("system")), "");

    auto* device = manager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getTypeName(), "JACK");
    EXPECT_EQ (device->getName(), "system");
    EXPECT_TRUE (activeChannelsBecome (*device, 2, 2));
    EXPECT_TRUE (device->isPlaying());
}

TEST_F (RunningJack, StatesThatOpenNoDeviceAreFailures)
{
    // The first state names a client the server does not have, the second a device type with no
    // device. Failure is the expected result, so there are no retries.
    for (auto& state : { jackStateText ("no-such-client"),
                         juce::String ("<DEVICESETUP deviceType=\"JACK\"/>") })
    {
        GuardedAudioDeviceManager manager;
        EXPECT_NE (applySavedState (manager, state), "") << state;
        EXPECT_EQ (manager.getCurrentAudioDevice(), nullptr);
    }
}

TEST (AudioDeviceRestore, ADeviceThatAppearsBetweenAttemptsIsFound)
{
    JackDummyServer jack;
    jack.becomeDefaultForThisProcess();

    // Declared after the server, so it is destroyed before it.
    GuardedAudioDeviceManager manager;
    EXPECT_NE (applySavedState (manager, jackStateText ("system")), "");

    ASSERT_TRUE (jack.start());
    // The manager that has just failed is used again: a failed attempt must not keep it from
    // finding the device later.
    EXPECT_EQ (applyWithRetries (manager, jackStateText ("system")), "");
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (manager.getCurrentAudioDevice()->getName(), "system");
}

TEST_F (RunningJack, ADeviceChosenWhenNothingWasSavedOpensWithTheGuitarInputs)
{
    GuardedAudioDeviceManager manager;
    requestChannelsWithoutDevice (manager);
    EXPECT_EQ (manager.getCurrentAudioDevice(), nullptr);

    // What the device selector does when the user picks a device.
    manager.setCurrentAudioDeviceType ("JACK", true);
    // Read after the type is switched, because JUCE keeps a separate setup for each device type.
    auto setup = manager.getAudioDeviceSetup();
    setup.inputDeviceName = setup.outputDeviceName = "system";
    // With these flags JUCE opens the number of channels the manager was asked for earlier, so the
    // counts checked at the end rest on the request made above.
    setup.useDefaultInputChannels = setup.useDefaultOutputChannels = true;

    // A JACK client can fail to connect while other test servers start beside it: try as a user would.
    juce::String error;
    // Ends at the first open device, or after 10 tries with 2 seconds of pauses in all; error then
    // belongs to the last try.
    for (int attempt = 0; attempt < 10 && manager.getCurrentAudioDevice() == nullptr; ++attempt)
    {
        rescanDeviceTypes (manager);
        error = manager.setAudioDeviceSetup (setup, true);
        if (manager.getCurrentAudioDevice() == nullptr)
            juce::Thread::sleep (200);
    }
    EXPECT_EQ (error, "");

    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE (activeChannelsBecome (*manager.getCurrentAudioDevice(), 2, 2));
}
