/*
 * Decides whether live audio is running and passes the answer, with the current time, to the stage
 * power protection. The facts come from the audio device and the engine;
 * power::isLiveAudioRunning() weighs them. Without a protection object the update does nothing.
 */
#include "host/MainComponent.h"

#include "host/StagePowerProtection.h"

// Stage power protection.

namespace tavolin
{
void MainComponent::setPowerManagement (const platform::PowerManagementApi* api)
{
    // Null selects the system implementation, so the pointer is valid afterwards. It is not owned:
    // a given api must outlive its use here.
    powerManagement = api != nullptr ? api : &platform::systemPowerManagement();
}

bool MainComponent::isLiveAudioRunning()
{
    power::LiveAudioFacts facts;

    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        facts.hasDevice = true;
        facts.deviceOpen = device->isOpen();
        facts.devicePlaying = device->isPlaying();
    }

    // One loaded slot is enough, even in a rack still waiting for its second.
    for (int rack = 0; rack < numRacks; ++rack)
        for (int slot = 0; slot < 2; ++slot)
            facts.anySlotLoaded = facts.anySlotLoaded || engine.isSlotLoaded (rack, slot);

    facts.testToneEnabled = engine.isTestToneEnabled();

    // The audio channel is read under the engine's lock: only asked when nothing else decides.
    if (facts.hasDevice && facts.devicePlaying && ! facts.anySlotLoaded && ! facts.testToneEnabled)
        facts.audioChannelActive = engine.isAudioBridgeActive();

    return power::isLiveAudioRunning (facts);
}

void MainComponent::updateStagePowerProtection()
{
    const power::Reporting reporting {
        [] (const juce::String& line) { juce::Logger::writeToLog (line); },
        [this] (const juce::String& text, StatusMeaning meaning) { showStatus (text, meaning); }
    };

    if (stagePowerProtection != nullptr)
        stagePowerProtection->update (isLiveAudioRunning(), juce::Time::getMillisecondCounterHiRes(), *powerManagement,
                                      reporting);
}
}
