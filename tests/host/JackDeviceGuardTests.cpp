#include "HostTestSupport.h"

#include "host/JackDeviceGuard.h"

#include <atomic>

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

struct JackDeviceGuardFixture : testing::Test
{
    void SetUp() override
    {
        jack.becomeDefaultForThisProcess();
        ASSERT_TRUE (jack.start()) << "jackd with the dummy driver did not come up";
    }

    JackDummyServer jack;
};
}

TEST_F (JackDeviceGuardFixture, AServerThatDiesStopsTheCallbacksOnTheMessageThreadAndTheDeviceCanBeDropped)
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
        manager->addAudioCallback (&recorder);
        ASSERT_TRUE (openJackDeviceIn (*manager));
        ASSERT_TRUE (runUntil ([&] { return recorder.blocks.load() > 10; }, hangGuardMs)) << "the device never ran";

        jack.stop();

        // Dropped as the host drops a device that closed itself, as soon as it is seen closed.
        ASSERT_TRUE (runUntil ([&] { return ! manager->getCurrentAudioDevice()->isOpen(); }, hangGuardMs));
        manager->closeAudioDevice();
        EXPECT_EQ (recorder.stops.load(), 1) << "round " << round;
        EXPECT_EQ (recorder.stopsOffTheMessageThread.load(), 0) << "round " << round;

        // libjack's threads deliver the server's last notices after the device is gone.
        runFor (300);
        manager->removeAudioCallback (&recorder);
        manager.reset();
    }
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

    recorder.blocks = 0;
    manager.restartLastAudioDevice();
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE (runUntil ([&] { return recorder.blocks.load() > 10; }, hangGuardMs)) << "the reopened device never ran";
    manager.removeAudioCallback (&recorder);
}
