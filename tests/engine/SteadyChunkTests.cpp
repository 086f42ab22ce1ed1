#include <gtest/gtest.h>

#include "FakePlugins.h"
#include "fixtures/TestPlugins.h"

#include <cstring>

namespace tavolin::test
{
namespace
{
constexpr double rate = 48000.0;
constexpr int block = 64;

#ifndef TAVOLIN_UNDER_TSAN
/** Three racks of plug-ins, alike in two engines: a real echo and the real test gain in
    rack 0, the real mono compressor and delay in rack 1, a mono plug-in that keeps its
    side-chain in rack 2 (slot B empty until the script fills it). */
std::unique_ptr<DuomereAudioProcessor> makeLoadedEngine (bool tails, bool mute)
{
    auto engine = makePreparedEngine (rate, block);
    engine->setPreserveTails (tails);
    engine->setInactiveRacksMuted (mute);

    const auto load = [&engine] (int rack, int slot, const juce::File& bundle)
    {
        auto instance = instantiate (bundle, rate, block);
        EXPECT_NE (instance, nullptr) << bundle.getFullPathName();
        engine->installSlotInstance (rack, slot, std::move (instance), nullptr, {}, bundle.getFullPathName(), nullptr);
    };

    load (0, 0, testTailBundle());
    load (0, 1, testGainBundle());
    load (1, 0, zamBundle ("ZamComp"));
    load (1, 1, zamBundle ("ZamDelay"));
    install (*engine, 2, 0, std::make_unique<MonoSideChainPlugin> (false));
    return engine;
}

/** What happens before block b, to either engine. */
void runScript (DuomereAudioProcessor& engine, int b, juce::MidiBuffer& midi)
{
    switch (b)
    {
        case 1700: engine.sendProgramChange (0, 1, 3); break;
        case 1800: engine.setPresetGainDb (0, 3, -6.0f); break;
        case 1900: engine.selectSlot (0, 1, 20.0); break;
        case 2050: install (engine, 0, 1, std::make_unique<MonoSideChainPlugin> (true)); break; // the heard slot turns mono
        case 2200: engine.setGuitarGainDb (-3.0f); break;
        case 2300: engine.setPresetGainDb (0, 3, -9.0f); break;
        case 2400: engine.setInputMode (1); break;
        case 2500:
            midi.addEvent (juce::MidiMessage::programChange (1, 7), 10);
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 100), 20);
            break;
        case 2700: engine.selectRack (1, 30.0); break;
        case 3000: install (engine, 2, 1, std::make_unique<FakePlugin>()); break;
        case 3100: engine.setTestToneEnabled (true); break;
        case 3110: engine.setTestToneEnabled (false); break;
        case 3300: engine.setPreserveTails (! engine.getPreserveTails()); break;
        case 3400: install (engine, 1, 0, std::make_unique<FakePlugin> (FakePlugin::Output::rightOnly)); break; // mono to stereo
        case 3500: engine.selectSlot (2, 1, 10.0); break;
        case 3600: engine.sendControlChange (2, 0, 11, 64); break;
        case 3700: engine.selectSlot (0, 0, 15.0); break;
        default: break;
    }
}
#endif
}

#ifndef TAVOLIN_UNDER_TSAN // real plug-ins run threads of their own that the race detector cannot see into
// Chunks in which nothing changes take a short way; it must sound exactly like the full way,
// which an engine whose meters are read on every block always takes.
TEST (SteadyChunks, SoundExactlyLikeTheFullWayThroughEveryKindOfChange)
{
    for (const bool tails : { true, false })
    {
        for (const bool mute : { true, false })
        {
            SCOPED_TRACE (testing::Message() << "tails " << tails << ", mute " << mute);
            auto full = makeLoadedEngine (tails, mute);
            auto steady = makeLoadedEngine (tails, mute);
            juce::int64 clock = 0;
            int firstDifference = -1;

            for (int b = 0; b < 3900 && firstDifference < 0; ++b)
            {
                // Now and then an oversized device block, cut into chunks.
                const int n = b % 500 == 250 ? 3 * block + 17 : block;
                juce::AudioBuffer<float> input (2, n);
                fillSine (input, rate, 220.0, 0.4f, clock);
                clock += n;

                if (b == 2600)
                    input.clear(); // a silent device block

                juce::AudioBuffer<float> a, c;
                a.makeCopyOf (input, true);
                c.makeCopyOf (input, true);
                juce::MidiBuffer midiA, midiC;
                runScript (*full, b, midiA);
                runScript (*steady, b, midiC);

                full->takeInputPeak();
                full->processBlock (a, midiA);
                steady->processBlock (c, midiC);

                for (int channel = 0; channel < 2; ++channel)
                    if (std::memcmp (a.getReadPointer (channel), c.getReadPointer (channel), (size_t) n * sizeof (float)) != 0)
                        firstDifference = b;
            }

            EXPECT_EQ (firstDifference, -1) << "first block that differs";
            EXPECT_EQ (full->getSteadyChunkCount(), 0u);
            EXPECT_GT (steady->getSteadyChunkCount(), 1000u) << "the short way was taken";
        }
    }
}
#endif

// With tails kept, a crossfade and the tail of the slot it left take the short way; the tail
// still ends and fades out on time, and every sample equals the full way's.
TEST (SteadyChunks, ACrossfadeAndTheTailItLeavesMoveOnTheShortWay)
{
    std::unique_ptr<DuomereAudioProcessor> engines[2];

    for (auto& engine : engines)
    {
        engine = makePreparedEngine (rate, block);
        engine->setMaxTailSeconds (1.0);
        install (*engine, 0, 0, std::make_unique<FakePlugin> (FakePlugin::Output::constant, 0.25f));
        install (*engine, 0, 1, std::make_unique<FakePlugin>());
    }

    auto& full = *engines[0];
    auto& quick = *engines[1];
    juce::int64 clock = 0;
    int firstDifference = -1, tailEndedAt = -1;
    std::uint64_t shortDuringFade = 0;

    for (int b = 0; b < 2600 && firstDifference < 0; ++b)
    {
        if (b == 1600)
            for (auto& engine : engines)
                engine->selectSlot (0, 1, 20.0); // 15 chunks

        juce::AudioBuffer<float> input (2, block);
        fillSine (input, rate, 220.0, 0.4f, clock);
        clock += block;
        juce::AudioBuffer<float> a, c;
        a.makeCopyOf (input, true);
        c.makeCopyOf (input, true);
        juce::MidiBuffer midiA, midiC;
        const auto before = quick.getSteadyChunkCount();

        full.takeInputPeak();
        full.processBlock (a, midiA);
        quick.processBlock (c, midiC);

        if (b > 1600 && b < 1616)
            shortDuringFade += quick.getSteadyChunkCount() - before;

        if (tailEndedAt < 0 && b > 1600 && ! quick.isSlotInTail (0, 0))
            tailEndedAt = b;

        for (int channel = 0; channel < 2; ++channel)
            if (std::memcmp (a.getReadPointer (channel), c.getReadPointer (channel), (size_t) block * sizeof (float)) != 0)
                firstDifference = b;
    }

    EXPECT_EQ (firstDifference, -1) << "first block that differs";
    // Slot B fades in over its own 5 ms first (chunks 1600-1603, the last one mixed with that
    // ramp); every chunk of the crossfade after that takes the short way.
    EXPECT_EQ (shortDuringFade, 11u);
    // The constant output never falls silent: the tail ends at the maximum tail time (its 750th
    // chunk, 2349), then fades out over 50 ms (38 chunks).
    EXPECT_EQ (tailEndedAt, 2349 + 37);
    EXPECT_EQ (full.getSteadyChunkCount(), 0u);
}

TEST (SteadyChunks, AHeldSlotFallsSilentAndIsHeardAgainWhenHandedBack)
{
    auto engine = makePreparedEngine (rate, block);
    install (*engine, 0, 0, std::make_unique<FakePlugin> (FakePlugin::Output::constant, 0.25f));

    for (int b = 0; b < 1600; ++b) // past the first seconds, when the meters are measured
        runBlock (*engine, block);

    const auto before = engine->getSteadyChunkCount();
    EXPECT_EQ (runBlock (*engine, block).getSample (0, 0), 0.25f);
    EXPECT_GT (engine->getSteadyChunkCount(), before);

    {
        const ScopedSlotLock lock (*engine->getSlotGate (0, 0));
        EXPECT_EQ (runBlock (*engine, block).getSample (1, 5), 0.0f) << "the engine leaves a held slot alone";
    }

    EXPECT_EQ (runBlock (*engine, block).getSample (1, 5), 0.25f);
    const auto resumed = engine->getSteadyChunkCount();
    runBlock (*engine, block);
    EXPECT_EQ (engine->getSteadyChunkCount(), resumed + 1) << "and takes the short way again";
}

TEST (SteadyChunks, ALockWaitsForAChunkInProgressOnTheShortWay)
{
    auto engine = makePreparedEngine (rate, block);
    auto* plugin = install (*engine, 0, 0, std::make_unique<FakePlugin>());

    for (int b = 0; b < 1600; ++b)
        runBlock (*engine, block);

    const auto before = engine->getSteadyChunkCount();
    EXPECT_TRUE (slotLockWaitsForTheChunkInProgress (*engine, *plugin, block));
    EXPECT_EQ (engine->getSteadyChunkCount(), before + 1) << "the chunk took the short way";
}
}
