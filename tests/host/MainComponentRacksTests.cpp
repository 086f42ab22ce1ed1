/*
 * Loads, unloads, adds and removes racks, and checks what is left in the engine, the saved states,
 * the settings file and the status line. A load fills slot A and then slot B, each through a
 * creation that finishes later, so most tests choose an item, start the load and run the message
 * loop until it settles. Real bundles cover keeping and restoring state, while a scripted plug-in
 * format makes a creation fail or wait at a chosen moment. Catalogue items count from 1, and the
 * two states of a rack lie next to each other in one array.
 */
#include "HostTestSupport.h"
#include "host/SlotStateText.h"
#include "fixtures/StderrCapture.h"

#include <deque>

using namespace tavolin;
using namespace tavolin::test;

namespace
{
/** Creates real TavolinTestGain instances as the script says: create now, fail, or hold the creation
    until the test releases it (an instance creation still in flight). */
class ScriptedFormat : public juce::AudioPluginFormat
{
public:
    // A held step stays unanswered until the test calls the stored function; the other two answer
    // before the creation call returns.
    enum class Step { create, fail, hold };

    // One step is used up per creation, from the front. A load makes two creations, so { create,
    // fail } lets slot A succeed and slot B fail; once the script is empty each creation succeeds.
    std::deque<Step> script;
    std::vector<std::function<void()>> held;

    static juce::PluginDescription describeTestGain()
    {
        auto description = *describe (testGainBundle())[0];
        // The format manager picks a format by this name, so it has to equal getName() below; with
        // the original name the real VST3 format would create the plug-in and the script would be
        // ignored.
        description.pluginFormatName = "Scripted";
        return description;
    }

    juce::String getName() const override { return "Scripted"; }
    // Scanning finds nothing: the fixture puts the description into the catalogue by hand.
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
    bool fileMightContainThisPluginType (const juce::String&) override { return true; }
    juce::String getNameOfPluginFromIdentifier (const juce::String& id) override { return id; }
    bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override { return true; }
    bool canScanForPlugins() const override { return false; }
    bool isTrivialToScan() const override { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

private:
    void createPluginInstance (const juce::PluginDescription&, double rate, int block,
                               PluginCreationCallback callback) override
    {
        // The step is copied before it is removed, since the front element no longer exists
        // afterwards.
        const auto step = script.empty() ? Step::create : script.front();
        if (! script.empty())
            script.pop_front();

        if (step == Step::fail)
        {
            callback (nullptr, "scripted failure");
            return;
        }

        // Everything is captured by value and nothing of this object, because a held creation may
        // be released after the host, and this format with it, has been deleted.
        auto deliver = [rate, block, callback]
        {
            juce::VST3PluginFormat vst3;
            juce::String error;
            // The callback takes the error text by reference, so it sees what the creation wrote
            // into it whichever argument is evaluated first.
            callback (vst3.createInstanceFromDescription (*describe (testGainBundle())[0], rate, block, error), error);
        };

        if (step == Step::hold)
            held.push_back (deliver);
        else
            deliver();
    }
};

struct RackFixture : HostFixture
{
    void SetUp() override
    {
        HostFixture::SetUp();
        if (HasFatalFailure())
            return;
        // The format manager takes ownership of the format. The plain pointer kept here serves for
        // scripting and is valid only as long as the host lives.
        scripted = new ScriptedFormat();
        testAccess (*host).formatManager.addFormat (scripted);
        testAccess (*host).knownPlugins.add (ScriptedFormat::describeTestGain());
        // Choosers number their items from 1 in catalogue order, so the entry just added has the
        // catalogue's size as its id: 1 if the catalogue was empty before.
        scriptedItem = testAccess (*host).knownPlugins.size();
        for (auto& row : testAccess (*host).rackRows)
            row->pluginSelector.addItem ("Scripted gain", scriptedItem);
    }

    ScriptedFormat* scripted = nullptr;
    int scriptedItem = 0;
};

float parameterValue (MainComponent& host, int rack, int slot, const juce::String& name)
{
    // Stays at -1, outside the 0 to 1 range of parameters, when the slot is empty or has no
    // parameter of this name.
    float value = -1.0f;
    testAccess (host).engine.withSlotInstance (rack, slot, [&] (juce::AudioPluginInstance& instance)
    {
        if (auto* parameter = findParameter (instance, name))
            value = parameter->getValue();
    });
    return value;
}

void setParameterValue (MainComponent& host, int rack, int slot, const juce::String& name, float value)
{
    testAccess (host).engine.withSlotInstance (rack, slot, [&] (juce::AudioPluginInstance& instance)
    {
        auto* parameter = findParameter (instance, name);
        // A fatal assertion inside the lambda leaves only the lambda; the test goes on, marked as
        // failed.
        ASSERT_NE (parameter, nullptr) << name;
        parameter->setValueNotifyingHost (value);
    });
}
}

//==============================================================================
struct RealPluginCase
{
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
    const char* label;
    // A function rather than a file, so the bundle is looked up when the test runs and not while
    // the tests are being registered.
    std::function<juce::File()> bundle;
    /** DPF plug-ins learn a host's parameter change only in their next process call, so without
        audio running their saved state does not show it yet; their parameters still come back. */
    bool stateShowsUnprocessedParameterChanges;
};

class RackLoadingWithRealPlugins : public HostFixture, public testing::WithParamInterface<RealPluginCase> {};

TEST_P (RackLoadingWithRealPlugins, UnloadKeepsEachSlotsStateAndReloadRestoresIt)
{
    const auto item = addToCatalogue (GetParam().bundle());
    // The item counts from 1, so its catalogue entry is found at item - 1 further down.
    choose (0, item);

    const auto revisionBefore = testAccess (*host).loadedBank.bankRevision;
    loadRack (0);

    ASSERT_TRUE (isRackLoaded (0));
    EXPECT_TRUE (testAccess (*host).rackLoaded[0]);
    EXPECT_EQ (testAccess (*host).rackPluginIdentifiers[0], testAccess (*host).knownPlugins[item - 1].fileOrIdentifier);
    EXPECT_TRUE (testAccess (*host).slotStates[0].isNotEmpty()) << "a fresh slot A keeps its first state";
    EXPECT_TRUE (testAccess (*host).slotStates[1].isNotEmpty()) << "a fresh slot B keeps its first state";
    EXPECT_GT (testAccess (*host).loadedBank.bankRevision, revisionBefore);

    // Give the two slots different states, so that a mix-up shows.
    juce::String parameterName;
    // Takes the first automatable parameter that is not discrete: a stepped one could round 0.25
    // and 0.75 to other values or even to the same one.
    testAccess (*host).engine.withSlotInstance (0, 0, [&] (juce::AudioPluginInstance& instance)
    {
        for (auto* parameter : instance.getParameters())
            if (parameter->isAutomatable() && ! parameter->isDiscrete())
            {
                parameterName = parameter->getName (64);
                break;
            }
    });
    ASSERT_TRUE (parameterName.isNotEmpty());

    setParameterValue (*host, 0, 0, parameterName, 0.25f);
    setParameterValue (*host, 0, 1, parameterName, 0.75f);
    // The values are read back instead of assumed, since a plug-in may store something slightly
    // different from what it was given.
    const auto expectedA = parameterValue (*host, 0, 0, parameterName);
    const auto expectedB = parameterValue (*host, 0, 1, parameterName);

    // These are the states kept at loading, before the parameters moved; unloading has to replace
    // them with newer ones.
    const auto stateA = testAccess (*host).slotStates[0], stateB = testAccess (*host).slotStates[1];
    const auto revisionBeforeUnload = testAccess (*host).loadedBank.bankRevision;
    host->unloadRack (0);

    EXPECT_FALSE (testAccess (*host).engine.isSlotLoaded (0, 0));
    EXPECT_FALSE (testAccess (*host).engine.isSlotLoaded (0, 1));
    EXPECT_FALSE (testAccess (*host).rackLoaded[0]);
    // Unloading keeps the plug-in's path, so the rack still knows what it held and can load it
    // again.
    EXPECT_EQ (testAccess (*host).rackPluginIdentifiers[0], testAccess (*host).knownPlugins[item - 1].fileOrIdentifier);
    if (GetParam().stateShowsUnprocessedParameterChanges)
    {
        EXPECT_NE (testAccess (*host).slotStates[0], stateA) << "the state is taken at unloading";
        EXPECT_NE (testAccess (*host).slotStates[1], stateB);
    }
    EXPECT_GT (testAccess (*host).loadedBank.bankRevision, revisionBeforeUnload);
    EXPECT_EQ (statusText(), juce::String::fromUTF8 ("Плагин 1 выгружен"));

    // Nothing here asks for a save, so unloading itself must have written both states and the
    // cleared flag to the settings file.
    const auto saved = juce::JSON::parse (MainComponent::getSettingsFile())["racks"][0];
    EXPECT_EQ (saved["pluginStateA"].toString(), testAccess (*host).slotStates[0]);
    EXPECT_EQ (saved["pluginStateB"].toString(), testAccess (*host).slotStates[1]);
    EXPECT_FALSE ((bool) saved["loaded"]);

    loadRack (0);
    ASSERT_TRUE (isRackLoaded (0));
    // The two expected values are far apart compared with the tolerance, so swapped slots or
    // default values would be noticed.
    EXPECT_NEAR (parameterValue (*host, 0, 0, parameterName), expectedA, 0.01f);
    EXPECT_NEAR (parameterValue (*host, 0, 1, parameterName), expectedB, 0.01f);
    EXPECT_EQ (statusText(), juce::String::fromUTF8 ("Плагин загружен. Выберите аудиовход и выход"));
    EXPECT_TRUE ((bool) juce::JSON::parse (MainComponent::getSettingsFile())["racks"][0]["loaded"]);
}

INSTANTIATE_TEST_SUITE_P (Plugins, RackLoadingWithRealPlugins,
                          testing::Values (RealPluginCase { "TestGain", [] { return testGainBundle(); }, true },
                                           RealPluginCase { "ZamDelay", [] { return zamBundle ("ZamDelay"); }, false }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.label); });

TEST_F (HostFixture, ASavedStateThatIsNotStrictBase64IsIgnoredAndReplacedByTheFreshState)
{
    auto internals = testAccess (*host);
    choose (0, addToCatalogue (testGainBundle()));
    // JUCE writes a block as its byte count, a dot and the encoded data. This text promises
    // 3000000000 bytes and brings four characters, enough for three; the one for slot B has no
    // count at all.
    internals.slotStates[0] = "3000000000.AAAA";
    internals.slotStates[1] = "garbage that JUCE would read as zero bytes";

    loadRack (0);

    ASSERT_TRUE (isRackLoaded (0));
    for (int slot = 0; slot < 2; ++slot)
    {
        juce::MemoryBlock decoded;
        // The bad texts must be gone from both slots, replaced by states that decode and are not
        // empty.
        EXPECT_TRUE (slotstate::decode (internals.slotStates[slot], decoded)) << internals.slotStates[slot];
        EXPECT_GT (decoded.getSize(), 0u);
    }
}

TEST_F (HostFixture, LoadingWithNothingChosenOnlyForgetsTheBank)
{
    auto internals = testAccess (*host);
    internals.loadedBank.bankId = "song";
    // The load ends within the call: no rack is marked as loading, but the bank's id is cleared
    // and its revision goes from 0 to 1.
    host->loadSelectedPluginIntoRack (0);

    EXPECT_TRUE (internals.loadedBank.bankId.isEmpty());
    EXPECT_EQ (internals.loadedBank.bankRevision, 1);
    EXPECT_FALSE (internals.rackLoading[0]);
}

TEST_F (RackFixture, AFailureInSlotBEmptiesSlotA)
{
    // Slot A is already installed when B fails. A rack with one filled slot could not crossfade,
    // so the failure has to take A out again.
    scripted->script = { ScriptedFormat::Step::create, ScriptedFormat::Step::fail };
    choose (0, scriptedItem);
    loadRack (0);

    EXPECT_FALSE (testAccess (*host).engine.isSlotLoaded (0, 0));
    EXPECT_FALSE (testAccess (*host).engine.isSlotLoaded (0, 1));
    EXPECT_FALSE (testAccess (*host).rackLoaded[0]);
    EXPECT_EQ (statusText(), juce::String::fromUTF8 ("Не удалось загрузить плагин 1, слот B: scripted failure"));
}

TEST_F (RackFixture, AFailureInSlotALeavesBothSlotsAsTheyWere)
{
    // A single step is enough: after slot A fails, slot B is not attempted.
    scripted->script = { ScriptedFormat::Step::fail };
    choose (0, scriptedItem);
    loadRack (0);

    EXPECT_FALSE (testAccess (*host).engine.isSlotLoaded (0, 0));
    EXPECT_FALSE (testAccess (*host).rackLoaded[0]);
    // The button must come back after a failure, or the user could not try again.
    EXPECT_TRUE (testAccess (*host).rackRows[0]->loadButton.isEnabled());
    EXPECT_EQ (statusText(), juce::String::fromUTF8 ("Не удалось загрузить плагин 1, слот A: scripted failure"));
}

TEST_F (RackFixture, UnloadingWhileACreationIsInFlightLeavesTheRackEmpty)
{
    auto internals = testAccess (*host);
    // Slot A installed, slot B still being created when the rack is unloaded.
    scripted->script = { ScriptedFormat::Step::create, ScriptedFormat::Step::hold };
    choose (0, scriptedItem);
    host->loadSelectedPluginIntoRack (0);
    // Slot B's creation being held proves that slot A is finished, as the two are created one
    // after the other.
    ASSERT_TRUE (runUntil ([&] { return scripted->held.size() == 1; }));
    ASSERT_TRUE (internals.engine.isSlotLoaded (0, 0));

    host->unloadRack (0);
    EXPECT_FALSE (internals.rackLoading[0]);

    // The instance for slot B arrives only now, after the unload. The host has to notice that the
    // load it belongs to is over and drop the instance instead of installing it.
    scripted->held.front()();
    runFor (50);

    EXPECT_FALSE (internals.engine.isSlotLoaded (0, 0));
    EXPECT_FALSE (internals.engine.isSlotLoaded (0, 1));
    EXPECT_FALSE (internals.rackLoaded[0]);
    EXPECT_FALSE (internals.rackLoading[0]);
}

TEST_F (HostFixture, UnloadingBeforeSlotAIsCreatedDropsTheLateInstance)
{
    auto internals = testAccess (*host);
    choose (0, addToCatalogue (testGainBundle()));
    host->loadSelectedPluginIntoRack (0);
    // The message loop does not run between the two calls, so the load is cancelled before slot A
    // can be installed.
    host->unloadRack (0);

    // There is no event to wait for when an instance is dropped, so a fixed time is given for the
    // late creation to arrive.
    runFor (300);

    EXPECT_FALSE (internals.engine.isSlotLoaded (0, 0));
    EXPECT_FALSE (internals.engine.isSlotLoaded (0, 1));
    EXPECT_FALSE (internals.rackLoading[0]);
    EXPECT_TRUE (internals.rackRows[0]->loadButton.isEnabled());
}

TEST_F (RackFixture, ALateCompletionForADeletedHostIsDeleted)
{
    scripted->script = { ScriptedFormat::Step::hold };
    choose (0, scriptedItem);
    host->loadSelectedPluginIntoRack (0);
    ASSERT_TRUE (runUntil ([&] { return scripted->held.size() == 1; }));

    // The function is copied out first because the list belongs to the format, which is deleted
    // together with the host.
    auto pending = scripted->held.front();
    host.reset();
    pending();  // must neither crash nor leak (the leak detector checks at exit)
}

TEST_F (RackFixture, ARackCannotBeRemovedWhileItIsLoading)
{
    auto internals = testAccess (*host);
    host->addRack();
    ASSERT_EQ (internals.rackCount, 2);

    scripted->script = { ScriptedFormat::Step::hold };
    choose (1, scriptedItem);
    host->loadSelectedPluginIntoRack (1);
    // The rack counts as loading from the call on, before the message loop has run, so the removal
    // below is refused even this early.
    ASSERT_TRUE (internals.rackLoading[1]);

    host->removeRack (1);
    EXPECT_EQ (internals.rackCount, 2);

    ASSERT_TRUE (runUntil ([&] { return scripted->held.size() == 1; }));
    // The refused removal must not disturb the load: once released, slot A is installed and slot B
    // follows, as the script is empty by then.
    scripted->held.front()();
    ASSERT_TRUE (runUntil ([&] { return ! internals.rackLoading[1]; }));
    EXPECT_TRUE (isRackLoaded (1));
}

TEST_F (HostFixture, RackCountStaysBetweenOneAndThreeAndOnlyTheLastRackGoes)
{
    auto internals = testAccess (*host);
    // Starts below the smallest size, so that adding a rack has to enlarge the window to 1120 by
    // 298 + 86 * 2 = 470.
    host->setSize (1000, 100);
    host->addRack();
    EXPECT_EQ (host->getWidth(), 1120);
    EXPECT_EQ (host->getHeight(), 298 + 86 * 2);
    host->addRack();
    // From one rack, two calls reach the limit of three; this one changes nothing.
    host->addRack();
    EXPECT_EQ (internals.rackCount, 3);
    EXPECT_EQ (statusText(), juce::String::fromUTF8 ("Добавлен плагин 3. Выберите VST3 — он загрузится автоматически."));

    const auto revision = internals.loadedBank.bankRevision;
    // With three racks only index 2 may go. Numbers below, above and in the middle are refused,
    // and the bank's revision must not move for them either.
    for (int rack : { -1, 0, 1, 3, 7 })
        host->removeRack (rack);
    EXPECT_EQ (internals.rackCount, 3);
    EXPECT_EQ (internals.loadedBank.bankRevision, revision);

    host->removeRack (2);
    EXPECT_EQ (internals.rackCount, 2);
    EXPECT_EQ (internals.loadedBank.bankRevision, revision + 1);
    host->removeRack (1);
    // Rack 0 is the last one by now but stays, since one rack has to remain; the height is then
    // 298 + 86 = 384.
    host->removeRack (0);
    EXPECT_EQ (internals.rackCount, 1);
    EXPECT_EQ (host->getHeight(), 298 + 86);
}

TEST_F (HostFixture, RackNumbersOutsideTheRangeAreRefused)
{
    choose (0, addToCatalogue (testGainBundle()));

    for (int rack : { -1, 3, -100 })
    {
        host->loadSelectedPluginIntoRack (rack);
        host->unloadRack (rack);
    }

    bool called = false;
    // Racks run from 0 to 2 and slots from 0 to 1; each pair breaks one of these limits, on either
    // side. The completion must not be called even to report failure.
    for (auto [rack, slot] : { std::pair { -1, 0 }, std::pair { 0, -1 }, std::pair { 0, 2 }, std::pair { 3, 1 } })
        host->instantiateSlot (testAccess (*host).knownPlugins[0], rack, slot, [&] (bool) { called = true; });

    runFor (300);
    EXPECT_FALSE (called);
    // A refused number leaves the bank alone, whereas a valid rack with nothing chosen still
    // raises the revision.
    EXPECT_EQ (testAccess (*host).loadedBank.bankRevision, 0);
    for (int rack = 0; rack < 3; ++rack)
        EXPECT_FALSE (testAccess (*host).rackLoading[rack]);
}

TEST_F (HostFixture, RemovingTheActiveLastRackMakesRackOneActive)
{
    auto internals = testAccess (*host);
    const auto item = addToCatalogue (testGainBundle());
    host->addRack();
    choose (1, item);
    loadRack (1);
    ASSERT_TRUE (isRackLoaded (1));
    // The rack to be removed is made the active one first, as the engine would otherwise have no
    // reason to move.
    internals.engine.selectRack (1, 10.0);

    host->removeRack (1);

    EXPECT_EQ (internals.engine.getActiveRack(), 0);
    EXPECT_FALSE (internals.engine.isSlotLoaded (1, 0));
    // Each rack has two states, so index 2 is slot A of the second rack. Removal forgets state and
    // path, while unloading keeps both for a later load.
    EXPECT_TRUE (internals.slotStates[2].isEmpty());
    EXPECT_TRUE (internals.rackPluginIdentifiers[1].isEmpty());
}

TEST_F (HostFixture, UnloadingTheActiveRackMovesTheActiveRackToALoadedOne)
{
    auto internals = testAccess (*host);
    const auto item = addToCatalogue (testGainBundle());
    host->addRack();
    host->addRack();
    choose (0, item);
    choose (2, item);
    loadRack (0);
    loadRack (2);

    // Makes rack 0 active whatever the two loads left selected, so the move below starts from a
    // known rack.
    internals.engine.selectRack (0, 10.0);
    host->unloadRack (0);
    // Rack 1 exists but is empty, so it is passed over and the choice falls on rack 2.
    EXPECT_EQ (internals.engine.getActiveRack(), 2);
    EXPECT_TRUE (internals.sendProgramButton.isEnabled());

    // With no other loaded rack the active rack stays.
    host->unloadRack (2);
    // No loaded rack is left to move to; the buttons that need a plug-in are switched off instead.
    EXPECT_EQ (internals.engine.getActiveRack(), 2);
    EXPECT_FALSE (internals.sendProgramButton.isEnabled());
    EXPECT_FALSE (internals.crossfadeButton.isEnabled());
}

// ZamVerb's impulse responses are made for 48 kHz and it says so on standard error when it runs
// at another rate. Its constructor runs before any host can name a rate (it starts at its own
// default of 44100 and complains then); from the moment the host has it, it runs at the device's.
TEST_F (HostWithJackFixture, APlugInLoadedWhileJackRunsAt48kHzRunsAtThatRate)
{
    // The device is opened before the load, so its rate and block size are known when the
    // instances are created.
    openJackDevice();
    const auto item = addToCatalogue (zamBundle ("ZamVerb"));
    choose (0, item);
    loadRack (0);
    ASSERT_TRUE (isRackLoaded (0));

    for (int slot = 0; slot < 2; ++slot)
        testAccess (*host).engine.withSlotInstance (0, slot, [] (juce::AudioPluginInstance& instance)
        {
            EXPECT_EQ (instance.getSampleRate(), 48000.0);
            EXPECT_EQ (instance.getBlockSize(), 256);
        });

    // A room change makes it load its impulse response again, at the rate it runs at.
    StderrCapture stderrCapture;
    // The capture began after loading, so complaints from the constructor are not in it; what is
    // printed from here on comes from the running plug-in.
    testAccess (*host).engine.withSlotInstance (0, 0, [] (juce::AudioPluginInstance& instance)
    {
        auto* room = findParameter (instance, "Room");
        ASSERT_NE (room, nullptr);
        room->setValueNotifyingHost (0.5f);
    });
    // Gives the audio callbacks time to pass the change on and the plug-in time to reload before
    // the output is read.
    runFor (500);
    const auto printed = stderrCapture.text();
    EXPECT_EQ (printed.find ("mismatch"), std::string::npos) << printed;
}
