#include <gtest/gtest.h>

#include "bridge/DuomereServer.h"
#include "bridge/SlotWaiter.h"

#include <atomic>
#include <thread>

namespace tavolin::bridge
{
namespace
{
/** Six slots whose applied generation and program a test changes from any thread. */
struct FakeSlots
{
    std::atomic<uint64_t> generations[6] {};
    std::atomic<int> programs[6] {};

    void apply (int rack, int slot, uint64_t generation, int program)
    {
        programs[rack * 2 + slot] = program;
        generations[rack * 2 + slot] = generation;
    }

    SlotReader reader()
    {
        auto valid = [] (int rack, int slot) { return rack >= 0 && rack < 3 && slot >= 0 && slot < 2; };
        return { [this, valid] (int r, int s) { return valid (r, s) ? generations[r * 2 + s].load() : 0; },
                 [this, valid] (int r, int s) { return valid (r, s) ? programs[r * 2 + s].load() : 0; },
                 250.0 };
    }
};

juce::var firstReply (std::initializer_list<WaitSlot> slots, juce::var timeoutMs, juce::var settleMs = {})
{
    juce::Array<juce::var> list;
    for (const auto& s : slots)
        list.add (s.toVar());

    auto* o = new juce::DynamicObject();
    o->setProperty ("waitSlots", list);
    if (! timeoutMs.isVoid())
        o->setProperty ("waitTimeoutMs", timeoutMs);
    if (! settleMs.isVoid())
        o->setProperty ("waitSettleMs", settleMs);
    return juce::var (o);
}

const auto never = [] { return false; };

double elapsedMs (double start) { return juce::Time::getMillisecondCounterHiRes() - start; }
}

TEST (SlotWaiter, ReadySlotWaitsOnlyTheClampedSettleTime)
{
    FakeSlots slots;
    slots.apply (1, 0, 7, 5);

    // Without a settle time the waiter asks whether to stop only before and after its one pass: it never
    // waited. With one, it waits at least the clamped time; a request of a minute that was not clamped
    // would keep it far beyond the limit here, which only guards against that.
    struct Case { juce::var settle; bool settles; };
    for (const auto& c : { Case { 0, false }, Case { -5, false }, Case { 60000, true }, Case { {}, true } })
    {
        int stopChecks = 0;
        const auto start = juce::Time::getMillisecondCounterHiRes();
        EXPECT_TRUE (waitForSlots (firstReply ({ { 1, 0, 5, 7 } }, 2000.0, c.settle), [&] { ++stopChecks; return false; },
                                   slots.reader()));

        if (c.settles)
        {
            EXPECT_GE (elapsedMs (start), 250.0) << c.settle.toString();
            EXPECT_LT (elapsedMs (start), 30000.0) << c.settle.toString();
        }
        else
        {
            EXPECT_EQ (stopChecks, 2) << c.settle.toString();
        }
    }
}

TEST (SlotWaiter, WaitsUntilTheSlotReportsItsGeneration)
{
    FakeSlots slots;
    std::thread audio ([&] { juce::Thread::sleep (50); slots.apply (0, 1, 3, 9); });
    EXPECT_TRUE (waitForSlots (firstReply ({ { 0, 1, 9, 3 } }, 5000.0, 0), never, slots.reader()));
    audio.join();
}

TEST (SlotWaiter, FailsAtOnceWhenSupersededOrWrongProgram)
{
    FakeSlots slots;
    slots.apply (0, 0, 8, 5);
    slots.apply (0, 1, 4, 6);

    // At once: in the first pass, before the waiter ever sleeps and asks again whether to stop.
    int stopChecks = 0;
    const auto counting = [&] { ++stopChecks; return false; };
    EXPECT_FALSE (waitForSlots (firstReply ({ { 0, 0, 5, 7 } }, 60000.0), counting, slots.reader()));     // newer generation
    EXPECT_FALSE (waitForSlots (firstReply ({ { 0, 1, 5, 4 } }, 60000.0), counting, slots.reader()));     // other program
    // The second slot moved on while the first is still pending.
    EXPECT_FALSE (waitForSlots (firstReply ({ { 1, 0, 5, 99 }, { 0, 0, 5, 7 } }, 60000.0), counting, slots.reader()));
    EXPECT_EQ (stopChecks, 3);
}

TEST (SlotWaiter, NothingToWaitForOrNoTimeGivesFalse)
{
    FakeSlots slots;
    auto* noSlots = new juce::DynamicObject();
    noSlots->setProperty ("waitTimeoutMs", 2000.0);
    EXPECT_FALSE (waitForSlots (juce::var (noSlots), never, slots.reader()));
    EXPECT_FALSE (waitForSlots (firstReply ({}, 2000.0), never, slots.reader()));
    EXPECT_FALSE (waitForSlots (firstReply ({ { 0, 0, 5, 1 } }, {}), never, slots.reader()));         // one pass only
    EXPECT_FALSE (waitForSlots (firstReply ({ { 5, 0, 5, 1 } }, 30.0), never, slots.reader()));       // bad rack: time limit
}

TEST (SlotWaiter, StopDuringTheSettleTimeGivesFalse)
{
    FakeSlots slots;
    slots.apply (2, 1, 1, 1);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    const auto stopAfter50 = [start] { return elapsedMs (start) > 50; };
    EXPECT_FALSE (waitForSlots (firstReply ({ { 2, 1, 1, 1 } }, 2000.0, 250), stopAfter50, slots.reader()));
}

TEST (SlotWaiter, FinishRecheckUsesTheGenerationAppliedNow)
{
    FakeSlots slots;
    slots.apply (0, 1, 5, 10);
    const auto wanted = firstReply ({ { 0, 1, 10, 5 } }, 0)["waitSlots"];

    EXPECT_TRUE (slotsStillReady (wanted, true, slots.reader()));
    EXPECT_FALSE (slotsStillReady (wanted, false, slots.reader()));
    slots.apply (0, 1, 6, 10);
    EXPECT_FALSE (slotsStillReady (wanted, true, slots.reader()));
    EXPECT_TRUE (slotsStillReady (juce::var(), true, slots.reader()));
}
}
