/*
 * Exercises the life of a plug-in instance in the engine's rack slots: installing, unloading,
 * capturing state, preparing and deleting. A typical test builds an engine, hands a FakePlugin
 * over and keeps its raw pointer, which is good only while the engine holds the instance. Results
 * are read from two sides: the engine's getters and parameter journals, and counters or flags that
 * the plug-in writes outside itself, so that its deletion can still be seen afterwards. The last
 * two tests add threads, to check the slot gate and the hand-over of instances while audio is
 * running.
 */
#include <gtest/gtest.h>

#include "FakePlugins.h"

#include <thread>

namespace tavolin::test
{
namespace
{
// The name the engine gives a rack with nothing in slot A or with an index out of range. The text
// goes through fromUTF8 because juce::String's plain char pointer constructor expects ASCII.
const juce::String notLoaded = juce::String::fromUTF8 ("Не загружен");

// Leaves out the terminating zero, so blockOf ("saved") is 5 bytes long and equals a state holding
// just those characters.
juce::MemoryBlock blockOf (const char* text)
{
    return juce::MemoryBlock (text, std::strlen (text));
}
}

TEST (EngineSlots, InstallWithABadAddressDeletesTheInstanceAndChangesNothing)
{
    auto engine = makePreparedEngine();
    install (*engine, 0, 0, std::make_unique<FakePlugin>());

    for (auto [rack, slot] : { std::pair { 3, 0 }, { -1, 0 }, { 0, 2 }, { 0, -1 } })
    {
        // A new flag for each bad address. The instance writes to it when deleted, which has to
        // happen before this pass of the loop ends.
        std::atomic<bool> destroyed { false };
        auto plugin = std::make_unique<FakePlugin>();
        plugin->destroyedFlag = &destroyed;
        engine->installSlotInstance (rack, slot, std::move (plugin), nullptr, {}, "fake", nullptr);

        EXPECT_TRUE (destroyed.load()) << rack << "/" << slot;
    }

    // Slots are numbered two to a rack, so s = 3 is rack 1, slot 1. Only s = 0, filled at the
    // start, may be loaded.
    for (int s = 0; s < DuomereAudioProcessor::numSlots; ++s)
        EXPECT_EQ (engine->isSlotLoaded (s / 2, s % 2), s == 0) << s;

    EXPECT_EQ (engine->getRackPluginName (0), "FakePlugin");
}

TEST (EngineSlots, InstallingNothingEmptiesTheSlotWithoutSavingItsState)
{
    auto engine = makePreparedEngine();
    std::atomic<bool> destroyed { false };
    auto* plugin = install (*engine, 1, 0, std::make_unique<FakePlugin>());
    plugin->destroyedFlag = &destroyed;
    const int releasesBefore = plugin->releaseCount;
    ASSERT_NE (engine->getSlotJournal (1, 0), nullptr);

    // A null instance asks the engine to empty the slot. No block is passed to receive a state,
    // unlike with unloadSlot, and the journal goes together with the plug-in.
    engine->installSlotInstance (1, 0, nullptr, nullptr, {}, {}, nullptr);

    EXPECT_TRUE (destroyed.load());
    EXPECT_FALSE (engine->isSlotLoaded (1, 0));
    EXPECT_EQ (engine->getRackPluginName (1), notLoaded);
    EXPECT_EQ (engine->getSlotJournal (1, 0), nullptr);
    juce::ignoreUnused (releasesBefore);
}

TEST (EngineSlots, UnloadHandsBackTheStateAndForgetsTheSlotsProgram)
{
    auto engine = makePreparedEngine();
    auto plugin = std::make_unique<FakePlugin>();
    plugin->state = blockOf ("saved");
    install (*engine, 2, 1, std::move (plugin));

    // The returned number identifies this request: once a block has run, the slot reports the same
    // generation together with program 5.
    const auto generation = engine->sendProgramChange (2, 1, 5);
    runBlock (*engine, 256);
    EXPECT_EQ (engine->getSlotGeneration (2, 1), generation);
    EXPECT_EQ (engine->getSlotProgram (2, 1), 5);

    juce::MemoryBlock state;
    EXPECT_TRUE (engine->unloadSlot (2, 1, state));
    EXPECT_EQ (state, blockOf ("saved"));
    EXPECT_FALSE (engine->isSlotLoaded (2, 1));
    EXPECT_EQ (engine->getSlotGeneration (2, 1), 0u);
    EXPECT_EQ (engine->getSlotProgram (2, 1), 0);

    // A failed unload must leave the caller's block as it was, both for a slot that is already
    // empty and for a rack out of range.
    juce::MemoryBlock untouched = blockOf ("keep");
    EXPECT_FALSE (engine->unloadSlot (2, 1, untouched));
    EXPECT_FALSE (engine->unloadSlot (5, 0, untouched));
    EXPECT_EQ (untouched, blockOf ("keep"));
}

TEST (EngineSlots, RackNameIsThatOfSlotA)
{
    auto engine = makePreparedEngine();
    // Only slot B is filled at first, which must not give the rack a name. Rack 7 is out of range
    // and answers like an empty one.
    install (*engine, 0, 1, std::make_unique<FakePlugin>());

    EXPECT_EQ (engine->getRackPluginName (0), notLoaded);
    EXPECT_EQ (engine->getRackPluginName (7), notLoaded);

    install (*engine, 0, 0, std::make_unique<FakePlugin>());
    EXPECT_EQ (engine->getRackPluginName (0), "FakePlugin");
}

TEST (EngineSlots, InstallRestoresStateThenSnapshotAndSetsTheJournalFlags)
{
    // p1 is written as 0.25, the value FakePlugin starts with, so p0 alone shows whether a
    // snapshot was applied.
    const auto snapshotFor = [] (const char* identifier, double value, bool pending)
    {
        return juce::JSON::parse ("{\"schema\": 1, \"pluginIdentifier\": \"" + juce::String (identifier)
                                  + "\", \"fullStatePending\": " + (pending ? "true" : "false")
                                  + ", \"parameters\": [{\"id\": \"p0\", \"value\": " + juce::String (value)
                                  + "}, {\"id\": \"p1\", \"value\": 0.25}]}");
    };

    // wantRestoredState decides whether the install gets a block to return the state in; p0,
    // rejected and pending are expected results. A p0 of 0.75 means the snapshot was applied, 0.25
    // that the parameter kept its default.
    struct Case { const char* name; juce::var snapshot; bool wantRestoredState; float p0; bool rejected; bool pending; };
    // The installs below use the identifier "fx". A snapshot for "other" therefore leaves p0 at
    // 0.25 and sets both flags, while having no snapshot at all sets neither.
    const Case cases[] = {
        { "matching snapshot", snapshotFor ("fx", 0.75, false), false, 0.75f, false, false },
        { "snapshot carrying the pending flag", snapshotFor ("fx", 0.75, true), false, 0.75f, false, true },
        { "pending flag ignored when the state is taken fresh", snapshotFor ("fx", 0.75, true), true, 0.75f, false, false },
        { "snapshot of another plug-in", snapshotFor ("other", 0.75, false), false, 0.25f, true, true },
        { "no snapshot", juce::var(), false, 0.25f, false, false },
    };

    for (const auto& c : cases)
    {
        auto engine = makePreparedEngine();
        auto plugin = std::make_unique<FakePlugin>();
        auto* raw = plugin.get();
        const auto saved = blockOf ("full state");
        juce::MemoryBlock restored;

        // FakePlugin stores the saved bytes without touching its parameters, so a changed p0 can
        // only come from the snapshot.
        engine->installSlotInstance (0, 0, std::move (plugin), &saved, c.snapshot, "fx", c.wantRestoredState ? &restored : nullptr);

        EXPECT_EQ (raw->state, saved) << c.name;
        EXPECT_FLOAT_EQ (raw->getParameters()[0]->getValue(), c.p0) << c.name;
        EXPECT_EQ (restored, c.wantRestoredState ? saved : juce::MemoryBlock()) << c.name;

        auto journal = engine->getSlotJournal (0, 0);
        ASSERT_NE (journal, nullptr) << c.name;
        EXPECT_EQ (journal->isParameterRecoveryRejected(), c.rejected) << c.name;
        EXPECT_EQ (journal->isFullStatePending(), c.pending) << c.name;
        EXPECT_EQ (journal->getPluginIdentifier(), "fx") << c.name;
    }
}

TEST (EngineSlots, CaptureResynchronisesTheJournalOrMakesANewOne)
{
    auto engine = makePreparedEngine();
    auto plugin = std::make_unique<FakePlugin>();
    auto* raw = plugin.get();
    // Has no ID and follows p0 and p1, so its index is 2. Adding it before the install lets the
    // first journal know it as "Drive".
    auto* renamable = raw->addRenamableParameter ("Drive");
    // "other" does not match the "fx" given below, so the journal starts off as rejected and a
    // capture can be seen to clear that.
    const auto rejectedSnapshot = juce::JSON::parse (R"({"schema": 1, "pluginIdentifier": "other", "parameters": []})");
    engine->installSlotInstance (0, 0, std::move (plugin), nullptr, rejectedSnapshot, "fx", nullptr);

    auto journal = engine->getSlotJournal (0, 0);
    ASSERT_TRUE (journal->isParameterRecoveryRejected());
    juce::MemoryBlock state;

    // A plug-in that writes no state: nothing captured, journal left alone.
    EXPECT_FALSE (engine->captureSlotState (0, 0, state));
    EXPECT_TRUE (journal->isParameterRecoveryRejected());
    EXPECT_EQ (journal->getRevision(), 1);

    raw->state = blockOf ("state");
    raw->getParameters()[0]->setValue (0.9f); // changed without telling the host
    EXPECT_TRUE (engine->captureSlotState (0, 0, state));
    EXPECT_EQ (state, blockOf ("state"));
    EXPECT_EQ (engine->getSlotJournal (0, 0), journal);
    EXPECT_FALSE (journal->isParameterRecoveryRejected());
    EXPECT_FALSE (journal->isFullStatePending());
    EXPECT_EQ (journal->getRevision(), 2);
    // setValue calls no parameter listeners, so the journal can only have learnt 0.9 by reading
    // the parameter during the capture.
    EXPECT_FLOAT_EQ ((float) (double) journal->createSnapshot()["parameters"][0]["value"], 0.9f);

    // The plug-in renamed a parameter: the keys no longer match, so the journal is renewed.
    renamable->name = "Gain";
    EXPECT_TRUE (engine->captureSlotState (0, 0, state));
    // The test still holds the old journal and can see that it was detached. The new one takes
    // over the identifier and starts again at revision 1.
    auto renewed = engine->getSlotJournal (0, 0);
    EXPECT_NE (renewed, journal);
    EXPECT_EQ (journal->getProcessor(), nullptr);
    EXPECT_EQ (renewed->getPluginIdentifier(), "fx");
    EXPECT_EQ (renewed->getRevision(), 1);
    EXPECT_EQ (renewed->createSnapshot()["parameters"][2]["id"].toString(), "index:2:Gain");

    EXPECT_FALSE (engine->captureSlotState (1, 0, state)); // empty slot
}

TEST (EngineSlots, DestroyingTheEngineDetachesJournalsThatOthersStillHold)
{
    // Declared before the engine so as to outlive it: the plug-in's destructor writes to this
    // flag.
    std::atomic<bool> destroyed { false };
    auto engine = makePreparedEngine();
    auto* plugin = install (*engine, 0, 0, std::make_unique<FakePlugin>());
    plugin->destroyedFlag = &destroyed;
    auto heldElsewhere = engine->getSlotJournal (0, 0);
    ASSERT_EQ (heldElsewhere->getProcessor(), plugin);

    engine.reset();

    EXPECT_TRUE (destroyed.load());
    EXPECT_EQ (heldElsewhere->getProcessor(), nullptr);
    EXPECT_TRUE (heldElsewhere->createSnapshot().isObject());
    heldElsewhere.reset(); // must not reach the deleted plug-in
}

TEST (EngineSlots, PluginsArePreparedWithTheEnginesRateAndBlockSize)
{
    // Built directly, since makePreparedEngine would prepare the engine before the first plug-in
    // is in its slot.
    auto engine = std::make_unique<DuomereAudioProcessor> (nullptr);
    auto* early = install (*engine, 0, 0, std::make_unique<FakePlugin>());
    EXPECT_EQ (early->prepareCount, 0) << "nothing is prepared before the engine is";

    engine->prepareToPlay (48000.0, 128);
    EXPECT_EQ (early->prepareCount, 1);
    EXPECT_EQ (early->preparedBlockSize, 128);

    auto* late = install (*engine, 0, 1, std::make_unique<FakePlugin>());
    EXPECT_EQ (late->prepareCount, 1);
    // FakePlugin ignores the rate passed to prepareToPlay, so this value shows that the engine
    // also set the processor's own rate details.
    EXPECT_DOUBLE_EQ (late->getSampleRate(), 48000.0);

    engine->releaseResources();
    EXPECT_EQ (early->releaseCount, 1);
    EXPECT_EQ (late->releaseCount, 1);
    EXPECT_FALSE (engine->isEnginePrepared());
}

TEST (EngineSlots, AHeldSlotIsSilentAndTheLockWaitsForTheRunningChunk)
{
    auto engine = makePreparedEngine (48000.0, 256);
    engine->setPreserveTails (false);
    auto* plugin = install (*engine, 0, 0, std::make_unique<FakePlugin> (FakePlugin::Output::constant, 0.5f));

    EXPECT_NEAR (runBlock (*engine, 256).getSample (0, 100), 0.5f, 1e-6f);

    {
        const ScopedSlotLock lock (*engine->getSlotGate (0, 0));
        // This runs on the thread that holds the lock, so the engine must pass over the slot
        // instead of waiting for it. Exact zero also shows that the 0.5 input does not leak
        // through in place of the plug-in.
        const auto held = runBlock (*engine, 256);
        EXPECT_EQ (held.getMagnitude (0, 256), 0.0f);
    }

    EXPECT_NEAR (runBlock (*engine, 256).getSample (0, 100), 0.5f, 1e-6f);

    // A chunk is inside the plug-in: the lock must not return before that chunk has ended.
    EXPECT_TRUE (slotLockWaitsForTheChunkInProgress (*engine, *plugin, 256));
}

TEST (EngineSlots, HandOverUnderARunningAudioThreadLosesNoInstance)
{
    // Declared before the engine, because the plug-ins it deletes count themselves down here.
    std::atomic<int> live { 0 };
    auto engine = makePreparedEngine (48000.0, 64);
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;

        while (! stop)
        {
            buffer.clear();
            juce::FloatVectorOperations::fill (buffer.getWritePointer (0), 0.25f, 64);
            engine->processBlock (buffer, midi);
            ++blocks;
        }
    });

    // Counts each instance up before it is handed over; its destructor counts it down, wherever
    // the engine deletes it.
    const auto newPlugin = [&]
    {
        auto plugin = std::make_unique<FakePlugin> (FakePlugin::Output::passThrough);
        plugin->liveCount = &live;
        ++live;
        return plugin;
    };

    // The fixed seed repeats the same operations on each run, though their timing against the
    // audio thread still varies.
    juce::Random random (1234);

    for (int round = 0; round < 300; ++round)
    {
        const int rack = random.nextInt (3), slot = random.nextInt (2);

        switch (random.nextInt (5))
        {
            case 0:
            case 1:
                install (*engine, rack, slot, newPlugin());
                break;
            case 2:
            {
                juce::MemoryBlock state;
                engine->unloadSlot (rack, slot, state);
                break;
            }
            case 3:
            {
                juce::MemoryBlock state;
                engine->captureSlotState (rack, slot, state);
                break;
            }
            default:
                engine->withSlotInstance (rack, slot, [] (juce::AudioPluginInstance& instance) { instance.getName(); });
                // Programs run from 1 to 128: round 127 sends 128 and round 128 starts again at 1.
                engine->sendProgramChange (rack, slot, round % 128 + 1);
                engine->selectSlot (rack, slot, 5.0);
                break;
        }
    }

    // The rounds may be over before the audio thread has done much, so wait until it has processed
    // at least 100 blocks.
    while (blocks < 100)
        std::this_thread::yield();

    // The audio thread must have ended before the engine is reset below, as it calls processBlock
    // without further checks.
    stop = true;
    audio.join();

    int loaded = 0;
    for (int s = 0; s < DuomereAudioProcessor::numSlots; ++s)
        loaded += engine->isSlotLoaded (s / 2, s % 2) ? 1 : 0;

    EXPECT_EQ (live.load(), loaded) << "every replaced instance was deleted, every installed one is still held";
    engine.reset();
    EXPECT_EQ (live.load(), 0);
}
}
