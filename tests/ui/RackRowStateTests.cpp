/*
 * Checks the rules that turn a rack's state into what its row on screen shows. Most tests fill a
 * RackRowState and compare the texts, colours and enabled flags that free functions derive from
 * it. Two more run on real JUCE controls: configureRackRowControls sets up a row once, and
 * applyRackRowState may then be called repeatedly to bring it in line with a new state. The last
 * tests cover plain rules for program steps and for sharing MIDI ports between racks.
 */
#include "ui/Palette.h"
#include "ui/RackRowState.h"

#include <gtest/gtest.h>

using namespace tavolin;

namespace
{
// The expected texts are Cyrillic in UTF-8, while juce::String's plain char constructor is meant
// for ASCII, so they are decoded explicitly before comparing.
juce::String u8 (const char* text) { return juce::String::fromUTF8 (text); }

// Gives a rack with both slots loaded, no tail and the default program, which adds no PC number to
// the slot text. A test then changes just the fields it is about.
RackRowState loadedRack (bool active, int selectedSlot)
{
    RackRowState s;
    s.isActiveRack = active;
    s.selectedSlot = selectedSlot;
    s.slots[0].loaded = s.slots[1].loaded = true;
    return s;
}
}

TEST (RackRowState, SlotStateTextsAndColours)
{
    struct Case { const char* name; RackRowState state; int slot; const char* text; juce::Colour colour; };

    // Slot 1 is loaded but not selected, so without its tail it would read as ready.
    auto tail = loadedRack (true, 0);
    tail.slots[1].inTail = true;
    tail.slots[1].program = 3;

    auto activeAt12 = loadedRack (true, 1);
    activeAt12.slots[1].program = 12;

    auto readyAt5 = loadedRack (false, 0);
    readyAt5.slots[0].program = 5;

    auto inactiveRackTail = loadedRack (false, 0);
    inactiveRackTail.slots[0].inTail = true;

    // Neither slot is loaded here. The number is added whatever the loaded flag says: slot 0 shows
    // PC 7, while slot 1, with its default program, shows none.
    RackRowState empty;
    empty.isActiveRack = true;
    empty.slots[0].program = 7;

    const Case cases[] {
        { "empty slot, even with a program", empty, 0, "ПУСТО  PC 7", palette::muted },
        { "empty B", empty, 1, "ПУСТО", palette::muted },
        { "active slot of the active rack", activeAt12, 1, "АКТИВЕН  PC 12", palette::accent },
        { "other slot of the active rack", activeAt12, 0, "ГОТОВ", palette::muted },
        { "tail wins over ready", tail, 1, "ХВОСТ  PC 3", palette::muted },
        { "selected slot of an inactive rack is ready", readyAt5, 0, "ГОТОВ  PC 5", palette::muted },
        { "selected slot of an inactive rack in its tail", inactiveRackTail, 0, "ХВОСТ", palette::muted },
    };

    for (const auto& c : cases)
    {
        const auto display = describeSlotState (c.state, c.slot);
        EXPECT_EQ (display.text, u8 (c.text)) << c.name;
        EXPECT_EQ (display.colour, c.colour) << c.name;
    }
}

// The second argument of isLoadButtonEnabled says whether a plug-in is chosen. It matters for an
// unloaded rack; a loaded one can be unloaded without a choice.
TEST (RackRowState, LoadButtonRule)
{
    RackRowState idle;
    EXPECT_EQ (loadButtonText (idle), u8 ("Повторить"));
    EXPECT_FALSE (isLoadButtonEnabled (idle, false)) << "nothing chosen, nothing loaded";
    EXPECT_TRUE (isLoadButtonEnabled (idle, true));
    EXPECT_TRUE (isPluginSelectorEnabled (idle));

    auto loaded = loadedRack (false, 0);
    EXPECT_EQ (loadButtonText (loaded), u8 ("Выгрузить"));
    EXPECT_TRUE (isLoadButtonEnabled (loaded, false));
    EXPECT_FALSE (isPluginSelectorEnabled (loaded));

    auto halfLoaded = idle;
    halfLoaded.slots[0].loaded = true;
    EXPECT_EQ (loadButtonText (halfLoaded), u8 ("Повторить")) << "a rack counts as loaded only with both slots";

    // Loading outranks the choice: the button is off although a plug-in is chosen, and the
    // selector is locked too.
    auto loading = idle;
    loading.loading = true;
    EXPECT_EQ (loadButtonText (loading), u8 ("Загрузка..."));
    EXPECT_FALSE (isLoadButtonEnabled (loading, true));
    EXPECT_FALSE (isPluginSelectorEnabled (loading));

    // The loop works on copies, so idle and loaded stay as they are. Both would be enabled without
    // the scan, which shows that it blocks unloading as well.
    for (auto state : { idle, loaded })
    {
        state.scanInProgress = true;
        EXPECT_FALSE (isLoadButtonEnabled (state, true)) << "a running scan disables loading";
    }
}

TEST (RackRowState, ApplyWritesTextsColoursAndEnablement)
{
    RackRowControls row;
    configureRackRowControls (row, 1);
    // The row needs a chosen item, because applyRackRowState takes the choice from the selector.
    // Without it the load button would be disabled after the second apply below.
    row.pluginSelector.addItem ("ZamDelay", 1);
    row.pluginSelector.setSelectedId (1, juce::dontSendNotification);

    auto state = loadedRack (true, 1);
    state.slots[0].inTail = true;
    applyRackRowState (row, state);

    EXPECT_EQ (row.slotStateLabels[0].getText(), u8 ("ХВОСТ"));
    EXPECT_EQ (row.slotStateLabels[1].getText(), u8 ("АКТИВЕН"));
    EXPECT_EQ (row.slotStateLabels[1].findColour (juce::Label::textColourId), palette::accent);
    EXPECT_EQ (row.slotStateLabels[0].findColour (juce::Label::textColourId), palette::muted);
    EXPECT_EQ (row.titleLabel.findColour (juce::Label::textColourId), palette::accent);
    EXPECT_EQ (row.loadButton.getButtonText(), u8 ("Выгрузить"));
    EXPECT_TRUE (row.loadButton.isEnabled());
    EXPECT_FALSE (row.pluginSelector.isEnabled());

    // A default state on the same row has to undo what the first call set: the accent title, the
    // unload text and the locked selector.
    applyRackRowState (row, RackRowState {});
    EXPECT_EQ (row.titleLabel.findColour (juce::Label::textColourId), palette::muted);
    EXPECT_EQ (row.slotStateLabels[0].getText(), u8 ("ПУСТО"));
    EXPECT_TRUE (row.loadButton.isEnabled()) << "a plug-in is chosen in the selector";
    EXPECT_TRUE (row.pluginSelector.isEnabled());
}

// Rack indexes start at 0 and the shown numbers at 1, so index 2 gives "rack-3".
TEST (RackRowState, ConfiguredRowCarriesItsTextsAndIds)
{
    RackRowControls row;
    configureRackRowControls (row, 2);

    EXPECT_EQ (row.titleLabel.getText(), u8 ("СТОЙКА 3"));
    EXPECT_EQ (row.idLabel.getText(), "rack-3");
    EXPECT_EQ (row.idLabel.getTitle(), u8 ("Идентификатор связи: rack-3"));
    EXPECT_EQ (row.pluginSelector.getTextWhenNothingSelected(), u8 ("Выберите VST3"));
    EXPECT_EQ (row.midiInputBox.getTextWhenNothingSelected(), u8 ("MIDI-порт не выбран"));
    EXPECT_EQ (row.loadButton.getName(), "Load");
    // This is the text before any state is applied; applying an idle state replaces it with the
    // one LoadButtonRule expects.
    EXPECT_EQ (row.loadButton.getButtonText(), u8 ("Загрузить"));
    EXPECT_FALSE (row.loadButton.isEnabled());
    EXPECT_EQ (row.removeButton.getButtonText(), u8 ("Убрать"));
    EXPECT_EQ (row.settingsButton.getComponentID(), "rack-settings-icon");
    EXPECT_EQ (row.settingsButton.getTooltip(), u8 ("Настройки стойки"));
    EXPECT_EQ (row.editorButtons[1].getName(), "B");
    EXPECT_EQ (row.editorButtons[1].getButtonText(), u8 ("Открыть"));
    EXPECT_EQ (row.editorButtons[1].getTitle(), u8 ("Открыть редактор слота B"));
    EXPECT_EQ (row.editorButtons[0].getComponentID(), "slot-action");
    EXPECT_FALSE (row.editorButtons[0].isEnabled());
    EXPECT_EQ (row.slotStateLabels[0].getFont().getTypefaceName(), "JetBrains Mono");
    EXPECT_EQ (row.titleLabel.getFont().getTypefaceName(), "Roboto Condensed");
}

TEST (RackRowState, CrossfadeButtonNamesTheWayBack)
{
    EXPECT_EQ (crossfadeButtonText (true), u8 ("Перейти B > A"));
    EXPECT_EQ (crossfadeButtonText (false), u8 ("Перейти A > B"));
}

// Programs run from 1 to 128, and a step past either end stays there instead of wrapping around.
TEST (RackRowState, ProgramStepsStopAtTheLimits)
{
    EXPECT_EQ (stepProgram (1, -1), 1);
    EXPECT_EQ (stepProgram (128, 1), 128);
    EXPECT_EQ (stepProgram (64, 1), 65);
    EXPECT_EQ (stepProgram (64, -1), 63);
}

// assignMidiPort takes the ports, a rack index, the port and the rack count. It returns the
// indexes of the racks that lost the port.
TEST (RackRowState, OneMidiPortFeedsOneRack)
{
    std::array<juce::String, 3> ports { "port-1", "", "port-1" };

    // With a count of 2, rack 0 loses the port to rack 1, and rack 2 is not looked at.
    auto cleared = assignMidiPort (ports, 1, "port-1", 2);
    EXPECT_EQ (cleared, std::vector<int> { 0 });
    EXPECT_EQ (ports[0], "");
    EXPECT_EQ (ports[1], "port-1");
    EXPECT_EQ (ports[2], "port-1") << "racks beyond the rack count are left alone";

    cleared = assignMidiPort (ports, 0, "", 3);
    EXPECT_TRUE (cleared.empty()) << "choosing no port takes nothing from anyone";

    // Now the count is 3 and racks 1 and 2 both hold the port, so both are cleared and reported in
    // rising order.
    cleared = assignMidiPort (ports, 0, "port-1", 3);
    EXPECT_EQ (cleared, (std::vector<int> { 1, 2 }));

    // Index 3 is outside a count of 3, so nothing is assigned and rack 0 keeps its port.
    EXPECT_TRUE (assignMidiPort (ports, 3, "port-1", 3).empty());
    EXPECT_EQ (ports[0], "port-1");
}
