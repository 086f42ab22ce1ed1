/*
 * Opens dialogs and windows from a live host, operates their controls as a user would and checks
 * the outcome in the engine, in the settings file read back from disk and in the status text.
 * Dialogs turn up while messages are dispatched, so the open helpers pump the loop until a modal
 * component holds the wanted panel, then return a reference that is good while that dialog stays
 * open. Several tests place the host in a window of their own, which does not own it. The
 * interface scale is shared by the whole process, so the tests that change it finish at 100 %.
 */
#include "../host/HostTestSupport.h"
#include "BareXServer.h"
#include "fixtures/StubPluginInstance.h"
#include "UiTestSupport.h"
#include "ui/RackSettingsPanel.h"
#include "ui/SearchablePluginPopup.h"
#include "ui/TavolinSettingsPanel.h"

#include "TopLevelMaps.h"

#include <atomic>

using namespace tavolin;
using namespace tavolin::test;

// The settings dialog, the rack call-out and the editor windows opened from a real MainComponent.

namespace
{
// Parses the file anew at every call, so the result is what is on disk at that moment. A missing
// or malformed file gives a void value, and looking up a key in it gives void again, so a caller's
// comparison fails instead of the lookup.
juce::var readSettings()
{
    return juce::JSON::parse (MainComponent::getSettingsFile());
}

// Searches inside the modal components for a descendant of the wanted type and gives null when
// there is none. JUCE gives index 0 to the most recently shown one, so counting down meets older
// dialogs first.
template <typename Content>
Content* findOpenContent()
{
    // Looking must not create the manager; before the first modal component there may be none.
    if (auto* mcm = juce::ModalComponentManager::getInstanceWithoutCreating())
        for (int i = mcm->getNumModalComponents(); --i >= 0;)
            if (auto* modal = mcm->getModalComponent (i))
                if (auto* found = findDescendant<Content> (*modal))
                    return found;

    return nullptr;
}

struct DialogsFixture : HostWithJackFixture
{
    // Keep the reference no longer than the dialog: after closeModals a test has to call this
    // again for a new panel.
    TavolinSettingsPanel& openSettings()
    {
        host->openAudioSettings();
        EXPECT_TRUE (pumpUntil ([] { return findOpenContent<TavolinSettingsPanel>() != nullptr; }));
        return *findOpenContent<TavolinSettingsPanel>();
    }

    RackSettingsPanel& openRackCallOut (int rack)
    {
        host->openRackSettings (rack);
        EXPECT_TRUE (pumpUntil ([] { return findOpenContent<RackSettingsPanel>() != nullptr; }));
        return *findOpenContent<RackSettingsPanel>();
    }

    // Works on the process's modal state and does not touch the host, so it can also run after a
    // test has destroyed the host.
    void closeModals()
    {
        while (auto* box = findModalCallOut())
        {
            box->dismiss();
            // Dismissing takes effect through a posted message, so the loop is pumped until
            // another call-out, or none, is in front. The old pointer is only compared, not
            // followed, because its box may be gone by then.
            pumpUntil ([box] { return findModalCallOut() != box; });
        }

        if (auto* mcm = juce::ModalComponentManager::getInstanceWithoutCreating())
            mcm->cancelAllModalComponents();

        // Cancelled dialogs are finished off asynchronously; this run gives them time to be
        // deleted.
        runFor (50);
    }

    void TearDown() override
    {
        // Dialogs go first, while the things the base fixture takes down still exist.
        closeModals();
        HostWithJackFixture::TearDown();
    }
};
}

TEST_F (DialogsFixture, ChoosingJackInTheDialogOpensTheDeviceAndSavesItAtOnce)
{
    // A fresh install: no settings file, nothing to restore, so the device must come from the dialog.
    testAccess (*host).deferredStartupDone = false;
    host->performDeferredStartup();
    // The start-up scan runs a scanner for every bundle of the machine's folders, one after another.
    ASSERT_TRUE (runUntil ([&] { return testAccess (*host).audioStepDone && ! testAccess (*host).scanInProgress; }, 5 * hangGuardMs));
    // Without this check a device that was already open would make the later expectations pass
    // without the dialog doing anything.
    ASSERT_EQ (testAccess (*host).deviceManager.getCurrentAudioDevice(), nullptr);

    auto& panel = openSettings();
    auto& deviceManager = testAccess (*host).deviceManager;

    // Picks the item with that text in the first box of the device selector that lists it.
    const auto pick = [&panel] (const juce::String& text)
    {
        auto* box = findDescendant<juce::ComboBox> (panel.getDeviceSelector(), [&text] (juce::ComboBox& b)
        {
            for (int i = 0; i < b.getNumItems(); ++i)
                if (b.getItemText (i) == text)
                    return true;
            return false;
        });

        // A false result lets the caller assert with a message naming the missing item.
        if (box == nullptr)
            return false;

        for (int i = 0; i < box->getNumItems(); ++i)
            if (box->getItemText (i) == text)
            {
                // A combo box ignores the selection of the item it already shows. Clearing it
                // silently first makes a repeated pick of "system" count as a change, which the
                // retry loop below depends on.
                box->setSelectedId (0, juce::dontSendNotification);
                // Synchronous notification runs the selector's handler before pick returns.
                box->setSelectedId (box->getItemId (i), juce::sendNotificationSync);
            }

        return true;
    };

    ASSERT_TRUE (pick ("JACK")) << "the dialog offers the JACK device type";

    // A JACK client sometimes fails to connect while other servers start and stop beside it; the
    // user would pick the device again, and so does the test.
    for (int attempt = 0; attempt < 10 && ! runUntil ([&] { return deviceManager.getCurrentAudioDevice() != nullptr; }, 1000); ++attempt)
        ASSERT_TRUE (pick ("system")) << "the JACK device is listed";

    // The loop also ends after ten waits of up to a second without success, so the device has to
    // be asserted once more.
    ASSERT_NE (deviceManager.getCurrentAudioDevice(), nullptr);

    // The device manager announces the change with a posted message; nothing else is waited for.
    ASSERT_TRUE (runUntil ([&] { return readSettings()["audioState"].toString().contains ("JACK"); }, hangGuardMs))
        << "opening the device saves it at once";

    ASSERT_NE (testAccess (*host).deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (testAccess (*host).deviceManager.getCurrentAudioDeviceType(), "JACK");
    EXPECT_EQ (statusText(), utf8 ("Аудиовход и выход готовы"));

    // The audio state is an XML document kept as a string inside the JSON settings, hence the
    // second parse.
    const auto state = juce::parseXML (readSettings()["audioState"].toString());
    ASSERT_NE (state, nullptr);
    EXPECT_EQ (state->getStringAttribute ("audioOutputDeviceName"), "system");
}

TEST_F (DialogsFixture, EveryChangeReachesTheEngineAndTheFileAtOnce)
{
    auto& panel = openSettings();
    // The starting values are read instead of assumed; each toggle is then flipped to the
    // opposite, so the test does not depend on the defaults.
    const auto mutedBefore = testAccess (*host).engine.areInactiveRacksMuted();
    const auto tailsBefore = testAccess (*host).engine.getPreserveTails();

    // The state is set silently and the handler called by hand, so it runs exactly once and
    // already sees the new state, as after a real click.
    panel.getMuteInactiveToggle().setToggleState (! mutedBefore, juce::dontSendNotification);
    panel.getMuteInactiveToggle().onClick();
    EXPECT_EQ (testAccess (*host).engine.areInactiveRacksMuted(), ! mutedBefore);
    EXPECT_EQ ((bool) readSettings()["muteInactiveRacks"], ! mutedBefore);
    // The text describes the new state: if inactive racks were muted before, the flip makes them
    // all audible.
    EXPECT_EQ (statusText(), utf8 (mutedBefore ? "Звук всех загруженных плагинов включён"
                                             : "Звук только у активного плагина"));

    panel.getPreserveTailsToggle().setToggleState (! tailsBefore, juce::dontSendNotification);
    panel.getPreserveTailsToggle().onClick();
    EXPECT_EQ (testAccess (*host).engine.getPreserveTails(), ! tailsBefore);
    EXPECT_EQ ((bool) readSettings()["preserveTails"], ! tailsBefore);
    EXPECT_EQ (statusText(), utf8 (tailsBefore ? "Обычный A/B-кроссфейд без хвостов" : "Хвосты эффектов сохраняются"));

    // Ties a slider to its settings key and to a getter for the live value, which is called only
    // after the slider has moved.
    struct Case { juce::Slider& slider; double value; const char* key; std::function<double()> live; };
    const Case cases[] {
        { panel.getMaxTailSlider(), 7.5, "maximumTailSeconds", [&] { return testAccess (*host).engine.getMaxTailSeconds(); } },
        { panel.getMaxTailSlider(), 20.0, "maximumTailSeconds", [&] { return testAccess (*host).engine.getMaxTailSeconds(); } },
        { panel.getCrossfadeSlider(), 250.0, "crossfadeMs", [&] { return testAccess (*host).crossfadeMs.load(); } },
        { panel.getBankCrossfadeSlider(), 12.0, "bankCrossfadeMs", [&] { return testAccess (*host).bankCrossfadeMs.load(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.key + juce::String (" = ") + juce::String (c.value));
        // Synchronous, so the engine and the file can be checked on the next lines without pumping
        // messages.
        c.slider.setValue (c.value, juce::sendNotificationSync);
        const auto expected = c.slider.getValue();   // the slider keeps to its range: 20 s becomes 10 s
        EXPECT_DOUBLE_EQ (c.live(), expected);
        EXPECT_DOUBLE_EQ ((double) readSettings()[c.key], expected);
    }

    // The loop compares with whatever the slider accepted, so it would also pass with a wider
    // range. This fixed number pins the upper limit; the 20 s case was the last to set the tail.
    EXPECT_DOUBLE_EQ (testAccess (*host).engine.getMaxTailSeconds(), 10.0);
}

TEST_F (DialogsFixture, FolderChangeDropsTheCacheAndIsSaved)
{
    const auto cache = MainComponent::getVst3CacheFile();
    ASSERT_TRUE (cache.getParentDirectory().createDirectory());
    // Plants a cache file so that its disappearance can be observed.
    ASSERT_TRUE (cache.replaceWithText ("<VST3_CACHE version=\"1\"/>"));
    juce::TemporaryFile folder;
    // TemporaryFile only picks a free name, so the directory has to be made here.
    ASSERT_TRUE (folder.getFile().createDirectory());

    auto& panel = openSettings();
    EXPECT_FALSE (panel.getFoldersBox().getText().isEmpty()) << "the standard folders are listed";
    panel.addChosenFolder (folder.getFile());

    EXPECT_FALSE (cache.exists());
    // The box listed the standard folders before, yet the stored list holds just the chosen one: a
    // choice replaces the defaults and does not add to them.
    EXPECT_EQ (testAccess (*host).pluginFolders, juce::StringArray (folder.getFile().getFullPathName()));
    const auto settings = readSettings();
    const auto* saved = settings["pluginFolders"].getArray();
    ASSERT_NE (saved, nullptr);
    ASSERT_EQ (saved->size(), 1);
    EXPECT_EQ ((*saved)[0].toString(), folder.getFile().getFullPathName());
    EXPECT_EQ (statusText(), utf8 ("Папки VST3 сохранены. Запустите сканирование"));
    EXPECT_FALSE (testAccess (*host).scanInProgress) << "no scan starts by itself";
}

TEST_F (DialogsFixture, ScaleRoundTripKeepsTheMainWindowsWidthAndRecentresIt)
{
    juce::DocumentWindow window ("Quorvane: Tavolin", juce::Colours::black, 0);
    window.setUsingNativeTitleBar (true);
    // The fixture keeps ownership of the host; true makes the window take its size from the host.
    window.setContentNonOwned (host.get(), true);
    window.setVisible (true);

    // The width is kept in interface units, so the window grows on the screen at 115 % and is as wide
    // as before once back at 100 %; only a width below 1120 is raised.
    struct Case { int startWidth, keptWidth; };
    for (const auto& c : { Case { 1180, 1180 }, Case { 1300, 1300 }, Case { 1000, 1120 } })
    {
        SCOPED_TRACE (c.startWidth);
        host->setSize (c.startWidth, 384);
        // Moved into the corner so that the later centring cannot be left over from an earlier
        // position.
        window.setTopLeftPosition (0, 0);

        auto& panel = openSettings();
        // The item IDs stand for scales: 1 is 85 %, 2 is 100 % and 3 is 115 %.
        panel.getInterfaceSizeBox().setSelectedId (3, juce::sendNotificationSync);

        EXPECT_FLOAT_EQ (juce::Desktop::getInstance().getGlobalScaleFactor(), 1.15f);
        EXPECT_EQ (host->getWidth(), c.keptWidth);
        EXPECT_EQ (host->getHeight(), 384);
        ASSERT_NE (window.getPeer(), nullptr);
        // The peer measures in screen pixels: a width of 1180 units becomes 1357, and 1000, raised
        // to 1120, becomes 1288. One pixel is allowed for rounding.
        EXPECT_NEAR (window.getPeer()->getBounds().getWidth(), c.keptWidth * 1.15, 1.0) << "on the screen";
        EXPECT_EQ (statusText(), utf8 ("Крупный интерфейс, 115%"));
        EXPECT_FLOAT_EQ ((float) (double) readSettings()["interfaceScale"], 1.15f);

        const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (window.getScreenBounds());
        ASSERT_NE (display, nullptr);
        // Half of an odd width cannot be split evenly, so the centres may differ by one.
        EXPECT_LE (std::abs (window.getBounds().getCentreX() - display->userArea.getCentreX()), 1) << "centred again";

        // Returning to 100 % checks the way back and also resets the process-wide scale for the
        // next round.
        panel.getInterfaceSizeBox().setSelectedId (2, juce::sendNotificationSync);
        EXPECT_FLOAT_EQ (juce::Desktop::getInstance().getGlobalScaleFactor(), 1.0f);
        EXPECT_EQ (host->getWidth(), c.keptWidth);
        EXPECT_EQ (window.getPeer()->getBounds().getWidth(), c.keptWidth);
        EXPECT_EQ (statusText(), utf8 ("Обычный интерфейс, 100%"));
        closeModals();
    }
}

TEST_F (DialogsFixture, SettingsDialogHoldsItsPanelAtEveryScale)
{
    juce::DocumentWindow window ("Quorvane: Tavolin", juce::Colours::black, 0);
    window.setContentNonOwned (host.get(), true);
    window.setVisible (true);

    // This one panel is used through all the scale changes below; the dialog is not reopened
    // between them.
    auto& panel = openSettings();
    auto* dialog = panel.findParentComponentOfClass<juce::DialogWindow>();
    ASSERT_NE (dialog, nullptr);
    ASSERT_NE (dialog->getPeer(), nullptr);

    // The panel keeps its size in interface units, so the dialog grows and shrinks on the screen with
    // the scale, and every control keeps its place inside it.
    for (const auto& [item, scale] : { std::pair { 0, 1.0 }, { 3, 1.15 }, { 1, 0.85 }, { 2, 1.0 } })
    {
        SCOPED_TRACE (scale);
        // Item 0 leaves the box alone, so the first round checks the dialog just as it opened.
        if (item != 0)
            panel.getInterfaceSizeBox().setSelectedId (item, juce::sendNotificationSync);

        EXPECT_EQ (dialog->getContentComponent(), &panel);
        EXPECT_EQ (panel.getBounds(), juce::Rectangle<int> (0, 0, 700, 780));
        const auto onScreen = dialog->getPeer()->getBounds();
        // At 115 % the 700 by 780 panel takes 805 by 897 pixels, at 85 % it takes 595 by 663.
        EXPECT_NEAR (onScreen.getWidth(), 700 * scale, 1.0);
        EXPECT_NEAR (onScreen.getHeight(), 780 * scale, 1.0);

        // The expected places come from the layout function itself, so a changed layout needs no
        // new numbers here. The height and containment checks below still bound it.
        const auto expected = computeSettingsPanelLayout (panel.getLocalBounds());
        for (const auto& [control, bounds] : { std::pair<juce::Component*, juce::Rectangle<int>> { &panel.getFoldersBox(), expected.foldersBox },
                                               { &panel.getAddFolderButton(), expected.addFolderButton },
                                               { &panel.getRemoveFolderButton(), expected.removeFolderButton },
                                               { &panel.getRescanButton(), expected.rescanButton } })
        {
            EXPECT_EQ (control->getBounds(), bounds);
            // Counted in interface units: at 85 % a height of 40 is 34 pixels on the screen.
            EXPECT_GE (control->getHeight(), 40);
            EXPECT_TRUE (panel.getLocalBounds().contains (control->getBounds()));
        }
    }
}

TEST_F (DialogsFixture, SettingsDialogIsShownOnceAtThePanelsSize)
{
    // A window shown at another size than its own can be kept at that size by a window manager, which
    // then lays the panel out in it: the dialog must reach the screen once, whole, at its panel's size.
    juce::DocumentWindow window ("Quorvane: Tavolin", juce::Colours::black, 0);
    window.setContentNonOwned (host.get(), true);
    window.setVisible (true);
    // Delivers what showing the main window has posted before the first recording starts.
    ASSERT_TRUE (pumpPostedCalls());

    for (const auto& [item, scale] : { std::pair { 3, 1.15 }, { 1, 0.85 }, { 2, 1.0 } })
    {
        SCOPED_TRACE (scale);
        // The scale is changed in one dialog and measured on the next, because the question is at
        // what size a newly opened dialog first appears.
        openSettings().getInterfaceSizeBox().setSelectedId (item, juce::sendNotificationSync);
        closeModals();

        // Starts after the previous dialog has closed, so that one's appearance is not counted.
        TopLevelMaps maps;
        ASSERT_TRUE (maps.isOpen());
        auto& panel = openSettings();
        auto* dialog = panel.findParentComponentOfClass<juce::DialogWindow>();
        ASSERT_NE (dialog, nullptr);
        ASSERT_NE (dialog->getPeer(), nullptr);
        EXPECT_TRUE (dialog->isUsingNativeTitleBar());
        // The recorder identifies windows by native handle, so the peer's handle is needed to
        // match them.
        const auto native = (unsigned long) dialog->getPeer()->getNativeHandle();

        std::vector<TopLevelMaps::Shown> shown;
        ASSERT_TRUE (pumpUntil ([&] { shown = maps.shown(); return ! shown.empty(); })) << "the dialog was not shown";
        // Stopping at the first window would miss a second appearance, so the loop runs a little
        // longer and the list is read again.
        pumpMessages (100);
        shown = maps.shown();

        ASSERT_EQ (shown.size(), 1u) << "windows shown: " << shown.size();
        EXPECT_EQ (shown[0].window, native) << "the window shown is not the dialog's";
        EXPECT_NEAR (shown[0].size.x, 700 * scale, 1.0) << "shown at " << shown[0].size.toString();
        EXPECT_NEAR (shown[0].size.y, 780 * scale, 1.0) << "shown at " << shown[0].size.toString();
        EXPECT_EQ (panel.getBounds(), juce::Rectangle<int> (0, 0, 700, 780));
        closeModals();
    }
}

TEST_F (DialogsFixture, HostGoingClosesTheDialogAndTheCallOut)
{
    juce::DocumentWindow window ("Quorvane: Tavolin", juce::Colours::black, 0);
    window.setContentNonOwned (host.get(), true);
    window.setVisible (true);

    choose (0, addToCatalogue (testGainBundle()));
    testAccess (*host).rackRows[0]->pluginSelector.keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    ASSERT_TRUE (pumpUntil ([] { return findOpenContent<SearchablePluginPopup>() != nullptr; }));
    // A SafePointer turns null when its component is deleted, which is how the test sees the three
    // panels go.
    juce::Component::SafePointer<SearchablePluginPopup> chooser (findOpenContent<SearchablePluginPopup>());

    juce::Component::SafePointer<RackSettingsPanel> rack (&openRackCallOut (0));
    juce::Component::SafePointer<TavolinSettingsPanel> settings (&openSettings());
    ASSERT_NE (rack, nullptr);
    ASSERT_NE (settings, nullptr);

    // Takes the host out of the window before destroying it, since the window does not own it.
    window.clearContentComponent();
    host.reset();

    // No messages are pumped since the reset, so the panels must have been deleted while the host
    // was being destroyed, not by a later callback.
    EXPECT_EQ (settings, nullptr);
    EXPECT_EQ (rack, nullptr);
    EXPECT_EQ (chooser, nullptr) << "the chooser's call-out closes too";
    EXPECT_EQ (findModalCallOut(), nullptr);
    // Dispatches whatever the closed dialogs have left queued, now that the host is gone.
    runFor (50);
}

TEST_F (DialogsFixture, RackCallOutStoresPresetGainsAndActsThroughTheRow)
{
    juce::DocumentWindow window ("Quorvane: Tavolin", juce::Colours::black, 0);
    window.setContentNonOwned (host.get(), true);
    window.setVisible (true);

    choose (0, addToCatalogue (testGainBundle()));
    loadRack (0);
    ASSERT_TRUE (isRackLoaded (0));
    host->updateRackControls();

    // A pointer, not a reference, because it is aimed at a new panel each time the call-out is
    // reopened.
    auto* panel = &openRackCallOut (0);
    EXPECT_EQ (panel->getProgramBox().getSelectedId(), 1) << "no program applied yet";
    EXPECT_EQ (panel->getPluginButton().getButtonText(), utf8 ("Выгрузить VST3"));
    EXPECT_TRUE (panel->getPluginButton().isEnabled());
    EXPECT_FALSE (panel->getRemoveRackButton().isVisible()) << "the first rack never goes";

    // Item IDs equal program numbers counted from 1, as JUCE keeps ID 0 for no selection. Item 12
    // is therefore read back as program 12 in the gain lookup.
    panel->getProgramBox().setSelectedId (12, juce::sendNotificationSync);
    panel->getPresetGainSlider().setValue (-4.5, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (host->getRackPresetGainDb (0, 12), -4.5f);
    EXPECT_TRUE (MainComponent::getSettingsFile().loadFileAsString().contains ("-4.5"));

    // A double click puts the gain back to 0 dB, and the stored value has to follow.
    doubleClick (panel->getPresetGainSlider());
    EXPECT_FLOAT_EQ (host->getRackPresetGainDb (0, 12), 0.0f);

    panel->getPluginButton().triggerClick();
    // triggerClick is delivered by message, so the result is waited for. Both slots, A and B, must
    // be empty before the rack counts as unloaded.
    EXPECT_TRUE (runUntil ([&] { return ! testAccess (*host).engine.isSlotLoaded (0, 0) && ! testAccess (*host).engine.isSlotLoaded (0, 1); }))
        << "the row's load button unloads the rack";
    EXPECT_TRUE (pumpUntil ([] { return findModalCallOut() == nullptr; }));

    host->addRack();
    host->addRack();
    // With three racks, the button to remove one shows for the last, index 2, and stays hidden for
    // 0 and 1.
    for (int rack = 0; rack < 3; ++rack)
    {
        panel = &openRackCallOut (rack);
        EXPECT_EQ (panel->getRemoveRackButton().isVisible(), rack == 2) << "rack " << rack;
        closeModals();
    }

    panel = &openRackCallOut (2);
    panel->getRemoveRackButton().triggerClick();
    EXPECT_TRUE (runUntil ([&] { return testAccess (*host).rackCount == 2; }));
    window.clearContentComponent();
}

TEST_F (DialogsFixture, MidiPortChosenInTheCallOutReachesTheRowAndTheRouting)
{
    // Stands in for the machine's MIDI devices, so the test does not depend on connected hardware.
    // The rebuild that follows lets the host take up the new list.
    juce::Array<juce::MidiDeviceInfo> devices { juce::MidiDeviceInfo ("Pedal", "pedal-1"), juce::MidiDeviceInfo ("Keys", "keys-1") };
    host->setMidiInputDeviceSource ([&] { return devices; });
    host->rebuildMidiRouting();

    auto& panel = openRackCallOut (0);
    ASSERT_EQ (panel.getMidiPortBox().getNumItems(), testAccess (*host).rackRows[0]->midiInputBox.getNumItems());

    // The ID is taken from the row's box and used in the call-out's, so the test also requires
    // both boxes to number their items alike.
    const auto keysId = testAccess (*host).rackRows[0]->midiInputBox.getItemId (2);
    panel.getMidiPortBox().setSelectedId (keysId, juce::sendNotificationSync);

    // Follows the choice along its path: the row's box, the stored device identifier and the
    // routing built from it.
    EXPECT_EQ (testAccess (*host).rackRows[0]->midiInputBox.getSelectedId(), keysId);
    EXPECT_EQ (testAccess (*host).rackMidiInputs[0], "keys-1");
    EXPECT_EQ (testAccess (*host).midiRouting->midiIdentifiers[0], "keys-1") << "the routing is rebuilt before the call returns";
    EXPECT_NE (findModalCallOut(), nullptr) << "the call-out stays open";
}

namespace
{
/** An in-process plug-in whose editor takes a while to build and that counts the blocks it processes.
    While its editor is built it waits for the audio thread to process a few blocks. */
class SlowEditorPlugin final : public StubPluginInstance
{
public:
    SlowEditorPlugin() : StubPluginInstance ("Slow Editor") {}

    // Counts the call and leaves the audio alone. It runs on the audio thread while createEditor
    // reads the counter on the message thread, hence the atomic.
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override { blocks.fetch_add (1); }
    using StubPluginInstance::processBlock;
    bool hasEditor() const override { return true; }

    // Blocks the caller until four more blocks have been processed or the deadline passes. If the
    // host kept the audio thread away from the slot during this call, the counter would stand
    // still, the wait would time out and the recorded number would stay below four.
    juce::AudioProcessorEditor* createEditor() override
    {
        const auto before = blocks.load();
        const auto deadline = juce::Time::getMillisecondCounter() + hangGuardMs;

        // The sleep gives up the processor between checks, and the deadline turns a stall into a
        // failed expectation instead of a hang.
        while (blocks.load() < before + 4 && juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep (2);

        blocksWhileBuilding = blocks.load() - before;

        struct Editor final : juce::AudioProcessorEditor
        {
            // JUCE expects an editor to have its size by the end of its constructor.
            explicit Editor (juce::AudioProcessor& p) : AudioProcessorEditor (p) { setSize (200, 150); }
        };

        // The caller takes ownership of the new editor.
        return new Editor (*this);
    }

    std::atomic<int> blocks { 0 };
    // Stays at -1 if no editor was ever requested, which fails the test's lower bound of 4 too.
    int blocksWhileBuilding = -1;
};
}

TEST_F (DialogsFixture, HeardSlotKeepsPlayingWhileItsEditorIsBuilt)
{
    openJackDevice();
    auto owned = std::make_unique<SlowEditorPlugin>();
    // Ownership moves to the engine below, so the test keeps a plain pointer to read the counters
    // while the instance stays installed.
    auto* plugin = owned.get();
    // Prepared before it is installed, because from then on the audio thread can call it.
    testAccess (*host).engine.preparePluginForEngine (*plugin);
    testAccess (*host).engine.installSlotInstance (0, 0, std::move (owned), nullptr, {}, "slow", nullptr);

    // Shows that blocks flow before the editor is requested; otherwise a low count later could
    // simply mean that the slot was idle.
    ASSERT_TRUE (runUntil ([&] { return plugin->blocks.load() > 10; })) << "the active slot is not processed";

    host->openPluginEditor (0, 0);
    // Read without pumping, so the editor must be built inside the call above.
    EXPECT_GE (plugin->blocksWhileBuilding, 4) << "the audio thread skipped the slot while its editor was built";
    ASSERT_NE (testAccess (*host).editorWindows[0], nullptr);
    EXPECT_EQ (testAccess (*host).editorWindows[0]->getName(), "Slow Editor / 1A");
    EXPECT_TRUE (testAccess (*host).editorWindows[0]->isVisible());
}

TEST_F (DialogsFixture, PluginWithoutEditorGetsAGenericWindowThatHidesAndReturns)
{
    choose (0, addToCatalogue (testGainBundle()));
    loadRack (0);
    ASSERT_TRUE (isRackLoaded (0));
    const auto name = testAccess (*host).engine.getRackPluginName (0);

    host->openPluginEditor (0, 1);
    // The windows are listed slot by slot, so entry 1 belongs to rack 0, slot 1, shown to the user
    // as 1B.
    juce::Component::SafePointer<juce::DocumentWindow> window (testAccess (*host).editorWindows[1].get());
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getName(), name + " / 1B");
    auto* generic = dynamic_cast<juce::GenericAudioProcessorEditor*> (window->getContentComponent());
    ASSERT_NE (generic, nullptr);
    EXPECT_GE (generic->getHeight(), 125);
    EXPECT_LE (generic->getHeight(), 400);
    EXPECT_TRUE (window->isVisible());

    const auto settings = MainComponent::getSettingsFile();
    // Removed so that its return can only come from closing the window.
    settings.deleteFile();
    window->closeButtonPressed();
    EXPECT_FALSE (window->isVisible());
    EXPECT_TRUE (settings.existsAsFile()) << "closing the editor saves the settings";

    host->openPluginEditor (0, 1);
    EXPECT_EQ (testAccess (*host).editorWindows[1].get(), window.getComponent()) << "the same window shows again";
    EXPECT_EQ (window->getContentComponent(), generic);
    EXPECT_TRUE (window->isVisible());

    // With two slots to a rack, rack 1 slot 0 and rack 0 slot 2 both come to entry 2, so the one
    // check below covers both. The call for rack 3 just has to return.
    host->openPluginEditor (1, 0);
    host->openPluginEditor (3, 0);
    host->openPluginEditor (0, 2);
    EXPECT_EQ (testAccess (*host).editorWindows[2], nullptr) << "an empty slot or a bad address opens nothing";

    host->unloadRack (0);
    // Checked without pumping: unloading must delete the window at once, as its editor refers to
    // the instance being released.
    EXPECT_EQ (window, nullptr) << "the window goes with its instance";
    choose (0, 1);
    loadRack (0);
    ASSERT_TRUE (isRackLoaded (0));
    host->openPluginEditor (0, 1);
    ASSERT_NE (testAccess (*host).editorWindows[1], nullptr) << "a new window for the new instance";
    EXPECT_TRUE (testAccess (*host).editorWindows[1]->isVisible());
}

TEST_F (DialogsFixture, ZamDelayShowsItsOwnEditor)
{
    choose (0, addToCatalogue (zamBundle ("ZamDelay")));
    loadRack (0);
    ASSERT_TRUE (isRackLoaded (0));

    host->openPluginEditor (0, 0);
    ASSERT_NE (testAccess (*host).editorWindows[0], nullptr);
    // The reference outlives the close button below because closing hides the window and keeps it
    // in its entry.
    auto& window = *testAccess (*host).editorWindows[0];
    EXPECT_EQ (window.getName(), "ZamDelay / 1A");
    ASSERT_NE (window.getContentComponent(), nullptr);
    EXPECT_EQ (dynamic_cast<juce::GenericAudioProcessorEditor*> (window.getContentComponent()), nullptr)
        << "ZamDelay has an editor of its own";
    EXPECT_GT (window.getContentComponent()->getWidth(), 0);
    // Gives the plug-in's own editor time to run its timers and paint while it is visible.
    runFor (300);

    window.closeButtonPressed();
    EXPECT_FALSE (window.isVisible());
    host->openPluginEditor (0, 0);
    EXPECT_TRUE (window.isVisible());
    runFor (200);
}

TEST_F (DialogsFixture, EditorWindowFitsItsPluginAfterAScaleRoundTrip)
{
    juce::DocumentWindow mainWindow ("Quorvane: Tavolin", juce::Colours::black, 0);
    mainWindow.setContentNonOwned (host.get(), true);
    mainWindow.setVisible (true);

    choose (0, addToCatalogue (zamBundle ("ZaMultiCompX2")));
    loadRack (0);
    ASSERT_TRUE (isRackLoaded (0));
    host->openPluginEditor (0, 0);
    ASSERT_NE (testAccess (*host).editorWindows[0], nullptr);
    auto& window = *testAccess (*host).editorWindows[0];
    // The size measured below is the reference for the whole test, so it must not be taken before
    // the window has a real one.
    ASSERT_TRUE (pumpUntil ([&] { return window.getPeer() != nullptr && ! window.getPeer()->getBounds().isEmpty(); }));
    // Lets a late resize by the plug-in settle before measuring.
    runFor (200);

    const auto* editor = window.getContentComponent();
    ASSERT_NE (editor, nullptr);
    const auto pluginSize = window.getPeer()->getBounds();   // in screen pixels
    EXPECT_EQ (editor->getBounds(), window.getLocalBounds()) << "no edge around the editor";

    auto& panel = openSettings();
    // Goes to 115 % and back to 100 %. A view 460 pixels wide has to shrink to 400 units at 115 %
    // to keep its size on the screen.
    for (const auto item : { 3, 2 })
    {
        panel.getInterfaceSizeBox().setSelectedId (item, juce::sendNotificationSync);
        runFor (100);
        SCOPED_TRACE (item);
        EXPECT_EQ (window.getContentComponent(), editor);
        EXPECT_EQ (editor->getBounds(), window.getLocalBounds()) << "no edge around the editor";
        // The plug-in draws its view at its own size in screen pixels, whatever the interface scale.
        EXPECT_NEAR (window.getPeer()->getBounds().getWidth(), pluginSize.getWidth(), 1);
        // One pixel of difference is allowed, since whole units do not map exactly to whole pixels
        // at 115 %.
        EXPECT_NEAR (window.getPeer()->getBounds().getHeight(), pluginSize.getHeight(), 1);
    }

    // Back at 100 % the size must match exactly, so rounding may not add up over the round trip.
    EXPECT_EQ (window.getPeer()->getBounds().getWidth(), pluginSize.getWidth());
    EXPECT_EQ (window.getPeer()->getBounds().getHeight(), pluginSize.getHeight());
    // The window ends with this test body, before the fixture's host, so it lets go of the host
    // here.
    mainWindow.clearContentComponent();
}
