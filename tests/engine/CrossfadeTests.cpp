#include <gtest/gtest.h>

#include "FakePlugins.h"
#include "fixtures/TestPlugins.h"

namespace tavolin::test
{
namespace
{
constexpr double rate = 48000.0;

/** Output of the engine over many blocks, sample by sample. */
struct Rendered
{
    std::vector<float> left, right;
};

enum class Input { dc, sine, silence };

Rendered render (DuomereAudioProcessor& engine, int totalSamples, int blockSize, Input input = Input::dc,
                 juce::int64* clock = nullptr)
{
    Rendered result;
    juce::int64 localClock = 0;
    auto& position = clock != nullptr ? *clock : localClock;

    for (int done = 0; done < totalSamples; done += blockSize)
    {
        const int n = std::min (blockSize, totalSamples - done);
        juce::AudioBuffer<float> buffer (2, n);

        if (input == Input::dc)
            for (int channel = 0; channel < 2; ++channel)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), 1.0f, n);
        else if (input == Input::sine)
            fillSine (buffer, rate, 440.0, 0.5f, position);
        else
            buffer.clear();

        position += n;
        juce::MidiBuffer midi;
        engine.processBlock (buffer, midi);
        result.left.insert (result.left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + n);
        result.right.insert (result.right.end(), buffer.getReadPointer (1), buffer.getReadPointer (1) + n);
    }

    return result;
}

float peakOf (const std::vector<float>& samples, size_t from, size_t to)
{
    float peak = 0.0f;
    for (size_t i = from; i < std::min (to, samples.size()); ++i)
        peak = std::max (peak, std::abs (samples[i]));
    return peak;
}

/** Rack 0: slot A passes the left channel, slot B the right, so the output shows each slot's gain. */
std::unique_ptr<DuomereAudioProcessor> gainProbeEngine (bool tails, int blockSize)
{
    auto engine = makePreparedEngine (rate, blockSize);
    engine->setPreserveTails (tails);
    install (*engine, 0, 0, std::make_unique<FakePlugin> (FakePlugin::Output::leftOnly));
    install (*engine, 0, 1, std::make_unique<FakePlugin> (FakePlugin::Output::rightOnly));
    render (*engine, blockSize, blockSize);
    return engine;
}

/** Rack 0 with the real test gain in both slots. */
std::unique_ptr<DuomereAudioProcessor> testGainEngine (bool tails, int blockSize)
{
    auto engine = makePreparedEngine (rate, blockSize);
    engine->setPreserveTails (tails);

    for (int slot = 0; slot < 2; ++slot)
    {
        auto gain = instantiate (testGainBundle(), rate, blockSize);
        EXPECT_NE (gain, nullptr);
        engine->installSlotInstance (0, slot, std::move (gain), nullptr, {}, testGainBundle().getFullPathName(), nullptr);
    }

    return engine;
}
}

TEST (Crossfades, AreEqualPowerAtEverySample)
{
    for (const bool tails : { false, true })
    {
        for (const int blockSize : { 64, 500 })
        {
            auto engine = gainProbeEngine (tails, blockSize);
            engine->selectSlot (0, 1, 60.0); // 2880 samples
            const auto out = render (*engine, 2880 + 1000, blockSize);

            // With tails on, the newly selected slot's own output gain comes up over its first 5 ms
            // (240 samples), finishing with the chunk that holds the 240th sample.
            const size_t from = tails ? (size_t) ((240 + blockSize - 1) / blockSize * blockSize) : 0;

            for (size_t i = from; i < 2880; ++i)
                ASSERT_NEAR (out.left[i] * out.left[i] + out.right[i] * out.right[i], 1.0f, 1e-6f)
                    << "sample " << i << ", tails " << tails << ", block " << blockSize;

            // Half way both gains are cos(π/4); inside a long chunk the angle may be off by
            // a few ten-thousandths of a radian, never the power.
            EXPECT_NEAR (out.left[1440], std::cos (juce::MathConstants<float>::pi / 4.0f), blockSize > 64 ? 5e-4f : 1e-5f);
            EXPECT_NEAR (out.right[1440], out.left[1440], blockSize > 64 ? 1e-3f : 2e-5f);
            EXPECT_NEAR (out.right.back(), 1.0f, 1e-6f);
            EXPECT_TRUE (engine->isSlotBSelected (0));
        }
    }
}

TEST (Crossfades, RacksFadingAtOnceEachFollowTheirOwnCurve)
{
    // All racks heard, each fading between a left-only and a right-only slot: the output must be
    // the sum of what each rack gives when it fades alone.
    struct Case
    {
        const char* name;
        double lengthsMs[DuomereAudioProcessor::numRacks];
    };

    const Case cases[] = { { "same lengths", { 60.0, 60.0, 60.0 } }, { "different lengths", { 60.0, 25.0, 60.0 } } };
    constexpr int blockSize = 64, total = 3200;

    const auto loaded = [] (bool tails, std::initializer_list<int> racks)
    {
        auto engine = makePreparedEngine (rate, blockSize);
        engine->setPreserveTails (tails);
        engine->setInactiveRacksMuted (false);

        for (const int rack : racks)
        {
            install (*engine, rack, 0, std::make_unique<FakePlugin> (FakePlugin::Output::leftOnly));
            install (*engine, rack, 1, std::make_unique<FakePlugin> (FakePlugin::Output::rightOnly));
        }

        render (*engine, 4 * blockSize, blockSize);
        return engine;
    };

    for (const bool tails : { false, true })
    {
        for (const auto& c : cases)
        {
            auto together = loaded (tails, { 0, 1, 2 });

            for (int rack = 0; rack < DuomereAudioProcessor::numRacks; ++rack)
                together->selectSlot (rack, 1, c.lengthsMs[rack]);

            const auto out = render (*together, total, blockSize);
            std::vector<float> left ((size_t) total), right ((size_t) total);

            for (int rack = 0; rack < DuomereAudioProcessor::numRacks; ++rack)
            {
                auto alone = loaded (tails, { rack });
                alone->selectSlot (rack, 1, c.lengthsMs[rack]);
                const auto part = render (*alone, total, blockSize);

                for (size_t i = 0; i < (size_t) total; ++i)
                {
                    left[i] += part.left[i];
                    right[i] += part.right[i];
                }
            }

            for (size_t i = 0; i < (size_t) total; ++i)
            {
                ASSERT_NEAR (out.left[i], left[i], 1e-6f) << c.name << ", tails " << tails << ", sample " << i;
                ASSERT_NEAR (out.right[i], right[i], 1e-6f) << c.name << ", tails " << tails << ", sample " << i;
            }
        }
    }
}

TEST (Crossfades, AReversedCrossfadeRunsBackOverTheFullLength)
{
    auto engine = gainProbeEngine (false, 64);
    engine->selectSlot (0, 1, 60.0);
    render (*engine, 1440, 64);
    engine->selectSlot (0, 0, 60.0);
    const auto back = render (*engine, 2880, 64);

    // From position 0.5 back to 0 over 2880 samples: a quarter of the way after 1440.
    EXPECT_NEAR (back.left[1440], std::cos (0.25f * juce::MathConstants<float>::halfPi), 1e-4f);
    EXPECT_NEAR (back.left[2879], 1.0f, 1e-3f);

    for (size_t i = 0; i < back.left.size(); ++i)
        ASSERT_NEAR (back.left[i] * back.left[i] + back.right[i] * back.right[i], 1.0f, 1e-6f) << i;
}

TEST (Crossfades, SelectingTheSelectedSlotRestartsNothing)
{
    auto engine = gainProbeEngine (true, 64);
    engine->selectSlot (0, 0, 60.0);
    const auto out = render (*engine, 640, 64);

    EXPECT_EQ (peakOf (out.right, 0, out.right.size()), 0.0f);
    EXPECT_NEAR (out.left.front(), 1.0f, 1e-6f);
    EXPECT_NEAR (out.left.back(), 1.0f, 1e-6f);
}

TEST (Crossfades, TailsOfTheRealEchoRingOutAndThenFallSilent)
{
    for (const bool tails : { true, false })
    {
        auto engine = makePreparedEngine (rate, 256);
        engine->setPreserveTails (tails);
        auto echo = instantiate (testTailBundle(), rate, 256);
        ASSERT_NE (echo, nullptr);
        engine->installSlotInstance (0, 0, std::move (echo), nullptr, {}, testTailBundle().getFullPathName(), nullptr);
        install (*engine, 0, 1, std::make_unique<FakePlugin> (FakePlugin::Output::constant, 0.0f));

        juce::int64 clock = 0;
        render (*engine, 9600, 256, Input::sine, &clock);
        engine->selectSlot (0, 1, 10.0);
        const auto after = render (*engine, 48000, 256, Input::sine, &clock);

        if (tails)
        {
            EXPECT_TRUE (engine->isSlotInTail (0, 0) || peakOf (after.left, 47000, 48000) == 0.0f);
            EXPECT_GT (peakOf (after.left, 960, 2400), 0.01f) << "the echo rings on after the 10 ms crossfade";
            EXPECT_EQ (peakOf (after.left, 40000, 48000), 0.0f) << "and is silent once the tail has ended";
            EXPECT_FALSE (engine->isSlotInTail (0, 0));
        }
        else
        {
            // The 10 ms crossfade ends in the chunk that ends at sample 512.
            EXPECT_EQ (peakOf (after.left, 512, 48000), 0.0f) << "without tails the crossfade cuts the echo";
            EXPECT_FALSE (engine->isSlotInTail (0, 0));
        }
    }
}

TEST (Crossfades, ATailThatNeverFallsSilentEndsAtTheMaximumTailTime)
{
    auto engine = makePreparedEngine (rate, 480);
    engine->setMaxTailSeconds (0.5);
    install (*engine, 0, 0, std::make_unique<FakePlugin> (FakePlugin::Output::constant, 0.5f));
    install (*engine, 0, 1, std::make_unique<FakePlugin> (FakePlugin::Output::constant, 0.0f));
    render (*engine, 480, 480);

    engine->selectSlot (0, 1, 10.0);
    const auto ringing = render (*engine, 19200, 480); // 0.4 s
    EXPECT_TRUE (engine->isSlotInTail (0, 0));
    EXPECT_NEAR (ringing.left.back(), 0.5f, 1e-6f) << "a tail rings at full level";

    const auto ended = render (*engine, 9600, 480); // to 0.6 s: limit at 0.5 s, then 50 ms fade
    EXPECT_FALSE (engine->isSlotInTail (0, 0));
    EXPECT_EQ (ended.left.back(), 0.0f);
}

TEST (Crossfades, AProgramChangeForARingingSlotWaitsForItsFadeOut)
{
    auto engine = makePreparedEngine (rate, 64);
    auto* a = install (*engine, 0, 0, std::make_unique<FakePlugin> (FakePlugin::Output::constant, 0.5f));
    install (*engine, 0, 1, std::make_unique<FakePlugin> (FakePlugin::Output::constant, 0.0f));
    render (*engine, 64, 64);
    engine->selectSlot (0, 1, 5.0);
    render (*engine, 640, 64);
    ASSERT_TRUE (engine->isSlotInTail (0, 0));

    a->forgetChunks();
    const auto generation = engine->sendProgramChange (0, 0, 12);
    int chunks = 0;

    while (engine->getSlotGeneration (0, 0) != generation && chunks < 200)
    {
        render (*engine, 64, 64);
        ++chunks;
    }

    // 50 ms is 2400 samples, 37.5 chunks of 64: the change goes out in the chunk after the fade.
    EXPECT_GE (chunks, 38);
    EXPECT_LE (chunks, 40);
    const auto recorded = a->chunks();
    ASSERT_FALSE (recorded.empty());
    EXPECT_EQ (recorded.back().numEvents, 1);
    for (size_t i = 0; i + 1 < recorded.size(); ++i)
        EXPECT_EQ (recorded[i].numEvents, 0) << "chunk " << i << " went out during the fade";
    EXPECT_FALSE (engine->isSlotInTail (0, 0));
}

TEST (Crossfades, WithoutTailsAProgramChangeWaitsUntilTheSlotItLeftIsSilent)
{
    for (const int blockSize : { 64, 256 })
    {
        auto engine = testGainEngine (false, blockSize);

        for (int slot = 0; slot < 2; ++slot)
            engine->sendProgramChange (0, slot, 128); // full level on both sides

        render (*engine, 1024, blockSize);
        ASSERT_EQ (engine->getSlotProgram (0, 0), 128);
        ASSERT_EQ (engine->getSlotProgram (0, 1), 128);

        // A prepare for slot A while it still fades out under the 60 ms crossfade to B.
        engine->selectSlot (0, 1, 60.0); // 2880 samples
        auto out = render (*engine, 1536, blockSize);
        const auto generation = engine->sendProgramChange (0, 0, 1);
        const auto rest = render (*engine, 2880, blockSize);
        out.left.insert (out.left.end(), rest.left.begin(), rest.left.end());

        // The crossfade itself moves the output by well under 0.001 per sample.
        float largestStep = 0.0f;
        for (size_t i = 1; i < out.left.size(); ++i)
            largestStep = std::max (largestStep, std::abs (out.left[i] - out.left[i - 1]));

        EXPECT_LT (largestStep, 0.002f) << "block " << blockSize;
        EXPECT_EQ (engine->getSlotGeneration (0, 0), generation) << "the program went out once slot A was silent";
        EXPECT_EQ (engine->getSlotProgram (0, 0), 1);

        engine->selectSlot (0, 0, 10.0);
        EXPECT_NEAR (render (*engine, 1024, blockSize).left.back(), testGainFactorForProgram (1), 1e-6f);
    }
}

// Slot A plays program 128 and the crossfade to B (program 64) starts; a change for A, which is
// fading out, waits; then the crossfade is turned back to A. The waiting change must not land on
// A while it is heard: it is let go, never reported, and A goes on with program 128. Also when no
// audio ran between the turn and the turn back (a held-up audio thread), so the engine never heard B.
TEST (Crossfades, TurningACrossfadeBackLetsGoTheChangeWaitingForTheSlotItReturnsTo)
{
    for (const bool tails : { false, true })
    {
        for (const double crossfadeMs : { 60.0, 500.0 })
        {
            for (const int blockSize : { 64, 256 })
            {
                for (const bool audioBetween : { true, false })
                {
                    SCOPED_TRACE (testing::Message() << "tails " << tails << ", " << crossfadeMs << " ms, block " << blockSize
                                                     << ", audio between " << audioBetween);
                    auto engine = testGainEngine (tails, blockSize);
                    const auto g128 = engine->sendProgramChange (0, 0, 128);
                    const auto g64 = engine->sendProgramChange (0, 1, 64);
                    auto out = render (*engine, 1024, blockSize);
                    ASSERT_EQ (engine->getSlotGeneration (0, 0), g128);
                    ASSERT_EQ (engine->getSlotGeneration (0, 1), g64);

                    engine->selectSlot (0, 1, crossfadeMs);
                    const auto blocks = audioBetween ? blockSize : 0;
                    const auto leaving = render (*engine, blocks, blockSize);
                    const auto g16 = engine->sendProgramChange (0, 0, 16);
                    const auto waiting = render (*engine, blocks, blockSize);
                    EXPECT_EQ (engine->getSlotRequestedGeneration (0, 0), g16);
                    EXPECT_EQ (engine->getSlotGeneration (0, 0), g128) << "the change landed on a slot still heard";

                    engine->selectSlot (0, 0, crossfadeMs);
                    const auto back = render (*engine, (int) (crossfadeMs * rate / 1000.0) + 24000, blockSize);

                    for (const auto* part : { &leaving, &waiting, &back })
                        out.left.insert (out.left.end(), part->left.begin(), part->left.end());

                    float largestStep = 0.0f;
                    for (size_t i = 1; i < out.left.size(); ++i)
                        largestStep = std::max (largestStep, std::abs (out.left[i] - out.left[i - 1]));

                    // The crossfades themselves move the output by well under 0.002 per sample; the
                    // change landing would drop it from 128/128 to 16/128 at once.
                    EXPECT_LT (largestStep, 0.002f);
                    EXPECT_EQ (engine->getSlotGeneration (0, 0), g128);
                    EXPECT_EQ (engine->getSlotProgram (0, 0), 128);
                    EXPECT_EQ (engine->getSlotRequestedGeneration (0, 0), g128);
                    EXPECT_NEAR (out.left.back(), testGainFactorForProgram (128), 1e-6f);

                    // The slot takes the next change as usual once it is left and silent again.
                    engine->selectSlot (0, 1, crossfadeMs);
                    const auto g32 = engine->sendProgramChange (0, 0, 32);
                    render (*engine, (int) (crossfadeMs * rate / 1000.0) + 24000, blockSize);
                    EXPECT_EQ (engine->getSlotGeneration (0, 0), g32);
                }
            }
        }
    }
}

// Slot A plays program 128 and the crossfade to B (program 64) starts; at once the next preset is
// prepared, which goes to A, the slot being left. What is heard is the crossfade, sample for sample
// as without that prepare, so it never dips under B's level; the change lands on A once the
// crossfade is over (with tails, after A's ringing tail has faded out) and is reported then.
TEST (Crossfades, APrepareForTheSlotBeingLeftWaitsUntilTheCrossfadeIsOver)
{
    constexpr int fiftyMs = 2400;

    for (const bool tails : { true, false })
    {
        for (const double crossfadeMs : { 200.0, 500.0 })
        {
            for (const int blockSize : { 64, 256 })
            {
                SCOPED_TRACE (testing::Message() << "tails " << tails << ", " << crossfadeMs << " ms, block " << blockSize);
                const int crossfadeSamples = juce::roundToInt (crossfadeMs * rate / 1000.0);
                const int total = crossfadeSamples + fiftyMs + 4800;
                Rendered heard[2]; // without the prepare, and with it
                std::uint64_t generation = 0;
                int reportedAt = 0; // samples after the switch, at the end of the chunk that reported it

                for (const bool prepare : { false, true })
                {
                    auto engine = testGainEngine (tails, blockSize);
                    engine->sendProgramChange (0, 0, 128);
                    engine->sendProgramChange (0, 1, 64);
                    render (*engine, 1024, blockSize);
                    ASSERT_EQ (engine->getSlotProgram (0, 0), 128);
                    ASSERT_EQ (engine->getSlotProgram (0, 1), 64);

                    engine->selectSlot (0, 1, crossfadeMs);
                    auto& out = heard[prepare ? 1 : 0];
                    out = render (*engine, blockSize, blockSize);

                    if (prepare)
                        generation = engine->sendProgramChange (0, 0, 100);

                    for (int done = blockSize; done < total; done += blockSize)
                    {
                        const auto chunk = render (*engine, blockSize, blockSize);
                        out.left.insert (out.left.end(), chunk.left.begin(), chunk.left.end());

                        if (prepare && reportedAt == 0 && engine->getSlotGeneration (0, 0) == generation)
                            reportedAt = done + blockSize;
                    }

                    EXPECT_EQ (engine->getSlotProgram (0, 0), prepare ? 100 : 128);
                }

                float lowest = 1.0f, largestDifference = 0.0f;

                for (size_t i = 0; i < heard[1].left.size(); ++i)
                {
                    lowest = std::min (lowest, heard[1].left[i]);
                    largestDifference = std::max (largestDifference, std::abs (heard[1].left[i] - heard[0].left[i]));
                }

                // B's level is the lowest point of the equal-power curve from A at 128 to B at 64.
                EXPECT_GE (lowest, testGainFactorForProgram (64) - 1e-6f) << "lowest level " << lowest * 128.0f << " of 128";
                EXPECT_LT (largestDifference, 1e-6f) << "the prepare changed what is heard";
                EXPECT_GT (reportedAt, crossfadeSamples) << "the change landed before the crossfade was over";
                EXPECT_GE (reportedAt, crossfadeSamples + (tails ? fiftyMs : 0));
                // Each wait ends with the chunk that holds its last sample; the change goes in the next one.
                EXPECT_LE (reportedAt, crossfadeSamples + (tails ? fiftyMs : 0) + 3 * blockSize);
            }
        }
    }
}

TEST (Crossfades, TurningTailsOffCutsARingingTailAtOnce)
{
    auto engine = makePreparedEngine (rate, 64);
    install (*engine, 0, 0, std::make_unique<FakePlugin> (FakePlugin::Output::constant, 0.5f));
    install (*engine, 0, 1, std::make_unique<FakePlugin> (FakePlugin::Output::constant, 0.0f));
    engine->selectSlot (0, 1, 1.0);
    EXPECT_NEAR (render (*engine, 640, 64).left.back(), 0.5f, 1e-6f);
    ASSERT_TRUE (engine->isSlotInTail (0, 0));

    engine->setPreserveTails (false);
    const auto cut = render (*engine, 64, 64);
    EXPECT_EQ (peakOf (cut.left, 0, 64), 0.0f);
    EXPECT_FALSE (engine->isSlotInTail (0, 0));
}

TEST (RackSwitching, MutedInactiveRacksWithoutTailsCrossfadeTheOutputs)
{
    auto engine = makePreparedEngine (rate, 480);
    engine->setPreserveTails (false);
    install (*engine, 0, 0, std::make_unique<FakePlugin> (FakePlugin::Output::constant, 0.25f));
    install (*engine, 1, 0, std::make_unique<FakePlugin> (FakePlugin::Output::constant, 0.5f));
    EXPECT_NEAR (render (*engine, 480, 480).left.back(), 0.25f, 1e-6f);

    engine->selectRack (1, 100.0); // 4800 samples
    const auto out = render (*engine, 4800, 480);

    // Output gains act on power: half way each rack is at √0.5.
    EXPECT_NEAR (out.left[2400], std::sqrt (0.5f) * 0.75f, 1e-3f);
    EXPECT_NEAR (out.left.back(), 0.5f, 1e-3f);
    EXPECT_NEAR (render (*engine, 480, 480).left.back(), 0.5f, 1e-6f);
    EXPECT_EQ (engine->getRackOutputGain (0), 0.0f);
    EXPECT_EQ (engine->getRackOutputGain (1), 1.0f);
    EXPECT_EQ (engine->getActiveRack(), 1);
}

TEST (RackSwitching, MutedInactiveRacksWithTailsLetTheOldRackRingOut)
{
    auto engine = makePreparedEngine (rate, 480);
    auto echo = instantiate (testTailBundle(), rate, 480);
    ASSERT_NE (echo, nullptr);
    engine->installSlotInstance (0, 0, std::move (echo), nullptr, {}, "tail", nullptr);
    install (*engine, 1, 0, std::make_unique<FakePlugin> (FakePlugin::Output::constant, 0.0f));

    juce::int64 clock = 0;
    render (*engine, 9600, 480, Input::sine, &clock);
    engine->selectRack (1, 100.0);
    const auto switching = render (*engine, 4800, 480, Input::sine, &clock);

    EXPECT_EQ (engine->getRackOutputGain (0), 1.0f) << "the old rack's output stays up while its input fades";
    EXPECT_GT (peakOf (switching.left, 4320, 4800), 0.001f);

    const auto later = render (*engine, 48000, 480, Input::sine, &clock);
    EXPECT_EQ (engine->getRackOutputGain (0), 0.0f) << "after its tail the old rack faded out";
    EXPECT_EQ (peakOf (later.left, 40000, 48000), 0.0f);
    EXPECT_EQ (engine->getRackOutputGain (1), 1.0f);
}

TEST (RackSwitching, WithoutMutingEveryLoadedRackIsHeard)
{
    auto engine = makePreparedEngine (rate, 480);
    engine->setInactiveRacksMuted (false);
    install (*engine, 0, 0, std::make_unique<FakePlugin> (FakePlugin::Output::constant, 0.25f));
    install (*engine, 1, 0, std::make_unique<FakePlugin> (FakePlugin::Output::constant, 0.5f));

    render (*engine, 960, 480);
    EXPECT_NEAR (render (*engine, 480, 480).left.back(), 0.75f, 1e-6f);

    engine->selectRack (1, 50.0);
    const auto out = render (*engine, 4800, 480);
    EXPECT_NEAR (peakOf (out.left, 0, 4800), 0.75f, 1e-6f);
    EXPECT_NEAR (out.left.back(), 0.75f, 1e-6f);

    for (int rack = 0; rack < 3; ++rack)
        EXPECT_EQ (engine->getRackOutputGain (rack), 1.0f) << rack;
}
}
