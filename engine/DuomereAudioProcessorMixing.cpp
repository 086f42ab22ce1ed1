// Audio thread only: crossfades, rack switching and tails, run once per chunk.
#include "engine/DuomereAudioProcessor.h"
#include "engine/SampleLoops.h"

#include <cstring>
#include <limits>

namespace tavolin
{
namespace
{
// Gains at or below this, −100 dB as an amplitude, count as fully faded. It is compared with a
// ramp's current value, which need not be exactly zero.
constexpr float inaudibleGain = 0.00001f;
// About 0.000316, or −70 dB relative to full scale.
const float silenceLevel = std::pow (10.0f, -3.5f);

// Gives 1 or 0 through a bitwise AND, so both comparisons always run and no branch is needed. A
// NaN fails both comparisons, while an infinity passes the first and fails the second.
inline int sounds (float x, float level) noexcept
{
    const float magnitude = std::abs (x);
    return (magnitude >= level ? 1 : 0) & (magnitude <= std::numeric_limits<float>::max() ? 1 : 0);
}

/** Whether a finite sample of either channel reaches the silence level: a NaN or an infinity is
    no sound, as it is silenced on its way out. A ringing tail answers within its first samples, so
    the scan goes by groups of 16 (two wide vectors a channel, without branches) and stops at the
    first group that answers. */
TAVOLIN_WITH_WIDE_VECTORS
bool soundsAboveSilence (const float* left, const float* right, int n) noexcept
{
    constexpr int group = 16;
    const float level = silenceLevel;
    int start = 0;

    // With n = 40 this loop covers samples 0 to 31 in two groups and leaves 32 to 39 to the loop
    // below.
    for (; start + group <= n; start += group)
    {
        int loud = 0;

        for (int i = start; i < start + group; ++i)
            loud |= sounds (left[i], level) | sounds (right[i], level);

        if (loud != 0)
            return true;
    }

    // The remainder, fewer than 16 samples; a chunk shorter than a group is scanned here alone,
    // and an empty one counts as silent.
    int loud = 0;

    for (int i = start; i < n; ++i)
        loud |= sounds (left[i], level) | sounds (right[i], level);

    return loud != 0;
}

// Turns a rack's ramped gain, which is a power, into the factor for its samples: 0.25 gives 0.5.
// Two racks at 0.5 each thus keep a total power of 1. Values outside 0 to 1 are clamped.
float rootOfGain (float gain) noexcept
{
    // The roots of 0 and 1 are exact, and nearly every chunk needs no other.
    if (gain >= 1.0f)
        return 1.0f;

    if (gain <= 0.0f)
        return 0.0f;

    return std::sqrt (gain);
}

/** The crossfade's gains inside a chunk: the (cos, sin) pair interpolated linearly between the
    chunk's ends and brought back to unit length, times the rack's gain. One square root and one
    division per sample, so where the processor has wider vectors the loop uses them. */
TAVOLIN_WITH_WIDE_VECTORS
void equalPowerGains (float* __restrict gainA, float* __restrict gainB, int n, float cos0, float cos1,
                      float sin0, float sin1, float g0, float g1) noexcept
{
    // Sample i sits at i / n, so the first sample has the start gains and the last stops one step
    // short of the end gains, where the next chunk begins.
    const float step = 1.0f / (float) n;

    for (int i = 0; i < n; ++i)
    {
        const float t = (float) i * step;
        const float x = cos0 + (cos1 - cos0) * t;
        const float y = sin0 + (sin1 - sin0) * t;
        // Half way from (1, 0) to (0, 1) the pair is (0.5, 0.5), of length 0.7071, so each gain
        // becomes 0.7071 and their squares add up to 1. Without the division the power would dip
        // to a half there.
        const float scale = (g0 + (g1 - g0) * t) / std::sqrt (x * x + y * y);
        gainA[i] = x * scale;
        gainB[i] = y * scale;
    }
}

/** destination (=, or += with add) (source0 × gains0 [+ source1 × gains1]) × rackGains, a null
    gain being unity. The operations come in the order of summing slots into a rack buffer and
    scaling that into the output, so the samples are the same as with that buffer. */
template <bool add, bool two, bool gains0, bool gains1, bool rack>
inline __attribute__ ((always_inline)) void mixSamples (float* destination, const float* source0, const float* g0, const float* source1,
                 const float* g1, const float* r, int n) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        // A gain pointer is read only when its template flag is set, so it may be null otherwise.
        // The flags are compile-time constants, which keeps the tests out of the loop.
        float v = gains0 ? source0[i] * g0[i] : source0[i];

        if constexpr (two)
            v = v + (gains1 ? source1[i] * g1[i] : source1[i]);

        if constexpr (rack)
            v = v * r[i];

        // The first write adds to zero, as the sum into a cleared buffer did (a −0 turns +0).
        if constexpr (add)
            destination[i] = destination[i] + v;
        else
            destination[i] = 0.0f + v;
    }
}

/** destination = the sum of up to three racks of one or two slots each, all at unity gain:
    ((0 + rack 0) + rack 1) + rack 2, rack k being (0 + slot A) [+ slot B], in one pass. */
template <int racks, int pairs>
inline __attribute__ ((always_inline)) void sumRacks (float* __restrict destination, const float* const* sources, int n) noexcept
{
    // Sources are laid out as rack × 2 + slot. Entries that racks and pairs do not select are
    // never dereferenced and may be null.
    const float* __restrict a0 = sources[0];
    const float* __restrict b0 = sources[1];
    const float* __restrict a1 = sources[2];
    const float* __restrict b1 = sources[3];
    const float* __restrict a2 = sources[4];
    const float* __restrict b2 = sources[5];

    for (int i = 0; i < n; ++i)
    {
        // Adding to zero turns a −0 into +0, which keeps the result identical to summing into
        // cleared buffers.
        float rack = 0.0f + a0[i];

        if constexpr ((pairs & 1) != 0)
            rack = rack + b0[i];

        float total = 0.0f + rack;

        if constexpr (racks > 1)
        {
            rack = 0.0f + a1[i];

            if constexpr ((pairs & 2) != 0)
                rack = rack + b1[i];

            total = total + rack;
        }

        if constexpr (racks > 2)
        {
            rack = 0.0f + a2[i];

            if constexpr ((pairs & 4) != 0)
                rack = rack + b2[i];

            total = total + rack;
        }

        destination[i] = total;
    }
}

// Picks the compiled loop for a count of racks and a bit mask in which bit k says that rack k has
// a second slot. Two racks with only the second one paired give 2 × 8 + 2 = 18, the case 16 + 2.
// The count must be 1 to 3 and the mask may hold bits only for racks in the count, as everything
// else lands in the default, which reads all six sources.
TAVOLIN_WITH_WIDE_VECTORS
void sumRacks (int racks, int pairs, float* destination, const float* const* sources, int n) noexcept
{
    switch (racks * 8 + pairs)
    {
        case 8 + 0: sumRacks<1, 0> (destination, sources, n); break;
        case 8 + 1: sumRacks<1, 1> (destination, sources, n); break;
        case 16 + 0: sumRacks<2, 0> (destination, sources, n); break;
        case 16 + 1: sumRacks<2, 1> (destination, sources, n); break;
        case 16 + 2: sumRacks<2, 2> (destination, sources, n); break;
        case 16 + 3: sumRacks<2, 3> (destination, sources, n); break;
        case 24 + 0: sumRacks<3, 0> (destination, sources, n); break;
        case 24 + 1: sumRacks<3, 1> (destination, sources, n); break;
        case 24 + 2: sumRacks<3, 2> (destination, sources, n); break;
        case 24 + 3: sumRacks<3, 3> (destination, sources, n); break;
        case 24 + 4: sumRacks<3, 4> (destination, sources, n); break;
        case 24 + 5: sumRacks<3, 5> (destination, sources, n); break;
        case 24 + 6: sumRacks<3, 6> (destination, sources, n); break;
        default: sumRacks<3, 7> (destination, sources, n); break;
    }
}

// Chooses the loop by which gains are present: bit 0 for the first source's, bit 1 for the
// second's and bit 2 for the rack's. Null g0 with g1 and r set gives 6. With a single source g1 is
// ignored, even if it is not null.
template <bool add, bool two>
inline __attribute__ ((always_inline)) void mixSamples (float* destination, const float* source0, const float* g0, const float* source1,
                 const float* g1, const float* r, int n) noexcept
{
    const int kind = (g0 != nullptr ? 1 : 0) | (two && g1 != nullptr ? 2 : 0) | (r != nullptr ? 4 : 0);

    switch (kind)
    {
        case 0: mixSamples<add, two, false, false, false> (destination, source0, g0, source1, g1, r, n); break;
        case 1: mixSamples<add, two, true, false, false> (destination, source0, g0, source1, g1, r, n); break;
        case 2: mixSamples<add, two, false, true, false> (destination, source0, g0, source1, g1, r, n); break;
        case 3: mixSamples<add, two, true, true, false> (destination, source0, g0, source1, g1, r, n); break;
        case 4: mixSamples<add, two, false, false, true> (destination, source0, g0, source1, g1, r, n); break;
        case 5: mixSamples<add, two, true, false, true> (destination, source0, g0, source1, g1, r, n); break;
        case 6: mixSamples<add, two, false, true, true> (destination, source0, g0, source1, g1, r, n); break;
        default: mixSamples<add, two, true, true, true> (destination, source0, g0, source1, g1, r, n); break;
    }
}

// Turns the run-time choices into template arguments, so the sample loop itself tests nothing. Any
// numSources other than 2 is mixed as one source, and source0 must not be null.
TAVOLIN_WITH_WIDE_VECTORS
void mixSamples (bool add, int numSources, float* destination, const float* source0, const float* g0,
                 const float* source1, const float* g1, const float* r, int n) noexcept
{
    if (numSources == 2)
        add ? mixSamples<true, true> (destination, source0, g0, source1, g1, r, n)
            : mixSamples<false, true> (destination, source0, g0, source1, g1, r, n);
    else
        add ? mixSamples<true, false> (destination, source0, g0, source1, g1, r, n)
            : mixSamples<false, false> (destination, source0, g0, source1, g1, r, n);
}
}

// Writes source × gains to one destination, or to two when second is not null, computing the
// product once. None of the buffers may overlap, as the pointers are declared __restrict.
TAVOLIN_WITH_WIDE_VECTORS
void multiplyIntoOneOrTwo (float* __restrict first, float* __restrict second, const float* __restrict source,
                           const float* __restrict gains, int n) noexcept
{
    if (second == nullptr)
    {
        for (int i = 0; i < n; ++i)
            first[i] = source[i] * gains[i];

        return;
    }

    for (int i = 0; i < n; ++i)
    {
        const float v = source[i] * gains[i];
        first[i] = v;
        second[i] = v;
    }
}

// Replaces NaNs and infinities by zero in place. A NaN fails the comparison, so it takes the zero
// as an infinity does; finite samples pass unchanged, however large.
TAVOLIN_WITH_WIDE_VECTORS
void silenceNonFinite (float* samples, int n) noexcept
{
    // A select, not a branch: the loop stays vectorised.
    for (int i = 0; i < n; ++i)
    {
        const float x = samples[i];
        samples[i] = std::abs (x) <= std::numeric_limits<float>::max() ? x : 0.0f;
    }
}

// Starts a ramp only when the clamped target differs from the one already set, so asking again for
// the same target does not restart a ramp in progress. The length is at least one sample.
void DuomereAudioProcessor::setSlotGainTarget (int s, float value, int samples) noexcept
{
    value = juce::jlimit (0.0f, 1.0f, value);
    auto& gain = slotGains[(size_t) s];

    if (! gainTargetsEqual (gain.target, value))
        gain.rampTo (value, juce::jmax (1, samples));
}

// Works in two steps. A change of the tails setting first snaps slots and racks to their resting
// states and gains; a change of active rack or muting then starts the ramps for the switch. Both
// steps run when both kinds of setting change in the same call, so the ramps start from the
// snapped gains.
void DuomereAudioProcessor::applySettingChanges (bool tails, int active, bool mute) noexcept
{
    if (tails != appliedPreserveTails)
    {
        // Every running tail stops at once.
        appliedPreserveTails = tails;

        for (int k = 0; k < numRacks; ++k)
        {
            const int sel = crossfadeTargets[(size_t) k].load() >= 0.5f ? 1 : 0;

            // The generation is noted only when the selection really moves; a slot that stays
            // selected keeps its earlier one. As selectedSlots is updated here too,
            // advanceRackGainsAndCrossfades will not see the same move again and start a tail for
            // it.
            if (sel != selectedSlots[(size_t) k])
                selectedSinceGenerations[(size_t) (k * 2 + sel)] = nextGeneration.load();

            selectedSlots[(size_t) k] = sel;

            for (int slot = 0; slot < 2; ++slot)
            {
                const int s = k * 2 + slot;
                slotSoundStates[(size_t) s] = slot == sel ? Active : Idle;
                slotGains[(size_t) s].setImmediate (slot == sel ? 1.0f : 0.0f);
                slotInTail[(size_t) s].store (false, std::memory_order_release);
            }

            // With muting on only the active rack is heard; with it off all of them are.
            const bool audible = ! mute || k == active;
            rackInputGains[(size_t) k].setImmediate (audible ? 1.0f : 0.0f);
            rackOutputGains[(size_t) k].setImmediate (audible ? 1.0f : 0.0f);
            rackSoundStates[(size_t) k] = audible ? Active : Idle;
            rackTailSamples[(size_t) k] = 0;
            rackSilenceSamples[(size_t) k] = 0;
        }
    }

    // Nothing below may run on an ordinary chunk, or the ramps and tail counters would start
    // afresh each time.
    if (active == appliedActiveRack && (mute ? 1 : 0) == appliedMuteInactiveRacks)
        return;

    // Kept before it is overwritten, because the rack being left must ring out even if its output
    // gain is still low.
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
            // Without muting every rack comes up to full gain, including one that was ringing out
            // or fading.
            rackSoundStates[(size_t) k] = Active;
            input.rampTo (1.0f, sw);
            output.rampTo (1.0f, sw);
        }
        else if (! tails)
        {
            // The racks being left are marked Idle at once although their output is still ramping
            // down. They stay audible for that ramp because mixIntoOutput decides what is heard by
            // gain, not by this state.
            rackSoundStates[(size_t) k] = k == active ? Active : Idle;
            input.setImmediate (1.0f);
            output.rampTo (k == active ? 1.0f : 0.0f, sw);
        }
        else if (k == active)
        {
            // A rack that becomes active again during its tail drops the tail counts. Its input
            // comes in over the switch time, while its output, possibly part way through a
            // fade-out, returns to full within 5 ms.
            rackSoundStates[(size_t) k] = Active;
            rackTailSamples[(size_t) k] = rackSilenceSamples[(size_t) k] = 0;
            input.rampTo (1.0f, sw);
            output.rampTo (1.0f, fiveMs);
        }
        else if (k == old || output.current > inaudibleGain)
        {
            // The rack keeps sounding while its input fades out.
            rackSoundStates[(size_t) k] = Tail;
            // The counts start at zero for the new tail. The output goes to full so that the tail
            // is heard at its own level; mixIntoOutput starts measuring it once the input gain is
            // inaudible.
            rackTailSamples[(size_t) k] = rackSilenceSamples[(size_t) k] = 0;
            input.rampTo (0.0f, sw);
            output.rampTo (1.0f, fiveMs);
        }
        else
        {
            // This rack was neither active nor audible. Target and remaining length are set
            // directly, which cancels any ramp without touching the current values.
            rackSoundStates[(size_t) k] = Idle;
            input.target = 0.0f;
            input.remaining = 0;
            output.target = 0.0f;
            output.remaining = 0;
        }
    }
}

// Moves each rack's input gain and crossfade on by n samples and leaves the resulting slot gains
// in slotGainCurves and slotCrossfadeGains. It has to run before mixIntoOutput in a chunk, since
// that reads these curves when tails are off and the slot and rack states set here and in
// applySettingChanges.
void DuomereAudioProcessor::advanceRackGainsAndCrossfades (int n, bool tails) noexcept
{
    // Racks that fade together (a bank change, say) follow the same curve: it is computed once.
    struct CurveEnds
    {
        // In order: cosine at start and end, sine at start and end, then the root of the rack gain
        // at start and end. An entry is valid only once its curveComputed flag is set.
        float values[6];
    };

    CurveEnds curveEnds[numRacks];
    bool curveComputed[numRacks] = {};

    for (int k = 0; k < numRacks; ++k)
    {
        auto& input = rackInputGains[(size_t) k];
        // Read before the advance, so g0 and g1 are the gains at the two ends of this chunk.
        const float g0 = rootOfGain (input.current);
        input.advance (n);
        const float g1 = rootOfGain (input.current);

        // Loaded once, so the selection and the ramp below work from the same value even if
        // another thread changes the target meanwhile.
        const float target = crossfadeTargets[(size_t) k].load();
        crossfadeTargetsSeen[(size_t) k] = target;
        // A target of exactly 0.5 selects the second slot, by the same rule as in
        // applySettingChanges.
        const int sel = target >= 0.5f ? 1 : 0;

        if (sel != selectedSlots[(size_t) k])
        {
            // The selection moves when the crossfade starts, not half way.
            const int oldSlot = k * 2 + selectedSlots[(size_t) k];
            const int newSlot = k * 2 + sel;
            // Overwritten only after oldSlot was taken from it.
            selectedSlots[(size_t) k] = sel;
            selectedSinceGenerations[(size_t) newSlot] = nextGeneration.load();

            if (tails)
            {
                // The old slot's gain is left as it is, so it rings on until detectSlotTails fades
                // it. The new slot may itself still be ringing or fading out from an earlier
                // selection, so its tail mark is removed and its gain is brought back to 1.
                slotSoundStates[(size_t) oldSlot] = Tail;
                slotTailSamples[(size_t) oldSlot] = slotSilenceSamples[(size_t) oldSlot] = 0;
                slotInTail[(size_t) oldSlot].store (true, std::memory_order_release);
                slotSoundStates[(size_t) newSlot] = Active;
                slotInTail[(size_t) newSlot].store (false, std::memory_order_release);
                setSlotGainTarget (newSlot, 1.0f, samplesForMs (5.0));
            }
            else
            {
                // The old slot turns Idle while the crossfade is still running; without tails the
                // mix follows the curve and not this state.
                slotSoundStates[(size_t) oldSlot] = Idle;
                slotSoundStates[(size_t) newSlot] = Active;
                slotInTail[(size_t) oldSlot].store (false, std::memory_order_release);
                slotInTail[(size_t) newSlot].store (false, std::memory_order_release);
            }
        }

        auto& position = crossfadePositions[(size_t) k];

        // A target within the tolerance of gainTargetsEqual starts no ramp, and a running ramp is
        // not restarted while its target stays the same.
        if (target != position.target && ! gainTargetsEqual (target, position.target))
            position.rampTo (target, juce::jmax (1, crossfadeSamples[(size_t) k].load()));

        const float p0 = position.current;
        position.advance (n);
        const float p1 = position.current;

        // The cosine and sine of the last position are kept: a rack that does not fade needs
        // none, a fading one two per chunk, and none when an earlier rack is at the same place.
        const auto moveTrigTo = [this, k] (float p)
        {
            auto& trigPosition = trigPositions[(size_t) k];

            if (p == trigPosition)
                return;

            trigPosition = p;

            // Only racks before this one are searched, as they already hold their values for the
            // end of this chunk. The bit comparison keeps −0 and +0 apart, whose sines differ in
            // sign.
            for (int j = 0; j < k; ++j)
            {
                if (std::memcmp (&trigPositions[(size_t) j], &p, sizeof (p)) == 0)
                {
                    trigCos[(size_t) k] = trigCos[(size_t) j];
                    trigSin[(size_t) k] = trigSin[(size_t) j];
                    return;
                }
            }

            const float halfPi = juce::MathConstants<float>::halfPi;
            trigCos[(size_t) k] = std::cos (p * halfPi);
            trigSin[(size_t) k] = std::sin (p * halfPi);
        };

        // The start must come before the end. In a continuing fade p0 is the position kept from
        // the last chunk, so this call costs nothing, and p1 is then kept for the next one. The
        // values are copied out because the second call overwrites them.
        moveTrigTo (p0);
        const float cos0 = trigCos[(size_t) k], sin0 = trigSin[(size_t) k];
        moveTrigTo (p1);
        const float cos1 = trigCos[(size_t) k], sin1 = trigSin[(size_t) k];
        auto& a = slotGainCurves[(size_t) (k * 2)];
        auto& b = slotGainCurves[(size_t) (k * 2 + 1)];
        // At position 0.5 with a rack gain of 0.25 each slot gets 0.5 × 0.7071 = 0.3536, and the
        // two squares add up to 0.25, the rack's gain.
        a.startGain = g0 * cos0;
        b.startGain = g0 * sin0;
        a.endGain = g1 * cos1;
        b.endGain = g1 * sin1;
        // Only a moving position needs the equal-power curve. If just the rack gain changes,
        // slotMixGains uses a straight ramp between these two ends.
        a.moving = b.moving = p0 != p1;

        if (a.moving)
        {
            const CurveEnds ends { { cos0, cos1, sin0, sin1, g0, g1 } };
            // A source equal to k means that no earlier rack has the same curve, which also ends
            // the search at the first match.
            int source = k;

            // Compared bit for bit: a −0 where another rack has +0 would not give the same gains.
            for (int j = 0; j < k && source == k; ++j)
                if (curveComputed[j] && std::memcmp (&curveEnds[j], &ends, sizeof (ends)) == 0)
                    source = j;

            if (source == k)
            {
                // Between the chunk's ends the (cos, sin) pair is interpolated and brought back to
                // unit length, so gainA² + gainB² equals the rack's power at every sample.
                equalPowerGains (crossfadeGains.getWritePointer (k * 2), crossfadeGains.getWritePointer (k * 2 + 1), n,
                                 cos0, cos1, sin0, sin1, g0, g1);
                curveEnds[k] = ends;
                curveComputed[k] = true;
            }

            // These may point at an earlier rack's rows, so the rows are to be read only. They
            // hold this chunk's gains and are overwritten when a later chunk computes a curve in
            // them.
            slotCrossfadeGains[(size_t) (k * 2)] = crossfadeGains.getReadPointer (source * 2);
            slotCrossfadeGains[(size_t) (k * 2 + 1)] = crossfadeGains.getReadPointer (source * 2 + 1);
        }
    }
}

// Returns the gains for one chunk, or null for constant unity, which the mixing loops take as no
// multiplication. Each row of rampGains holds one result at a time: slots use row s and racks row
// numSlots + k, so gains needed together do not overwrite each other.
const float* DuomereAudioProcessor::gainsOf (float g0, float g1, int row, int n) noexcept
{
    if (g0 == g1 && g0 == 1.0f)
        return nullptr;

    auto* gains = rampGains.getWritePointer (row);

    if (g0 == g1)
    {
        juce::FloatVectorOperations::fill (gains, g0, n);
    }
    else
    {
        // From 0 to 1 over 4 samples gives 0, 0.25, 0.5 and 0.75; the end value belongs to the
        // next chunk's first sample.
        const float step = (g1 - g0) / (float) n;

        for (int i = 0; i < n; ++i)
            gains[i] = g0 + (float) i * step;
    }

    return gains;
}

// With tails on, a slot's level comes from its own ramp, h0 to h1, and the crossfade curve is not
// applied here. With tails off h0 and h1 are ignored and the curve decides.
const float* DuomereAudioProcessor::slotMixGains (int s, float h0, float h1, bool tails, int n) noexcept
{
    if (tails)
        return gainsOf (h0, h1, s, n);

    const auto& curve = slotGainCurves[(size_t) s];
    return curve.moving ? slotCrossfadeGains[(size_t) s] : gainsOf (curve.startGain, curve.endGain, s, n);
}

// Converts both limits to samples: 0.4 s of silence at 48000 Hz is 19200 samples, and a maximum
// tail of 10 s would be 480000.
DuomereAudioProcessor::TailLimits DuomereAudioProcessor::tailLimits() const noexcept
{
    const double rate = currentSampleRate.load (std::memory_order_relaxed);
    return { (std::uint64_t) juce::roundToInt (rate * 0.4),
             (std::uint64_t) std::llround (maximumTailSeconds.load (std::memory_order_relaxed) * rate) };
}

// Adds the chunk to the counters and tells whether either limit is reached. The silence must be
// unbroken, since one loud chunk sets its count back to zero, whereas the total length goes on
// counting and ends even a tail that never falls silent. At 48000 Hz with chunks of 480 samples,
// 40 silent chunks in a row end it.
bool DuomereAudioProcessor::tailHasEnded (bool silent, int n, std::uint64_t& tailSamples, std::uint64_t& silenceSamples,
                                          const TailLimits& limits) noexcept
{
    tailSamples += (std::uint64_t) n;
    silenceSamples = silent ? silenceSamples + (std::uint64_t) n : 0;
    return silenceSamples >= limits.silence || tailSamples >= limits.tail;
}

// Measures the slots in the Tail state and starts a 50 ms fade for those that have ended. Returns
// true if at least one fade was started in this call.
bool DuomereAudioProcessor::detectSlotTails (int n)
{
    TailLimits limits {};
    bool limitsRead = false;
    bool ended = false;

    for (int s = 0; s < numSlots; ++s)
    {
        if (slotSoundStates[(size_t) s] != Tail)
            continue;

        // A mono plug-in's output is channel 0 alone: slotOutput reads it for both.
        const bool silent = slotBuffers[(size_t) s].hasBeenCleared()
                         || ! soundsAboveSilence (slotOutput (s, 0), slotOutput (s, 1), n);

        // The limits are worked out only when a slot is ringing, and once for all slots.
        if (! limitsRead)
        {
            limits = tailLimits();
            limitsRead = true;
        }

        if (tailHasEnded (silent, n, slotTailSamples[(size_t) s], slotSilenceSamples[(size_t) s], limits))
        {
            // Leaving Tail keeps the slot from being measured again. mixIntoOutput turns it Idle
            // when the fade is through.
            slotSoundStates[(size_t) s] = FadingOut;
            setSlotGainTarget (s, 0.0f, samplesForMs (50.0));
            ended = true;
        }
    }

    return ended;
}

// First advances the gains and notes for each rack which slots are heard and with what gains, then
// writes the output. If all heard gains are unity the sources go to writePlainSum; otherwise the
// racks are added up one after another with their gains. It moves the ramps on, so it must run
// exactly once per chunk.
void DuomereAudioProcessor::mixIntoOutput (juce::AudioBuffer<float>& output, int n, bool tails, bool mute)
{
    // Filled field by field below: zeroing the whole array costs more than the rest.
    struct RackMix
    {
        // Filled from the front with the slots that are heard: if only the second slot of rack 1
        // sounds, slots[0] is 3 and numSources is 1.
        int slots[2];
        const float* gains[2];
        int numSources;     // slots heard
        bool ownBuffer;     // summed into the rack buffer first (a rack ringing out)
        const float* rackGains;
        bool heard;
    };

    RackMix mixes[numRacks];
    bool allUnity = true;

    for (int k = 0; k < numRacks; ++k)
    {
        auto& mix = mixes[k];
        mix.slots[0] = mix.slots[1] = 0;
        mix.gains[0] = mix.gains[1] = nullptr;
        mix.numSources = 0;
        mix.rackGains = nullptr;

        for (int slot = 0; slot < 2; ++slot)
        {
            const int s = k * 2 + slot;
            const bool silent = slotBuffers[(size_t) s].hasBeenCleared();

            if (tails)
            {
                auto& gain = slotGains[(size_t) s];
                // The ramp advances even when the slot's buffer is silent, so fades keep their
                // timing and can finish.
                const float h0 = gain.current;
                gain.advance (n);
                const float h1 = gain.current;

                if (! silent && (h0 != 0.0f || h1 != 0.0f))
                {
                    mix.slots[mix.numSources] = s;
                    mix.gains[mix.numSources++] = h0 == 1.0f && h1 == 1.0f ? nullptr : slotMixGains (s, h0, h1, true, n);
                }

                // The target is checked as well, since a slot that was just selected again can
                // still have a tiny current gain while it ramps up.
                if (slotSoundStates[(size_t) s] == FadingOut && gain.current <= inaudibleGain && gain.target <= inaudibleGain)
                {
                    slotSoundStates[(size_t) s] = Idle;
                    slotInTail[(size_t) s].store (false, std::memory_order_release);
                }
            }
            else if (! silent)
            {
                const auto& curve = slotGainCurves[(size_t) s];

                // Both ends must be zero for the slot to be left out; a slot fading in starts from
                // zero but is heard within the chunk.
                if (curve.moving || curve.startGain != 0.0f || curve.endGain != 0.0f)
                {
                    mix.slots[mix.numSources] = s;
                    mix.gains[mix.numSources++] = slotMixGains (s, 0.0f, 0.0f, false, n);
                }
            }
        }

        // A rack ringing out is summed into its own buffer, whose level ends the tail.
        mix.ownBuffer = tails && mute && rackSoundStates[(size_t) k] == Tail
                     && rackInputGains[(size_t) k].current <= inaudibleGain;

        if (mix.ownBuffer)
        {
            auto& rack = rackBuffers[(size_t) k];

            // Clearing marks the buffer as cleared, so detectRackTail counts the chunk as silent
            // without scanning it.
            if (mix.numSources == 0)
                rack.clear();
            else
                for (int channel = 0; channel < 2; ++channel)
                    mixSamples (false, mix.numSources, rack.getWritePointer (channel),
                                slotOutput (mix.slots[0], channel), mix.gains[0],
                                mix.numSources > 1 ? slotOutput (mix.slots[1], channel) : nullptr, mix.gains[1], nullptr, n);

            // The buffer holds the slots before the rack's output gain, so the tail is judged by
            // its own level. Called before that gain advances, so a fade it starts already takes
            // effect in this chunk.
            detectRackTail (k, n);
        }

        auto& gain = rackOutputGains[(size_t) k];
        const float a0 = rootOfGain (gain.current);
        gain.advance (n);
        const float a1 = rootOfGain (gain.current);
        mix.heard = mix.numSources > 0 && (a0 != 0.0f || a1 != 0.0f);

        if (mix.heard)
        {
            // Uses the rows after the slots' rows, because the slot gains in rampGains are still
            // needed when the output is written.
            mix.rackGains = a0 == 1.0f && a1 == 1.0f ? nullptr : gainsOf (a0, a1, numSlots + k, n);
            allUnity = allUnity && ! mix.ownBuffer && mix.rackGains == nullptr && mix.gains[0] == nullptr
                    && (mix.numSources < 2 || mix.gains[1] == nullptr);
        }

        // Stored only when the value changes, which spares a write to shared memory on most
        // chunks.
        if (publishedRackOutputGains[(size_t) k].load (std::memory_order_relaxed) != a1)
            publishedRackOutputGains[(size_t) k].store (a1, std::memory_order_release);

        if (rackSoundStates[(size_t) k] == FadingOut && gain.current <= inaudibleGain && gain.target <= inaudibleGain)
            rackSoundStates[(size_t) k] = Idle;
    }

    // Also true when no rack is heard; lastPlainSum then has zero racks and the output is cleared.
    lastMixWasPlain = allUnity;

    if (allUnity)
    {
        // Nothing fades: every output channel is the plain sum of the heard slots.
        auto& sum = lastPlainSum;
        // The reset also covers second-slot entries that are not filled below, so they compare
        // equal between the channels.
        sum = {};
        sum.sameSources = true;

        for (const auto& mix : mixes)
        {
            if (! mix.heard)
                continue;

            for (int channel = 0; channel < 2; ++channel)
            {
                // Racks are packed in the order heard: if racks 0 and 2 sound, rack 2 takes
                // entries 2 and 3.
                sum.sources[channel][2 * sum.racks] = slotOutput (mix.slots[0], channel);

                if (mix.numSources > 1)
                    sum.sources[channel][2 * sum.racks + 1] = slotOutput (mix.slots[1], channel);
            }

            // The pointers are compared, not the samples. They are equal where slotOutput gives
            // the same channel for both sides, as for a mono plug-in.
            sum.sameSources = sum.sameSources && sum.sources[0][2 * sum.racks] == sum.sources[1][2 * sum.racks]
                           && sum.sources[0][2 * sum.racks + 1] == sum.sources[1][2 * sum.racks + 1];

            // The bit belongs to the packed position, not to k, to match the layout of the
            // sources. It must be set before racks is incremented.
            if (mix.numSources > 1)
                sum.pairs |= 1 << sum.racks;

            ++sum.racks;
        }

        writePlainSum (output, n, sum);
        return;
    }

    const int numOutputs = output.getNumChannels();

    // The first rack heard is written into the output, the others added.
    bool written = false;

    for (int k = 0; k < numRacks; ++k)
    {
        const auto& mix = mixes[k];

        if (! mix.heard)
            continue;

        for (int channel = 0; channel < numOutputs; ++channel)
        {
            auto* destination = output.getWritePointer (channel);
            // Output channels past the second repeat the right side.
            const int from = juce::jmin (channel, 1);

            // The slot gains are already in the rack buffer, so only the rack's output gain is
            // applied to it.
            if (mix.ownBuffer)
                mixSamples (written, 1, destination, rackBuffers[(size_t) k].getReadPointer (from), nullptr,
                            nullptr, nullptr, mix.rackGains, n);
            else
                mixSamples (written, mix.numSources, destination, slotOutput (mix.slots[0], from), mix.gains[0],
                            mix.numSources > 1 ? slotOutput (mix.slots[1], from) : nullptr, mix.gains[1], mix.rackGains, n);
        }

        // Set after the channel loop, so the first rack heard overwrites every channel and no old
        // samples remain.
        written = true;
    }

    if (! written)
        output.clear();
}

void DuomereAudioProcessor::writePlainSum (juce::AudioBuffer<float>& output, int n, const PlainSum& sum) noexcept
{
    // Zero racks must be caught here, since sumRacks has no case for it and would read sources
    // that were not set.
    if (sum.racks == 0)
    {
        output.clear();
        return;
    }

    // A channel whose sources equal the previous channel's (mono plug-ins, channels past the
    // stereo pair) is a copy of it.
    for (int channel = 0; channel < output.getNumChannels(); ++channel)
    {
        auto* destination = output.getWritePointer (channel);

        // Relies on the channels being written in ascending order. With four outputs, channels 2
        // and 3 end up as copies of channel 1.
        if (channel > 1 || (channel == 1 && sum.sameSources))
            juce::FloatVectorOperations::copy (destination, output.getReadPointer (channel - 1), n);
        else
            sumRacks (sum.racks, sum.pairs, destination, sum.sources[channel], n);
    }
}

// Expects the rack buffer to hold this chunk's sum already. Once the tail ends the state leaves
// Tail, so mixIntoOutput stops using the rack buffer from the next chunk and mixes the slots
// directly while the output fades over 50 ms.
void DuomereAudioProcessor::detectRackTail (int k, int n)
{
    const auto& buffer = rackBuffers[(size_t) k];
    const bool silent = buffer.hasBeenCleared() || ! soundsAboveSilence (buffer.getReadPointer (0), buffer.getReadPointer (1), n);

    if (tailHasEnded (silent, n, rackTailSamples[(size_t) k], rackSilenceSamples[(size_t) k], tailLimits()))
    {
        rackSoundStates[(size_t) k] = FadingOut;
        rackOutputGains[(size_t) k].rampTo (0.0f, samplesForMs (50.0));
    }
}
}
