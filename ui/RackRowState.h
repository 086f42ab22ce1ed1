#pragma once

#include "ui/RackRowControls.h"

#include <array>

namespace tavolin
{
/** What a rack row shows, read from the engine and the host by the main window's refresh. */
struct RackRowState
{
    struct Slot
    {
        bool loaded = false;
        bool inTail = false;
        int program = 0;   // last applied program, 0 for none
    };

    bool loading = false;
    bool scanInProgress = false;
    bool isActiveRack = false;
    int selectedSlot = 0;   // 0 = A, 1 = B
    std::array<Slot, 2> slots;

    bool rackLoaded() const { return slots[0].loaded && slots[1].loaded; }
};

struct SlotStateDisplay
{
    juce::String text;
    juce::Colour colour;
};

/** "ПУСТО", "АКТИВЕН", "ХВОСТ" or "ГОТОВ" (first match wins), then "  PC n" when a program was applied. */
SlotStateDisplay describeSlotState (const RackRowState&, int slot);

/** "Загрузка..." while loading, "Выгрузить" when loaded, else "Повторить". */
juce::String loadButtonText (const RackRowState&);

bool isLoadButtonEnabled (const RackRowState&, bool selectorHasSelection);
bool isPluginSelectorEnabled (const RackRowState&);

/** Applies texts, colours and enablement to a row's controls. Message thread. */
void applyRackRowState (RackRowControls&, const RackRowState&);

/** The crossfade button's text for the slot that is selected (or was just chosen) in the active rack. */
juce::String crossfadeButtonText (bool slotBSelected);

/** The manual program chooser stepped by delta, kept within 1 … 128. */
int stepProgram (int selectedId, int delta);

/** One MIDI port feeds one rack: gives `portId` to `rack` and takes it from every other rack below the rack
    count that had it. Returns those racks (their boxes go back to the "no port" item). */
std::vector<int> assignMidiPort (std::array<juce::String, 3>& rackPorts, int rack, const juce::String& portId,
                                 int rackCount);
}
