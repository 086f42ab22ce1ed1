#pragma once

#include <functional>

#include <juce_graphics/juce_graphics.h>

#include "host/StagePowerAssertion.h"
#include "ui/StatusMeaning.h"

/** When the host holds a stage power assertion: the live-audio rule and the retry after a failed
    creation. Message thread only; MainComponent feeds it its members and the current facts. */
namespace tavolin::power
{
constexpr const char* assertionReason = "Quorvane Tavolin: live audio";
constexpr double retryDelayMs = 5000.0;
constexpr std::size_t errorBufferSize = 256;

struct LiveAudioFacts
{
    bool hasDevice = false;
    bool deviceOpen = false;
    bool devicePlaying = false;
    bool anySlotLoaded = false;
    bool audioChannelActive = false;
    bool testToneEnabled = false;
};

/** An open, playing device with something to hear: a loaded slot, the audio channel or the test tone. */
inline bool isLiveAudioRunning (const LiveAudioFacts& facts) noexcept
{
    return facts.hasDevice && facts.deviceOpen && facts.devicePlaying
        && (facts.anySlotLoaded || facts.audioChannelActive || facts.testToneEnabled);
}

struct Reporting
{
    std::function<void (const juce::String&)> writeLog;
    std::function<void (const juce::String&, StatusMeaning)> showStatus;
};

/** Holds, retries or releases the assertion; failures are logged and shown once per attempt. */
void update (StagePowerAssertionPtr& assertion, char* errorBuffer, std::size_t bufferSize, double& nextAttemptMs,
             bool liveAudio, double nowMs, const platform::PowerManagementApi& api, const Reporting& reporting);
}
