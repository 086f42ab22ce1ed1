#include <gtest/gtest.h>

#include "../engine/FakePlugins.h"
#include "bridge/DuomereServer.h"
#include "host/EngineSlotReader.h"

namespace tavolin::test
{
namespace
{
constexpr double rate = 48000.0;
constexpr int block = 64;
// An audio thread that falls behind: every chunk of 64 samples (1.3 ms of audio) takes 3 ms of the
// clock, so a 500 ms crossfade alone takes longer than the 800 ms a loaded bank is given.
constexpr double clockMsPerChunk = 3.0;
constexpr double bankLimitMs = 800.0;

juce::var waitFor (const WaitSlot& slot)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("waitSlots", juce::Array<juce::var> { slot.toVar() });
    o->setProperty ("waitTimeoutMs", bankLimitMs);
    return juce::var (o);
}

/** Rack 0 with slot A heard (program 1) and B prepared (program 2); returns the engine. */
std::unique_ptr<DuomereAudioProcessor> rackWithBothSlots (bool tails)
{
    auto engine = makePreparedEngine (rate, block);
    engine->setPreserveTails (tails);

    for (int slot = 0; slot < 2; ++slot)
    {
        install (*engine, 0, slot, std::make_unique<FakePlugin>());
        engine->sendProgramChange (0, slot, slot + 1);
    }

    for (int i = 0; i < 8; ++i)
        runBlock (*engine, block);

    return engine;
}
}

// A bank's preset for the slot a 500 ms crossfade is leaving: the engine holds the change until the
// crossfade (and with tails the fade of the ringing tail) is over. That time is the engine's, not the
// loading's, and does not count against the limit; a change that never lands still ends the wait at it.
// Every reading of the waiter's clock runs one chunk, so the outcome does not depend on the machine.
TEST (SlotWaitOnTheEngine, TheEnginesOwnCrossfadeHoldDoesNotCountAgainstTheTimeLimit)
{
    for (const bool tails : { false, true })
    {
        SCOPED_TRACE (testing::Message() << "tails " << tails);
        auto engine = rackWithBothSlots (tails);
        engine->selectSlot (0, 1, 500.0);
        runBlock (*engine, block);

        const auto generation = engine->sendProgramChange (0, 0, 100, {}, false);
        double clock = 0.0;
        auto reader = engineSlotReader (*engine);
        reader.clockMs = [&]
        {
            runBlock (*engine, block);
            return clock += clockMsPerChunk;
        };

        EXPECT_TRUE (bridge::waitForSlots (waitFor ({ 0, 0, 100, (juce::int64) generation }), [] { return false; }, reader));
        EXPECT_EQ (engine->getSlotGeneration (0, 0), generation);
        EXPECT_GT (clock, bankLimitMs) << "the crossfade did not outlast the limit: the case proves nothing";

        // The hold covers the rest of the crossfade and, with tails, the 50 ms fade, to within a few chunks.
        const auto held = engine->getSlotCrossfadeHoldMs (0, 0);
        EXPECT_GE (held, 500.0 - 2 * 1000.0 * block / rate);
        EXPECT_LE (held, 500.0 + (tails ? 50.0 : 0.0) + 4 * 1000.0 * block / rate);

        // A change that is not held and never reported (a later generation than any sent) is given up
        // at the limit, by this clock.
        clock = 0.0;
        EXPECT_FALSE (bridge::waitForSlots (waitFor ({ 0, 1, 2, (juce::int64) generation + 1000 }), [] { return false; }, reader));
        EXPECT_GE (clock, bankLimitMs);
        EXPECT_LE (clock, bankLimitMs + 2 * clockMsPerChunk);
    }
}
}
