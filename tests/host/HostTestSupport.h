#pragma once

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "fixtures/JackDummyServer.h"
#include "fixtures/MessageLoop.h"
#include "fixtures/TestPlugins.h"
#include "fixtures/MainComponentTestAccess.h"
#include "fixtures/Patience.h"

namespace tavolin::test
{
/** A MainComponent with its settings in a private folder, whose timer does not start the deferred
    start-up on its own (tests drive those steps themselves). */
struct HostFixture : testing::Test
{
    void SetUp() override
    {
        ASSERT_TRUE (configHome.getFile().createDirectory());
        ::setenv ("XDG_CONFIG_HOME", configHome.getFile().getFullPathName().toRawUTF8(), 1);
        host = std::make_unique<MainComponent>();
        testAccess (*host).deferredStartupDone = true;
    }

    void TearDown() override
    {
        host.reset();
        runFor (20);
    }

    /** What the catalogue does when it lists a plug-in: adds it and lets the rack's chooser name it. */
    int addToCatalogue (const juce::File& bundle)
    {
        auto descriptions = describe (bundle);
        EXPECT_FALSE (descriptions.isEmpty()) << bundle.getFullPathName();
        if (descriptions.isEmpty())
            return 0;

        testAccess (*host).knownPlugins.add (*descriptions[0]);
        const auto itemId = testAccess (*host).knownPlugins.size();

        for (auto& row : testAccess (*host).rackRows)
            row->pluginSelector.addItem (descriptions[0]->name, itemId);

        return itemId;
    }

    void choose (int rack, int itemId)
    {
        testAccess (*host).rackRows[(size_t) rack]->pluginSelector.setSelectedId (itemId, juce::dontSendNotification);
    }

    bool isRackLoaded (int rack) const
    {
        return testAccess (*host).engine.isSlotLoaded (rack, 0) && testAccess (*host).engine.isSlotLoaded (rack, 1);
    }

    /** Loads the chosen plug-in into a rack and waits until the load has ended. */
    void loadRack (int rack)
    {
        host->loadSelectedPluginIntoRack (rack);
        ASSERT_TRUE (runUntil ([&] { return ! testAccess (*host).rackLoading[rack]; })) << "rack " << rack << " did not finish loading";
    }

    juce::String statusText() const { return testAccess (*host).statusMessageLabel.getText(); }

    juce::TemporaryFile configHome;
    std::unique_ptr<MainComponent> host;
};

/** A host fixture with a JACK dummy server as the audio device. */
struct HostWithJackFixture : HostFixture
{
    void SetUp() override
    {
        jack.becomeDefaultForThisProcess();
        ASSERT_TRUE (jack.start()) << "jackd with the dummy driver did not come up";
        HostFixture::SetUp();
    }

    void openJackDevice()
    {
        ASSERT_TRUE (openJackDeviceIn (testAccess (*host).deviceManager));
    }

    /** Reopens the dummy device as saved, as the start-up does, until its input and output are open. */
    testing::AssertionResult restoreJackDevice()
    {
        testAccess (*host).audioState = jackAudioState();
        host->restoreAudioSettings();

        if (runUntil ([&] { return host->isAudioReady() && ! testAccess (*host).restoringAudioDevice; }, hangGuardMs))
            return testing::AssertionSuccess();

        return testing::AssertionFailure() << "the saved JACK device did not open";
    }

    void TearDown() override
    {
        HostFixture::TearDown();
        jack.stop();
    }

    JackDummyServer jack;
};

inline juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& instance, const juce::String& name)
{
    for (auto* parameter : instance.getParameters())
        if (parameter->getName (64) == name)
            return parameter;

    return nullptr;
}
}
