// Audio thread only: nothing here locks, waits, allocates in the normal case, or logs.
#include "engine/DuomereAudioProcessor.h"
#include "engine/QueuedMidi.h"
#include "engine/SampleLoops.h"

#include <cstring>
#include <pthread.h>

#if JUCE_USE_SSE_INTRINSICS
 #include <xmmintrin.h>
#endif

namespace tavolin
{
namespace
{
constexpr float inaudibleGain = 0.00001f;
constexpr int deferredMidiBudget = 4096;
constexpr int deferredMidiEventOverhead = 32;

void raiseToAtLeast (std::atomic<float>& peak, float value) noexcept
{
    auto seen = peak.load();

    while (value > seen && ! peak.compare_exchange_weak (seen, value)) {}
}

// MidiBuffer's own isEmpty and clear are calls into the library; these inline the check.
bool hasEvents (const juce::MidiBuffer& midi) noexcept
{
    return ! midi.data.isEmpty();
}

void empty (juce::MidiBuffer& midi) noexcept
{
    if (hasEvents (midi))
        midi.clear();
}

float magnitude (const float* samples, int numSamples) noexcept
{
    const auto range = juce::FloatVectorOperations::findMinAndMax (samples, numSamples);
    return juce::jmax (range.getStart(), -range.getStart(), range.getEnd(), -range.getEnd());
}

float bufferPeak (const juce::AudioBuffer<float>& buffer, int numChannels, int numSamples) noexcept
{
    if (buffer.hasBeenCleared())
        return 0.0f;

    float peak = 0.0f;

    for (int channel = 0; channel < numChannels; ++channel)
        peak = std::max (peak, buffer.getMagnitude (channel, 0, numSamples));

    return peak;
}

/** Flush-to-zero and denormals-are-zero for the chunk; the register is written only when the
    caller (the device callback, normally) has not set them already. */
class FlushDenormals
{
public:
   #if JUCE_USE_SSE_INTRINSICS
    FlushDenormals() noexcept
    {
        if (changed)
            _mm_setcsr (saved | mask);
    }

    ~FlushDenormals()
    {
        if (changed)
            _mm_setcsr (saved);
    }

private:
    static constexpr unsigned int mask = 0x8040;
    const unsigned int saved = _mm_getcsr();
    const bool changed = (saved & mask) != mask;
   #else
private:
    const juce::ScopedNoDenormals noDenormals;
   #endif
};

//==============================================================================
/** One record per thread that ever ran a chunk. It lives in static thread storage and is torn
    down by a thread-specific key's destructor, which (unlike a thread_local with a destructor)
    needs no allocation when the record is first used on the audio thread. */
struct AudioThreadRecord
{
    bool registered = false;
    alignas (std::shared_ptr<platform::AudioThreadScheduling>) unsigned char storage[sizeof (std::shared_ptr<platform::AudioThreadScheduling>)];
    std::uint64_t token = 0;

    std::shared_ptr<platform::AudioThreadScheduling>* scheduling() noexcept
    {
        return reinterpret_cast<std::shared_ptr<platform::AudioThreadScheduling>*> (storage);
    }
};

thread_local AudioThreadRecord audioThreadRecord;

void releaseAudioThreadRecord (void* pointer)
{
    auto* record = static_cast<AudioThreadRecord*> (pointer);
    auto* scheduling = record->scheduling();

    if (*scheduling != nullptr)
        (*scheduling)->unregisterCurrentThread (record->token);

    scheduling->~shared_ptr();
}

pthread_key_t audioThreadKey()
{
    static const pthread_key_t key = []
    {
        pthread_key_t created {};
        pthread_key_create (&created, &releaseAudioThreadRecord);
        return created;
    }();

    return key;
}

// Created before any audio thread can run, so the first chunk does not create it.
const pthread_key_t audioThreadKeyAtStartUp = audioThreadKey();
}

void DuomereAudioProcessor::registerAudioThread() noexcept
{
    auto& record = audioThreadRecord;
    record.registered = true;
    auto* held = new (record.storage) std::shared_ptr<platform::AudioThreadScheduling> (scheduling);

    if (*held != nullptr)
        record.token = (*held)->registerCurrentThread();

    juce::ignoreUnused (audioThreadKeyAtStartUp);
    pthread_setspecific (audioThreadKey(), &record);
}

//==============================================================================
// Small steps of every chunk, inline in both ways through it.
inline bool DuomereAudioProcessor::isAudible (int s) const noexcept
{
    const auto& curve = slotGainCurves[(size_t) s];
    return std::abs (curve.startGain) > inaudibleGain || std::abs (curve.endGain) > inaudibleGain;
}

inline bool DuomereAudioProcessor::isRinging (int s, bool tails) const noexcept
{
    const auto state = slotSoundStates[(size_t) s];
    return tails && (state == Tail || state == FadingOut || (state == Active && rackSoundStates[(size_t) (s / 2)] != Idle));
}

inline bool DuomereAudioProcessor::readingsWatched (int n) noexcept
{
    const auto taken = readingsTaken.load (std::memory_order_relaxed);

    if (taken != readingsSeen)
    {
        readingsSeen = taken;
        watchSamplesLeft = watchHoldSamples;
    }

    if (watchSamplesLeft <= 0)
        return false;

    watchSamplesLeft -= n;
    return true;
}

inline float DuomereAudioProcessor::presetGainOf (int rack, int program) const noexcept
{
    return program >= 1 && program <= numPrograms
             ? rackPresetGains[(size_t) rack][(size_t) (program - 1)].load (std::memory_order_relaxed)
             : 1.0f;
}

inline void DuomereAudioProcessor::copyGuitarInto (int s, const float* guitar, int n) noexcept
{
    // Channels the plug-in reads past its main input belong to other buses (a side-chain it
    // would not give up): they get silence, not the guitar. A mono input needs one channel.
    auto& slotBuffer = slotBuffers[(size_t) s];
    const auto& layout = slotChannelLayouts[(size_t) s];
    auto* left = slotBuffer.getWritePointer (0);

    if (layout.mainInputs < 1)
        juce::FloatVectorOperations::clear (left, n);
    else
        std::memcpy (left, guitar, (size_t) n * sizeof (float));

    if (layout.mainInputs >= 2)
        std::memcpy (slotBuffer.getWritePointer (1), guitar, (size_t) n * sizeof (float));
    else if (layout.handed >= 2)
        juce::FloatVectorOperations::clear (slotBuffer.getWritePointer (1), n);
}

inline __attribute__ ((always_inline)) void DuomereAudioProcessor::runSlotInstance (int s, int n)
{
    auto& slotBuffer = slotBuffers[(size_t) s];
    auto* instance = instances[(size_t) s].get();

    if (instance == nullptr)
    {
        if (n >= slotBuffer.getNumSamples())
            slotBuffer.clear();
        else
            slotBuffer.clear (0, n);

        return;
    }

    // Exactly the chunk's samples: a plug-in handed the whole prepared block would process
    // stale samples past the chunk and advance its own time too far.
    auto& handed = handedBuffers[(size_t) s];
    auto& midi = chunkMidi[(size_t) s];
    slotBuffer.setNotClear(); // the plug-in writes through the handed buffer's pointers

    for (int channel = 2; channel < handed.getNumChannels(); ++channel)
        juce::FloatVectorOperations::clear (handed.getWritePointer (channel), n);

    if (n == handed.getNumSamples())
    {
        handed.setNotClear();
        instance->processBlock (handed, midi);
    }
    else
    {
        juce::AudioBuffer<float> chunk (handed.getArrayOfWritePointers(), handed.getNumChannels(), n);
        instance->processBlock (chunk, midi);
    }

    // Before the slot is mixed with the other: summed, a broken plug-in's NaN would wipe the other
    // slot's sample with it, and its tail would sound loud to the tail's end.
    silenceNonFinite (slotBuffer.getWritePointer (0), n);

    if (slotChannelLayouts[(size_t) s].mainOutputs >= 2)
        silenceNonFinite (slotBuffer.getWritePointer (1), n);
}

inline __attribute__ ((always_inline)) void DuomereAudioProcessor::feedSlotInput (int s, const float* guitar, int n, bool tails)
{
    auto& slotBuffer = slotBuffers[(size_t) s];

    if (guitar == nullptr)
    {
        slotBuffer.clear();
        return;
    }

    // With tails the crossfade acts on what enters the plug-ins, so a slot that was left
    // keeps its tail.
    const auto& curve = slotGainCurves[(size_t) s];
    const auto& layout = slotChannelLayouts[(size_t) s];

    if (! tails || layout.mainInputs < 1 || (! curve.moving && curve.startGain == 1.0f && curve.endGain == 1.0f))
    {
        copyGuitarInto (s, guitar, n);
        return;
    }

    auto* left = slotBuffer.getWritePointer (0);
    auto* right = layout.mainInputs >= 2 ? slotBuffer.getWritePointer (1) : nullptr;

    if (curve.moving)
    {
        // Both channels in one pass.
        multiplyIntoOneOrTwo (left, right, guitar, slotCrossfadeGains[(size_t) s], n);
    }
    else
    {
        if (curve.startGain == curve.endGain)
        {
            juce::FloatVectorOperations::multiply (left, guitar, curve.startGain, n);
        }
        else
        {
            const float step = (curve.endGain - curve.startGain) / (float) n;

            for (int i = 0; i < n; ++i)
                left[i] = guitar[i] * (curve.startGain + (float) i * step);
        }

        if (right != nullptr)
            juce::FloatVectorOperations::copy (right, left, n);
    }

    if (right == nullptr && layout.handed >= 2)
        juce::FloatVectorOperations::clear (slotBuffer.getWritePointer (1), n);
}

inline __attribute__ ((always_inline)) void DuomereAudioProcessor::processSlot (int s, int n, bool smoothGain)
{
    auto& midi = chunkMidi[(size_t) s];
    auto program = appliedPrograms[(size_t) s].load (std::memory_order_relaxed);

    if (hasEvents (midi))
    {
        const auto applied = program;

        for (const auto metadata : midi)
            if (metadata.numBytes >= 2 && (metadata.data[0] & 0xf0) == 0xc0)
                program = metadata.data[1] + 1;

        if (program > 0 && program != applied)
            appliedPrograms[(size_t) s].store (program);
    }

    runSlotInstance (s, n);

    const float gain = presetGainOf (s / 2, program);
    auto& presetGain = slotPresetGains[(size_t) s];

    if (smoothGain)
        presetGain.setTargetValue (gain);
    else
        presetGain.setCurrentAndTargetValue (gain);

    if (presetGain.isSmoothing() || presetGain.getTargetValue() != 1.0f)
        applyPresetGain (s, n);

    empty (midi);

    // Report the in-flight program change once its controllers went out and it has settled.
    auto& countdown = settleCountdowns[(size_t) s];
    countdown = juce::jmax (0, countdown - n);

    if (inFlightGenerations[(size_t) s] != 0 && ! hasEvents (heldControllers[(size_t) s])
        && ! hasEvents (outgoingMidi[(size_t) s]) && countdown == 0)
    {
        appliedPrograms[(size_t) s].store (inFlightPrograms[(size_t) s]);
        appliedGenerations[(size_t) s].store (inFlightGenerations[(size_t) s]);
        inFlightGenerations[(size_t) s] = 0;
        inFlightPrograms[(size_t) s] = 0;
    }
}

//==============================================================================
void DuomereAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const int chunk = juce::jmax (1, currentBlockSize.load (std::memory_order_relaxed));
    const int length = buffer.getNumSamples();

    if (length <= chunk)
    {
        processChunk (buffer, midi);
        return;
    }

    buffer.setNotClear();

    for (int start = 0; start < length; start += chunk)
    {
        const int count = juce::jmin (chunk, length - start);
        juce::AudioBuffer<float> slice (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start, count);
        blockSliceMidi.clear();
        blockSliceMidi.addEvents (midi, start, count, -start);
        processChunk (slice, blockSliceMidi);
    }
}

void DuomereAudioProcessor::processChunk (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    if (! audioThreadRecord.registered)
        registerAudioThread();

    const FlushDenormals noDenormals;
    const int n = buffer.getNumSamples();

    if (n <= 0 || buffer.getNumChannels() <= 0)
        return;

    const bool watched = readingsWatched (n);

    if (! watched && steady.valid && runSteadyChunk (buffer, midi, n))
        return;

    steady.valid = false;
    const double t0 = watched ? juce::Time::getMillisecondCounterHiRes() : 0.0;

    if (testToneEnabled.load (std::memory_order_relaxed))
    {
        playTestTone (buffer, n, t0, watched);
        return;
    }

    const bool bridgeOpen = audioBridgeOpen.load (std::memory_order_relaxed);
    const GateClaims claims (gateRow, allSlotsMask | (bridgeOpen ? 1u << bridgeGateIndex : 0u));
    const auto handBacks = gateRow.handBacks.load (std::memory_order_acquire);

    const bool tails = preserveTails.load (std::memory_order_relaxed);
    const int active = activeRack.load (std::memory_order_relaxed);
    const bool mute = muteInactiveRacks.load (std::memory_order_relaxed);

    applySettingChanges (tails, active, mute);
    advanceRackGainsAndCrossfades (n, tails);

    for (int s = 0; s < numSlots; ++s)
    {
        if (! claims.isHeld (s))
            continue;

        const auto epoch = instanceEpochs[(size_t) s].load (std::memory_order_relaxed);

        if (epoch != epochsSeenByAudio[(size_t) s])
        {
            // Device MIDI meant for the previous instance.
            epochsSeenByAudio[(size_t) s] = epoch;
            deferredMidi[(size_t) s].clear();
        }

        if (midiQueued[(size_t) s].load (std::memory_order_relaxed) || hasEvents (heldControllers[(size_t) s])
            || hasEvents (outgoingMidi[(size_t) s]) || hasEvents (chunkMidi[(size_t) s]))
            prepareSlotForProgramChange (s, n);

        auto& deferred = deferredMidi[(size_t) s];

        if (hasEvents (deferred))
        {
            for (const auto metadata : deferred)
                if (metadata.samplePosition >= 0)
                    chunkMidi[(size_t) s].addEvent (metadata.data, metadata.numBytes, metadata.samplePosition);

            deferred.clear();
        }
    }

    // Device MIDI: program changes prepare the unselected slot of the active rack, everything
    // else goes to the selected one.
    if (hasEvents (midi))
    {
        const int rack = juce::jlimit (0, numRacks - 1, activeRack.load (std::memory_order_relaxed));
        const int selected = getActiveSlot (rack);

        for (const auto metadata : midi)
        {
            const bool isProgramChange = metadata.numBytes > 0 && (metadata.data[0] & 0xf0) == 0xc0;
            const int target = rack * 2 + (isProgramChange ? otherSlot (selected) : selected);

            if (claims.isHeld (target))
                chunkMidi[(size_t) target].addEvent (metadata.data, metadata.numBytes, metadata.samplePosition);
            else
                enqueueSlotMidi (target, metadata.data, metadata.numBytes);
        }
    }

    // The device buffer is read until the slots have their input; the output is written into
    // it only afterwards.
    const float* guitar = guitarInput (buffer, n);

    if (watched)
        raiseToAtLeast (inputPeak, guitar != nullptr ? magnitude (guitar, n) : 0.0f);

    // Which slots run this chunk: audible, ringing, or with a program change or MIDI to take.
    // A slot that does not run is silent; one that runs gets the guitar.
    std::uint32_t ran = 0;

    for (int s = 0; s < numSlots; ++s)
    {
        auto& slotBuffer = slotBuffers[(size_t) s];

        if (! claims.isHeld (s))
        {
            // Another thread holds the slot and may be resetting its MIDI queues.
            slotBuffer.clear();
            continue;
        }

        const bool audible = isAudible (s);
        const bool ringing = isRinging (s, tails);
        const bool busy = inFlightGenerations[(size_t) s] != 0 || hasEvents (chunkMidi[(size_t) s]);

        if (! (audible || ringing || busy))
        {
            slotBuffer.clear();
            empty (chunkMidi[(size_t) s]);
            continue;
        }

        if (instances[(size_t) s] != nullptr)
        {
            feedSlotInput (s, guitar, n, tails);
            ran |= 1u << s;
        }

        processSlot (s, n, audible || ringing);
    }

    if (tails)
        detectSlotTails (n);

    mixIntoOutput (buffer, n, tails, mute);
    applyGuitarGain (buffer, n);

    if (claims.isHeld (bridgeGateIndex) && audioBridge != nullptr)
        audioBridge->mixAudioBridge (buffer, n);

    silenceNonFiniteOutput (buffer, n);
    updateDiagnostics (t0, watched ? bufferPeak (buffer, buffer.getNumChannels(), n) : 0.0f, watched);
    noteSteadyPlan (claims.heldMask(), handBacks, ran, tails);
}

bool DuomereAudioProcessor::runSteadyChunk (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, int n)
{
    // Plain loads: any setting that differs from what the plan was noted with sends the chunk
    // the full way, which applies it.
    if (hasEvents (midi) || buffer.hasBeenCleared()
        || testToneEnabled.load (std::memory_order_relaxed)
        || preserveTails.load (std::memory_order_relaxed) != appliedPreserveTails
        || activeRack.load (std::memory_order_relaxed) != appliedActiveRack
        || (muteInactiveRacks.load (std::memory_order_relaxed) ? 1 : 0) != appliedMuteInactiveRacks
        || guitarGainDb.load (std::memory_order_relaxed) != guitarGainDbSeen)
        return false;

    for (int k = 0; k < numRacks; ++k)
        if (crossfadeTargets[(size_t) k].load (std::memory_order_relaxed) != steady.crossfadeTargets[(size_t) k])
            return false;

    for (const auto& queued : midiQueued)
        if (queued.load (std::memory_order_relaxed))
            return false;

    const bool bridgeOpen = audioBridgeOpen.load (std::memory_order_relaxed);
    const GateClaims claims (gateRow, steady.running | (bridgeOpen ? 1u << bridgeGateIndex : 0u));

    // A gate handed back means another thread changed a slot (an instance, its layout, its
    // queues) or the audio channel since the plan was noted.
    if ((claims.heldMask() & steady.running) != steady.running
        || gateRow.handBacks.load (std::memory_order_acquire) != steady.handBacks)
        return false;

    for (int i = 0; i < steady.numRunning; ++i)
    {
        const int s = steady.runningSlots[(size_t) i];

        if (presetGainOf (s / 2, appliedPrograms[(size_t) s].load (std::memory_order_relaxed)) != steady.presetGains[(size_t) i])
            return false;
    }

    const float* guitar = guitarInput (buffer, n);

    if (steady.moving)
    {
        runMovingSlots (buffer, guitar, n);
    }
    else
    {
        for (int i = 0; i < steady.numRunning; ++i)
        {
            const int s = steady.runningSlots[(size_t) i];
            copyGuitarInto (s, guitar, n);
            runSlotInstance (s, n);

            if (steady.presetGains[(size_t) i] != 1.0f)
                applyPresetGain (s, n);
        }

        writePlainSum (buffer, n, steady.sum);
    }

    if (guitarGainTarget != 1.0f)
        applyGuitarGain (buffer, n);

    if (claims.isHeld (bridgeGateIndex) && audioBridge != nullptr)
        audioBridge->mixAudioBridge (buffer, n);

    silenceNonFiniteOutput (buffer, n);
    callbackCount.store (callbackCount.load (std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    steadyChunks.store (steadyChunks.load (std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
}

// With tails kept, a crossfade moves on and tails ring out on the short way too: the curves
// advance, the inputs follow them, and the ringing slots are watched for their end. Kept out of
// line, so the plain steady chunk stays as small as it was.
__attribute__ ((noinline)) void DuomereAudioProcessor::runMovingSlots (juce::AudioBuffer<float>& buffer, const float* guitar, int n)
{
    if (steady.fading)
    {
        advanceRackGainsAndCrossfades (n, true);
        steady.fading = false;

        for (int k = 0; k < numRacks; ++k)
            steady.fading = steady.fading || crossfadePositions[(size_t) k].remaining != 0 || slotGainCurves[(size_t) (k * 2)].moving;
    }

    for (int i = 0; i < steady.numRunning; ++i)
    {
        const int s = steady.runningSlots[(size_t) i];
        feedSlotInput (s, guitar, n, true);
        runSlotInstance (s, n);

        if (steady.presetGains[(size_t) i] != 1.0f)
            applyPresetGain (s, n);
    }

    if (steady.ringing && detectSlotTails (n))
    {
        // A tail ended: its fade-out starts in this chunk's mix, and the next chunk plans anew.
        steady.valid = false;
        mixIntoOutput (buffer, n, true, appliedMuteInactiveRacks != 0);
    }
    else
    {
        writePlainSum (buffer, n, steady.sum);
    }
}

void DuomereAudioProcessor::noteSteadyPlan (std::uint32_t held, std::uint32_t handBacks, std::uint32_t ran, bool tails) noexcept
{
    steady.valid = false;

    if ((held & allSlotsMask) != allSlotsMask || ! lastMixWasPlain || guitarGain.isSmoothing())
        return;

    // With tails kept the crossfade acts on the inputs, so the sum stays plain while it moves
    // and while the slot it left rings out; without them it scales the outputs.
    const auto settled = [] (SoundState state) { return state == Active || state == Idle; };

    for (int k = 0; k < numRacks; ++k)
        if (rackInputGains[(size_t) k].remaining != 0 || rackOutputGains[(size_t) k].remaining != 0
            || (! tails && crossfadePositions[(size_t) k].remaining != 0) || ! settled (rackSoundStates[(size_t) k]))
            return;

    bool ringing = false, fading = false, scaled = false;

    // The slots the next chunk would run, which must be the ones that ran in this one: then
    // the same buffers are silent and the same sum is heard.
    std::uint32_t running = 0;

    for (int s = 0; s < numSlots; ++s)
    {
        const auto& curve = slotGainCurves[(size_t) s];

        const auto state = slotSoundStates[(size_t) s];

        if (slotGains[(size_t) s].remaining != 0 || ! (settled (state) || (tails && state == Tail))
            || (! tails && (curve.moving || curve.startGain != curve.endGain))
            || hasEvents (chunkMidi[(size_t) s]) || hasEvents (heldControllers[(size_t) s])
            || hasEvents (outgoingMidi[(size_t) s]) || hasEvents (deferredMidi[(size_t) s]) || inFlightGenerations[(size_t) s] != 0
            || settleCountdowns[(size_t) s] != 0)
            return;

        if ((isAudible (s) || isRinging (s, tails)) && instances[(size_t) s] != nullptr)
        {
            if (slotPresetGains[(size_t) s].isSmoothing())
                return;

            running |= 1u << s;
            scaled = scaled || (tails && (curve.moving || curve.startGain != 1.0f || curve.endGain != 1.0f));
        }

        ringing = ringing || state == Tail;
        fading = fading || curve.moving || crossfadePositions[(size_t) (s / 2)].remaining != 0;
    }

    if (running != ran)
        return;

    steady.fading = fading;
    steady.ringing = ringing;
    steady.moving = scaled || fading || ringing;
    steady.crossfadeTargets = crossfadeTargetsSeen;
    steady.handBacks = handBacks;
    steady.running = running;
    steady.numRunning = 0;

    for (int s = 0; s < numSlots; ++s)
    {
        if ((running >> s) & 1u)
        {
            steady.runningSlots[(size_t) steady.numRunning] = s;
            steady.presetGains[(size_t) steady.numRunning++] = slotPresetGains[(size_t) s].getTargetValue();
        }
    }

    steady.sum = lastPlainSum;
    steady.valid = true;
}

const float* DuomereAudioProcessor::guitarInput (const juce::AudioBuffer<float>& buffer, int n) noexcept
{
    if (buffer.hasBeenCleared())
        return nullptr;

    const bool hasRight = getTotalNumInputChannels() > 1 && buffer.getNumChannels() > 1;
    const int mode = inputMode.load (std::memory_order_relaxed);

    if (mode == 2 && hasRight)
    {
        guitarBuffer.copyFrom (0, 0, buffer.getReadPointer (0), n, 0.5f);
        guitarBuffer.addFrom (0, 0, buffer, 1, 0, n, 0.5f);
        return guitarBuffer.getReadPointer (0);
    }

    return buffer.getReadPointer (mode == 1 && hasRight ? 1 : 0);
}

void DuomereAudioProcessor::applyGuitarGain (juce::AudioBuffer<float>& buffer, int n) noexcept
{
    const float dB = guitarGainDb.load (std::memory_order_relaxed);

    if (dB != guitarGainDbSeen)
    {
        guitarGainDbSeen = dB;
        guitarGainTarget = dB > -100.0f ? std::pow (10.0f, dB / 20.0f) : 0.0f;
    }

    guitarGain.setTargetValue (guitarGainTarget);

    if (guitarGain.isSmoothing())
    {
        for (int i = 0; i < n; ++i)
        {
            const float g = guitarGain.getNextValue();

            for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                buffer.getWritePointer (channel)[i] *= g;
        }
    }
    else if (guitarGain.getTargetValue() != 1.0f)
    {
        buffer.applyGain (0, n, guitarGain.getTargetValue());
    }
}

void DuomereAudioProcessor::silenceNonFiniteOutput (juce::AudioBuffer<float>& buffer, int n) noexcept
{
    // A broken plug-in or channel file must not reach the speakers at full scale.
    if (buffer.hasBeenCleared())
        return;

    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        silenceNonFinite (buffer.getWritePointer (channel), n);
}

float DuomereAudioProcessor::takeInputPeak() noexcept
{
    readingsTaken.fetch_add (1, std::memory_order_relaxed);
    return inputPeak.exchange (0.0f);
}

float DuomereAudioProcessor::takeOutputPeak() noexcept
{
    readingsTaken.fetch_add (1, std::memory_order_relaxed);
    return outputPeak.exchange (0.0f);
}

//==============================================================================

void DuomereAudioProcessor::applyPresetGain (int s, int n) noexcept
{
    auto& presetGain = slotPresetGains[(size_t) s];

    if (! presetGain.isSmoothing() && presetGain.getTargetValue() == 1.0f)
        return;

    auto& slotBuffer = slotBuffers[(size_t) s];

    // A mono plug-in's output is in channel 0 only; the mix reads it for both sides.
    const bool mono = instances[(size_t) s] != nullptr && slotChannelLayouts[(size_t) s].mainOutputs == 1;

    if (presetGain.isSmoothing())
    {
        auto* left = slotBuffer.getWritePointer (0);
        auto* right = mono ? nullptr : slotBuffer.getWritePointer (1);

        for (int i = 0; i < n; ++i)
        {
            const float v = presetGain.getNextValue();
            left[i] *= v;

            if (right != nullptr)
                right[i] *= v;
        }
    }
    else if (presetGain.getTargetValue() != 1.0f)
    {
        if (mono)
            slotBuffer.applyGain (0, 0, n, presetGain.getTargetValue());
        else
            slotBuffer.applyGain (0, n, presetGain.getTargetValue());
    }
}

void DuomereAudioProcessor::sendOutgoingPiece (int s) noexcept
{
    auto& outgoing = outgoingMidi[(size_t) s];
    auto& readBytes = outgoingReadBytes[(size_t) s];

    if (! hasEvents (outgoing))
        return;

    readBytes = queuedmidi::appendPiece (chunkMidi[(size_t) s], outgoing, readBytes);

    if (readBytes >= outgoing.data.size())
    {
        outgoing.clear();
        readBytes = 0;
    }
}

void DuomereAudioProcessor::prepareSlotForProgramChange (int s, int numSamples)
{
    // The change waits for this chunk's fade to go on; the chunk counts as time the engine held it.
    const auto holdForCrossfade = [this, s, numSamples]
    {
        auto& held = crossfadeHoldMs[(size_t) s];
        held.store (held.load (std::memory_order_relaxed) + numSamples * 1000.0 / currentSampleRate.load (std::memory_order_relaxed));
        midiSpinLocks[(size_t) s].store (0, std::memory_order_release);
    };

    auto& chunk = chunkMidi[(size_t) s];
    empty (chunk);
    auto& held = heldControllers[(size_t) s];
    auto& outgoing = outgoingMidi[(size_t) s];

    // What was handed on goes out a piece a chunk, and nothing queued after it is looked at before
    // the last piece: the plug-in gets everything in the order it was sent.
    if (hasEvents (outgoing))
    {
        sendOutgoingPiece (s);
        return;
    }

    // The held controllers and the countdown are the audio thread's own (a reset changes them
    // only while holding the slot); the queues need the spin lock, taken only when a sender
    // has queued something.
    if (! midiQueued[(size_t) s].load (std::memory_order_relaxed))
    {
        if (hasEvents (held) && settleCountdowns[(size_t) s] <= 0)
        {
            outgoing.swapWith (held);
            sendOutgoingPiece (s);
        }

        return;
    }

    int expected = 0;

    if (! midiSpinLocks[(size_t) s].compare_exchange_strong (expected, 1, std::memory_order_acquire))
        return; // the queues wait for a later chunk

    auto& queued = queuedMidi[(size_t) s];
    bool pending = pendingGenerations[(size_t) s] != 0;

    if (pending && selectedSlots[(size_t) (s / 2)] == s % 2
        && pendingGenerations[(size_t) s] < juce::jmax (selectedSinceGenerations[(size_t) s],
                                                        targetedSinceGenerations[(size_t) s].load (std::memory_order_relaxed)))
    {
        // The slot became the heard one before its change could land in silence (a reversed
        // crossfade, say): the change is let go and never reported, so its preparation fails and
        // the slot goes on with the program it is heard with. Controllers queued ahead of the
        // change still go out below (a piece never carries a program change); those sent with it
        // go with it.
        queuedControllers[(size_t) s].clear();
        requestedGenerations[(size_t) s].store (inFlightGenerations[(size_t) s] != 0 ? inFlightGenerations[(size_t) s]
                                                                                      : appliedGenerations[(size_t) s].load());
        pending = false;
    }

    if (pending && selectedSlots[(size_t) (s / 2)] == s % 2
        && (crossfadeTargets[(size_t) (s / 2)].load (std::memory_order_relaxed) >= 0.5f ? 1 : 0) != s % 2)
    {
        // A crossfade away from this heard slot was aimed after this chunk read the targets, and the
        // change came with it: it waits for the next chunk, which starts that crossfade.
        holdForCrossfade();
        return;
    }

    if (pending && selectedSlots[(size_t) (s / 2)] != s % 2 && isAudible (s)
        && (! appliedPreserveTails || slotSoundStates[(size_t) s] == Tail))
    {
        // The slot a crossfade is leaving is heard until the crossfade ends (without tails through
        // its output, with them through its input, while it rings at full gain): its program changes
        // then, not under the listener's ears. A ringing tail is faded out only after that, below,
        // so that the crossfade keeps its whole length.
        holdForCrossfade();
        return;
    }

    if (pending && appliedPreserveTails && (slotSoundStates[(size_t) s] == Tail || slotSoundStates[(size_t) s] == FadingOut))
    {
        // A program change must not cut a ringing tail: fade it out first.
        slotSoundStates[(size_t) s] = FadingOut;
        setSlotGainTarget (s, 0.0f, samplesForMs (50.0));

        if (slotGains[(size_t) s].current > inaudibleGain)
        {
            holdForCrossfade();
            return;
        }

        slotSoundStates[(size_t) s] = Idle;
        slotInTail[(size_t) s].store (false, std::memory_order_release);
    }

    if (pending && queued.data.size() > queuedmidi::pieceBytes)
    {
        // More controllers ahead of the change than one chunk may carry: they go out first, in
        // pieces (which leave the change out), and the change waits behind them, still pending.
        outgoing.swapWith (queued);
        const juce::uint8 change[] = { 0xc0, (juce::uint8) juce::jlimit (0, 127, pendingPrograms[(size_t) s] - 1) };
        queued.addEvent (change, 2, 0); // into the storage outgoing had: nothing is allocated
        midiSpinLocks[(size_t) s].store (0, std::memory_order_release);
        sendOutgoingPiece (s);
        return;
    }

    if (pending)
    {
        // The change and the few controllers ahead of it in this chunk; its own list is held.
        chunk.data.addArray (queued.data.begin(), queued.data.size());
        queued.clear();
        held.swapWith (queuedControllers[(size_t) s]);
        queuedControllers[(size_t) s].clear();
        inFlightGenerations[(size_t) s] = pendingGenerations[(size_t) s];
        inFlightPrograms[(size_t) s] = pendingPrograms[(size_t) s];
        settleCountdowns[(size_t) s] = settleAfterChange[(size_t) s] || ! held.isEmpty()
                                         ? juce::jmax (1, juce::roundToInt (slotSettleMs / 1000.0 * currentSampleRate.load()))
                                         : 0;
    }
    else if (held.isEmpty())
    {
        outgoing.swapWith (queued);
    }
    else if (settleCountdowns[(size_t) s] > 0)
    {
        // Behind the held controllers. What does not fit the reserve waits in the queue for a later
        // chunk: the order is kept and nothing is allocated here.
        if (queuedmidi::appendWithinReserve (held, queued))
            queued.clear();
    }
    else
    {
        outgoing.swapWith (held);

        if (queuedmidi::appendWithinReserve (outgoing, queued))
            queued.clear();
    }

    settleAfterChange[(size_t) s] = false;
    pendingGenerations[(size_t) s] = 0;
    pendingPrograms[(size_t) s] = 0;
    midiQueued[(size_t) s].store (hasEvents (queued), std::memory_order_relaxed);
    midiSpinLocks[(size_t) s].store (0, std::memory_order_release);
    sendOutgoingPiece (s);
}

void DuomereAudioProcessor::enqueueSlotMidi (int s, const juce::uint8* data, int numBytes)
{
    auto& deferred = deferredMidi[(size_t) s];

    if (deferred.data.size() + deferredMidiEventOverhead + numBytes > deferredMidiBudget)
    {
        // Over budget: drop what waits, and make sure no note hangs because its note-off went.
        deferred.clear();

        for (int channel = 0; channel < 16; ++channel)
        {
            const juce::uint8 allNotesOff[] = { (juce::uint8) (0xb0 | channel), 123, 0 };
            deferred.addEvent (allNotesOff, 3, 0);
        }
    }

    if (deferred.data.size() + deferredMidiEventOverhead + numBytes <= deferredMidiBudget)
        deferred.addEvent (data, numBytes, 0);
}

void DuomereAudioProcessor::updateDiagnostics (double startMs, float peak, bool watched) noexcept
{
    // Only this thread writes the count and the times; a reset from another thread at worst
    // loses to this chunk's figures.
    callbackCount.store (callbackCount.load (std::memory_order_relaxed) + 1, std::memory_order_relaxed);

    if (! watched)
        return;

    raiseToAtLeast (outputPeak, peak);

    const double elapsed = juce::Time::getMillisecondCounterHiRes() - startMs;
    lastCallbackMs.store (elapsed, std::memory_order_relaxed);

    if (elapsed > maxCallbackMs.load (std::memory_order_relaxed))
        maxCallbackMs.store (elapsed, std::memory_order_relaxed);

    if (elapsed > blockDurationMs)
        overrunCount.fetch_add (1);
}

void DuomereAudioProcessor::playTestTone (juce::AudioBuffer<float>& buffer, int n, double startMs, bool watched) noexcept
{
    if (! buffer.hasBeenCleared())
        buffer.clear();

    const double step = juce::MathConstants<double>::twoPi * 220.0 / currentSampleRate.load();

    for (int i = 0; i < n; ++i)
    {
        const auto v = (float) (0.035 * std::sin (testTonePhase));
        testTonePhase += step;

        if (testTonePhase >= juce::MathConstants<double>::twoPi)
            testTonePhase -= juce::MathConstants<double>::twoPi;

        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            buffer.setSample (channel, i, v);
    }

    updateDiagnostics (startMs, 0.035f, watched);
}
}
