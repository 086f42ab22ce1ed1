#include "fixtures/MessageLoop.h"
#include "fixtures/SlowJackAnswer.h"
#include "fixtures/CommandOutput.h"
#include "fixtures/TemporaryFolder.h"
#include "host/JackDeviceGuard.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <dirent.h>
#include <stdlib.h>

using namespace tavolin;
using namespace tavolin::test;

namespace
{
/** Notes on which threads the device manager's stop reaches a callback. */
struct StopRecorder : juce::AudioIODeviceCallback
{
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext&) override
    {
        for (int i = 0; i < numOutputs; ++i)
            juce::FloatVectorOperations::clear (outputs[i], numSamples);

        blocks.fetch_add (1);
    }

    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}

    void audioDeviceStopped() override
    {
        stops.fetch_add (1);

        if (! juce::MessageManager::existsAndIsCurrentThread())
            stopsOffTheMessageThread.fetch_add (1);
    }

    std::atomic<int> blocks { 0 }, stops { 0 }, stopsOffTheMessageThread { 0 };
};

/** jack_lsp's list of the server's ports with their connections. */
juce::String portsAndConnections (const JackDummyServer& jack)
{
    return test::commandOutput ({ "jack_lsp", "-c", "-s", jack.getName() });
}

/** How many entries a folder of /proc/self has: threads in "task", descriptors in "fd". */
int entriesOfThisProcess (const char* folder)
{
    int count = 0;

    if (auto* dir = ::opendir ((std::string ("/proc/self/") + folder).c_str()))
    {
        while (auto* entry = ::readdir (dir))
            if (entry->d_name[0] != '.')
                ++count;

        ::closedir (dir);
    }

    return count;
}

struct JackDeviceGuardFixture : testing::Test
{
    void SetUp() override
    {
        jack.becomeDefaultForThisProcess();
        ASSERT_TRUE (jack.start()) << "jackd with the dummy driver did not come up";
    }

    /** Opens the dummy device in `manager`, playing into `recorder`. */
    static testing::AssertionResult openPlaying (juce::AudioDeviceManager& manager, StopRecorder& recorder)
    {
        manager.addAudioCallback (&recorder);

        if (! openJackDeviceIn (manager))
            return testing::AssertionFailure() << "the device did not open";

        if (! runUntil ([&] { return recorder.blocks.load() > 10; }, hangGuardMs))
            return testing::AssertionFailure() << "the device never ran";

        return testing::AssertionSuccess();
    }

    JackDummyServer jack;
};
}

/** When the host lets go of a device whose server died: as soon as it is seen closed, at once (while
    libjack's threads may still be delivering the death), or a little later; then the manager goes,
    as at quit. */
enum class Drop { whenSeenClosed, atOnce, later };

class ADyingServer : public JackDeviceGuardFixture, public testing::WithParamInterface<Drop> {};

TEST_P (ADyingServer, StopsTheCallbacksOnTheMessageThreadAndTheDeviceAndManagerCanGo)
{
    StopRecorder recorder;

    for (int round = 0; round < 3; ++round)
    {
        if (round > 0)
        {
            ASSERT_TRUE (jack.start()) << "jackd did not come up again";
        }

        recorder.blocks = 0;
        recorder.stops = 0;
        recorder.stopsOffTheMessageThread = 0;
        auto manager = std::make_unique<jackguard::GuardedAudioDeviceManager>();
        ASSERT_TRUE (openPlaying (*manager, recorder));

        jack.stop();

        if (GetParam() == Drop::whenSeenClosed)
        {
            ASSERT_TRUE (runUntil ([&] { return ! manager->getCurrentAudioDevice()->isOpen(); }, hangGuardMs));
            EXPECT_FALSE (manager->getCurrentAudioDevice()->isPlaying());
        }
        else if (GetParam() == Drop::later)
        {
            runFor (300);
        }

        manager->closeAudioDevice();
        EXPECT_EQ (recorder.stops.load(), 1) << "round " << round;
        EXPECT_EQ (recorder.stopsOffTheMessageThread.load(), 0) << "round " << round;

        manager->removeAudioCallback (&recorder);
        manager.reset();
        runFor (50); // a death notice still on its way finds nothing
    }
}

INSTANTIATE_TEST_SUITE_P (JackDeviceGuard, ADyingServer, testing::Values (Drop::whenSeenClosed, Drop::atOnce, Drop::later),
                          [] (const testing::TestParamInfo<Drop>& drop)
                          {
                              return drop.param == Drop::whenSeenClosed ? "WhenSeenClosed" : drop.param == Drop::atOnce ? "AtOnce" : "Later";
                          });

TEST_F (JackDeviceGuardFixture, ADeadDeviceDroppedAfterItsServerCameBackLeavesTheNewServerAndDeviceRunning)
{
    StopRecorder recorder;
    jackguard::GuardedAudioDeviceManager manager;
    manager.addAudioCallback (&recorder);
    ASSERT_TRUE (openJackDeviceIn (manager));

    jack.stop();
    ASSERT_TRUE (runUntil ([&] { return recorder.stops.load() == 1; }, hangGuardMs)) << "the stop never came";
    EXPECT_FALSE (manager.getCurrentAudioDevice()->isOpen());
    EXPECT_EQ (recorder.stopsOffTheMessageThread.load(), 0);

    // A new server under the same name before the dead device goes: the old client is left alone.
    ASSERT_TRUE (jack.start());
    manager.closeAudioDevice();

    // The same device manager opens its device on the new server, as the host's retries do.
    recorder.blocks = 0;
    ASSERT_TRUE (openJackDeviceIn (manager));
    EXPECT_TRUE (manager.getCurrentAudioDevice()->isOpen());
    EXPECT_TRUE (runUntil ([&] { return recorder.blocks.load() > 10; }, hangGuardMs)) << "the new device never ran";
    manager.removeAudioCallback (&recorder);
}

TEST_F (JackDeviceGuardFixture, TheClientIsCalledTavolinAndItsPortsAreConnectedToTheChosenDevice)
{
    jackguard::GuardedAudioDeviceManager manager;
    ASSERT_TRUE (openJackDeviceIn (manager));

    const auto listing = portsAndConnections (jack);

    for (const auto* port : { "Tavolin:in_1", "Tavolin:in_2", "Tavolin:out_1", "Tavolin:out_2" })
        EXPECT_TRUE (listing.contains (port)) << port << " missing:\n" << listing;

    EXPECT_FALSE (listing.containsIgnoreCase ("juce")) << listing;
    EXPECT_TRUE (listing.contains ("system:capture_1\n   Tavolin:in_1")) << listing;
    EXPECT_TRUE (listing.contains ("Tavolin:out_2\n   system:playback_2")) << listing;

    // Its own ports are never offered as a device.
    auto* type = manager.getCurrentDeviceTypeObject();
    type->scanForDevices();
    EXPECT_EQ (type->getDeviceNames (true), juce::StringArray ("system"));
    EXPECT_EQ (type->getDeviceNames (false), juce::StringArray ("system"));
}

TEST_F (JackDeviceGuardFixture, ALiveDeviceStillRunsStopsAndReopensThroughTheGuard)
{
    StopRecorder recorder;
    jackguard::GuardedAudioDeviceManager manager;
    manager.addAudioCallback (&recorder);
    ASSERT_TRUE (openJackDeviceIn (manager));
    ASSERT_TRUE (runUntil ([&] { return recorder.blocks.load() > 10; }, hangGuardMs));

    auto* device = manager.getCurrentAudioDevice();
    EXPECT_EQ (device->getTypeName(), "JACK");
    EXPECT_EQ (device->getCurrentSampleRate(), 48000.0);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), 256);
    EXPECT_TRUE (device->isPlaying());

    auto* type = manager.getCurrentDeviceTypeObject();
    ASSERT_NE (type, nullptr);
    EXPECT_EQ (type->getIndexOfDevice (device, false), type->getDeviceNames (false).indexOf ("system"));

    manager.closeAudioDevice();
    EXPECT_EQ (recorder.stops.load(), 1);
    EXPECT_EQ (recorder.stopsOffTheMessageThread.load(), 0);

    // A server that answers gets the client back: it is closed, not kept.
    const auto listing = portsAndConnections (jack);
    EXPECT_TRUE (listing.contains ("system:playback_1")) << listing;
    EXPECT_FALSE (listing.contains ("Tavolin")) << listing;

    recorder.blocks = 0;
    manager.restartLastAudioDevice();
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE (runUntil ([&] { return recorder.blocks.load() > 10; }, hangGuardMs)) << "the reopened device never ran";
    manager.removeAudioCallback (&recorder);
}

TEST_F (JackDeviceGuardFixture, ADeviceWhoseServerStoppedAnsweringClosesWithoutItAndItsClientGoesWhenTheServerAnswers)
{
    StopRecorder recorder;
    jackguard::GuardedAudioDeviceManager manager;
    ASSERT_TRUE (openPlaying (manager, recorder));

    EXPECT_TRUE (endsWhileTheServerIsStopped (jack, [&] { manager.closeAudioDevice(); }))
        << "closing the device waited for its stopped server";
    EXPECT_EQ (recorder.stops.load(), 1);
    EXPECT_EQ (recorder.stopsOffTheMessageThread.load(), 0);

    // The client it gave up on is closed once the server goes on, so the name is free again.
    jack.holdClock (false);
    EXPECT_TRUE (runUntil ([&] { return clientsOn (jack).isEmpty(); }, hangGuardMs)) << portsAndConnections (jack);

    recorder.blocks = 0;
    manager.restartLastAudioDevice();
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE (manager.getCurrentAudioDevice()->isOpen());
    EXPECT_TRUE (runUntil ([&] { return recorder.blocks.load() > 10; }, hangGuardMs)) << "the reopened device never ran";
    EXPECT_EQ (clientsOn (jack), juce::StringArray ("Tavolin"));
    manager.removeAudioCallback (&recorder);
}

/** Nothing asks the server anything while the device plays: the device itself finds out. */
TEST_F (JackDeviceGuardFixture, ADeviceWhoseServerStopsAnsweringWhileItPlaysIsLostWithoutBeingAsked)
{
    StopRecorder recorder;
    jackguard::GuardedAudioDeviceManager manager;
    ASSERT_TRUE (openPlaying (manager, recorder));

    jack.holdClock (true);
    const bool lost = runUntil ([&] { return ! manager.getCurrentAudioDevice()->isOpen(); }, hangGuardMs);
    jack.holdClock (false);
    ASSERT_TRUE (lost) << "the device still counted as open on a server that did not answer";
    EXPECT_EQ (recorder.stops.load(), 1);
    EXPECT_EQ (recorder.stopsOffTheMessageThread.load(), 0);

    // The server goes on: the client given up on goes, and the device opens again as "Tavolin" (the
    // host drops a lost device before it looks for it again).
    manager.closeAudioDevice();
    recorder.blocks = 0;
    ASSERT_TRUE (openJackDeviceIn (manager));
    EXPECT_TRUE (runUntil ([&] { return recorder.blocks.load() > 10; }, hangGuardMs)) << "the device never ran again";
    EXPECT_TRUE (runUntil ([&] { return clientsOn (jack) == juce::StringArray ("Tavolin"); }, hangGuardMs))
        << portsAndConnections (jack);
    manager.removeAudioCallback (&recorder);
}

/** A call that takes long while the server cycles on, as on a server starved of processor time: the
    JACK thread is held by a slow answer, and the device list is not answered in time. */
TEST_F (JackDeviceGuardFixture, ADeviceThatCyclesIsNotLostWhileAnotherCallIsSlow)
{
    StopRecorder recorder;
    jackguard::GuardedAudioDeviceManager manager;
    ASSERT_TRUE (openPlaying (manager, recorder));

    SlowJackAnswer slowAnswer;
    ASSERT_TRUE (runUntil ([&] { return slowAnswer.isHolding(); }, hangGuardMs));

    manager.getCurrentDeviceTypeObject()->scanForDevices();
    EXPECT_TRUE (manager.getCurrentDeviceTypeObject()->getDeviceNames (false).isEmpty());
    const auto blocks = recorder.blocks.load();

    // Longer than the device's own silence would take to count (a second, then its question's two).
    EXPECT_FALSE (runUntil ([&] { return ! manager.getCurrentAudioDevice()->isOpen(); }, 4000)) << "the cycling device was lost";
    EXPECT_GT (recorder.blocks.load(), blocks);
    EXPECT_EQ (recorder.stops.load(), 0);

    // The device closes as usual once the slow answer and the list behind it have ended.
    slowAnswer.letGo();
    auto answered = std::make_shared<std::atomic<bool>> (false);
    jackguard::askWhetherServerAnswers ([answered] (bool) { answered->store (true); });
    ASSERT_TRUE (runUntil ([&] { return answered->load(); }, hangGuardMs));
    EXPECT_TRUE (manager.getCurrentAudioDevice()->isOpen());
    manager.removeAudioCallback (&recorder);
}

/** What the host does with its JACK devices while the server is stopped. */
enum class WhileStopped { listTypes, scanUnderAnOpenDevice, changeTheDevice };

class AStoppedServer : public JackDeviceGuardFixture, public testing::WithParamInterface<WhileStopped> {};

TEST_P (AStoppedServer, NeitherHoldsTheMessageThreadNorKeepsTheDeviceFromComingBackAsTavolin)
{
    StopRecorder recorder;
    auto manager = std::make_unique<jackguard::GuardedAudioDeviceManager>();

    if (GetParam() != WhileStopped::listTypes)
    {
        ASSERT_TRUE (openPlaying (*manager, recorder));
    }

    EXPECT_TRUE (endsWhileTheServerIsStopped (jack, [&]
    {
        if (GetParam() == WhileStopped::listTypes)
        {
            // A new device manager scans every type at its first use, as at start-up.
            for (auto* type : manager->getAvailableDeviceTypes())
            {
                if (type->getTypeName() == "JACK")
                {
                    EXPECT_TRUE (type->getDeviceNames (false).isEmpty());
                }
            }
        }
        else if (GetParam() == WhileStopped::scanUnderAnOpenDevice)
        {
            // As the settings dialog does when it opens; a second time as it does on a change.
            manager->getCurrentDeviceTypeObject()->scanForDevices();
            manager->getCurrentDeviceTypeObject()->scanForDevices();

            // Its server does not answer: the open device is lost, as it is when its server dies, and
            // the host drops it.
            EXPECT_TRUE (runUntil ([&] { return ! manager->getCurrentAudioDevice()->isOpen(); }, hangGuardMs));
            EXPECT_EQ (recorder.stops.load(), 1);
            manager->closeAudioDevice();
        }
        else
        {
            auto setup = manager->getAudioDeviceSetup();
            setup.inputDeviceName = {};
            manager->setAudioDeviceSetup (setup, true);
            setup.inputDeviceName = "system";
            EXPECT_EQ (manager->setAudioDeviceSetup (setup, true), jackguard::serverDoesNotAnswerText());
            EXPECT_TRUE (manager->getCurrentAudioDevice() == nullptr || ! manager->getCurrentAudioDevice()->isOpen());

            // The device manager forgets the names; the host learns them here, once.
            const auto notOpened = jackguard::takeDeviceItsServerDidNotOpen (*manager);
            ASSERT_TRUE (notOpened.has_value());
            EXPECT_EQ (notOpened->input, "system");
            EXPECT_EQ (notOpened->output, "system");
            EXPECT_FALSE (jackguard::takeDeviceItsServerDidNotOpen (*manager).has_value());
        }
    })) << "the message thread waited for the stopped server";

    jack.holdClock (false);

    // Once the server answers, every client given up on goes, and the device opens as "Tavolin".
    recorder.blocks = 0;
    manager->addAudioCallback (&recorder);
    ASSERT_TRUE (openJackDeviceIn (*manager));
    EXPECT_TRUE (runUntil ([&] { return recorder.blocks.load() > 10; }, hangGuardMs)) << "the device never ran again";
    EXPECT_TRUE (runUntil ([&] { return clientsOn (jack) == juce::StringArray ("Tavolin"); }, hangGuardMs))
        << portsAndConnections (jack);
    EXPECT_EQ (recorder.stopsOffTheMessageThread.load(), 0);
    manager->removeAudioCallback (&recorder);
}

INSTANTIATE_TEST_SUITE_P (JackDeviceGuard, AStoppedServer,
                          testing::Values (WhileStopped::listTypes, WhileStopped::scanUnderAnOpenDevice, WhileStopped::changeTheDevice),
                          [] (const testing::TestParamInfo<WhileStopped>& step)
                          {
                              return step.param == WhileStopped::listTypes ? "ListTypes"
                                   : step.param == WhileStopped::scanUnderAnOpenDevice ? "ScanUnderAnOpenDevice" : "ChangeTheDevice";
                          });

TEST_F (JackDeviceGuardFixture, AHundredDeviceChangesOnAStoppedServerLeaveNoThreadDescriptorOrClientBehind)
{
    jackguard::GuardedAudioDeviceManager manager;
    ASSERT_TRUE (openJackDeviceIn (manager));
    ASSERT_TRUE (activeChannelsBecome (*manager.getCurrentAudioDevice(), 2, 2));
    const auto threadsBefore = entriesOfThisProcess ("task");
    const auto descriptorsBefore = entriesOfThisProcess ("fd");

    EXPECT_TRUE (endsWhileTheServerIsStopped (jack, [&]
    {
        for (int change = 0; change < 100; ++change)
        {
            auto setup = manager.getAudioDeviceSetup();
            setup.inputDeviceName = change % 2 == 0 ? juce::String() : juce::String ("system");
            setup.outputDeviceName = "system";
            manager.setAudioDeviceSetup (setup, true);
        }
    })) << "the message thread waited for the stopped server";

    jack.holdClock (false);
    ASSERT_TRUE (openJackDeviceIn (manager));
    ASSERT_TRUE (activeChannelsBecome (*manager.getCurrentAudioDevice(), 2, 2));
    EXPECT_TRUE (runUntil ([&] { return clientsOn (jack) == juce::StringArray ("Tavolin"); }, hangGuardMs))
        << portsAndConnections (jack);

    std::printf ("threads %d -> %d, descriptors %d -> %d, clients: %s\n", threadsBefore, entriesOfThisProcess ("task"),
                 descriptorsBefore, entriesOfThisProcess ("fd"), clientsOn (jack).joinIntoString (", ").toRawUTF8());

    // The same device is open as before: a thread or two of the machinery may come and go, a hundred not.
    EXPECT_LE (entriesOfThisProcess ("task"), threadsBefore + 2);
    EXPECT_LE (entriesOfThisProcess ("fd"), descriptorsBefore + 2);
}

/** An ALSA configuration (the user's ~/.asoundrc is one) naming a device in bytes that are not UTF-8:
    JUCE's ALSA device type would copy the name into a String past its buffer while it lists devices. */
TEST (GuardedDeviceTypes, AlsaIsLeftOutWhileItsDeviceListNamesBytesThatAreNotUtf8)
{
    TemporaryFolder temp;
    const auto config = temp.folder.getChildFile ("asound.conf");
    const auto pcm = [] (const std::string& name, const std::string& description)
    {
        return "pcm." + name + " {\n    type null\n    hint {\n        show on\n        description \"" + description + "\"\n    }\n}\n";
    };

    struct Case
    {
        std::string text;
        bool alsaListed;
    };

    const Case cases[] = {
        { pcm ("plain", "A null device"), true },
        { pcm ("plain", "A null device") + pcm ("stray", "x\x80" + std::string (200, 'y')), false },
        { pcm ("overlong", "C\xc0\x80" + std::string (200, 'D')), false },
    };

    const char* previous = ::getenv ("ALSA_CONFIG_PATH");
    const std::optional<std::string> kept = previous != nullptr ? std::optional<std::string> (previous) : std::nullopt;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::PrintToString (c.text));
        const auto& text = c.text;
        ASSERT_TRUE (config.replaceWithData (text.data(), text.size()));
        ::setenv ("ALSA_CONFIG_PATH", config.getFullPathName().toRawUTF8(), 1);

        jackguard::GuardedAudioDeviceManager manager;
        bool alsaListed = false;

        for (auto* type : manager.getAvailableDeviceTypes())
        {
            type->scanForDevices();
            alsaListed = alsaListed || type->getTypeName() == "ALSA";
        }

        EXPECT_EQ (alsaListed, c.alsaListed);
    }

    if (kept)
        ::setenv ("ALSA_CONFIG_PATH", kept->c_str(), 1);
    else
        ::unsetenv ("ALSA_CONFIG_PATH");
}
