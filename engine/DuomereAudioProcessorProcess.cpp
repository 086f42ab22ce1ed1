// Audio thread only: nothing here locks, waits, allocates in the normal case, or logs.
#include "engine/DuomereAudioProcessor.h"

#include <pthread.h>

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

void raiseToAtLeast (std::atomic<double>& peak, double value) noexcept
{
    auto seen = peak.load();

    while (value > seen && ! peak.compare_exchange_weak (seen, value)) {}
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

    if (record.registered)
        return;

    record.registered = true;
    auto* held = new (record.storage) std::shared_ptr<platform::AudioThreadScheduling> (scheduling);

    if (*held != nullptr)
        record.token = (*held)->registerCurrentThread();

    juce::ignoreUnused (audioThreadKeyAtStartUp);
    pthread_setspecific (audioThreadKey(), &record);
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
    registerAudioThread();
    const juce::ScopedNoDenormals noDenormals;
    const double t0 = juce::Time::getMillisecondCounterHiRes();
    const int n = buffer.getNumSamples();

    if (n <= 0 || buffer.getNumChannels() <= 0)
        return;

    if (testToneEnabled.load())
    {
        playTestTone (buffer, n, t0);
        return;
    }

    std::array<SlotClaim, numSlots> claims;

    for (int s = 0; s < numSlots; ++s)
    {
        if (! claims[(size_t) s].tryClaim (slotGates[(size_t) s]))
            continue;

        const auto epoch = instanceEpochs[(size_t) s].load();

        if (epoch != epochsSeenByAudio[(size_t) s])
        {
            // Device MIDI meant for the previous instance.
            epochsSeenByAudio[(size_t) s] = epoch;
            deferredMidi[(size_t) s].clear();
        }
    }

    const bool tails = preserveTails.load();
    const int active = activeRack.load();
    const bool mute = muteInactiveRacks.load();

    applySettingChanges (tails, active, mute);
    advanceRackGainsAndCrossfades (n, tails);

    for (int s = 0; s < numSlots; ++s)
    {
        if (! claims[(size_t) s].isHeld())
            continue;

        prepareSlotForProgramChange (s);

        for (const auto metadata : deferredMidi[(size_t) s])
            if (metadata.samplePosition >= 0)
                chunkMidi[(size_t) s].addEvent (metadata.data, metadata.numBytes, metadata.samplePosition);

        deferredMidi[(size_t) s].clear();
    }

    // Device MIDI: program changes prepare the unselected slot of the active rack, everything
    // else goes to the selected one.
    {
        const int rack = juce::jlimit (0, numRacks - 1, activeRack.load());
        const int selected = getActiveSlot (rack);

        for (const auto metadata : midi)
        {
            const bool isProgramChange = metadata.numBytes > 0 && (metadata.data[0] & 0xf0) == 0xc0;
            const int target = rack * 2 + (isProgramChange ? otherSlot (selected) : selected);

            if (claims[(size_t) target].isHeld())
                chunkMidi[(size_t) target].addEvent (metadata.data, metadata.numBytes, metadata.samplePosition);
            else
                enqueueSlotMidi (target, metadata.data, metadata.numBytes);
        }
    }

    // Which slots run this chunk: audible, ringing, or with a program change or MIDI to take.
    enum class Run { no, smoothGain, jumpGain };
    std::array<Run, numSlots> runs {};

    for (int s = 0; s < numSlots; ++s)
    {
        const auto& curve = slotGainCurves[(size_t) s];
        const bool audible = std::abs (curve.startGain) > inaudibleGain || std::abs (curve.endGain) > inaudibleGain;
        const auto state = slotSoundStates[(size_t) s];
        const bool ringing = tails && (state == Tail || state == FadingOut
                                       || (state == Active && rackSoundStates[(size_t) (s / 2)] != Idle));

        if (! claims[(size_t) s].isHeld())
            runs[(size_t) s] = Run::no;
        else if (audible || ringing)
            runs[(size_t) s] = Run::smoothGain;
        else if (inFlightGenerations[(size_t) s] != 0 || ! chunkMidi[(size_t) s].isEmpty())
            runs[(size_t) s] = Run::jumpGain;
        else
            runs[(size_t) s] = Run::no;
    }

    // The guitar, from the chosen input channel. Slot 0 always takes it (the input peak is read
    // there); the other slots only when they run, since a slot that does not run is silenced.
    const bool hasRight = getTotalNumInputChannels() > 1 && buffer.getNumChannels() > 1;
    const int mode = inputMode.load();
    auto& first = slotBuffers[0];

    if (buffer.hasBeenCleared())
    {
        first.clear();
    }
    else if (mode == 2 && hasRight)
    {
        first.copyFrom (0, 0, buffer.getReadPointer (0), n, 0.5f);
        first.addFrom (0, 0, buffer, 1, 0, n, 0.5f);
        first.copyFrom (1, 0, first, 0, 0, n);
    }
    else
    {
        const int source = mode == 1 && hasRight ? 1 : 0;
        first.copyFrom (0, 0, buffer, source, 0, n);
        first.copyFrom (1, 0, buffer, source, 0, n);
    }

    raiseToAtLeast (inputPeak, first.hasBeenCleared() ? 0.0f : first.getMagnitude (0, 0, n));

    // Backwards, so that slot 0's copy of the guitar is the last one overwritten.
    for (int s = numSlots - 1; s >= 0; --s)
    {
        auto& slotBuffer = slotBuffers[(size_t) s];

        if (runs[(size_t) s] == Run::no)
        {
            // A slot another thread holds keeps its MIDI queues; that thread may be resetting them.
            slotBuffer.clear();

            if (claims[(size_t) s].isHeld())
                chunkMidi[(size_t) s].clear();

            continue;
        }

        if (s > 0)
        {
            if (first.hasBeenCleared())
            {
                slotBuffer.clear();
            }
            else
            {
                slotBuffer.copyFrom (0, 0, first, 0, 0, n);
                slotBuffer.copyFrom (1, 0, first, 1, 0, n);
            }
        }

        // With tails the crossfade acts on what enters the plug-ins, so a slot that was left
        // keeps its tail.
        if (tails && ! slotBuffer.hasBeenCleared())
            for (int channel = 0; channel < 2; ++channel)
                applyGainCurve (s, slotBuffer.getReadPointer (channel),
                                slotBuffer.getWritePointer (channel), n, false);
    }

    for (int s = 0; s < numSlots; ++s)
        if (runs[(size_t) s] != Run::no)
            processSlot (s, n, runs[(size_t) s] == Run::smoothGain);

    if (tails)
        detectSlotTails (n);

    mixSlotsIntoRacks (n, tails);

    if (tails && mute)
        detectRackTails (n);

    mixRacksIntoOutput (buffer, n);

    const float dB = guitarGainDb.load();
    guitarGain.setTargetValue (dB > -100.0f ? std::pow (10.0f, dB / 20.0f) : 0.0f);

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

    if (bridgeGate.pending.load (std::memory_order_acquire) == 0
        && bridgeGate.busy.exchange (1, std::memory_order_acq_rel) == 0)
    {
        if (audioBridge != nullptr)
            audioBridge->mixAudioBridge (buffer, n);

        bridgeGate.busy.store (0, std::memory_order_release);
    }

    updateDiagnostics (t0, bufferPeak (buffer, buffer.getNumChannels(), n));
}

//==============================================================================
void DuomereAudioProcessor::processSlot (int s, int n, bool smoothGain)
{
    auto& midi = chunkMidi[(size_t) s];
    auto program = appliedPrograms[(size_t) s].load();

    for (const auto metadata : midi)
        if (metadata.numBytes >= 2 && (metadata.data[0] & 0xf0) == 0xc0)
            program = metadata.data[1] + 1;

    if (program > 0)
        appliedPrograms[(size_t) s].exchange (program);

    auto& slotBuffer = slotBuffers[(size_t) s];

    if (auto* instance = instances[(size_t) s].get())
    {
        // Exactly the chunk's samples: a plug-in handed the whole prepared block would process
        // stale samples past the chunk and advance its own time too far.
        auto& extra = slotExtraChannels[(size_t) s];
        float* channels[32] = { slotBuffer.getWritePointer (0), slotBuffer.getWritePointer (1) };
        const int numChannels = 2 + extra.getNumChannels();

        for (int channel = 2; channel < numChannels; ++channel)
        {
            channels[channel] = extra.getWritePointer (channel - 2);
            juce::FloatVectorOperations::clear (channels[channel], n);
        }

        juce::AudioBuffer<float> chunk (channels, numChannels, n);
        instance->processBlock (chunk, midi);
    }
    else if (n >= slotBuffer.getNumSamples())
    {
        slotBuffer.clear();
    }
    else
    {
        slotBuffer.clear (0, n);
    }

    const float gain = program >= 1 && program <= numPrograms
                         ? rackPresetGains[(size_t) (s / 2)][(size_t) (program - 1)].load()
                         : 1.0f;
    auto& presetGain = slotPresetGains[(size_t) s];

    if (smoothGain)
        presetGain.setTargetValue (gain);
    else
        presetGain.setCurrentAndTargetValue (gain);

    if (presetGain.isSmoothing())
    {
        auto* left = slotBuffer.getWritePointer (0);
        auto* right = slotBuffer.getWritePointer (1);

        for (int i = 0; i < n; ++i)
        {
            const float v = presetGain.getNextValue();
            left[i] *= v;
            right[i] *= v;
        }
    }
    else if (presetGain.getTargetValue() != 1.0f)
    {
        slotBuffer.applyGain (0, n, presetGain.getTargetValue());
    }

    midi.clear();

    // Report the in-flight program change once its controllers went out and it has settled.
    auto& countdown = settleCountdowns[(size_t) s];
    countdown = juce::jmax (0, countdown - n);

    if (inFlightGenerations[(size_t) s] != 0 && heldControllers[(size_t) s].isEmpty() && countdown == 0)
    {
        appliedPrograms[(size_t) s].store (inFlightPrograms[(size_t) s]);
        appliedGenerations[(size_t) s].store (inFlightGenerations[(size_t) s]);
        inFlightGenerations[(size_t) s] = 0;
        inFlightPrograms[(size_t) s] = 0;
    }
}

void DuomereAudioProcessor::prepareSlotForProgramChange (int s)
{
    auto& chunk = chunkMidi[(size_t) s];
    chunk.clear();

    int expected = 0;

    if (! midiSpinLocks[(size_t) s].compare_exchange_strong (expected, 1, std::memory_order_acquire))
        return; // the queues wait for a later chunk

    auto& queued = queuedMidi[(size_t) s];
    auto& held = heldControllers[(size_t) s];
    const bool pending = pendingGenerations[(size_t) s] != 0;

    if (pending && appliedPreserveTails && (slotSoundStates[(size_t) s] == Tail || slotSoundStates[(size_t) s] == FadingOut))
    {
        // A program change must not cut a ringing tail: fade it out first.
        slotSoundStates[(size_t) s] = FadingOut;
        setSlotGainTarget (s, 0.0f, samplesForMs (50.0));

        if (slotGains[(size_t) s].current > inaudibleGain)
        {
            midiSpinLocks[(size_t) s].exchange (0, std::memory_order_release);
            return;
        }

        slotSoundStates[(size_t) s] = Idle;
        slotInTail[(size_t) s].exchange (false);
    }

    if (pending)
    {
        chunk.swapWith (queued);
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
        chunk.swapWith (queued);
    }
    else if (settleCountdowns[(size_t) s] > 0)
    {
        held.addEvents (queued, 0, -1, 0);
        queued.clear();
    }
    else
    {
        chunk.swapWith (held);
        chunk.addEvents (queued, 0, -1, 0);
        queued.clear();
    }

    settleAfterChange[(size_t) s] = false;
    pendingGenerations[(size_t) s] = 0;
    pendingPrograms[(size_t) s] = 0;
    midiSpinLocks[(size_t) s].exchange (0, std::memory_order_release);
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

void DuomereAudioProcessor::updateDiagnostics (double startMs, float peak) noexcept
{
    raiseToAtLeast (outputPeak, peak);

    const double elapsed = juce::Time::getMillisecondCounterHiRes() - startMs;
    lastCallbackMs.store (elapsed);
    callbackCount.fetch_add (1);
    raiseToAtLeast (maxCallbackMs, elapsed);

    if (elapsed > currentBlockSize.load() * 1000.0 / currentSampleRate.load())
        overrunCount.fetch_add (1);
}

void DuomereAudioProcessor::playTestTone (juce::AudioBuffer<float>& buffer, int n, double startMs) noexcept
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

    updateDiagnostics (startMs, 0.035f);
}
}
