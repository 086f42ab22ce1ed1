/*
 * Follows a program change from the request to the report that it has taken effect. A request
 * returns a generation number; the change goes out in a chunk, a settle time may pass, its
 * controllers follow, and then the slot shows that generation. Tests queue requests, run blocks
 * one at a time and compare the recorded chunks with the moment of the report. Most use a fake
 * plug-in in a slot that is not heard, so it runs just while something is in flight. The last two
 * repeat the path with a real VST3 plug-in, including lists too long for one block.
 */
#include <gtest/gtest.h>

#include "FakePlugins.h"
#include "fixtures/TestPlugins.h"

namespace tavolin::test
{
namespace
{
constexpr double rate = 48000.0;
constexpr int block = 256;
// 250 ms at 48 kHz is 12000 samples: the countdown ends with the 47th chunk of 256.
constexpr int settleChunks = (12000 + block - 1) / block;

struct ProgramChangeFixture : testing::Test
{
    void SetUp() override
    {
        engine = makePreparedEngine (rate, block);
        plugin = install (*engine, 0, 1, std::make_unique<FakePlugin>()); // slot B: selected is A, so B is inaudible
    }

    // The block equals the prepared size, so one call of runBlock() gives one chunk, and tests can
    // count settle time in chunks.
    void run (int chunks)
    {
        for (int i = 0; i < chunks; ++i)
            runBlock (*engine, block);
    }

    // Packs an event as status, first and second data byte, so whole chunks compare as lists of
    // integers. Chunks without events stay in the result as empty lists, which keeps the index
    // equal to the chunk number.
    std::vector<std::vector<int>> eventsPerChunk() const
    {
        std::vector<std::vector<int>> result;

        for (const auto& chunk : plugin->chunks())
        {
            auto& events = result.emplace_back();
            for (int e = 0; e < chunk.numEvents; ++e)
                events.push_back ((chunk.events[(size_t) e].bytes[0] << 16) | (chunk.events[(size_t) e].bytes[1] << 8) | chunk.events[(size_t) e].bytes[2]);
        }

        return result;
    }

    // Takes the program counted from 1 while MIDI counts from 0: program 42 has data byte 41 and
    // packs to 0xc02900. A program change has no second data byte, so the lowest byte is 0.
    static int programChange (int program) { return (0xc0 << 16) | ((program - 1) << 8); }
    static int controller (int number, int value) { return (0xb0 << 16) | (number << 8) | value; }

    std::unique_ptr<DuomereAudioProcessor> engine;
    // The engine owns the plug-in that this points to, and it refers to the instance from SetUp(),
    // not to one a test installs later.
    FakePlugin* plugin = nullptr;
};
}

// Generation 0 means nothing was reported yet, so real numbers begin above it. With no controllers
// and no wait asked for, the report comes after a single chunk.
TEST_F (ProgramChangeFixture, WithoutControllersTheGenerationIsReportedAfterTheChunkThatCarriedIt)
{
    const auto generation = engine->sendProgramChange (0, 1, 42);
    EXPECT_GT (generation, 0u);
    EXPECT_EQ (engine->getSlotGeneration (0, 1), 0u);

    run (1);

    EXPECT_EQ (engine->getSlotGeneration (0, 1), generation);
    EXPECT_EQ (engine->getSlotProgram (0, 1), 42);
    ASSERT_EQ (plugin->chunkCount(), 1);
    EXPECT_EQ (eventsPerChunk()[0], std::vector<int> { programChange (42) });

    run (3);
    EXPECT_EQ (plugin->chunkCount(), 1) << "an inaudible slot with nothing in flight is not run";
}

// The last argument asks for the wait even though the controller list is empty. After 46 chunks
// 11776 of the 12000 samples have passed, after 47 it is 12032. The chunk that carries the change
// counts towards the time.
TEST_F (ProgramChangeFixture, SettlingWaitsAQuarterSecondOfTheSlotsSamples)
{
    const auto generation = engine->sendProgramChange (0, 1, 3, {}, true);

    run (settleChunks - 1);
    EXPECT_EQ (engine->getSlotGeneration (0, 1), 0u);
    EXPECT_EQ (engine->getSlotProgram (0, 1), 3) << "the program is known as soon as the plug-in took it";

    run (1);
    EXPECT_EQ (engine->getSlotGeneration (0, 1), generation);
}

// A controller list brings the settle time with it, even with the last argument false. The
// countdown ends with chunk 47, and the list goes out in chunk 48, after which the generation is
// reported. The pair { 130, -5 } is clamped to controller 127 with value 0.
TEST_F (ProgramChangeFixture, ControllersFollowAfterTheSettleTimeAndThenTheGenerationIsReported)
{
    const auto generation = engine->sendProgramChange (0, 1, 10, { { 7, 64 }, { 130, -5 } }, false);

    run (settleChunks);
    EXPECT_EQ (engine->getSlotGeneration (0, 1), 0u);

    run (1);
    EXPECT_EQ (engine->getSlotGeneration (0, 1), generation);

    const auto events = eventsPerChunk();
    ASSERT_EQ ((int) events.size(), settleChunks + 1);
    EXPECT_EQ (events.front(), std::vector<int> { programChange (10) });

    // The slot keeps being run with empty chunks during the wait, since its own samples drive the
    // countdown.
    for (int chunk = 1; chunk < settleChunks; ++chunk)
        EXPECT_TRUE (events[(size_t) chunk].empty()) << chunk;

    EXPECT_EQ (events.back(), (std::vector<int> { controller (7, 64), controller (127, 0) }));
}

TEST_F (ProgramChangeFixture, LongControllerListsArriveWholeBeforeTheReportAndWhatFollowsComesAfter)
{
    // Lists far longer than the queues' reserve: the held ones may be handed on alone and what was
    // sent meanwhile a chunk later, but never ahead of them or lost.
    std::vector<std::pair<int, int>> controllers;

    // The list uses the controllers 0 to 99 and no pair occurs twice. The later events use 101, so
    // the two groups can be told apart.
    for (int i = 0; i < 600; ++i)
        controllers.emplace_back (i % 100, i / 100);

    const auto generation = engine->sendProgramChange (0, 1, 4, controllers, false);
    // Sends the program change out first, so the next 300 controllers arrive during its settle
    // time.
    run (1);

    for (int i = 0; i < 300; ++i)
        engine->sendControlChange (0, 1, 101, i % 128);

    const auto eventsAfterTheProgramChange = [this]
    {
        int count = 0;

        for (const auto& chunk : plugin->chunks())
            count += chunk.numEvents;

        return count - 1;
    };

    for (int i = 0; i <= settleChunks && engine->getSlotGeneration (0, 1) != generation; ++i)
        run (1);

    ASSERT_EQ (engine->getSlotGeneration (0, 1), generation);
    // At least 600, because the later controllers may share the chunk with the list. Two more
    // chunks must bring the total to 600 + 300.
    EXPECT_GE (eventsAfterTheProgramChange(), 600) << "the whole list came before the report";

    run (2);
    EXPECT_EQ (eventsAfterTheProgramChange(), 900);

    std::vector<int> firsts; // the first event of every chunk that had any

    for (const auto& chunk : plugin->chunks())
        if (chunk.numEvents > 0)
            firsts.push_back ((chunk.events[0].bytes[0] << 16) | (chunk.events[0].bytes[1] << 8) | chunk.events[0].bytes[2]);

    ASSERT_GE (firsts.size(), 2u);
    EXPECT_EQ (firsts[0], programChange (4));
    EXPECT_EQ (firsts[1], controller (0, 0));

    // If the later controllers needed a chunk of their own, it must begin with the first of them.
    // A list split over two chunks would fail here as well.
    if (firsts.size() > 2)
    {
        EXPECT_EQ (firsts[2], controller (101, 0));
    }
}

// At 1024 events a chunk the 3000 controllers ahead need at least three chunks, and so do the 2500
// behind. The change must wait for the first group and hold back the second.
TEST_F (ProgramChangeFixture, ControllersAheadOfAChangeGoFirstAndNoChunkCarriesMoreThanAHostTakes)
{
    // JUCE's VST3 host passes a plug-in 2048 events a block; the engine's pieces leave room for the
    // device's MIDI beside them.
    constexpr int mostEventsAChunk = 1024;

    for (int i = 0; i < 3000; ++i)
        engine->sendControlChange (0, 1, 1, i % 128);

    std::vector<std::pair<int, int>> controllers;

    for (int i = 0; i < 2500; ++i)
        controllers.emplace_back (2, i % 128);

    const auto generation = engine->sendProgramChange (0, 1, 7, controllers, false);

    for (int i = 0; i < 4 * settleChunks && engine->getSlotGeneration (0, 1) != generation; ++i)
        run (1);

    ASSERT_EQ (engine->getSlotGeneration (0, 1), generation);

    // The count ahead of the change is taken where a chunk begins with it. If the change shared a
    // chunk behind other controllers, this would stay at -1 and the test would fail.
    int before = -1, total = 0;

    for (const auto& chunk : plugin->chunks())
    {
        EXPECT_LE (chunk.numEvents, mostEventsAChunk);

        if (before < 0 && chunk.numEvents > 0 && chunk.events[0].bytes[0] == 0xc0)
        {
            before = total;
            EXPECT_EQ (chunk.events[0].bytes[1], 6);
        }

        total += chunk.numEvents;
    }

    EXPECT_EQ (before, 3000) << "the controllers queued ahead of the change reach the plug-in before it";
    EXPECT_EQ (total, 3000 + 1 + 2500);
}

// Both ends are clamped: 0 is sent as data byte 0 and recorded as program 1, 200 as data byte 127
// and program 128. The cases 0 and 1 give the same program, and the second is still sent and
// reported under its own generation.
TEST_F (ProgramChangeFixture, ProgramNumbersAreClampedToTheMidiRange)
{
    struct Case { int program; int dataByte; int recorded; };

    for (const auto& c : { Case { 0, 0, 1 }, { 1, 0, 1 }, { 128, 127, 128 }, { 200, 127, 128 } })
    {
        plugin->forgetChunks();
        const auto generation = engine->sendProgramChange (0, 1, c.program);
        run (1);

        ASSERT_EQ (plugin->chunkCount(), 1) << c.program;
        EXPECT_EQ (plugin->chunks()[0].events[0].bytes[1], c.dataByte) << c.program;
        EXPECT_EQ (engine->getSlotProgram (0, 1), c.recorded) << c.program;
        EXPECT_EQ (engine->getSlotGeneration (0, 1), generation);
    }
}

// The second request arrives before a chunk has run, so it replaces the first together with its
// controllers. The slot is looked at after every chunk, for 49 chunks, because a late report of
// the first would need 48.
TEST_F (ProgramChangeFixture, ASupersededRequestIsNeverReported)
{
    const auto first = engine->sendProgramChange (0, 1, 5, { { 7, 1 } }, false);
    const auto second = engine->sendProgramChange (0, 1, 6);
    EXPECT_GT (second, first);

    std::vector<std::uint64_t> seen;

    for (int i = 0; i < settleChunks + 2; ++i)
    {
        run (1);
        seen.push_back (engine->getSlotGeneration (0, 1));
    }

    EXPECT_EQ (std::count (seen.begin(), seen.end(), first), 0);
    EXPECT_EQ (seen.front(), second);
    EXPECT_EQ (eventsPerChunk(), std::vector<std::vector<int>> { { programChange (6) } })
        << "the first change and its controllers were dropped";
}

// The first change is reported beforehand, so the zeros seen later come from installing the new
// instance. Program 0 means none is known, as real ones start at 1.
TEST_F (ProgramChangeFixture, AResetClearsWhatWasQueuedAndReported)
{
    engine->sendProgramChange (0, 1, 9);
    run (1);
    ASSERT_NE (engine->getSlotGeneration (0, 1), 0u);

    engine->sendProgramChange (0, 1, 11, { { 1, 2 } }, false);
    auto* fresh = install (*engine, 0, 1, std::make_unique<FakePlugin>());

    EXPECT_EQ (engine->getSlotGeneration (0, 1), 0u);
    EXPECT_EQ (engine->getSlotProgram (0, 1), 0);
    run (settleChunks + 2);
    EXPECT_EQ (fresh->chunkCount(), 0) << "nothing queued for the old instance reaches the new one";
    EXPECT_EQ (engine->getSlotGeneration (0, 1), 0u);
}

// A lone controller needs no settle time and its value 200 is clamped to 127.
TEST_F (ProgramChangeFixture, ControllersWithoutAPendingChangeGoOutInTheNextChunk)
{
    engine->sendControlChange (0, 1, 74, 200);
    run (1);
    EXPECT_EQ (eventsPerChunk(), std::vector<std::vector<int>> { { controller (74, 127) } });

    // While a change is pending, a controller waits behind it and its settle time.
    plugin->forgetChunks();
    const auto generation = engine->sendProgramChange (0, 1, 2);
    engine->sendControlChange (0, 1, 11, 5);
    run (1);
    // Unlike a change sent alone, this one is not reported after its first chunk: the controller
    // queued behind it has to go out first.
    EXPECT_EQ (engine->getSlotGeneration (0, 1), 0u);
    run (settleChunks);
    EXPECT_EQ (engine->getSlotGeneration (0, 1), generation);

    const auto events = eventsPerChunk();
    EXPECT_EQ (events.front(), std::vector<int> { programChange (2) });
    EXPECT_EQ (events.back(), std::vector<int> { controller (11, 5) });
}

// Order of the calls decides: a controller ahead of the change goes out in the same chunk and
// causes no settle time, so one chunk is enough for the report.
TEST_F (ProgramChangeFixture, AControllerQueuedBeforeAProgramChangeIsNotLost)
{
    // A pedal moved just before a program change arrives within the same chunk.
    engine->sendControlChange (0, 1, 4, 100);
    const auto generation = engine->sendProgramChange (0, 1, 7);
    run (1);

    const std::vector<std::vector<int>> expected { { controller (4, 100), programChange (7) } };
    EXPECT_EQ (eventsPerChunk(), expected);
    EXPECT_EQ (engine->getSlotGeneration (0, 1), generation);
}

// The fake plug-in puts out a constant 1.0 whatever its program, so the drop to about 0.501 can
// come from the engine's gain for program 20 alone. Ten chunks last about 53 ms, longer than the
// ramp.
TEST_F (ProgramChangeFixture, PresetGainFollowsTheProgramTheSlotTook)
{
    engine->setPreserveTails (false);
    engine->setPresetGainDb (0, 20, -6.0f);
    plugin->output = FakePlugin::Output::constant;
    engine->selectSlot (0, 1, 1.0);
    run (2);
    EXPECT_NEAR (runBlock (*engine, block).getSample (0, 10), 1.0f, 1e-5f);

    engine->sendProgramChange (0, 1, 20);
    run (10); // past the 20 ms ramp
    EXPECT_NEAR (runBlock (*engine, block).getSample (0, 10), std::pow (10.0f, -6.0f / 20.0f), 1e-5f);
}

TEST (ProgramChangeWithTestGain, TheRealPluginTakesTheProgramAndControllersBeforeTheGenerationIsReported)
{
    auto engine = makePreparedEngine (rate, block);
    engine->setPreserveTails (false);
    auto a = instantiate (testGainBundle(), rate, block);
    auto b = instantiate (testGainBundle(), rate, block);
    ASSERT_TRUE (a != nullptr && b != nullptr);
    const auto identifier = testGainBundle().getFullPathName();
    engine->installSlotInstance (0, 0, std::move (a), nullptr, {}, identifier, nullptr);
    engine->installSlotInstance (0, 1, std::move (b), nullptr, {}, identifier, nullptr);
    auto journal = engine->getSlotJournal (0, 1);
    // Taken before the request, so a later increase shows that the plug-in's own parameter change
    // reached the journal.
    const auto revisionBefore = journal->getRevision();

    const auto generation = engine->sendProgramChange (0, 1, 100, { { testGainLevelController, 64 } }, false);
    int chunks = 0;

    while (engine->getSlotGeneration (0, 1) != generation && chunks < 200)
    {
        runBlock (*engine, block);
        ++chunks;
    }

    // The same 48 chunks as with the fake plug-in: 47 for settling and one for the controller.
    EXPECT_EQ (chunks, settleChunks + 1);
    EXPECT_EQ (engine->getSlotProgram (0, 1), 100);

    engine->selectSlot (0, 1, 10.0);
    for (int i = 0; i < 10; ++i)
        runBlock (*engine, block);

    // The input of 0.5 is scaled by the program's factor and by the controller as a fraction of
    // 127, so missing either of them changes the level.
    const float expected = 0.5f * testGainFactorForProgram (100) * 64.0f / 127.0f;
    EXPECT_NEAR (runBlock (*engine, block, 0.5f).getSample (0, 100), expected, 1e-3f);

    // The plug-in reports its parameter change from a thread of its own; the journal hears it.
    for (int i = 0; i < 200 && journal->getRevision() == revisionBefore; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    EXPECT_GT (journal->getRevision(), revisionBefore);
}

// JUCE's VST3 host hands a plug-in at most 2048 events a block and drops the rest: lists longer
// than that, sent as controllers alone or behind a program change, reach the plug-in whole and in
// order, end on their last values, and a program change is reported only after its whole list.
TEST (ProgramChangeWithTestGain, LongControllerListsReachThePlugInWholeAndInOrder)
{
    auto engine = makePreparedEngine (rate, block);
    engine->setPreserveTails (false);
    const auto identifier = testGainBundle().getFullPathName();
    engine->installSlotInstance (0, 0, instantiate (testGainBundle(), rate, block), nullptr, {}, identifier, nullptr);
    auto instance = instantiate (testGainBundle(), rate, block);
    ASSERT_NE (instance, nullptr);
    // Kept before the instance moves into the engine, which owns it from then on. The recorders
    // are declared after the engine, so they are destroyed while the parameters they refer to
    // still exist.
    auto* plugin = instance.get();
    auto* level = parameterNamed (*plugin, "Level");
    auto* tone = parameterNamed (*plugin, "Tone");
    ASSERT_TRUE (level != nullptr && tone != nullptr);
    ControllerValueRecorder levels (*level), tones (*tone);
    engine->installSlotInstance (0, 1, std::move (instance), nullptr, {}, identifier, nullptr); // slot B, not heard

    for (const bool withProgramChange : { false, true })
    {
        for (const auto shape : { ControllerListShape::ramps, ControllerListShape::zeros })
        {
            for (const int length : { 1500, 3000, 6000, 12000 })
            {
                SCOPED_TRACE (testing::Message() << (withProgramChange ? "behind a program change" : "controllers alone")
                                                 << ", " << (shape == ControllerListShape::ramps ? "ramps" : "zeros")
                                                 << ", " << length);
                const auto list = testGainControllerList (length, shape);
                // The same plug-in serves all 16 combinations, so the record of the previous one
                // must be cleared before the new list is sent.
                levels.forget();
                tones.forget();
                // The lengths are multiples of 100, so ramps get program 1 and zeros program 2. A
                // program left over from the ramps cannot pass for that of the zeros.
                const int program = length % 100 + (shape == ControllerListShape::ramps ? 1 : 2);
                std::uint64_t generation = 0;

                if (withProgramChange)
                {
                    generation = engine->sendProgramChange (0, 1, program, list, false);
                }
                else
                {
                    for (const auto& [controller, value] : list)
                        engine->sendControlChange (0, 1, controller, value);
                }

                const auto whole = [&] { return levels.count() + tones.count() >= length; };
                // With a program change the loop stops at the report and not at the full count, so
                // the check of whole() below can catch a report that came too early.
                const auto done = [&] { return withProgramChange ? engine->getSlotGeneration (0, 1) == generation : whole(); };

                // The list goes out in a bounded number of chunks; this bound only guards against a hang.
                for (int chunk = 0; chunk < settleChunks + length && ! done(); ++chunk)
                    runBlock (*engine, block);

                EXPECT_TRUE (done()) << levels.count() << " levels and " << tones.count() << " tones arrived";
                EXPECT_TRUE (whole()) << "reported before the whole list reached the plug-in";
                // Four more chunks give repeated or surplus events time to show up in the exact
                // comparison that follows.
                for (int chunk = 0; chunk < 4; ++chunk)
                    runBlock (*engine, block);

                EXPECT_EQ (levels.values(), valuesOf (list, testGainLevelController));
                EXPECT_EQ (tones.values(), valuesOf (list, testGainToneController));

                // Reads the plug-in's own state beside the recorded values. Both shapes must end
                // at 100 for the level and 20 for the tone, and the default of -1 makes a missing
                // attribute fail.
                const auto own = testGainOwnState (*plugin);
                ASSERT_NE (own, nullptr);
                EXPECT_FLOAT_EQ ((float) own->getDoubleAttribute ("level", -1.0), 100.0f / 127.0f);
                EXPECT_FLOAT_EQ ((float) own->getDoubleAttribute ("tone", -1.0), 20.0f / 127.0f);

                if (withProgramChange)
                {
                    // The plug-in stores the program counted from 0, the engine reports it counted
                    // from 1.
                    EXPECT_EQ (own->getIntAttribute ("program", -1), program - 1);
                    EXPECT_EQ (engine->getSlotProgram (0, 1), program);
                }
            }
        }
    }
}
}
