#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/AudioBridgeReader.h"
#include "engine/LinearRamp.h"
#include "engine/PluginParameterJournal.h"
#include "engine/ScopedSlotLock.h"
#include "platform/AudioThreadScheduling.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tavolin
{
/** The audio engine: three racks of two plug-in slots (A and B), their MIDI, crossfades, tails,
    rack muting, preset gains, the guitar gain, the test tone and the audio channel from Quorvane.
    Owns the six plug-in instances and the audio channel reader; shares each slot's parameter
    journal. processBlock runs on the audio thread and takes no lock; installing, unloading and
    reading slots run on the message thread and hand slots over through ScopedSlotLock; the
    settings, selections and readings are atomics usable from any thread. */
class DuomereAudioProcessor : public juce::AudioProcessor
{
public:
    static constexpr int numRacks = 3;
    static constexpr int numSlots = numRacks * 2;
    static constexpr int numPrograms = 128;

    enum SoundState : int
    {
        Idle = 0,
        Active = 1,
        Tail = 2,
        FadingOut = 3
    };

    /** The audio thread registers with the system's pro-audio scheduling. */
    DuomereAudioProcessor();
    /** Tests inject the scheduling; null means no registration at all. */
    explicit DuomereAudioProcessor (std::shared_ptr<platform::AudioThreadScheduling> scheduling);
    ~DuomereAudioProcessor() override;

    //==============================================================================
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    /** rack × 2 + slot, or -1 when rack is not 0..2 or slot not 0..1. */
    static int slotIndexFor (int rack, int slot) noexcept;

    /** Message thread: configures and prepares one instance for the current rate and block size. */
    void preparePluginForEngine (juce::AudioPluginInstance& instance);

    /** Message thread: puts an instance (or nothing, which empties the slot) into a slot, taking
        ownership in every case; a bad address deletes the instance. */
    void installSlotInstance (int rack, int slot, std::unique_ptr<juce::AudioPluginInstance> instance,
                              const juce::MemoryBlock* savedState, const juce::var& parameterSnapshot,
                              const juce::String& pluginIdentifier, juce::MemoryBlock* restoredStateOut);

    /** Message thread: takes the instance out; true when it wrote a non-empty state into stateOut. */
    bool unloadSlot (int rack, int slot, juce::MemoryBlock& stateOut);

    /** Message thread: calls fn with the slot's instance while holding the slot's gate. */
    void withSlotInstance (int rack, int slot, const std::function<void (juce::AudioPluginInstance&)>& fn);

    /** Message thread: the instance's full state, resynchronising (or renewing) its journal. */
    bool captureSlotState (int rack, int slot, juce::MemoryBlock& stateOut);

    /** Name of the plug-in in slot A, or "Не загружен". */
    juce::String getRackPluginName (int rack) const;
    bool isSlotLoaded (int rack, int slot) const noexcept;
    std::shared_ptr<PluginParameterJournal> getSlotJournal (int rack, int slot) const;

    /** The slot's gate, for code that holds a slot with ScopedSlotLock; null for a bad address. */
    SlotGate* getSlotGate (int rack, int slot) noexcept;

    //==============================================================================
    // Settings and readings: any thread, atomics only.
    void setGuitarGainDb (float dB) noexcept;
    float getGuitarGainDb() const noexcept { return guitarGainDb.load(); }
    void setInputMode (int mode) noexcept;
    int getInputMode() const noexcept { return inputMode.load(); }
    void setPresetGainDb (int rack, int program, float dB) noexcept;
    /** Linear preset gain of a program (1..128) of a rack; 1 for a bad address. */
    float getPresetGain (int rack, int program) const noexcept;
    void setInactiveRacksMuted (bool shouldMute) noexcept { muteInactiveRacks.store (shouldMute); }
    bool areInactiveRacksMuted() const noexcept { return muteInactiveRacks.load(); }
    void setPreserveTails (bool shouldPreserve) noexcept { preserveTails.store (shouldPreserve); }
    bool getPreserveTails() const noexcept { return preserveTails.load(); }
    void setMaxTailSeconds (double seconds) noexcept;
    double getMaxTailSeconds() const noexcept { return maximumTailSeconds.load(); }
    void setTestToneEnabled (bool shouldPlay) noexcept { testToneEnabled.store (shouldPlay); }
    bool isTestToneEnabled() const noexcept { return testToneEnabled.load(); }
    /** Peaks and chunk timings are measured only while somebody reads them: in the two seconds
        after preparing, and for two seconds after any of these readings (peaks, times,
        overruns); the chunk count always runs. */
    float takeInputPeak() noexcept;
    float takeOutputPeak() noexcept;
    double getBlockDurationMs() const noexcept;
    std::uint64_t getCallbackCount() const noexcept { return callbackCount.load() - callbackCountAtReset.load(); }
    std::uint64_t getOverrunCount() const noexcept;
    double getLastCallbackMs() const noexcept;
    double getMaxCallbackMs() const noexcept;
    void resetDiagnostics() noexcept;
    /** Chunks that took the short way: nothing switching, ramping, measured or waiting for MIDI
        (with tails kept, crossfades may move and tails ring out), so only the heard slots ran and
        were summed. For tests and the benchmark. */
    std::uint64_t getSteadyChunkCount() const noexcept { return steadyChunks.load(); }
    int getActiveRack() const noexcept { return activeRack.load(); }
    bool isSlotASelected (int rack) const noexcept;
    bool isSlotBSelected (int rack) const noexcept;
    /** The slot a rack is heard through (0 = A, 1 = B); A for a rack that does not exist. */
    int getActiveSlot (int rack) const noexcept { return isSlotBSelected (rack) ? 1 : 0; }
    /** The silent slot of a rack, where the next program is prepared before a crossfade. */
    int getInactiveSlot (int rack) const noexcept { return otherSlot (getActiveSlot (rack)); }
    static constexpr int otherSlot (int slot) noexcept { return slot == 1 ? 0 : 1; }
    /** How long a slot that has just taken a program change is left to settle before it is heard:
        controllers that follow the change are held back this long, and a crossfade waits this long. */
    static constexpr double slotSettleMs = 250.0;
    float getRackOutputGain (int rack) const noexcept;
    bool isSlotInTail (int rack, int slot) const noexcept;

    /** The rate and largest block of the last prepareToPlay (44100 and 512 before the first). */
    double getCurrentSampleRate() const noexcept { return currentSampleRate.load(); }
    int getCurrentBlockSize() const noexcept { return currentBlockSize.load(); }
    bool isEnginePrepared() const noexcept { return enginePrepared.load(); }

    //==============================================================================
    // Program changes and generations: MIDI, message and bridge threads.
    std::uint64_t sendProgramChange (int rack, int slot, int program,
                                     const std::vector<std::pair<int, int>>& controllers, bool settleAfterChange);
    std::uint64_t sendProgramChange (int rack, int slot, int program);
    void sendControlChange (int rack, int slot, int controller, int value);
    std::uint64_t getSlotGeneration (int rack, int slot) const noexcept;
    int getSlotProgram (int rack, int slot) const noexcept;
    /** The generation of the newest program change the slot has accepted and not let go, queued,
        in flight or reported; 0 for none. Above getSlotGeneration while a change is on its way. */
    std::uint64_t getSlotRequestedGeneration (int rack, int slot) const noexcept;
    /** Milliseconds of processed audio during which a program change for the slot waited for the
        crossfade away from it, or for its ringing tail to fade out, before it could go out; only grows.
        A caller that limits how long a change may take leaves this time out: the engine imposed it. */
    double getSlotCrossfadeHoldMs (int rack, int slot) const noexcept;
    /** Called by installing and unloading while they hold the slot's gate. */
    void resetSlotState (int slotIndex);

    //==============================================================================
    // Crossfades and rack switching: message and bridge threads, atomics only.
    void selectSlot (int rack, int slot, double crossfadeMs) noexcept;
    void selectRack (int rack, double rampMs) noexcept;

    //==============================================================================
    // Audio channel from Quorvane.
    /** Opens the file and makes it the audio channel in place of any open one; on failure the
        open channel stays and error holds the reason. */
    bool connectAudioBridge (const juce::File& file, juce::String& error);
    void disconnectAudioBridge();
    bool isAudioBridgeConnected() const;
    double getAudioBridgeFill() const;
    std::uint64_t getAudioBridgeUnderruns() const;
    bool isAudioBridgeActive() const;
    bool isAudioBridgePlaying() const;

private:
    struct TakenSlot
    {
        std::unique_ptr<juce::AudioPluginInstance> instance;
        std::shared_ptr<PluginParameterJournal> journal;
    };

    /** Message thread, process lock held: moves a physical slot's instance and journal out under its
        gate and stops the journal listening, so the instance can be deleted after it. */
    TakenSlot takeSlot (int slotIndex, bool resetState);

    struct ThreadRegistration;

    //==============================================================================
    // Audio thread (DuomereAudioProcessorProcess.cpp, DuomereAudioProcessorMixing.cpp).
    void processChunk (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);
    void processSlot (int slotIndex, int numSamples, bool smoothGain);
    /** The instance's processBlock on the slot's buffer with the slot's chunk MIDI (silence when
        the slot is empty). */
    void runSlotInstance (int slotIndex, int numSamples);
    /** The slot's preset gain, smoothed or constant, on its output. */
    void applyPresetGain (int slotIndex, int numSamples) noexcept;
    /** Linear gain of a program (1..128) of a rack as the audio thread reads it; 1 otherwise. */
    float presetGainOf (int rack, int program) const noexcept;
    /** The guitar from the chosen input channel; null when the device buffer is silent. */
    const float* guitarInput (const juce::AudioBuffer<float>& buffer, int numSamples) noexcept;
    void applyGuitarGain (juce::AudioBuffer<float>& buffer, int numSamples) noexcept;
    void silenceNonFiniteOutput (juce::AudioBuffer<float>& buffer, int numSamples) noexcept;
    /** The short way for a chunk in which nothing changes (see SteadyPlan); false when the chunk
        needs the full way, before anything was processed. */
    bool runSteadyChunk (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, int numSamples);
    void runMovingSlots (juce::AudioBuffer<float>& buffer, const float* guitar, int numSamples);
    /** End of a full chunk: whether the next chunks may take the short way, and with what. */
    void noteSteadyPlan (std::uint32_t held, std::uint32_t handBacks, std::uint32_t ran, bool tails) noexcept;
    void enqueueSlotMidi (int slotIndex, const juce::uint8* data, int numBytes);
    void updateDiagnostics (double startMs, float peak, bool watched) noexcept;
    void prepareSlotForProgramChange (int slotIndex, int numSamples);
    /** Hands the next piece of the slot's outgoing MIDI to its chunk. */
    void sendOutgoingPiece (int slotIndex) noexcept;
    void playTestTone (juce::AudioBuffer<float>& buffer, int numSamples, double startMs, bool watched) noexcept;
    void registerAudioThread() noexcept;
    void setSlotGainTarget (int slotIndex, float value, int samples) noexcept;
    void applySettingChanges (bool tails, int active, bool mute) noexcept;
    void advanceRackGainsAndCrossfades (int numSamples, bool tails) noexcept;
    /** How long a tail may be silent (0.4 s) and how long it may ring at most, in samples. */
    struct TailLimits
    {
        std::uint64_t silence = 0, tail = 0;
    };
    TailLimits tailLimits() const noexcept;
    /** Counts one chunk of a tail, silent or not; true once it has been silent or rung as long
        as the limits allow. */
    static bool tailHasEnded (bool silent, int numSamples, std::uint64_t& tailSamples, std::uint64_t& silenceSamples,
                              const TailLimits& limits) noexcept;
    /** Whether a tail ended, its slot fading out from now on. */
    bool detectSlotTails (int numSamples);
    /** Slots into racks (with their tails) and racks into the output. */
    void mixIntoOutput (juce::AudioBuffer<float>& output, int numSamples, bool tails, bool mute);
    void detectRackTail (int rack, int numSamples);
    int samplesForMs (double ms) const noexcept;

    // Message-thread helpers.
    void lockMidi (int slotIndex) noexcept;
    void unlockMidi (int slotIndex) noexcept;
    void closeAudioBridgeIfRateDiffers (double sampleRate);
    /** Message thread, holding the slot's gate: notes how the instance's channels lie in the
        buffer it is handed and makes room for channels it has beyond stereo. */
    void configureSlotChannels (int slotIndex);

    /** Gain of one slot over the chunk: the rack's input gain (square root) times the cosine
        (slot A) or sine (slot B) of the crossfade angle, at the chunk's first and last sample.
        While the crossfade moves, the per-sample gains are in crossfadeGains. */
    struct SlotGainCurve
    {
        float startGain = 0.0f, endGain = 0.0f;
        bool moving = false;
    };
    /** One source of a mix: a buffer's samples and its gain (null: unity, else per sample). */
    struct MixSource
    {
        const float* samples = nullptr;
        const float* gains = nullptr;
    };
    /** The output as the plain sum of up to three racks of one or two slots each, every gain
        unity: the sources of output channels 0 and 1 (a mono plug-in gives the same pointer to
        both; channels past 1 read what channel 1 reads). */
    struct PlainSum
    {
        const float* sources[2][numSlots] {};
        int racks = 0;
        int pairs = 0; // bit k: rack k has two sources
        bool sameSources = false; // channel 1 is a copy of channel 0 (mono plug-ins only)
    };
    void writePlainSum (juce::AudioBuffer<float>& output, int numSamples, const PlainSum& sum) noexcept;
    /** Per-sample gains of a ramp from g0 to g1 in scratch row `row`; null when it is unity. */
    const float* gainsOf (float g0, float g1, int row, int numSamples) noexcept;
    /** Gains of a slot over the chunk (its crossfade curve without tails, its own gain with). */
    const float* slotMixGains (int slotIndex, float h0, float h1, bool tails, int numSamples) noexcept;
    /** Audio thread: the channel of a slot's output a stereo channel reads (a mono plug-in's
        output lies in channel 0 only). */
    const float* slotOutput (int slotIndex, int channel) const noexcept
    {
        const bool mono = instances[(size_t) slotIndex] != nullptr && slotChannelLayouts[(size_t) slotIndex].mainOutputs == 1;
        return slotBuffers[(size_t) slotIndex].getReadPointer (mono ? 0 : juce::jmin (channel, 1));
    }
    void feedSlotInput (int slotIndex, const float* guitar, int numSamples, bool tails);
    /** The guitar into the slot's input channels as they are, without a gain. */
    void copyGuitarInto (int slotIndex, const float* guitar, int numSamples) noexcept;
    /** Audio thread: whether the slot is heard somewhere in this chunk (its crossfade gain). */
    bool isAudible (int slotIndex) const noexcept;
    /** Audio thread: whether the slot must keep running for a tail (its own, or its rack's). */
    bool isRinging (int slotIndex, bool tails) const noexcept;
    /** Audio thread: whether peaks and timings are measured in this chunk. */
    bool readingsWatched (int numSamples) noexcept;

    //==============================================================================
    const std::shared_ptr<platform::AudioThreadScheduling> scheduling;

    // The six slots' gates, then the audio channel's, in one row the audio thread claims at once.
    static constexpr int bridgeGateIndex = numSlots;
    static constexpr std::uint32_t allSlotsMask = (1u << numSlots) - 1u;
    GateRow gateRow;

    // Per physical slot.
    std::array<SlotGate, numSlots> slotGates;
    std::array<std::atomic<bool>, numSlots> slotLoaded {};
    std::array<juce::String, numSlots> slotNames;
    std::array<std::atomic<std::uint64_t>, numSlots> instanceEpochs {};
    std::array<std::uint64_t, numSlots> epochsSeenByAudio {};
    std::array<std::unique_ptr<juce::AudioPluginInstance>, numSlots> instances;
    std::array<std::shared_ptr<PluginParameterJournal>, numSlots> journals;
    std::array<juce::AudioBuffer<float>, numSlots> slotBuffers;
    // Channels beyond the stereo pair, for a plug-in that keeps a wider layout (a side-chain
    // input, say): handed to it silent, so it never reads past the slot's own two channels.
    std::array<juce::AudioBuffer<float>, numSlots> slotExtraChannels;
    /** Where an instance's channels lie in the buffer it is handed: its main input and output
        come first, then the channels of its other buses (a side-chain, say). */
    struct SlotChannelLayout
    {
        int handed = 2;      // channels in the buffer passed to the instance
        int mainInputs = 2;  // channels of its main input bus
        int mainOutputs = 2; // channels of its main output bus
        int inputs = 2;      // all its input channels
    };
    std::array<SlotChannelLayout, numSlots> slotChannelLayouts;
    // What each instance is handed: the slot's channels (and the extra ones), a whole block.
    std::array<juce::AudioBuffer<float>, numSlots> handedBuffers;
    std::array<juce::MidiBuffer, numSlots> queuedMidi, queuedControllers, heldControllers, chunkMidi, deferredMidi;
    // Audio thread: queued MIDI on its way to the plug-in, handed to the chunks a piece at a time
    // from outgoingReadBytes on, so that a long list is never cut by a host's limit per block.
    std::array<juce::MidiBuffer, numSlots> outgoingMidi;
    std::array<int, numSlots> outgoingReadBytes {};
    std::array<std::atomic<std::int32_t>, numSlots> midiSpinLocks {};
    // Raised under the spin lock when a sender queued something, so that the audio thread
    // takes the lock only then.
    std::array<std::atomic<bool>, numSlots> midiQueued {};
    std::array<std::uint64_t, numSlots> pendingGenerations {}, inFlightGenerations {};
    std::array<std::atomic<std::uint64_t>, numSlots> appliedGenerations {}, requestedGenerations {};
    // Audio thread: the first generation handed out after the slot last became the selected one.
    // A change numbered below it was meant for the slot while it was silent; once the slot is heard
    // it is let go instead of landing under the listener's ears.
    std::array<std::uint64_t, numSlots> selectedSinceGenerations {};
    // The same, taken when a crossfade is aimed at the slot: a turn there and back that the audio
    // thread never saw (it was held up, or the device was stopped) still lets the change go.
    std::array<std::atomic<std::uint64_t>, numSlots> targetedSinceGenerations {};
    // Written by the audio thread alone (a load and a store), read by the bridge's waiters.
    std::array<std::atomic<double>, numSlots> crossfadeHoldMs {};
    std::array<bool, numSlots> settleAfterChange {};
    std::array<std::int32_t, numSlots> settleCountdowns {};
    std::array<std::int32_t, numSlots> pendingPrograms {}, inFlightPrograms {};
    std::array<std::atomic<std::int32_t>, numSlots> appliedPrograms {};
    std::array<juce::SmoothedValue<float>, numSlots> slotPresetGains;
    std::array<LinearRamp, numSlots> slotGains;
    std::array<SoundState, numSlots> slotSoundStates {};
    std::array<std::uint64_t, numSlots> slotTailSamples {}, slotSilenceSamples {};
    std::array<std::atomic<bool>, numSlots> slotInTail {};
    std::array<SlotGainCurve, numSlots> slotGainCurves;
    juce::AudioBuffer<float> crossfadeGains; // one channel per slot, prepared block size
    // The row of crossfadeGains a moving slot reads this chunk (a rack fading like an earlier
    // one reads that rack's rows).
    std::array<const float*, numSlots> slotCrossfadeGains {};
    // Scratch rows of per-sample gains: one per slot, then one per rack.
    juce::AudioBuffer<float> rampGains;
    // The guitar when both inputs are mixed (one channel).
    juce::AudioBuffer<float> guitarBuffer;

    // Per rack.
    std::array<std::atomic<float>, numRacks> crossfadeTargets {};
    std::array<std::atomic<std::int32_t>, numRacks> crossfadeSamples {};
    std::array<LinearRamp, numRacks> crossfadePositions;
    // Cosine and sine of the last crossfade position, so a rack that does not fade costs no
    // trigonometry.
    std::array<float, numRacks> trigPositions, trigCos {}, trigSin {};
    std::array<int, numRacks> selectedSlots {};
    std::array<LinearRamp, numRacks> rackInputGains, rackOutputGains;
    std::array<std::atomic<float>, numRacks> publishedRackOutputGains {};
    std::array<SoundState, numRacks> rackSoundStates {};
    std::array<float, numRacks> crossfadeTargetsSeen {}; // as read by the last chunk
    std::array<std::uint64_t, numRacks> rackTailSamples {}, rackSilenceSamples {};
    std::array<juce::AudioBuffer<float>, numRacks> rackBuffers;

    std::array<std::array<std::atomic<float>, numPrograms>, numRacks> rackPresetGains;

    // Global.
    std::atomic<float> guitarGainDb { 0.0f };
    juce::SmoothedValue<float> guitarGain { 1.0f };
    float guitarGainDbSeen = 0.0f, guitarGainTarget = 1.0f;
    std::atomic<bool> preserveTails { true };
    std::atomic<double> maximumTailSeconds { 3.0 };
    bool appliedPreserveTails = true;
    std::atomic<int> activeRack { 0 };
    std::atomic<std::int32_t> rackSwitchRampSamples { 1 };
    std::atomic<bool> muteInactiveRacks { true };
    int appliedActiveRack = 0;
    std::uint8_t appliedMuteInactiveRacks = 1;
    std::atomic<bool> testToneEnabled { false };
    double testTonePhase = 0.0;
    std::atomic<int> inputMode { 0 };
    std::atomic<float> inputPeak { 0.0f }, outputPeak { 0.0f };
    mutable std::atomic<std::uint32_t> readingsTaken { 0 };
    std::uint32_t readingsSeen = 0;
    std::int64_t watchSamplesLeft = 0, watchHoldSamples = 0;
    std::atomic<std::uint64_t> nextGeneration { 1 };
    juce::CriticalSection processLock, stateLock, bridgeLock;
    SlotGate bridgeGate;
    std::unique_ptr<AudioBridgeReader> audioBridge;
    std::atomic<bool> audioBridgeOpen { false }; // spares the audio thread the gate when closed
    std::atomic<double> currentSampleRate { 44100.0 };
    std::atomic<int> currentBlockSize { 512 };
    std::atomic<bool> enginePrepared { false };
    // Only the audio thread writes callbackCount; a reset remembers where it stood.
    std::atomic<std::uint64_t> callbackCount { 0 }, callbackCountAtReset { 0 }, overrunCount { 0 };
    std::atomic<double> lastCallbackMs { 0.0 }, maxCallbackMs { 0.0 };
    double blockDurationMs = 512 * 1000.0 / 44100.0; // a chunk that takes longer is an overrun

    /** What lets chunks take the short way, noted at the end of a full chunk after which nothing
        is moving: no ramp, crossfade, tail or settling program change; no MIDI anywhere; every
        heard slot fed and mixed at unity. Each short chunk checks that the settings it was noted
        with still hold and that no other thread has handed a gate back since. */
    struct SteadyPlan
    {
        bool valid = false;
        // With tails kept (the crossfade acts on the inputs):
        bool moving = false;  // some input follows a crossfade gain, or a curve moves, or a tail rings
        bool fading = false;  // a rack's crossfade moves: its curves advance every chunk
        bool ringing = false; // a slot rings out, to be watched for its end
        std::array<float, numRacks> crossfadeTargets {};
        std::uint32_t handBacks = 0;
        std::uint32_t running = 0; // slots whose instances run
        int numRunning = 0;
        std::array<int, numSlots> runningSlots {};
        std::array<float, numSlots> presetGains {}; // of the running slots, in the same order
        PlainSum sum;
    };
    SteadyPlan steady;
    PlainSum lastPlainSum;
    bool lastMixWasPlain = false;
    std::atomic<std::uint64_t> steadyChunks { 0 };

    // Events of an oversized device block that fall into one chunk (reserved in prepareToPlay).
    juce::MidiBuffer blockSliceMidi;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DuomereAudioProcessor)
};
}
