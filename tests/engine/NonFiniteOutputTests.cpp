#include <gtest/gtest.h>

#include "ChannelFile.h"
#include "FakePlugins.h"
#include "fixtures/TestPlugins.h"

#include <cmath>
#include <limits>

namespace tavolin::test
{
namespace
{
constexpr double rate = 48000.0;
constexpr int block = 256;
// Longer than the two seconds in which the engine watches its meters, so later chunks take the
// short way too.
constexpr int blocks = 3 * (int) rate / block;

const float nan = std::numeric_limits<float>::quiet_NaN();
const float infinity = std::numeric_limits<float>::infinity();

/** Every sample of the device buffer, checked as it comes: non-finite ones and finite ones that
    differ from what was expected. */
struct OutputCheck
{
    int nonFinite = 0, changed = 0;
    juce::String first;

    void look (float sample, float expected, int index)
    {
        if (! std::isfinite (sample))
            ++nonFinite;
        else if (sample != expected)
            ++changed;
        else
            return;

        if (first.isEmpty())
            first << "sample " << index << ": " << sample << " where " << expected << " was expected";
    }
};
}

// A channel frame of NaN or infinity must not reach the speakers at full scale: it becomes
// silence, and the finite frames around it are heard as they are.
TEST (NonFiniteOutput, ChannelFramesOfNaNAndInfinityBecomeSilence)
{
    ChannelFile channel ({});

    // Frame p: NaN, +inf, -inf or 0.25 in turn (the right channel carries the negation).
    static const auto frameValue = [] (std::uint64_t p)
    {
        const float values[] = { 0.25f, nan, infinity, -infinity };
        return values[p % 4];
    };

    auto engine = makePreparedEngine (rate, block);
    juce::String error;
    ASSERT_TRUE (engine->connectAudioBridge (channel.file, error)) << error;
    channel.setFlags (flagActive | flagPlaying);

    OutputCheck check;
    std::uint64_t written = 0;

    for (int b = 0; b < blocks; ++b)
    {
        channel.writeFrames (written, written + block, frameValue);
        written += block;

        const auto out = runBlock (*engine, block, 0.0f);

        for (int i = 0; i < block; ++i)
        {
            const auto p = (std::uint64_t) (b * block + i);
            const float gain = p < 64 ? (float) p / 64.0f : 1.0f;
            const float expected = p % 4 == 0 ? 0.25f * gain : 0.0f;
            check.look (out.getSample (0, i), expected, (int) p);
            check.look (out.getSample (1, i), expected == 0.0f ? 0.0f : -expected, (int) p);
        }
    }

    EXPECT_EQ (check.nonFinite, 0) << check.first;
    EXPECT_EQ (check.changed, 0) << check.first;
    EXPECT_GT (engine->getSteadyChunkCount(), 0u) << "the short way was not taken";
}

// A broken plug-in emitting NaN or an infinity on every other sample: with tails kept and
// without, in the full way and the short way, the device hears silence there and the plug-in's
// finite samples unchanged.
TEST (NonFiniteOutput, APlugInsNaNAndInfinityBecomeSilence)
{
    struct Case
    {
        const char* name;
        float mode; // the normalised value of the test echo's "Output" choice
    };

    for (const auto& c : { Case { "NaN", 1.0f / 3.0f }, Case { "+Infinity", 2.0f / 3.0f }, Case { "-Infinity", 1.0f } })
    {
        for (const bool tails : { true, false })
        {
            SCOPED_TRACE (testing::Message() << c.name << ", tails " << tails);

            auto broken = instantiate (testTailBundle(), rate, block);
            ASSERT_NE (broken, nullptr);

            juce::AudioProcessorParameter* output = nullptr;

            for (auto* parameter : broken->getParameters())
                if (parameter->getName (32) == "Output")
                    output = parameter;

            ASSERT_NE (output, nullptr);
            output->setValue (c.mode);

            // No echo, so the even samples are the input itself.
            for (auto* parameter : broken->getParameters())
                if (parameter->getName (32) == "Feedback")
                    parameter->setValue (0.0f);

            auto engine = makePreparedEngine (rate, block);
            engine->setPreserveTails (tails);
            engine->installSlotInstance (0, 0, std::move (broken), nullptr, {}, testTailBundle().getFullPathName(), nullptr);

            OutputCheck check;

            for (int b = 0; b < blocks; ++b)
            {
                const auto out = runBlock (*engine, block, 0.5f);

                for (int channel = 0; channel < 2; ++channel)
                    for (int i = 0; i < block; ++i)
                        check.look (out.getSample (channel, i), i % 2 == 0 ? 0.5f : 0.0f, b * block + i);
            }

            EXPECT_EQ (check.nonFinite, 0) << check.first;
            EXPECT_EQ (check.changed, 0) << check.first;
            EXPECT_GT (engine->getSteadyChunkCount(), 0u) << "the short way was not taken";
        }
    }
}

// Switching away from a slot whose plug-in has broken down (whole blocks of NaN or an infinity)
// with tails kept: the slot switched to is heard exactly as beside a slot that is silent, and the
// broken slot's tail counts as silent, so it ends after the usual 0.4 s.
TEST (NonFiniteOutput, ABrokenSlotsTailLeavesTheSlotSwitchedToAsItIs)
{
    for (const float broken : { nan, infinity, -infinity })
    {
        SCOPED_TRACE (testing::Message() << "broken slot emitting " << broken);

        const auto makeRack = [] (float slotAOutput)
        {
            auto engine = makePreparedEngine (rate, block);
            engine->setPreserveTails (true);
            install (*engine, 0, 0, std::make_unique<FakePlugin> (FakePlugin::Output::constant, slotAOutput));
            install (*engine, 0, 1, std::make_unique<FakePlugin>());
            return engine;
        };

        auto engine = makeRack (broken);
        auto reference = makeRack (0.0f);
        juce::AudioBuffer<float> input (2, block), heard (2, block), expected (2, block);
        juce::MidiBuffer noMidi;
        OutputCheck check;
        bool tailEnded = false;
        const int switchBlock = 20;

        for (int b = 0; b < blocks; ++b)
        {
            if (b == switchBlock)
            {
                engine->selectSlot (0, 1, 60.0);
                reference->selectSlot (0, 1, 60.0);
            }

            fillSine (input, rate, 440.0, 0.5f, (juce::int64) b * block);
            heard.makeCopyOf (input);
            expected.makeCopyOf (input);
            engine->processBlock (heard, noMidi);
            reference->processBlock (expected, noMidi);

            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < block; ++i)
                    check.look (heard.getSample (channel, i), expected.getSample (channel, i), b * block + i);

            // 0.4 s of silence and a 50 ms fade: the tail is over within 0.6 s of the switch.
            if (b == switchBlock + (int) (0.6 * rate) / block)
                tailEnded = ! engine->isSlotInTail (0, 0);
        }

        EXPECT_EQ (check.nonFinite, 0) << check.first;
        EXPECT_EQ (check.changed, 0) << check.first;
        EXPECT_TRUE (tailEnded) << "the broken slot's tail rang on";
    }
}
}
