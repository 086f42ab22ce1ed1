// Audio thread only: crossfades, rack switching and tails, run once per chunk.
#include "engine/DuomereAudioProcessor.h"

namespace tavolin
{
namespace
{
constexpr float inaudibleGain = 0.00001f;
const float silenceLevel = std::pow (10.0f, -3.5f);

float rootOfGain (float gain) noexcept
{
    return std::sqrt (juce::jlimit (0.0f, 1.0f, gain));
}

/** destination[i] += source[i] × (g0 + i × (g1 − g0) / n). */
void addWithRamp (float* destination, const float* source, int n, float g0, float g1) noexcept
{
    if (g0 == g1)
    {
        if (g0 != 0.0f)
            juce::FloatVectorOperations::addWithMultiply (destination, source, g0, n);

        return;
    }

    const float step = (g1 - g0) / (float) n;

    for (int i = 0; i < n; ++i)
        destination[i] += source[i] * (g0 + (float) i * step);
}
}

void DuomereAudioProcessor::setSlotGainTarget (int s, float value, int samples) noexcept
{
    value = juce::jlimit (0.0f, 1.0f, value);
    auto& gain = slotGains[(size_t) s];

    if (! gainTargetsEqual (gain.target, value))
        gain.rampTo (value, juce::jmax (1, samples));
}

void DuomereAudioProcessor::applySettingChanges (bool tails, int active, bool mute) noexcept
{
    if (tails != appliedPreserveTails)
    {
        // Every running tail stops at once.
        appliedPreserveTails = tails;

        for (int k = 0; k < numRacks; ++k)
        {
            const int sel = crossfadeTargets[(size_t) k].load() >= 0.5f ? 1 : 0;
            selectedSlots[(size_t) k] = sel;

            for (int slot = 0; slot < 2; ++slot)
            {
                const int s = k * 2 + slot;
                slotSoundStates[(size_t) s] = slot == sel ? Active : Idle;
                slotGains[(size_t) s].setImmediate (slot == sel ? 1.0f : 0.0f);
                slotInTail[(size_t) s].exchange (false);
            }

            const bool audible = ! mute || k == active;
            rackInputGains[(size_t) k].setImmediate (audible ? 1.0f : 0.0f);
            rackOutputGains[(size_t) k].setImmediate (audible ? 1.0f : 0.0f);
            rackSoundStates[(size_t) k] = audible ? Active : Idle;
            rackTailSamples[(size_t) k] = 0;
            rackSilenceSamples[(size_t) k] = 0;
        }
    }

    if (active == appliedActiveRack && (mute ? 1 : 0) == appliedMuteInactiveRacks)
        return;

    const int old = appliedActiveRack;
    appliedActiveRack = active;
    appliedMuteInactiveRacks = mute ? 1 : 0;
    const int sw = juce::jmax (1, rackSwitchRampSamples.load());
    const int fiveMs = samplesForMs (5.0);

    for (int k = 0; k < numRacks; ++k)
    {
        auto& input = rackInputGains[(size_t) k];
        auto& output = rackOutputGains[(size_t) k];

        if (! mute)
        {
            rackSoundStates[(size_t) k] = Active;
            input.rampTo (1.0f, sw);
            output.rampTo (1.0f, sw);
        }
        else if (! tails)
        {
            rackSoundStates[(size_t) k] = k == active ? Active : Idle;
            input.setImmediate (1.0f);
            output.rampTo (k == active ? 1.0f : 0.0f, sw);
        }
        else if (k == active)
        {
            rackSoundStates[(size_t) k] = Active;
            rackTailSamples[(size_t) k] = rackSilenceSamples[(size_t) k] = 0;
            input.rampTo (1.0f, sw);
            output.rampTo (1.0f, fiveMs);
        }
        else if (k == old || output.current > inaudibleGain)
        {
            // The rack keeps sounding while its input fades out.
            rackSoundStates[(size_t) k] = Tail;
            rackTailSamples[(size_t) k] = rackSilenceSamples[(size_t) k] = 0;
            input.rampTo (0.0f, sw);
            output.rampTo (1.0f, fiveMs);
        }
        else
        {
            rackSoundStates[(size_t) k] = Idle;
            input.target = 0.0f;
            input.remaining = 0;
            output.target = 0.0f;
            output.remaining = 0;
        }
    }
}

void DuomereAudioProcessor::advanceRackGainsAndCrossfades (int n, bool tails) noexcept
{
    for (int k = 0; k < numRacks; ++k)
    {
        auto& input = rackInputGains[(size_t) k];
        const float g0 = rootOfGain (input.current);
        input.advance (n);
        const float g1 = rootOfGain (input.current);

        const float target = crossfadeTargets[(size_t) k].load();
        const int sel = target >= 0.5f ? 1 : 0;

        if (sel != selectedSlots[(size_t) k])
        {
            // The selection moves when the crossfade starts, not half way.
            const int oldSlot = k * 2 + selectedSlots[(size_t) k];
            const int newSlot = k * 2 + sel;
            selectedSlots[(size_t) k] = sel;

            if (tails)
            {
                slotSoundStates[(size_t) oldSlot] = Tail;
                slotTailSamples[(size_t) oldSlot] = slotSilenceSamples[(size_t) oldSlot] = 0;
                slotInTail[(size_t) oldSlot].exchange (true);
                slotSoundStates[(size_t) newSlot] = Active;
                slotInTail[(size_t) newSlot].exchange (false);
                setSlotGainTarget (newSlot, 1.0f, samplesForMs (5.0));
            }
            else
            {
                slotSoundStates[(size_t) oldSlot] = Idle;
                slotSoundStates[(size_t) newSlot] = Active;
                slotInTail[(size_t) oldSlot].exchange (false);
                slotInTail[(size_t) newSlot].exchange (false);
            }
        }

        auto& position = crossfadePositions[(size_t) k];

        if (! gainTargetsEqual (target, position.target))
            position.rampTo (target, juce::jmax (1, crossfadeSamples[(size_t) k].load()));

        const float p0 = position.current;
        position.advance (n);
        const float p1 = position.current;

        const float halfPi = juce::MathConstants<float>::halfPi;
        const float cos0 = std::cos (p0 * halfPi), sin0 = std::sin (p0 * halfPi);
        const float cos1 = std::cos (p1 * halfPi), sin1 = std::sin (p1 * halfPi);
        auto& a = slotGainCurves[(size_t) (k * 2)];
        auto& b = slotGainCurves[(size_t) (k * 2 + 1)];
        a.startGain = g0 * cos0;
        b.startGain = g0 * sin0;
        a.endGain = g1 * cos1;
        b.endGain = g1 * sin1;
        a.moving = b.moving = p0 != p1;

        if (a.moving)
        {
            // Between the chunk's ends the (cos, sin) pair is interpolated and brought back to
            // unit length, so gainA² + gainB² equals the rack's power at every sample.
            auto* gainA = crossfadeGains.getWritePointer (k * 2);
            auto* gainB = crossfadeGains.getWritePointer (k * 2 + 1);
            const float step = 1.0f / (float) n;

            for (int i = 0; i < n; ++i)
            {
                const float t = (float) i * step;
                const float x = cos0 + (cos1 - cos0) * t;
                const float y = sin0 + (sin1 - sin0) * t;
                const float scale = (g0 + (g1 - g0) * t) / std::sqrt (x * x + y * y);
                gainA[i] = x * scale;
                gainB[i] = y * scale;
            }
        }
    }
}

void DuomereAudioProcessor::applyGainCurve (int s, const float* source, float* destination, int n, bool add) const noexcept
{
    const auto& curve = slotGainCurves[(size_t) s];

    if (curve.moving)
    {
        const auto* gains = crossfadeGains.getReadPointer (s);

        if (add)
            juce::FloatVectorOperations::addWithMultiply (destination, source, gains, n);
        else
            juce::FloatVectorOperations::multiply (destination, source, gains, n);

        return;
    }

    // No crossfade running: the gain is a plain linear ramp, often a constant.
    if (add)
    {
        addWithRamp (destination, source, n, curve.startGain, curve.endGain);
    }
    else if (curve.startGain == curve.endGain)
    {
        if (curve.startGain != 1.0f || source != destination)
            juce::FloatVectorOperations::multiply (destination, source, curve.startGain, n);
    }
    else
    {
        const float step = (curve.endGain - curve.startGain) / (float) n;

        for (int i = 0; i < n; ++i)
            destination[i] = source[i] * (curve.startGain + (float) i * step);
    }
}

bool DuomereAudioProcessor::tailHasEnded (const juce::AudioBuffer<float>& buffer, int n, std::uint64_t& tailSamples,
                                          std::uint64_t& silenceSamples) const noexcept
{
    const double rate = currentSampleRate.load();
    const auto silenceLimit = (std::uint64_t) juce::roundToInt (rate * 0.4);
    const auto tailLimit = (std::uint64_t) std::llround (maximumTailSeconds.load() * rate);
    const float peak = buffer.hasBeenCleared() ? 0.0f
                                               : std::max (buffer.getMagnitude (0, 0, n), buffer.getMagnitude (1, 0, n));

    tailSamples += (std::uint64_t) n;
    silenceSamples = peak < silenceLevel ? silenceSamples + (std::uint64_t) n : 0;
    return silenceSamples >= silenceLimit || tailSamples >= tailLimit;
}

void DuomereAudioProcessor::detectSlotTails (int n)
{
    for (int s = 0; s < numSlots; ++s)
    {
        if (slotSoundStates[(size_t) s] != Tail)
            continue;

        if (tailHasEnded (slotBuffers[(size_t) s], n, slotTailSamples[(size_t) s], slotSilenceSamples[(size_t) s]))
        {
            slotSoundStates[(size_t) s] = FadingOut;
            setSlotGainTarget (s, 0.0f, samplesForMs (50.0));
        }
    }
}

void DuomereAudioProcessor::mixSlotsIntoRacks (int n, bool tails)
{
    for (int k = 0; k < numRacks; ++k)
    {
        auto& rack = rackBuffers[(size_t) k];
        rack.clear();

        for (int slot = 0; slot < 2; ++slot)
        {
            const int s = k * 2 + slot;
            const auto& source = slotBuffers[(size_t) s];

            if (tails)
            {
                auto& gain = slotGains[(size_t) s];
                const float h0 = gain.current;
                gain.advance (n);
                const float h1 = gain.current;

                if (! source.hasBeenCleared())
                    for (int channel = 0; channel < 2; ++channel)
                        addWithRamp (rack.getWritePointer (channel), source.getReadPointer (channel), n, h0, h1);

                if (slotSoundStates[(size_t) s] == FadingOut && gain.current <= inaudibleGain && gain.target <= inaudibleGain)
                {
                    slotSoundStates[(size_t) s] = Idle;
                    slotInTail[(size_t) s].exchange (false);
                }
            }
            else if (! source.hasBeenCleared())
            {
                for (int channel = 0; channel < 2; ++channel)
                    applyGainCurve (s, source.getReadPointer (channel),
                                    rack.getWritePointer (channel), n, true);
            }
        }
    }
}

void DuomereAudioProcessor::detectRackTails (int n)
{
    for (int k = 0; k < numRacks; ++k)
    {
        if (rackSoundStates[(size_t) k] != Tail || rackInputGains[(size_t) k].current > inaudibleGain)
            continue;

        if (tailHasEnded (rackBuffers[(size_t) k], n, rackTailSamples[(size_t) k], rackSilenceSamples[(size_t) k]))
        {
            rackSoundStates[(size_t) k] = FadingOut;
            rackOutputGains[(size_t) k].rampTo (0.0f, samplesForMs (50.0));
        }
    }
}

void DuomereAudioProcessor::mixRacksIntoOutput (juce::AudioBuffer<float>& output, int n)
{
    output.clear();

    for (int k = 0; k < numRacks; ++k)
    {
        auto& gain = rackOutputGains[(size_t) k];
        const float a0 = rootOfGain (gain.current);
        gain.advance (n);
        const float a1 = rootOfGain (gain.current);
        const auto& rack = rackBuffers[(size_t) k];

        if (! rack.hasBeenCleared() && (a0 != 0.0f || a1 != 0.0f))
            for (int channel = 0; channel < output.getNumChannels(); ++channel)
                addWithRamp (output.getWritePointer (channel), rack.getReadPointer (juce::jmin (channel, 1)), n, a0, a1);

        publishedRackOutputGains[(size_t) k].exchange (a1);

        if (rackSoundStates[(size_t) k] == FadingOut && gain.current <= inaudibleGain && gain.target <= inaudibleGain)
            rackSoundStates[(size_t) k] = Idle;
    }
}
}
