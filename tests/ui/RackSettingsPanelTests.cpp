/*
 * Checks the settings panel of a rack, from its plain rules up to its life inside a call-out. The
 * rule tests cover the button text, the removal condition and the layout without creating a panel.
 * The others build a RackSettingsPanel from a RackPanelValues snapshot and a set of callbacks,
 * then work its controls as a user would. The fixture stands in for the panel's owner: it supplies
 * the gains and records what the panel reports. Clicks and call-out closing go through the message
 * queue, so those tests pump messages before they look at the result.
 */
#include "BareXServer.h"
#include "UiTestSupport.h"
#include "ui/RackSettingsPanel.h"

#include <gtest/gtest.h>

#include <map>

using namespace tavolin;
using namespace tavolin::test;

// The arguments are loaded, then loading. Loading wins over loaded, so a loaded rack that is
// loading again does not offer to unload.
TEST (RackPanelRules, PluginButtonTextAndRemovalRule)
{
    EXPECT_EQ (rackPluginButtonText (false, true), utf8 ("Загрузка..."));
    EXPECT_EQ (rackPluginButtonText (true, true), utf8 ("Загрузка..."));
    EXPECT_EQ (rackPluginButtonText (true, false), utf8 ("Выгрузить VST3"));
    EXPECT_EQ (rackPluginButtonText (false, false), utf8 ("Повторить загрузку"));

    // A rack can be removed when its index is above 0, equals rackCount - 1 and it is not loading.
    // Rack 2 of 3 passes; index 3 of 3 is past the end and fails.
    struct Case { int rack, rackCount; bool loading, removable; };
    const Case cases[] {
        { 0, 1, false, false },   // the first rack never goes
        { 0, 3, false, false },
        { 1, 3, false, false },   // only the last
        { 2, 3, false, true },
        { 2, 3, true, false },    // not while it loads
        { 1, 2, false, true },
        { 3, 3, false, false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (canRemoveRackFromCallOut (c.rack, c.rackCount, c.loading), c.removable)
            << "rack " << c.rack << " of " << c.rackCount << (c.loading ? " loading" : "");
}

// The side margins are 22, so a width of 430 leaves rows of 430 - 44 = 386. In the gain row the
// program box takes 90 and a gap 10, which leaves 286 for the slider.
TEST (RackPanelRules, LayoutWithAndWithoutTheRemoveButton)
{
    const auto single = computeRackPanelLayout ({ 0, 0, 430, 290 }, false);
    EXPECT_EQ (single.titleLabel, juce::Rectangle<int> (22, 18, 386, 26));
    EXPECT_EQ (single.midiPortLabel, juce::Rectangle<int> (22, 54, 386, 26));
    EXPECT_EQ (single.midiPortBox, juce::Rectangle<int> (22, 80, 386, 38));
    EXPECT_EQ (single.presetGainLabel, juce::Rectangle<int> (22, 130, 386, 22));
    EXPECT_EQ (single.programBox, juce::Rectangle<int> (22, 152, 90, 38));
    EXPECT_EQ (single.presetGainSlider, juce::Rectangle<int> (122, 152, 286, 38));
    EXPECT_EQ (single.pluginButton, juce::Rectangle<int> (22, 204, 170, 40));
    EXPECT_TRUE (single.removeRackButton.isEmpty());

    // Two buttons share the row with a gap of 8: (386 - 8) / 2 = 189 each, and the second starts
    // at 22 + 189 + 8 = 219.
    const auto both = computeRackPanelLayout ({ 0, 0, 430, 290 }, true);
    EXPECT_EQ (both.pluginButton, juce::Rectangle<int> (22, 204, 189, 40));
    EXPECT_EQ (both.removeRackButton, juce::Rectangle<int> (219, 204, 189, 40));

    // Here a row is 100 - 44 = 56 wide, and the area ends at 120 - 18 = 102. The button row would
    // start at 204, so its height shrinks to 0 rather than going negative.
    const auto tiny = computeRackPanelLayout ({ 0, 0, 100, 120 }, false);
    EXPECT_EQ (tiny.pluginButton.getWidth(), 56) << "narrower than 170: the whole row";
    EXPECT_EQ (tiny.pluginButton.getHeight(), 0);
    EXPECT_LE (tiny.presetGainSlider.getBottom(), 102);
}

namespace
{
// Each callback captures this and writes into the fixture, so a panel must not outlive the test
// that made it. The counters and lists are not reset between panels of one test.
struct RackPanelTest : testing::Test
{
    std::map<int, float> gains { { 1, -3.0f }, { 5, 2.5f }, { 128, -18.0f } };
    std::vector<std::pair<int, float>> stored;
    std::vector<int> midiChoices;
    int pluginPresses = 0, removals = 0;

    RackPanelCallbacks callbacks()
    {
        RackPanelCallbacks c;
        c.onMidiInputChanged = [this] (int id) { midiChoices.push_back (id); };
        c.onPluginButton = [this] { ++pluginPresses; };
        c.onRemoveRack = [this] { ++removals; };
        // The count check comes first because operator[] would insert an entry for a program
        // without a stored gain.
        c.presetGainGetter = [this] (int program) { return gains.count (program) ? gains[program] : 0.0f; };
        // Besides recording the call, the setter updates the map, so choosing the program again
        // reads the new gain.
        c.presetGainSetter = [this] (int program, float dB) { stored.emplace_back (program, dB); gains[program] = dB; };
        return c;
    }

    // The common case is a loaded rack with a usable plug-in button. Fields not set here keep
    // their defaults, and tests override them on the returned copy.
    static RackPanelValues values (int rackNumber, bool canRemove)
    {
        RackPanelValues v;
        v.rackNumber = rackNumber;
        v.canRemove = canRemove;
        v.pluginLoaded = true;
        v.pluginButtonEnabled = true;
        return v;
    }
};
}

TEST_F (RackPanelTest, ShowsTheStoredGainOfTheChosenProgramAndStoresChanges)
{
    // A current program outside 1 to 128 is clamped: 0 and -4 show program 1, 300 shows 128. The
    // slider must then hold the gain of the program shown, not of the one passed in.
    for (const auto& [current, shown] : { std::pair { 0, 1 }, { -4, 1 }, { 5, 5 }, { 300, 128 } })
    {
        auto v = values (2, false);
        v.currentProgram = current;
        RackSettingsPanel panel (v, callbacks());
        EXPECT_EQ (panel.getProgramBox().getSelectedId(), shown) << "current program " << current;
        EXPECT_DOUBLE_EQ (panel.getPresetGainSlider().getValue(), (double) gains[shown]);
    }

    RackSettingsPanel panel (values (1, false), callbacks());
    auto& slider = panel.getPresetGainSlider();
    EXPECT_EQ (panel.getProgramBox().getNumItems(), 128);
    // Item ids are the program numbers, while item indexes start at 0, so index 11 is PC 12.
    EXPECT_EQ (panel.getProgramBox().getItemText (11), "PC 12");
    EXPECT_DOUBLE_EQ (slider.getMinimum(), -18.0);
    EXPECT_DOUBLE_EQ (slider.getMaximum(), 6.0);
    EXPECT_DOUBLE_EQ (slider.getInterval(), 0.1);
    EXPECT_EQ (slider.getTextValueSuffix(), utf8 (" дБ"));
    EXPECT_EQ (slider.getTextBoxWidth(), 72);
    EXPECT_EQ (slider.getTextBoxHeight(), 30);

    // The synchronous notification makes the panel react before the next line. The slider moves to
    // program 5's gain, and that move must not count as an edit by the user.
    panel.getProgramBox().setSelectedId (5, juce::sendNotificationSync);
    EXPECT_DOUBLE_EQ (slider.getValue(), 2.5);
    EXPECT_TRUE (stored.empty()) << "choosing a program never writes a gain";

    slider.setValue (-6.0, juce::sendNotificationSync);
    ASSERT_EQ (stored.size(), 1u);
    EXPECT_EQ (stored[0].first, 5);
    EXPECT_FLOAT_EQ (stored[0].second, -6.0f);

    doubleClick (slider);
    ASSERT_EQ (stored.size(), 2u);
    EXPECT_EQ (stored[1].first, 5);
    EXPECT_FLOAT_EQ (stored[1].second, 0.0f) << "a double click returns the gain to 0 dB and stores it";

    // Program 1 still has its first gain, which shows that both edits above went to program 5
    // alone.
    panel.getProgramBox().setSelectedId (1, juce::sendNotificationSync);
    EXPECT_DOUBLE_EQ (slider.getValue(), -3.0);
}

TEST_F (RackPanelTest, MidiInputsAreCopiedWithoutHeadingsAndReportedAtOnce)
{
    // The source box has five entries. The heading and the separator are dropped, which leaves
    // three choices.
    juce::ComboBox rowBox;
    rowBox.addSectionHeading ("Ports");
    rowBox.addItem (utf8 ("Нет"), 1);
    rowBox.addSeparator();
    rowBox.addItem ("USB MIDI", 2);
    rowBox.addItem ("Foot controller", 3);
    rowBox.setSelectedId (3, juce::dontSendNotification);

    auto v = values (1, false);
    v.midiInputs = copyMidiInputChoices (rowBox);
    // The selection is handed over as an id, so the copied choices have to keep the ids of the
    // source box.
    v.selectedMidiInputId = rowBox.getSelectedId();
    ASSERT_EQ (v.midiInputs.size(), 3u);

    RackSettingsPanel panel (v, callbacks());
    auto& box = panel.getMidiPortBox();
    EXPECT_EQ (box.getNumItems(), 3);
    EXPECT_EQ (box.getItemText (1), "USB MIDI");
    EXPECT_EQ (box.getSelectedId(), 3);
    EXPECT_EQ (box.getTextWhenNothingSelected(), utf8 ("MIDI-порт не выбран"));
    // Showing the first selection must not report it as a choice made by the user.
    EXPECT_TRUE (midiChoices.empty());

    box.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (midiChoices, std::vector<int> { 2 });
}

TEST_F (RackPanelTest, FirstRackHasNoRemoveButtonAndAWidePluginButton)
{
    RackSettingsPanel panel (values (1, false), callbacks());
    panel.resized();

    EXPECT_EQ (panel.getWidth(), 430);
    EXPECT_EQ (panel.getHeight(), 290);
    EXPECT_EQ (panel.getTitleLabel().getText(), utf8 ("Настройка плагина 1"));
    EXPECT_FALSE (panel.getRemoveRackButton().isVisible());
    EXPECT_EQ (panel.getPluginButton().getBounds(), juce::Rectangle<int> (22, 204, 170, 40));
    EXPECT_EQ (panel.getPluginButton().getComponentID(), "primary-action");
    EXPECT_EQ (panel.getRemoveRackButton().getComponentID(), "utility-button");
    EXPECT_EQ (panel.getPluginButton().getButtonText(), utf8 ("Выгрузить VST3"));

    // values() marks the plug-in as loaded, so this also shows that the loading text wins in the
    // real panel. The remove button follows canRemove and stays visible.
    auto loading = values (3, true);
    loading.loading = true;
    loading.pluginButtonEnabled = false;
    RackSettingsPanel busy (loading, callbacks());
    EXPECT_EQ (busy.getPluginButton().getButtonText(), utf8 ("Загрузка..."));
    EXPECT_FALSE (busy.getPluginButton().isEnabled());
    EXPECT_TRUE (busy.getRemoveRackButton().isVisible());
    EXPECT_EQ (busy.getRemoveRackButton().getButtonText(), utf8 ("Убрать плагин"));
}

TEST_F (RackPanelTest, ButtonsCallBackAndThenCloseTheCallOut)
{
    juce::Component window;
    window.setSize (900, 600);
    window.addToDesktop (0);
    window.setVisible (true);

    for (const auto removeButton : { false, true })
    {
        SCOPED_TRACE (removeButton ? "remove" : "plug-in button");
        // The call-out takes ownership of the panel, so a raw pointer is kept for access. It is
        // valid only while the box exists.
        auto owned = std::make_unique<RackSettingsPanel> (values (2, true), callbacks());
        auto* panel = owned.get();
        // A closed call-out is deleted through the message loop. The SafePointer then turns null,
        // which is how the test sees the closing.
        juce::Component::SafePointer<juce::CallOutBox> box (
            &juce::CallOutBox::launchAsynchronously (std::move (owned), { 400, 300, 40, 40 }, &window));
        pumpMessages();

        // Changing the program, the gain or the MIDI input keeps it open.
        panel->getProgramBox().setSelectedId (7, juce::sendNotificationSync);
        panel->getPresetGainSlider().setValue (1.0, juce::sendNotificationSync);
        pumpMessages();
        // Messages are pumped first, so that a close requested by one of the changes would have
        // happened by now.
        ASSERT_NE (box, nullptr);

        (removeButton ? panel->getRemoveRackButton() : panel->getPluginButton()).triggerClick();
        // triggerClick posts the click, so both the callback and the closing need the message loop
        // to run.
        EXPECT_TRUE (pumpUntil ([&] { return box == nullptr; }));
    }

    // The totals cover both passes: each button called its own callback once and not the other's.
    EXPECT_EQ (pluginPresses, 1);
    EXPECT_EQ (removals, 1);
}

// With no callbacks set, the panel has to test each one before calling it. Moving the slider and
// clicking the button go through the setter and the button callback.
TEST_F (RackPanelTest, AnEmptyGainGetterReadsZero)
{
    RackSettingsPanel panel (values (1, false), {});
    EXPECT_DOUBLE_EQ (panel.getPresetGainSlider().getValue(), 0.0);
    panel.getPresetGainSlider().setValue (2.0, juce::sendNotificationSync);
    panel.getPluginButton().triggerClick();
    pumpMessages();
}
