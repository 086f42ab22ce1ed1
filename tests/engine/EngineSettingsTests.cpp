/*
 * Pins down how the engine's settings and readings behave at their edges. Out-of-range values are
 * set on a fresh engine and read back, invalid rack and slot numbers are queried, and defaults are
 * compared with the values after prepareToPlay. The last test drives blocks through a prepared
 * engine to show that peak measuring depends on recent reads while the chunk count does not.
 */
#include <gtest/gtest.h>

#include "FakePlugins.h"

namespace tavolin::test
{
TEST (EngineSettings, GainsAndLimitsAreClamped)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();

    // Finite gains are held between -60 and 6 dB; infinity and NaN become 0 dB, the neutral gain,
    // rather than a limit.
    struct GainCase { float set; float stored; };
    for (const auto& c : { GainCase { 0.0f, 0.0f }, { inf, 0.0f }, { nan, 0.0f }, { 12.0f, 6.0f }, { -80.0f, -60.0f }, { -3.5f, -3.5f } })
    {
        DuomereAudioProcessor engine (nullptr);
        engine.setGuitarGainDb (c.set);
        EXPECT_FLOAT_EQ (engine.getGuitarGainDb(), c.stored) << "guitar gain " << c.set;
    }

    // Set in dB, read back as a linear factor: -40 dB is held at -18 dB, about 0.126. Programs 0
    // and 129 lie outside 1 to 128, so the nearest valid program is read to show that the write
    // did not land there.
    struct PresetCase { int program; float dB; int readProgram; float linear; };
    for (const auto& c : { PresetCase { 1, nan, 1, 1.0f }, { 5, -40.0f, 5, std::pow (10.0f, -18.0f / 20.0f) },
                           { 128, 10.0f, 128, std::pow (10.0f, 6.0f / 20.0f) }, { 0, -6.0f, 1, 1.0f }, { 129, -6.0f, 128, 1.0f } })
    {
        DuomereAudioProcessor engine (nullptr);
        engine.setPresetGainDb (1, c.program, c.dB);
        EXPECT_FLOAT_EQ (engine.getPresetGain (1, c.readProgram), c.linear) << "program " << c.program << " at " << c.dB << " dB";
        EXPECT_FLOAT_EQ (engine.getPresetGain (0, c.readProgram), 1.0f) << "other racks untouched";
    }

    struct TailCase { double set; double stored; };
    for (const auto& c : { TailCase { 0.1, 0.5 }, { 3.0, 3.0 }, { 20.0, 10.0 } })
    {
        DuomereAudioProcessor engine (nullptr);
        engine.setMaxTailSeconds (c.set);
        EXPECT_DOUBLE_EQ (engine.getMaxTailSeconds(), c.stored);
    }

    struct ModeCase { int set; int stored; };
    for (const auto& c : { ModeCase { -3, 0 }, { 1, 1 }, { 7, 2 } })
    {
        DuomereAudioProcessor engine (nullptr);
        engine.setInputMode (c.set);
        EXPECT_EQ (engine.getInputMode(), c.stored);
    }
}

TEST (EngineSettings, BadAddressesGiveNeutralReadings)
{
    DuomereAudioProcessor engine (nullptr);

    // Racks run from 0 to 2 and slots from 0 to 1; an unknown rack reads as standing on slot A.
    EXPECT_TRUE (engine.isSlotASelected (3));
    EXPECT_FALSE (engine.isSlotBSelected (-1));
    EXPECT_EQ (engine.getRackOutputGain (3), 0.0f);
    EXPECT_FALSE (engine.isSlotInTail (0, 2));
    EXPECT_FALSE (engine.isSlotLoaded (3, 0));
    EXPECT_EQ (engine.getSlotJournal (0, 5), nullptr);
    EXPECT_EQ (engine.getSlotGate (3, 0), nullptr);
    EXPECT_EQ (engine.sendProgramChange (3, 0, 1), 0u);
    EXPECT_EQ (engine.getSlotGeneration (0, 2), 0u);
    EXPECT_EQ (engine.getSlotProgram (-1, 0), 0);
    EXPECT_EQ (DuomereAudioProcessor::slotIndexFor (2, 1), 5);
    EXPECT_EQ (DuomereAudioProcessor::slotIndexFor (3, 0), -1);
}

TEST (EngineSettings, ReadingsBeforeAndAfterPreparing)
{
    DuomereAudioProcessor engine (nullptr);
    EXPECT_EQ (engine.getName(), "Tavolin audio engine");
    EXPECT_DOUBLE_EQ (engine.getCurrentSampleRate(), 44100.0);
    EXPECT_EQ (engine.getCurrentBlockSize(), 512);
    EXPECT_DOUBLE_EQ (engine.getTailLengthSeconds(), 3.0);
    engine.setPreserveTails (false);
    EXPECT_DOUBLE_EQ (engine.getTailLengthSeconds(), 0.0);

    engine.prepareToPlay (48000.0, 240);
    EXPECT_DOUBLE_EQ (engine.getBlockDurationMs(), 5.0);

    runBlock (engine, 240);
    // The prepared size is 240, so 480 samples count as two chunks, three with the block before.
    runBlock (engine, 480); // two chunks
    EXPECT_EQ (engine.getCallbackCount(), 3u);
    EXPECT_GT (engine.getMaxCallbackMs(), 0.0);
    engine.resetDiagnostics();
    EXPECT_EQ (engine.getCallbackCount(), 0u);
    EXPECT_EQ (engine.getMaxCallbackMs(), 0.0);
}

TEST (EngineSettings, PeaksAreMeasuredWhileSomebodyReadsThemAndChunksAlwaysCounted)
{
    auto engine = makePreparedEngine (48000.0, 480); // 100 blocks a second
    install (*engine, 0, 0, std::make_unique<FakePlugin>());
    const auto run = [&] (int blocks, float level)
    {
        for (int b = 0; b < blocks; ++b)
            runBlock (*engine, 480, level);
    };

    run (100, 0.2f);
    EXPECT_NEAR (engine->takeInputPeak(), 0.2f, 1e-6f) << "measured in the first seconds";

    run (250, 0.2f);  // read 2.5 s ago: measured for two of them
    // At 10 ms a block, the two-second window closed after 200 of those 250 blocks, so this louder
    // block leaves the peak at 0.2. The read that follows opens the window again.
    run (1, 0.9f);    // nobody has read for longer than two seconds
    EXPECT_NEAR (engine->takeInputPeak(), 0.2f, 1e-6f);
    EXPECT_NEAR (engine->takeOutputPeak(), 0.2f, 1e-6f);

    run (1, 0.9f);    // read just now
    EXPECT_NEAR (engine->takeInputPeak(), 0.9f, 1e-6f);
    EXPECT_NEAR (engine->takeOutputPeak(), 0.9f, 1e-6f);
    // 100 + 250 + 1 + 1, including the blocks whose peaks went unmeasured.
    EXPECT_EQ (engine->getCallbackCount(), 352u);
}
}
