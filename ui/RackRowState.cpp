/*
 * Turns a snapshot of a rack's state into what its row shows. The small functions decide texts,
 * colours and enablement from their arguments alone, and applyRackRowState writes the results to
 * the controls, so it can be called again whenever the state changes. The MIDI port assignment
 * works on the caller's array and reports which racks lost their port.
 */
#include "ui/RackRowState.h"

#include "ui/Palette.h"

namespace tavolin
{
SlotStateDisplay describeSlotState (const RackRowState& state, int slot)
{
    // The index is clamped, so -1 reads slot A and 5 reads slot B instead of running past the
    // array.
    const auto& s = state.slots[(size_t) juce::jlimit (0, 1, slot)];
    const auto active = s.loaded && state.isActiveRack && state.selectedSlot == slot;

    juce::String text;
    if (! s.loaded)
        text = juce::String::fromUTF8 ("ПУСТО");
    else if (active)
        text = juce::String::fromUTF8 ("АКТИВЕН");
    else if (s.inTail)
        text = juce::String::fromUTF8 ("ХВОСТ");
    else
        text = juce::String::fromUTF8 ("ГОТОВ");

    // Appended to whichever state was chosen: a loaded slot in its tail with program 5 reads
    // "ХВОСТ  PC 5".
    if (s.program > 0)
        text << "  PC " << s.program;

    return { text, active ? palette::accent : palette::muted };
}

juce::String loadButtonText (const RackRowState& state)
{
    if (state.loading)
        return juce::String::fromUTF8 ("Загрузка...");
    // rackLoaded() needs both slots, so a rack with only one of them loaded still offers the
    // retry.
    return juce::String::fromUTF8 (state.rackLoaded() ? "Выгрузить" : "Повторить");
}

bool isLoadButtonEnabled (const RackRowState& state, bool selectorHasSelection)
{
    // A loaded rack can be unloaded without a selection; otherwise a plug-in must be chosen first.
    // A scan or a running load blocks both.
    return ! state.scanInProgress && ! state.loading && (state.rackLoaded() || selectorHasSelection);
}

bool isPluginSelectorEnabled (const RackRowState& state)
{
    return ! state.loading && ! state.rackLoaded();
}

void applyRackRowState (RackRowControls& row, const RackRowState& state)
{
    row.loadButton.setButtonText (loadButtonText (state));
    // JUCE reports ID 0 when nothing is selected.
    row.loadButton.setEnabled (isLoadButtonEnabled (state, row.pluginSelector.getSelectedId() > 0));
    row.pluginSelector.setEnabled (isPluginSelectorEnabled (state));

    for (int s = 0; s < 2; ++s)
    {
        const auto display = describeSlotState (state, s);
        auto& label = row.slotStateLabels[s];
        label.setText (display.text, juce::dontSendNotification);
        label.setColour (juce::Label::textColourId, display.colour);
    }

    row.titleLabel.setColour (juce::Label::textColourId, state.isActiveRack ? palette::accent : palette::muted);
}

juce::String crossfadeButtonText (bool slotBSelected)
{
    return juce::String::fromUTF8 (slotBSelected ? "Перейти B > A" : "Перейти A > B");
}

int stepProgram (int selectedId, int delta)
{
    // Stops at the ends without wrapping: 128 + 1 stays 128.
    return juce::jlimit (1, 128, selectedId + delta);
}

std::vector<int> assignMidiPort (std::array<juce::String, 3>& rackPorts, int rack, const juce::String& portId,
                                 int rackCount)
{
    std::vector<int> cleared;
    if (rack < 0 || rack >= (int) rackPorts.size())
        return cleared;

    rackPorts[(size_t) rack] = portId;
    // An empty ID means no port, which several racks may share, so it is taken from nobody.
    if (portId.isEmpty())
        return cleared;

    // With ports {"x", "y", ""}, giving "x" to rack 1 of 3 leaves {"", "x", ""} and returns {0};
    // the "y" it had is simply replaced.
    for (int other = 0; other < juce::jmin (rackCount, (int) rackPorts.size()); ++other)
    {
        if (other != rack && rackPorts[(size_t) other] == portId)
        {
            rackPorts[(size_t) other] = {};
            cleared.push_back (other);
        }
    }

    return cleared;
}
}
