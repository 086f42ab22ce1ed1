/*
 * Checks a journal that records a plug-in's parameter values as a JSON-like snapshot and can write
 * such a snapshot back into a plug-in. Small fake processors supply the parameters. Some tests
 * call the journal's listener methods directly, others change the parameters and let the processor
 * notify. The journal's revision, its pending flag and createSnapshot() then show what it took in.
 * applySnapshot() is static and is tested without a journal, with a listener on the processor to
 * reveal writes. Journals listen to the processor they were built on, so here the processor is
 * declared first and outlives them.
 */
#include <gtest/gtest.h>

#include "FakePlugins.h"
#include "engine/PluginParameterJournal.h"

#include <thread>

namespace tavolin::test
{
namespace
{
/** A parameter without an ID whose getValue may report anything, as a badly behaved plug-in can. */
class PlainParameter final : public juce::AudioProcessorParameter
{
public:
    // The initial value is stored as given, without clamping, so the journal can meet 1.7 or NaN
    // already in its constructor.
    PlainParameter (juce::String parameterName, float initial) : name (std::move (parameterName)), value (initial) {}

    float getValue() const override { return value; }
    void setValue (float newValue) override { value = newValue; ++setCount; }
    float getDefaultValue() const override { return 0.0f; }
    juce::String getName (int maximumLength) const override { return name.substring (0, maximumLength); }
    juce::String getLabel() const override { return {}; }
    float getValueForText (const juce::String& text) const override { return text.getFloatValue(); }

    juce::String name;
    float value;
    int setCount = 0;
};

// Holds the parameters under test. Their index is the order of the add calls, and addParameter()
// takes ownership, so the returned pointers are valid while the host lives.
class ParameterHost final : public PlainTestProcessor<juce::AudioProcessor>
{
public:
    ParameterHost() = default;

    juce::AudioParameterFloat* addFloat (const juce::String& id, float initial)
    {
        // With the range 0 to 1 the plain and the normalised value are the same number, so get()
        // can be compared directly with what a snapshot holds.
        auto* parameter = new juce::AudioParameterFloat (juce::ParameterID { id, 1 }, "Param " + id,
                                                        juce::NormalisableRange<float> (0.0f, 1.0f), initial);
        addParameter (parameter);
        return parameter;
    }

    PlainParameter* addPlain (const juce::String& name, float initial)
    {
        auto* parameter = new PlainParameter (name, initial);
        addParameter (parameter);
        return parameter;
    }

    const juce::String getName() const override { return "ParameterHost"; }
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    using juce::AudioProcessor::processBlock;
};

/** Counts the change notifications a processor sends to its listeners. */
struct NotificationCounter final : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override { ++count; }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    std::atomic<int> count { 0 };
};

// Needs a snapshot that is an object and an index inside its parameter array, because juce::var's
// integer subscript does no recovery for a missing element.
double snapshotValue (const juce::var& snapshot, int index)
{
    return (double) snapshot["parameters"][index]["value"];
}

// Starts with three distinct values: index 0 has ID "1" and 0.0, index 1 has ID "2" and 0.5, index
// 2 has ID "3" and 1.0. IDs are therefore one higher than indices, which shows up any confusion of
// the two.
struct ThreeParameters
{
    ThreeParameters()
    {
        p1 = host.addFloat ("1", 0.0f);
        p2 = host.addFloat ("2", 0.5f);
        p3 = host.addFloat ("3", 1.0f);
    }

    ParameterHost host;
    juce::AudioParameterFloat *p1, *p2, *p3;
};

// Malformed text gives a void var instead of an error, so a case must stay well-formed JSON to
// test the mismatch it names.
juce::var parse (const char* json)
{
    return juce::JSON::parse (juce::String (json));
}
}

// Compares the whole text, so it fixes property names, their order and the starting revision of 1.
// Adding or moving a property in the snapshot breaks this test on purpose of the format, not of
// the values.
TEST (PluginParameterJournal, SnapshotRightAfterConstructionListsEveryParameterInOrder)
{
    ThreeParameters plugin;
    PluginParameterJournal journal (plugin.host, "/usr/lib/vst3/X.vst3", false, false);

    const auto snapshot = journal.createSnapshot();
    ASSERT_TRUE (snapshot.isObject());
    EXPECT_EQ (juce::JSON::toString (snapshot, true),
               R"({"schema": 1, "pluginIdentifier": "/usr/lib/vst3/X.vst3", "revision": 1, "fullStatePending": false, )"
               R"("parameters": [{"id": "1", "value": 0.0}, {"id": "2", "value": 0.5}, {"id": "3", "value": 1.0}]})");
}

// Reports a value straight to the journal without touching the parameter, which stays at 0.5. A
// stored 1.0 after reporting 1.5 thus shows that the journal keeps the notified value, clamped,
// and does not reread the plug-in. Ignored reports leave both the 0.5 and revision 1; infinity
// counts as invalid and is not clamped to 1.
TEST (PluginParameterJournal, ChangeNotificationsAreClampedOrIgnored)
{
    struct Case { int index; float value; double stored; juce::int64 revision; };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        { 1, 1.5f, 1.0, 2 },       // clamped, counted
        { 1, -0.25f, 0.0, 2 },
        { 1, 0.75f, 0.75, 2 },
        { 1, nan, 0.5, 1 },        // neither stored nor counted
        { 1, std::numeric_limits<float>::infinity(), 0.5, 1 },
        { -1, 0.3f, 0.5, 1 },
        { 3, 0.3f, 0.5, 1 },       // index == parameterCount
    };

    for (const auto& c : cases)
    {
        ThreeParameters plugin;
        PluginParameterJournal journal (plugin.host, "id", false, false);
        journal.audioProcessorParameterChanged (&plugin.host, c.index, c.value);

        EXPECT_EQ (journal.getRevision(), c.revision) << "index " << c.index << " value " << c.value;
        EXPECT_DOUBLE_EQ (snapshotValue (journal.createSnapshot(), 1), c.stored) << "index " << c.index << " value " << c.value;
    }
}

// Unlike a notification, a read has to yield some number, so NaN becomes 0 here. The 0.3f case
// expects the float widened to double, not the double 0.3.
TEST (PluginParameterJournal, ValuesReadFromThePluginAreClampedAtConstructionAndResynchronisation)
{
    struct Case { float reported; double stored; };
    const Case cases[] = { { 1.7f, 1.0 }, { -0.2f, 0.0 }, { 0.3f, 0.3f }, { std::numeric_limits<float>::quiet_NaN(), 0.0 } };

    for (const auto& c : cases)
    {
        ParameterHost host;
        auto* parameter = host.addPlain ("Drive", c.reported);
        PluginParameterJournal journal (host, "id", false, false);
        EXPECT_DOUBLE_EQ (snapshotValue (journal.createSnapshot(), 0), c.stored) << "at construction, reported " << c.reported;

        // Puts 0.5 into the journal first, so that the value seen after resynchronising cannot be
        // left over from construction.
        parameter->value = 0.5f;
        journal.audioProcessorParameterChanged (&host, 0, 0.5f);
        // Written to the field directly, which notifies nobody, so resynchronise() has to fetch it
        // from the plug-in itself.
        parameter->value = c.reported;
        ASSERT_TRUE (journal.resynchronise (host));
        EXPECT_DOUBLE_EQ (snapshotValue (journal.createSnapshot(), 0), c.stored) << "after resynchronising, reported " << c.reported;
    }
}

// A marked change raises the revision from 1 to 2 as well as setting the flag, and the flag must
// agree between the getter and the snapshot. A latency change leaves all of them as they were.
TEST (PluginParameterJournal, ProcessorChangesMarkTheFullStateExceptLatency)
{
    using Details = juce::AudioProcessorListener::ChangeDetails;
    struct Case { const char* name; Details details; bool marks; };
    const Case cases[] = {
        { "latency only", Details().withLatencyChanged (true), false },
        { "program", Details().withProgramChanged (true), true },
        { "parameter info", Details().withParameterInfoChanged (true), true },
        { "non-parameter state", Details().withNonParameterStateChanged (true), true },
    };

    for (const auto& c : cases)
    {
        ThreeParameters plugin;
        PluginParameterJournal journal (plugin.host, "id", false, false);
        journal.audioProcessorChanged (&plugin.host, c.details);

        EXPECT_EQ (journal.isFullStatePending(), c.marks) << c.name;
        EXPECT_EQ (journal.getRevision(), c.marks ? 2 : 1) << c.name;
        EXPECT_EQ ((bool) journal.createSnapshot()["fullStatePending"], c.marks) << c.name;
    }
}

// The last constructor argument alone makes the full state pending, although the one before it is
// false. Resynchronising clears both flags and leaves the revision at 2, after which snapshots are
// available again.
TEST (PluginParameterJournal, RejectedRecoveryGivesNoSnapshotUntilResynchronised)
{
    ThreeParameters plugin;
    PluginParameterJournal journal (plugin.host, "id", false, true);

    EXPECT_TRUE (journal.isParameterRecoveryRejected());
    EXPECT_TRUE (journal.isFullStatePending());
    EXPECT_TRUE (journal.createSnapshot().isVoid());

    ASSERT_TRUE (journal.resynchronise (plugin.host));
    EXPECT_FALSE (journal.isParameterRecoveryRejected());
    EXPECT_FALSE (journal.isFullStatePending());
    EXPECT_EQ (journal.getRevision(), 2);
    EXPECT_TRUE (journal.createSnapshot().isObject());
}

// Refusal must come before the first write. In the cases with a faulty later element, parameter
// "1" has an acceptable 0.2, so applying while still checking would move p1 away from 0 and raise
// the notification count.
TEST (PluginParameterJournal, ApplySnapshotRefusesAnyMismatchAndChangesNothing)
{
    const char* valid = R"({"schema": 1, "pluginIdentifier": "Id", "parameters": [{"id": "1", "value": 0.2}, {"id": "2", "value": 0.3}, {"id": "3", "value": 0.4}]})";

    struct Case { const char* name; const char* json; };
    // Booleans, numeric text and absent values would all convert to a number through juce::var, so
    // the type has to be tested before the conversion. An excessive value is refused here, whereas
    // a change notification clamps it.
    const Case cases[] = {
        { "value above one", R"({"schema": 1, "pluginIdentifier": "Id", "parameters": [{"id": "1", "value": 0.2}, {"id": "2", "value": 1.0000001}, {"id": "3", "value": 0.4}]})" },
        { "ids swapped", R"({"schema": 1, "pluginIdentifier": "Id", "parameters": [{"id": "1", "value": 0.2}, {"id": "3", "value": 0.3}, {"id": "2", "value": 0.4}]})" },
        { "boolean value", R"({"schema": 1, "pluginIdentifier": "Id", "parameters": [{"id": "1", "value": 0.2}, {"id": "2", "value": 0.3}, {"id": "3", "value": true}]})" },
        { "text value", R"({"schema": 1, "pluginIdentifier": "Id", "parameters": [{"id": "1", "value": 0.2}, {"id": "2", "value": "0.3"}, {"id": "3", "value": 0.4}]})" },
        { "missing value", R"({"schema": 1, "pluginIdentifier": "Id", "parameters": [{"id": "1", "value": 0.2}, {"id": "2"}, {"id": "3", "value": 0.4}]})" },
        { "element not an object", R"({"schema": 1, "pluginIdentifier": "Id", "parameters": [{"id": "1", "value": 0.2}, 5, {"id": "3", "value": 0.4}]})" },
        { "schema 2", R"({"schema": 2, "pluginIdentifier": "Id", "parameters": [{"id": "1", "value": 0.2}, {"id": "2", "value": 0.3}, {"id": "3", "value": 0.4}]})" },
        { "identifier in another case", R"({"schema": 1, "pluginIdentifier": "id", "parameters": [{"id": "1", "value": 0.2}, {"id": "2", "value": 0.3}, {"id": "3", "value": 0.4}]})" },
        { "one parameter more", R"({"schema": 1, "pluginIdentifier": "Id", "parameters": [{"id": "1", "value": 0.2}, {"id": "2", "value": 0.3}, {"id": "3", "value": 0.4}, {"id": "4", "value": 0.4}]})" },
        { "parameters not an array", R"({"schema": 1, "pluginIdentifier": "Id", "parameters": {}})" },
        { "not an object", "[1, 2]" },
    };

    for (const auto& c : cases)
    {
        ThreeParameters plugin;
        NotificationCounter counter;
        plugin.host.addListener (&counter);

        EXPECT_FALSE (PluginParameterJournal::applySnapshot (plugin.host, parse (c.json), "Id")) << c.name;
        EXPECT_EQ (counter.count.load(), 0) << c.name;
        EXPECT_EQ (plugin.p1->get(), 0.0f) << c.name;
        EXPECT_EQ (plugin.p2->get(), 0.5f) << c.name;
        // The counter is destroyed before the plug-in, being declared later, so it must be removed
        // first or the host would keep a dangling pointer.
        plugin.host.removeListener (&counter);
    }

    // The same layout with nothing wrong is accepted, which ties the refusals above to their
    // mismatches. It has no revision or pending flag, so neither is required.
    ThreeParameters plugin;
    EXPECT_TRUE (PluginParameterJournal::applySnapshot (plugin.host, parse (valid), "Id"));
    EXPECT_FLOAT_EQ (plugin.p1->get(), 0.2f);
    EXPECT_FLOAT_EQ (plugin.p3->get(), 0.4f);
}

// Reapplying current values must cause no notifications, and one differing value exactly one. The
// whole numbers 0 and 1 parse as integers and still have to be accepted as values.
TEST (PluginParameterJournal, ApplySnapshotSetsOnlyValuesThatDiffer)
{
    ThreeParameters plugin;
    NotificationCounter counter;
    plugin.host.addListener (&counter);

    const auto same = parse (R"({"schema": 1, "pluginIdentifier": "Id", "parameters": [{"id": "1", "value": 0}, {"id": "2", "value": 0.5}, {"id": "3", "value": 1}]})");
    EXPECT_TRUE (PluginParameterJournal::applySnapshot (plugin.host, same, "Id"));
    EXPECT_EQ (counter.count.load(), 0);

    const auto oneDiffers = parse (R"({"schema": 1, "pluginIdentifier": "Id", "parameters": [{"id": "1", "value": 0}, {"id": "2", "value": 0.25}, {"id": "3", "value": 1}]})");
    EXPECT_TRUE (PluginParameterJournal::applySnapshot (plugin.host, oneDiffers, "Id"));
    EXPECT_EQ (counter.count.load(), 1);
    EXPECT_FLOAT_EQ (plugin.p2->get(), 0.25f);
    plugin.host.removeListener (&counter);
}

// Seven parameters with IDs take the indices 0 to 6, so "Drive" lands at 7 and its key is
// "index:7:Drive".
TEST (PluginParameterJournal, ParameterWithoutIdIsKeyedByIndexAndName)
{
    ParameterHost host;

    for (int i = 0; i < 7; ++i)
        host.addFloat ("p" + juce::String (i), 0.0f);

    host.addPlain ("Drive", 0.5f);
    PluginParameterJournal journal (host, "Id", false, false);

    EXPECT_EQ (PluginParameterJournal::parameterKey (host.getParameters()[7], 7), "index:7:Drive");
    EXPECT_EQ (journal.createSnapshot()["parameters"][7]["id"].toString(), "index:7:Drive");

    // Applying has to build the same key as the snapshot did, otherwise the journal's own output
    // would be refused.
    auto snapshot = journal.createSnapshot();
    EXPECT_TRUE (PluginParameterJournal::applySnapshot (host, snapshot, "Id"));
}

// Three threads report while this one takes snapshots. A snapshot may come back void during the
// race, so those are skipped, and the loop goes on until it has 20 usable ones and all reports are
// counted. The revision starts at 1 and gains 3 * 20000, which makes 60001.
TEST (PluginParameterJournal, ConcurrentReportsNeverGiveASnapshotMissingAChange)
{
    ThreeParameters plugin;
    PluginParameterJournal journal (plugin.host, "Id", false, false);
    std::atomic<bool> stop { false };
    constexpr int reportsPerThread = 20000;

    std::vector<std::thread> reporters;

    // Each thread reports to its own index, so the last value per parameter is predictable: 19999
    // % 100 is 99, giving 0.99. The index is captured by copy because the loop changes t while the
    // threads run.
    for (int t = 0; t < 3; ++t)
        reporters.emplace_back ([&, t]
        {
            for (int i = 0; i < reportsPerThread; ++i)
                journal.audioProcessorParameterChanged (&plugin.host, t, (float) (i % 100) / 100.0f);
        });

    int consistent = 0;

    while (consistent < 20 || ! stop)
    {
        const auto snapshot = journal.createSnapshot();

        if (snapshot.isObject())
        {
            ++consistent;
            // The revision is read after the snapshot was taken and does not go down, so the
            // snapshot's own can be at most equal.
            EXPECT_LE ((juce::int64) snapshot["revision"], journal.getRevision());
        }

        if (! stop && journal.getRevision() == 1 + 3 * reportsPerThread)
            stop = true;
    }

    // Fatal assertions belong below this join: they leave the test at once, and destroying a
    // thread that is still joinable ends the whole program.
    for (auto& thread : reporters)
        thread.join();

    EXPECT_EQ (journal.getRevision(), 1 + 3 * reportsPerThread);
    const auto last = journal.createSnapshot();
    ASSERT_TRUE (last.isObject());

    for (int t = 0; t < 3; ++t)
        EXPECT_FLOAT_EQ ((float) snapshotValue (last, t), (float) ((reportsPerThread - 1) % 100) / 100.0f);
}

// Held by pointer so that the journal can be destroyed while the plug-in lives on. After
// detaching, a parameter change must leave the revision at 1, and a second detach() and the
// destructor must cope with a processor that is already gone.
TEST (PluginParameterJournal, DetachStopsListeningAndIsIdempotent)
{
    ThreeParameters plugin;
    auto journal = std::make_unique<PluginParameterJournal> (plugin.host, "Id", false, false);

    journal->detach();
    EXPECT_EQ (journal->getProcessor(), nullptr);
    plugin.p1->setValueNotifyingHost (0.9f);
    EXPECT_EQ (journal->getRevision(), 1);
    journal->detach();
    journal.reset();
    plugin.p1->setValueNotifyingHost (0.1f); // no listener left behind
}
}
