#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

namespace tavolin::bridge
{
/** What the waiter reads of the engine: a slot's applied generation and program (0 for a bad address).
    Both must be safe to call from any thread without locks. */
struct SlotReader
{
    std::function<uint64_t (int rack, int slot)> generation;
    std::function<int (int rack, int slot)> program;
    /** The engine's settle time: the longest and the default wait after the slots are ready. */
    double settleMs = 0.0;
    /** Milliseconds of audio during which the engine held a slot's change back for a crossfade of its own
        (it only grows); that time does not count against the time limit. None: never held. */
    std::function<double (int rack, int slot)> crossfadeHoldMs {};
    /** The clock of the time limit and the settle time, in milliseconds. None: the wall clock. */
    std::function<double()> clockMs {};
};

/** Waits until every slot of a first reply's "waitSlots" has applied its program at its generation, then
    lets it settle ("waitSettleMs", from 0 to the reader's settle time, which is also the default). False when there is nothing to wait for, a slot
    moved on to a later generation or applied another program, the time limit ("waitTimeoutMs", apart
    from the longest crossfade hold of a waited slot) passed, or shouldStop returned true. Runs on the
    bridge or a preparation thread, never on the message thread. */
bool waitForSlots (const juce::var& firstReply, const std::function<bool()>& shouldStop, const SlotReader& reader);

/** The re-check of "finishPreparation": ready stays true only while every element of waitSlots still
    reports its generation and program now. A missing, empty or non-array waitSlots leaves ready as is. */
bool slotsStillReady (const juce::var& waitSlots, bool ready, const SlotReader& reader);
}
