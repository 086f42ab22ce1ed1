#pragma once

#include <functional>
#include <memory>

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

/** Holds the assertion while live audio runs, retries a failed creation after the retry delay and
    releases it when live audio stops. The system's calls behind the execution state may wait seconds
    for a bus service that does not answer, so they run on a thread of their own, which also ends every
    assertion it began (the execution state belongs to the calling thread); the throttling opt-out and its
    restore stay on the message thread, whose timers they are for. A failure is logged and shown once per
    attempt, when its answer comes. Message thread only, the calls' own thread aside. */
class Protection
{
public:
    Protection();

    /** Gives back a held assertion and waits for the calls still under way, a bounded time: calls
        that are still waiting for their service then give up. */
    ~Protection();

    /** Takes in a finished attempt, then holds, retries or releases. `api` must outlive every
        assertion made through it, and this object while an attempt through it is under way. */
    void update (bool liveAudio, double nowMs, const platform::PowerManagementApi& api, const Reporting& reporting);

    bool isHeld() const noexcept { return held != nullptr; }
    bool isAttemptUnderWay() const noexcept { return attemptUnderWay; }

    /** Waits until the calls posted so far have been made: an attempt's answer, a release. */
    void waitForCalls();

private:
    struct Calls;

    void takeFinishedAttempt (bool liveAudio, const Reporting& reporting);

    std::unique_ptr<Calls> calls;
    StagePowerAssertion* held = nullptr;
    bool attemptUnderWay = false;
    double attemptStartMs = 0.0;
    double nextAttemptMs = 0.0;
    char error[errorBufferSize] {};

    JUCE_DECLARE_NON_COPYABLE (Protection)
};
}
