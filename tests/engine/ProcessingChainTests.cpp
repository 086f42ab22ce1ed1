/*
 * Drives the audio engine block by block and checks what the plug-ins receive and what comes out.
 * A test prepares an engine, installs plug-ins by rack and slot, then processes a buffer in place
 * with its MIDI. The fake plug-ins record the size and events of the chunks they are handed, while
 * the buffer shows the audible result. State such as queued program changes, held-back MIDI, gain
 * ramps and peaks carries over between blocks, so several tests run a block first and forget its
 * record before the one they examine.
 */
#include <gtest/gtest.h>

#include "FakePlugins.h"
#include "fixtures/TestPlugins.h"

namespace tavolin::test
{
namespace
{
// Needs at least two channels, as both the first and the second are filled. Further channels start
// silent, so a signal found there later was put there by the engine.
juce::AudioBuffer<float> stereoInput (int n, float left, float right, int channels = 2)
{
    juce::AudioBuffer<float> buffer (channels, n);
    buffer.clear();
    juce::FloatVectorOperations::fill (buffer.getWritePointer (0), left, n);
    juce::FloatVectorOperations::fill (buffer.getWritePointer (1), right, n);
    return buffer;
}

// Positions are sample offsets within the whole block passed in, not within the chunks the engine
// cuts from it.
juce::MidiBuffer midiWith (std::initializer_list<std::pair<juce::MidiMessage, int>> events)
{
    juce::MidiBuffer midi;
    for (const auto& [message, position] : events)
        midi.addEvent (message, position);
    return midi;
}
}

// Mode 0 takes the left input, mode 1 the right and mode 2 their mean: (0.2 + 0.6) / 2 = 0.4. With
// a mono input the second buffer channel still holds 0.6, which must not leak into the result.
TEST (ProcessingChain, TheGuitarComesFromTheChosenInput)
{
    struct Case { bool monoInput; int mode; float expected; };
    const Case cases[] = {
        { false, 0, 0.2f }, { false, 1, 0.6f }, { false, 2, 0.4f },
        { true, 0, 0.2f }, { true, 1, 0.2f }, { true, 2, 0.2f }, // one input channel: left, never halved
    };

    for (const auto& c : cases)
    {
        DuomereAudioProcessor engine (nullptr);

        if (c.monoInput)
        {
            // The layout is set before prepareToPlay(), so the engine is prepared for the channels
            // it will get.
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (juce::AudioChannelSet::mono());
            layout.outputBuses.add (juce::AudioChannelSet::stereo());
            ASSERT_TRUE (engine.setBusesLayout (layout));
        }

        engine.prepareToPlay (48000.0, 128);
        engine.setInputMode (c.mode);
        install (engine, 0, 0, std::make_unique<FakePlugin>());

        auto buffer = stereoInput (128, 0.2f, 0.6f);
        juce::MidiBuffer midi;
        engine.processBlock (buffer, midi);

        EXPECT_NEAR (buffer.getSample (0, 64), c.expected, 1e-6f) << "mono " << c.monoInput << " mode " << c.mode;
        EXPECT_NEAR (buffer.getSample (1, 64), c.expected, 1e-6f) << "mono " << c.monoInput << " mode " << c.mode;
        EXPECT_NEAR (engine.takeInputPeak(), c.expected, 1e-6f);
        // Taking the peak also resets it, so a second call without a block in between gives 0.
        EXPECT_EQ (engine.takeInputPeak(), 0.0f);
    }
}

// The input and the plug-ins are ignored while the tone plays, and all three channels carry it.
TEST (ProcessingChain, TheTestToneReplacesEverythingWithAContinuous220HzSine)
{
    auto engine = makePreparedEngine (48000.0, 256);
    install (*engine, 0, 0, std::make_unique<FakePlugin>());
    auto* b = install (*engine, 0, 1, std::make_unique<FakePlugin>());
    engine->setTestToneEnabled (true);
    engine->sendProgramChange (0, 1, 4);

    for (int block = 0; block < 4; ++block)
    {
        auto buffer = stereoInput (256, 0.3f, 0.3f, 3);
        juce::MidiBuffer midi;
        engine->processBlock (buffer, midi);

        for (int i = 0; i < 256; i += 17)
        {
            // The phase follows from the sample's position since the tone began, so a restart at a
            // block boundary would fail: block 1 begins at sample 256, about 1.17 cycles in.
            const double phase = juce::MathConstants<double>::twoPi * 220.0 * (block * 256 + i) / 48000.0;
            for (int channel = 0; channel < 3; ++channel)
                ASSERT_NEAR (buffer.getSample (channel, i), 0.035f * (float) std::sin (phase), 1e-5f) << block << "/" << i;
        }
    }

    EXPECT_EQ (b->chunkCount(), 0) << "queued program changes wait while the tone plays";
    EXPECT_EQ (engine->getSlotGeneration (0, 1), 0u);
    // Sample 600 lies at 600 * 220 / 48000 = 2.75 cycles, where the sine is -1, so the four blocks
    // contain the full amplitude of 0.035.
    EXPECT_NEAR (engine->takeOutputPeak(), 0.035f, 1e-6f);

    // The next block both lets the guitar through again and delivers the program change that was
    // waiting.
    engine->setTestToneEnabled (false);
    EXPECT_NEAR (runBlock (*engine, 256, 0.3f).getSample (0, 10), 0.3f, 1e-6f);
    EXPECT_NE (engine->getSlotGeneration (0, 1), 0u);
}

// A program change from the device prepares the slot that is not heard, while other MIDI goes to
// the selected one. Both keep their positions in the block.
TEST (ProcessingChain, DeviceProgramChangesGoToTheUnselectedSlotOfTheActiveRack)
{
    auto engine = makePreparedEngine (48000.0, 256);
    FakePlugin* plugins[6];
    // Index s stands for rack s / 2 and slot s % 2, so rack 1 has its slot A at index 2 and its
    // slot B at index 3.
    for (int s = 0; s < 6; ++s)
        plugins[s] = install (*engine, s / 2, s % 2, std::make_unique<FakePlugin>());

    engine->selectSlot (1, 1, 1.0); // rack 1 active, slot B selected
    runBlock (*engine, 256);
    for (auto* plugin : plugins)
        plugin->forgetChunks();

    runBlock (*engine, 256, 0.5f, midiWith ({ { juce::MidiMessage::programChange (1, 9), 10 },
                                              { juce::MidiMessage::controllerEvent (1, 7, 99), 20 } }));

    const auto a = plugins[2]->chunks(), b = plugins[3]->chunks();
    ASSERT_EQ (a.size(), 1u);
    ASSERT_EQ (b.size(), 1u);
    ASSERT_EQ (a[0].numEvents, 1);
    EXPECT_EQ (a[0].events[0].bytes[0], 0xc0);
    EXPECT_EQ (a[0].events[0].position, 10);
    // The MIDI data byte 9 counts from 0, the slot's program from 1, hence 10.
    EXPECT_EQ (engine->getSlotProgram (1, 0), 10) << "a device program change counts as the slot's program";
    ASSERT_EQ (b[0].numEvents, 1);
    EXPECT_EQ (b[0].events[0].bytes[1], 7);
    EXPECT_EQ (b[0].events[0].position, 20);

    for (int s : { 0, 1, 4, 5 })
        for (const auto& chunk : plugins[s]->chunks())
            EXPECT_EQ (chunk.numEvents, 0) << s;
}

// A block of 2048 at a prepared size of 512 makes four chunks. The event at 1500 falls into the
// third, which begins at 1024, and must be moved to 1500 - 1024 = 476.
TEST (ProcessingChain, AnOversizedBlockIsCutIntoChunksWithTheirMidi)
{
    auto engine = makePreparedEngine (48000.0, 512);
    auto* plugin = install (*engine, 0, 0, std::make_unique<FakePlugin>());

    const auto out = runBlock (*engine, 2048, 0.5f, midiWith ({ { juce::MidiMessage::controllerEvent (1, 1, 1), 1500 } }));

    const auto chunks = plugin->chunks();
    ASSERT_EQ (chunks.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ (chunks[i].numEvents, i == 2 ? 1 : 0) << i;
    EXPECT_EQ (chunks[2].events[0].position, 476);
    EXPECT_NEAR (out.getSample (1, 2047), 0.5f, 1e-6f);
    // The counter goes up per chunk, not per call of processBlock().
    EXPECT_EQ (engine->getCallbackCount(), 4u);
}

// A short chunk keeps its own length and is not padded to the prepared 512, neither as a block of
// 100 nor as the remainder of a longer one.
TEST (ProcessingChain, APluginIsHandedExactlyTheChunksSamples)
{
    auto engine = makePreparedEngine (48000.0, 512);
    auto* plugin = install (*engine, 0, 0, std::make_unique<FakePlugin>());

    runBlock (*engine, 100);
    runBlock (*engine, 1100); // 512 + 512 + 76

    std::vector<int> sizes;
    for (const auto& chunk : plugin->chunks())
    {
        sizes.push_back (chunk.numSamples);
        EXPECT_EQ (chunk.numChannels, 2);
    }

    EXPECT_EQ (sizes, (std::vector<int> { 100, 512, 512, 76 }));
}

// The plug-in silences the left side, so the left and right output differ and the extra channels
// show which one was copied.
TEST (ProcessingChain, ExtraOutputChannelsRepeatTheRightChannel)
{
    auto engine = makePreparedEngine (48000.0, 128);
    install (*engine, 0, 0, std::make_unique<FakePlugin> (FakePlugin::Output::rightOnly));

    auto buffer = stereoInput (128, 0.5f, 0.5f, 4);
    juce::MidiBuffer midi;
    engine->processBlock (buffer, midi);

    EXPECT_EQ (buffer.getSample (0, 5), 0.0f);
    for (int channel = 1; channel < 4; ++channel)
        EXPECT_NEAR (buffer.getSample (channel, 5), 0.5f, 1e-6f) << channel;
}

// Room seems to be measured before an event is added: with 451 held, 4059 + 32 = 4091 is within
// 4096, while with 452 held, 4068 + 32 = 4100 is not. The 453rd therefore overflows. The 17 events
// then delivered match one All Notes Off, controller 123, for each of the 16 MIDI channels plus
// one more event.
TEST (ProcessingChain, DeviceMidiForAHeldSlotWaitsAndOverflowSendsAllNotesOff)
{
    struct Case { int events; int delivered; bool allNotesOff; };
    // Each 3-byte event takes 9 bytes; 452 fit the 4096-byte budget with its 32-byte margin.
    for (const auto& c : { Case { 3, 3, false }, { 452, 452, false }, { 453, 17, true } })
    {
        auto engine = makePreparedEngine (48000.0, 256);
        auto* plugin = install (*engine, 0, 0, std::make_unique<FakePlugin>());
        runBlock (*engine, 256); // the audio thread has seen this instance
        plugin->forgetChunks();

        {
            // While this lock is held the engine passes the slot over. The scope has to end before
            // the next block, or the plug-in would be skipped there too.
            const ScopedSlotLock lock (*engine->getSlotGate (0, 0));
            juce::MidiBuffer midi;
            for (int i = 0; i < c.events; ++i)
                midi.addEvent (juce::MidiMessage::controllerEvent (1, 20, i % 128), i % 256);

            runBlock (*engine, 256, 0.5f, midi);
            EXPECT_EQ (plugin->chunkCount(), 0);
        }

        runBlock (*engine, 256);
        const auto chunks = plugin->chunks();
        // One chunk, not two: the audio of the held block is not made up for, and just its MIDI
        // arrives late.
        ASSERT_EQ (chunks.size(), 1u);
        EXPECT_EQ (chunks[0].numEvents, c.delivered) << c.events;
        EXPECT_EQ (chunks[0].events[0].position, 0);
        EXPECT_EQ (chunks[0].events[0].bytes[1] == 123, c.allNotesOff) << c.events;
    }
}

// A note meant for the old instance could hang in the new one, so replacing the instance discards
// what was held back.
TEST (ProcessingChain, DeferredMidiIsDroppedWhenTheSlotGetsANewInstance)
{
    auto engine = makePreparedEngine (48000.0, 256);
    install (*engine, 0, 0, std::make_unique<FakePlugin>());
    runBlock (*engine, 256);

    {
        const ScopedSlotLock lock (*engine->getSlotGate (0, 0));
        runBlock (*engine, 256, 0.5f, midiWith ({ { juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 3 } }));
    }

    auto* fresh = install (*engine, 0, 0, std::make_unique<FakePlugin>());
    runBlock (*engine, 256);
    ASSERT_EQ (fresh->chunkCount(), 1);
    EXPECT_EQ (fresh->chunks()[0].numEvents, 0);
}

TEST (ProcessingChain, GuitarGainScalesThePluginsButNotSilence)
{
    auto engine = makePreparedEngine (48000.0, 480);
    install (*engine, 0, 0, std::make_unique<FakePlugin>());
    // Each block of 480 samples lasts 10 ms, so two of them cover the ramp. The level then settles
    // at 0.5 * 10^(-6/20), about 0.251.
    engine->setGuitarGainDb (-6.0f);

    runBlock (*engine, 480);
    runBlock (*engine, 480); // past the 20 ms ramp
    EXPECT_NEAR (runBlock (*engine, 480, 0.5f).getSample (0, 100), 0.5f * std::pow (10.0f, -6.0f / 20.0f), 1e-5f);
}

// The expected 0.2 is half the input of 0.4, so the untouched guitar on either side would fail.
// The side-chain must stay silent whether or not the plug-in allows that bus to be disabled.
TEST (ProcessingChain, AMonoPluginIsHeardOnBothSidesAndItsSideChainHearsSilence)
{
    for (const bool canDisable : { true, false })
    {
        auto engine = makePreparedEngine (48000.0, 128);
        auto* plugin = install (*engine, 0, 0, std::make_unique<MonoSideChainPlugin> (canDisable));

        const auto out = runBlock (*engine, 128, 0.4f);

        EXPECT_EQ (plugin->sideChainPeak.load(), 0.0f) << "side-chain can be disabled: " << canDisable;
        for (int channel = 0; channel < 2; ++channel)
            EXPECT_NEAR (out.getSample (channel, 64), 0.2f, 1e-6f) << "channel " << channel << ", side-chain can be disabled: " << canDisable;
    }
}

TEST (ProcessingChain, RealMonoPluginsAreHeardProcessedOnBothSides)
{
    constexpr double rate = 48000.0;
    constexpr int block = 256;

    for (const juce::String name : { "ZamDelay", "ZamComp" })
    {
        auto instance = instantiate (zamBundle (name), rate, block);
        ASSERT_NE (instance, nullptr) << name;

        // The compressor at its lowest threshold, so its output plainly differs from the guitar.
        for (auto* parameter : instance->getParameters())
            if (parameter->getName (64) == "Threshold")
                parameter->setValue (0.0f);

        auto engine = makePreparedEngine (rate, block);
        engine->installSlotInstance (0, 0, std::move (instance), nullptr, {}, zamBundle (name).getFullPathName(), nullptr);

        // 0.5 s of a sine; the delay's echo arrives after 160 ms, the compressor settles at once.
        float rightPeak = 0.0f, largestDifferenceFromDry = 0.0f, largestSideDifference = 0.0f;
        juce::int64 clock = 0;

        for (int b = 0; b < 94; ++b)
        {
            juce::AudioBuffer<float> buffer (2, block);
            fillSine (buffer, rate, 440.0, 0.5f, clock);
            juce::AudioBuffer<float> dry;
            // The engine overwrites the buffer in place, so the dry signal has to be copied first.
            dry.makeCopyOf (buffer);
            clock += block;

            juce::MidiBuffer midi;
            engine->processBlock (buffer, midi);

            // Skips 47 * 256 = 12032 samples, about 251 ms, so the 160 ms echo has arrived before
            // anything is measured.
            if (b < 47)
                continue;

            for (int i = 0; i < block; ++i)
            {
                const float left = buffer.getSample (0, i), right = buffer.getSample (1, i);
                rightPeak = std::max (rightPeak, std::abs (right));
                largestDifferenceFromDry = std::max (largestDifferenceFromDry, std::abs (right - dry.getSample (1, i)));
                largestSideDifference = std::max (largestSideDifference, std::abs (right - left));
            }
        }

        // Needed beside the next check: a silent right side would differ from the dry sine by up
        // to 0.5 and pass that one.
        EXPECT_GT (rightPeak, 0.0005f) << name << ": the right side is not silent";
        EXPECT_GT (largestDifferenceFromDry, 0.05f) << name << ": the right side carries the processed signal, not the guitar";
        // Exact equality is meant, as one mono signal copied to both sides leaves no rounding
        // difference.
        EXPECT_EQ (largestSideDifference, 0.0f) << name << ": both sides carry the same signal";
    }
}
}
