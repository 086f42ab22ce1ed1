#include "bridge/SlotWaiter.h"

#include "bridge/DuomereServer.h"

#include <vector>

namespace tavolin::bridge
{
namespace
{
enum class SlotState { ready, pending, failed };

SlotState stateOf (const juce::var& element, const SlotReader& reader)
{
    const auto wanted = WaitSlot::fromVar (element);
    const auto applied = reader.generation (wanted.rack, wanted.slot);
    const auto wantedGeneration = (uint64_t) wanted.generation;

    if (applied > wantedGeneration)
        return SlotState::failed;

    if (applied < wantedGeneration)
        return SlotState::pending;

    return reader.program (wanted.rack, wanted.slot) == wanted.program ? SlotState::ready : SlotState::failed;
}

/** Each waited slot's crossfade hold so far (all 0 without a reader for it). */
std::vector<double> crossfadeHolds (const juce::Array<juce::var>& slots, const SlotReader& reader)
{
    std::vector<double> holds;

    for (const auto& element : slots)
    {
        const auto wanted = WaitSlot::fromVar (element);
        holds.push_back (reader.crossfadeHoldMs ? reader.crossfadeHoldMs (wanted.rack, wanted.slot) : 0.0);
    }

    return holds;
}

/** The longest hold of one slot since the start. Holds of different slots overlap when one crossfade
    leaves them all, so they are not added up. */
double longestHoldSince (const std::vector<double>& atStart, const std::vector<double>& now)
{
    double longest = 0.0;

    for (size_t i = 0; i < atStart.size() && i < now.size(); ++i)
        longest = juce::jmax (longest, now[i] - atStart[i]);

    return longest;
}
}

bool waitForSlots (const juce::var& firstReply, const std::function<bool()>& shouldStop, const SlotReader& reader)
{
    const auto* slots = firstReply["waitSlots"].getArray();

    if (slots == nullptr || slots->isEmpty())
        return false;

    const auto now = [&reader] { return reader.clockMs ? reader.clockMs() : juce::Time::getMillisecondCounterHiRes(); };
    const auto holdsAtStart = crossfadeHolds (*slots, reader);
    const auto deadline = now() + (double) firstReply.getProperty ("waitTimeoutMs", 0.0);

    if (shouldStop())
        return false;

    for (;;)
    {
        bool allReady = true;

        // Every element is looked at in every pass, so a later slot that moved on ends the wait at once.
        for (const auto& element : *slots)
        {
            const auto state = stateOf (element, reader);

            if (state == SlotState::failed)
                return false;

            if (state == SlotState::pending)
                allReady = false;
        }

        if (allReady)
            break;

        // Time the engine held a change back for a crossfade it was running is not the loading's.
        if (now() >= deadline + longestHoldSince (holdsAtStart, crossfadeHolds (*slots, reader)))
            return false;

        juce::Thread::sleep (1);

        if (shouldStop())
            return false;
    }

    const auto settleMs = juce::jlimit (0.0, reader.settleMs, (double) firstReply.getProperty ("waitSettleMs", reader.settleMs));
    const auto settleEnd = now() + settleMs;

    while (now() < settleEnd)
    {
        if (shouldStop())
            return false;

        juce::Thread::sleep (1);
    }

    return ! shouldStop();
}

bool slotsStillReady (const juce::var& waitSlots, bool ready, const SlotReader& reader)
{
    if (const auto* slots = waitSlots.getArray())
    {
        for (const auto& element : *slots)
        {
            if (! ready)
                break;

            const auto wanted = WaitSlot::fromVar (element);
            ready = reader.generation (wanted.rack, wanted.slot) == (uint64_t) wanted.generation
                    && reader.program (wanted.rack, wanted.slot) == wanted.program;
        }
    }

    return ready;
}
}
