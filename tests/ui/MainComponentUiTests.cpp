/*
 * Exercises the main window on a live host: a test reaches the controls and the engine through
 * testAccess, changes something by a setter, a button callback or a host call, and reads back
 * text, bounds, colours or engine state. Writes through the access object reach the host itself.
 * Where a test alters the engine or a flag directly, updateRackControls or statusTick has to run
 * before the labels are read. Controls are often set with dontSendNotification, so that the one
 * handler under test is what acts. Positions are compared with computeMainWindowLayout instead of
 * fixed numbers.
 */
#include "../engine/FakePlugins.h"
#include "../host/HostTestSupport.h"
#include "ui/MainWindowLayout.h"
#include "ui/Palette.h"

using namespace tavolin;
using namespace tavolin::test;

namespace
{
// Cyrillic literals must be decoded as UTF-8 before they are compared; JUCE's plain const char*
// constructor is meant for ASCII.
juce::String u8 (const char* text) { return juce::String::fromUTF8 (text); }

struct MainWindowFixture : HostFixture
{
    // A failed ASSERT_TRUE leaves just this function, and the calling test carries on, so further
    // failures there may stem from the load. The value addToCatalogue returns is the selector id
    // that choose expects; ids start at 1.
    void loadTestGainIntoRackOne()
    {
        choose (0, addToCatalogue (testGainBundle()));
        loadRack (0);
        ASSERT_TRUE (isRackLoaded (0));
    }
};
}

TEST_F (MainWindowFixture, ControlsFollowTheLayoutForEveryRackCountAndWidth)
{
    auto internals = testAccess (*host);
    // The same host serves all passes, so racks accumulate: it starts with one, and each later
    // pass adds one more before trying both widths.
    for (int racks = 1; racks <= 3; ++racks)
    {
        if (racks > 1)
            host->addRack();

        for (int width : { 1180, 1120 })
        {
            SCOPED_TRACE (juce::String (racks) + " racks at " + juce::String (width));
            host->setSize (width, host->getHeight());
            // Each rack adds 86 pixels to a base of 298: 384, 470, then 556. The test passes the
            // current height back to setSize, so this value has to come from the host's own
            // response to the rack count.
            EXPECT_EQ (host->getHeight(), 298 + 86 * racks);

            // Computed from the live bounds, so this checks that the controls are put where the
            // layout says, not the layout's numbers. The last argument is false because no MIDI
            // status is showing.
            const auto expected = computeMainWindowLayout (host->getLocalBounds(), racks, false);
            EXPECT_EQ (internals.inputModeBox.getBounds(), expected.inputModeBox);
            EXPECT_EQ (internals.audioSettingsButton.getBounds(), expected.audioSettingsButton);
            EXPECT_EQ (internals.statusMessageLabel.getBounds(), expected.statusMessageLabel);
            EXPECT_EQ (internals.addRackButton.getBounds(), expected.addRackButton);
            EXPECT_EQ (internals.addRackButton.isVisible(), racks < 3);

            // All three row objects are dereferenced whatever the rack count: the row of an absent
            // rack exists and is hidden.
            for (int i = 0; i < 3; ++i)
            {
                const auto& row = *internals.rackRows[(size_t) i];
                const auto exists = i < racks;
                EXPECT_EQ (row.pluginSelector.isVisible(), exists) << "rack " << i;
                EXPECT_EQ (row.slotStateLabels[1].isVisible(), exists);
                EXPECT_EQ (row.settingsButton.isVisible(), exists);
                EXPECT_EQ (internals.rackRowAreas[i], expected.racks[(size_t) i].row);

                if (exists)
                {
                    EXPECT_EQ (row.pluginSelector.getBounds(), expected.racks[(size_t) i].pluginSelector);
                    EXPECT_EQ (row.slotStateLabels[0].getBounds(), expected.racks[(size_t) i].slotStateLabels[0]);
                    EXPECT_EQ (row.editorButtons[1].getBounds(), expected.racks[(size_t) i].editorButtons[1]);
                    EXPECT_EQ (row.settingsButton.getBounds(), expected.racks[(size_t) i].settingsButton);
                }

                // These stay hidden with empty bounds for existing racks too. The casts give the
                // differently typed controls one pointer type, which the braced list needs.
                for (auto* hidden : { (const juce::Component*) &row.idLabel, (const juce::Component*) &row.midiInputBox,
                                      (const juce::Component*) &row.loadButton, (const juce::Component*) &row.removeButton })
                {
                    EXPECT_FALSE (hidden->isVisible());
                    EXPECT_TRUE (hidden->getBounds().isEmpty());
                }
            }

            for (auto* hidden : { (juce::Component*) &internals.pluginsCaptionLabel, (juce::Component*) &internals.pluginSetupButton,
                                  (juce::Component*) &internals.diagnosticsButton, (juce::Component*) &internals.rescanButton,
                                  (juce::Component*) &internals.crossfadeButton, (juce::Component*) &internals.programChooser })
                EXPECT_FALSE (hidden->isVisible());

            // Unlike the hidden controls above, this label is not in the component tree at all,
            // hence the check on its parent instead of its visibility.
            EXPECT_EQ (internals.deviceLevelLabel.getParentComponent(), nullptr);
        }
    }
}

// A status beginning with "MIDI:" narrows the prefix label from 68 to 43 pixels. No resize happens
// here, so showStatus itself must lay the two labels out again; the message has to start exactly
// where the prefix ends.
TEST_F (MainWindowFixture, MidiStatusMovesThePrefixBoundary)
{
    auto internals = testAccess (*host);
    host->showStatus ("MIDI: PC 5 -> rack-1", palette::success);
    EXPECT_EQ (internals.statusPrefixLabel.getWidth(), 43);

    host->showStatus (u8 ("Готово"), palette::success);
    EXPECT_EQ (internals.statusPrefixLabel.getText(), u8 ("Статус:"));
    EXPECT_EQ (internals.statusPrefixLabel.getWidth(), 68);
    EXPECT_EQ (internals.statusMessageLabel.getX(), internals.statusPrefixLabel.getRight());
}

TEST_F (MainWindowFixture, ProgramStepButtonsStopAtOneAndAHundredTwentyEight)
{
    auto internals = testAccess (*host);
    // Sets the starting point without running the chooser's change handler, so what follows comes
    // from the step button alone.
    internals.programChooser.setSelectedId (1, juce::dontSendNotification);
    internals.programDownButton.onClick();
    // Leaves time for a change that arrives after the click, which at either end of the range must
    // not come.
    runFor (20);
    EXPECT_EQ (internals.programChooser.getSelectedId(), 1);

    internals.programUpButton.onClick();
    runFor (20);
    EXPECT_EQ (internals.programChooser.getSelectedId(), 2);

    internals.programChooser.setSelectedId (128, juce::dontSendNotification);
    internals.programUpButton.onClick();
    runFor (20);
    EXPECT_EQ (internals.programChooser.getSelectedId(), 128);
}

TEST_F (MainWindowFixture, DiagnosticsToggleShowsTheManualTestGroup)
{
    auto internals = testAccess (*host);
    internals.diagnosticsButton.onClick();
    EXPECT_TRUE (internals.crossfadeButton.isVisible());
    EXPECT_TRUE (internals.resetDiagnosticsButton.isVisible());
    EXPECT_EQ (internals.diagnosticsButton.getButtonText(), u8 ("Скрыть диагностику"));
    // Same height as one rack without diagnostics: the manual test group takes no extra room in
    // the window.
    EXPECT_EQ (host->getHeight(), 384);

    internals.diagnosticsButton.onClick();
    EXPECT_FALSE (internals.crossfadeButton.isVisible());
    EXPECT_EQ (internals.diagnosticsButton.getButtonText(), u8 ("Диагностика"));
}

TEST_F (MainWindowFixture, EmptyRackReadsEmptyAndLoadWaitsForAChoice)
{
    host->updateRackControls();
    const auto& row = *testAccess (*host).rackRows[0];

    EXPECT_EQ (row.slotStateLabels[0].getText(), u8 ("ПУСТО"));
    EXPECT_EQ (row.slotStateLabels[1].getText(), u8 ("ПУСТО"));
    // The load button is not visible in this window, yet its text and enabled state are still
    // maintained. With no plug-in chosen it stays disabled while the selector is open for a
    // choice.
    EXPECT_EQ (row.loadButton.getButtonText(), u8 ("Повторить"));
    EXPECT_FALSE (row.loadButton.isEnabled());
    EXPECT_TRUE (row.pluginSelector.isEnabled());
    EXPECT_EQ (row.titleLabel.findColour (juce::Label::textColourId), palette::accent) << "rack 1 is the active rack";
}

// One load fills both slots, with A active and B ready. While the rack is loaded, the selector is
// locked and the load button offers unloading. The crossfade button names the direction of the
// next move, so its text flips with each crossfade.
TEST_F (MainWindowFixture, LoadedRackShowsItsSlotsAndTheCrossfadeButtonFlips)
{
    auto internals = testAccess (*host);
    loadTestGainIntoRackOne();
    host->updateRackControls();
    auto& row = *internals.rackRows[0];

    EXPECT_EQ (row.slotStateLabels[0].getText(), u8 ("АКТИВЕН"));
    EXPECT_EQ (row.slotStateLabels[0].findColour (juce::Label::textColourId), palette::accent);
    EXPECT_EQ (row.slotStateLabels[1].getText(), u8 ("ГОТОВ"));
    EXPECT_EQ (row.slotStateLabels[1].findColour (juce::Label::textColourId), palette::muted);
    EXPECT_EQ (row.loadButton.getButtonText(), u8 ("Выгрузить"));
    EXPECT_TRUE (row.loadButton.isEnabled());
    EXPECT_FALSE (row.pluginSelector.isEnabled());
    EXPECT_EQ (internals.crossfadeButton.getButtonText(), u8 ("Перейти A > B"));

    // The selection changes as soon as the crossfade starts, and the labels follow without a
    // separate updateRackControls. That is why the second call below can turn back to A with no
    // waiting in between.
    host->startSlotCrossfade();
    EXPECT_TRUE (internals.engine.isSlotBSelected (0));
    EXPECT_EQ (internals.crossfadeButton.getButtonText(), u8 ("Перейти B > A"));
    EXPECT_EQ (internals.statusMessageLabel.getText(), u8 ("Плавный переход к слоту B"));
    EXPECT_EQ (row.slotStateLabels[1].getText(), u8 ("АКТИВЕН"));

    host->startSlotCrossfade();
    EXPECT_FALSE (internals.engine.isSlotBSelected (0));
    EXPECT_EQ (internals.crossfadeButton.getButtonText(), u8 ("Перейти A > B"));
}

TEST_F (MainWindowFixture, RunningScanKeepsEveryLoadButtonDisabled)
{
    auto internals = testAccess (*host);
    // A loaded rack has its load button enabled, so the disabled state below can be put down to
    // the scan flag alone.
    loadTestGainIntoRackOne();

    internals.scanInProgress = true;
    host->updateRackControls();
    EXPECT_FALSE (internals.rackRows[0]->loadButton.isEnabled());

    internals.scanInProgress = false;
    host->updateRackControls();
    EXPECT_TRUE (internals.rackRows[0]->loadButton.isEnabled());
}

TEST_F (MainWindowFixture, ChoosingTheSamePluginKeepsSavedStatesAndAnotherForgetsThem)
{
    auto internals = testAccess (*host);
    const auto gain = addToCatalogue (testGainBundle());
    const auto tail = addToCatalogue (testTailBundle());

    // Selector ids start at 1, so id gain is entry gain - 1. Storing that entry's identifier makes
    // the first choice below count as the same plug-in.
    internals.rackPluginIdentifiers[0] = internals.knownPlugins[gain - 1].fileOrIdentifier;
    // The state text and the revision are just non-default markers. Both entries fall to rack 0:
    // changing its plug-in clears state 0 and also revision 1.
    internals.slotStates[0] = "c3RhdGU=";
    internals.savedSnapshotRevisions[1] = 7;
    internals.rackLoading[0] = true;   // keeps the selection from starting a load

    choose (0, gain);
    host->pluginSelectionChanged (0);
    EXPECT_EQ (internals.slotStates[0], "c3RhdGU=");
    EXPECT_EQ (internals.savedSnapshotRevisions[1], 7);

    choose (0, tail);
    host->pluginSelectionChanged (0);
    EXPECT_EQ (internals.slotStates[0], "");
    EXPECT_EQ (internals.savedSnapshotRevisions[1], 0);
    EXPECT_EQ (internals.rackPluginIdentifiers[0], internals.knownPlugins[tail - 1].fileOrIdentifier);
    // Leaves no load marked as running when the fixture is taken down.
    internals.rackLoading[0] = false;
}

TEST_F (MainWindowFixture, PaintCoversTheWindowAndDrawsTheGear)
{
    host->updateRackControls();
    // Renders the host and its children into an image whose origin is the window's corner, so
    // component coordinates serve as pixel coordinates.
    const auto image = host->createComponentSnapshot (host->getLocalBounds());

    EXPECT_EQ (image.getPixelAt (0, 0), palette::ink);
    // getBounds is relative to the parent, so this matches the snapshot as long as the button is a
    // direct child of the host.
    const auto gear = testAccess (*host).rackRows[0]->settingsButton.getBounds();
    // The gear's ring, 6 pixels right of its centre (the body sits 1 pixel below the button's middle).
    const auto ring = image.getPixelAt (gear.getCentreX() + 6, gear.getCentreY());
    EXPECT_GT (ring.getBrightness(), 0.75f) << ring.toDisplayString (true);
}

// The window's textured background is drawn in software; repainting all of it on every status tick, ten
// times a second, kept an idle Tavolin's message thread at about a seventh of a core.
TEST_F (MainWindowFixture, StatusTicksRepaintOnlyWhatChanged)
{
    // Every repaint of the window or of a control in it passes through the window's cached image.
    struct RepaintRecorder : juce::CachedComponentImage
    {
        void paint (juce::Graphics&) override {}
        // This call carries no rectangle, so the stored window bounds are recorded in its place.
        // Returning true, here and in invalidate, lets JUCE pass the repaint on as usual.
        bool invalidateAll() override { areas.add (everything); return true; }
        bool invalidate (const juce::Rectangle<int>& area) override { areas.add (area); return true; }
        void releaseResources() override {}

        juce::RectangleList<int> areas;
        juce::Rectangle<int> everything;
    };

    auto internals = testAccess (*host);
    loadTestGainIntoRackOne();
    // Shows whatever loading left to update, so that the ticks counted later have nothing new to
    // display.
    internals.statusTick();

    // JUCE drops repaints of an invisible component; without this the recorder would stay empty
    // even if every tick repainted.
    host->setVisible (true);
    // The host takes ownership in setCachedComponentImage, so the raw pointer is valid until the
    // image is replaced. The bounds are filled in first, because attaching already triggers a
    // repaint of the whole window.
    auto* recorder = new RepaintRecorder();
    recorder->everything = host->getLocalBounds();
    host->setCachedComponentImage (recorder);
    // Discards the repaint caused by attaching the recorder.
    recorder->areas.clear();

    for (int i = 0; i < 3; ++i)
        internals.statusTick();

    EXPECT_TRUE (recorder->areas.isEmpty()) << recorder->areas.getBounds().toString();

    // A change repaints its control alone.
    internals.engine.selectSlot (0, 1, 0.0);
    internals.statusTick();
    const auto& slotB = internals.rackRows[0]->slotStateLabels[1];
    ASSERT_EQ (slotB.getText(), u8 ("АКТИВЕН"));
    // Recorded areas are in window coordinates, so the label's bounds are converted before the
    // comparison.
    EXPECT_TRUE (recorder->areas.intersects (host->getLocalArea (&slotB, slotB.getLocalBounds())));
    // Taking a pixel off each side means that a repaint of nearly the whole window also counts as
    // a failure.
    EXPECT_FALSE (recorder->areas.containsRectangle (host->getLocalBounds().reduced (1)))
        << recorder->areas.getBounds().toString();

    // Detaches and deletes the recorder; the pointer must not be used after this.
    host->setCachedComponentImage (nullptr);
}

TEST_F (MainWindowFixture, InputControlsDriveTheEngineAndAreSaved)
{
    auto internals = testAccess (*host);
    const auto settings = MainComponent::getSettingsFile();
    // With the file gone, its existence after the slider moves proves that this change wrote it.
    settings.deleteFile();

    // The synchronous notification runs the handler before setValue returns, so the engine and the
    // file can be read at once.
    internals.guitarLevelSlider.setValue (-12.5, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (internals.engine.getGuitarGainDb(), -12.5f);
    EXPECT_TRUE (settings.existsAsFile()) << "every value change saves";
    EXPECT_TRUE (settings.loadFileAsString().contains ("-12.5"));

    internals.inputModeBox.setSelectedId (2, juce::sendNotificationSync);
    // Selector ids are the engine's modes plus one: id 2 gives mode 1.
    EXPECT_EQ (internals.engine.getInputMode(), 1);
    EXPECT_EQ (internals.statusMessageLabel.getText(), u8 ("Вход гитары: Правый / вход 2"));
    EXPECT_EQ (internals.statusMessageLabel.findColour (juce::Label::textColourId), palette::success);

    // The state is set silently first because the click handler, called by hand, acts on the
    // toggle's current state.
    internals.testToneToggle.setToggleState (true, juce::dontSendNotification);
    internals.testToneToggle.onClick();
    EXPECT_TRUE (internals.engine.isTestToneEnabled());
}

struct MainWindowWithJackFixture : HostWithJackFixture {};

// In-process fakes here: the project's VST3 test plug-in reports program changes from the audio
// thread, which JUCE 7's VST3 host asserts against.
TEST_F (MainWindowWithJackFixture, AppliedProgramIsShownBehindTheSlotState)
{
    auto internals = testAccess (*host);
    openJackDevice();
    for (int slot = 0; slot < 2; ++slot)
    {
        auto fake = std::make_unique<FakePlugin>();
        // Preparation must come before the install, which moves the pointer away and leaves fake
        // null.
        internals.engine.preparePluginForEngine (*fake);
        internals.engine.installSlotInstance (0, slot, std::move (fake), nullptr, {}, "fake", nullptr);
    }

    internals.programChooser.setSelectedId (5, juce::dontSendNotification);
    // Slot A is active, so the program goes to slot B, index 1 in the engine.
    host->sendProgramToInactiveSlot();
    EXPECT_EQ (internals.statusMessageLabel.getText(), u8 ("PC 5 отправлен в неактивный слот B"));

    // The engine reports the program some time after it was sent. The label checks depend on it,
    // so a timeout ends the test here.
    ASSERT_TRUE (runUntil ([&] { return internals.engine.getSlotProgram (0, 1) == 5; }));
    host->updateRackControls();
    EXPECT_EQ (internals.rackRows[0]->slotStateLabels[1].getText(), u8 ("ГОТОВ  PC 5"));
    EXPECT_EQ (internals.rackRows[0]->slotStateLabels[0].getText(), u8 ("АКТИВЕН"));

    // The program number stays with its slot when the state in front of it changes from ready to
    // active.
    host->startSlotCrossfade();
    EXPECT_EQ (internals.rackRows[0]->slotStateLabels[1].getText(), u8 ("АКТИВЕН  PC 5"));
}
