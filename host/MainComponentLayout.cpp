/*
 * Turns the window size and rack count into component bounds and hands the same rectangles to the
 * painter. resized() computes the layout once and keeps its areas in members; paint() reads them
 * back, so what is drawn belongs to the last resized(). updateLayout() decides what is visible and
 * then ends in resized(), which makes it the call to use after rackCount or diagnosticsExpanded
 * changes. Per-slot arrays are flat, indexed by rack * 2 + slot.
 */
#include "host/MainComponent.h"

#include "ui/MainWindowLayout.h"
#include "ui/MainWindowPainter.h"

// Main window layout and painting; the arithmetic lives in
// ui/MainWindowLayout.cpp and the drawing in ui/MainWindowPainter.cpp.

namespace tavolin
{
void MainComponent::paint (juce::Graphics& g)
{
    MainWindowLayout layout;
    layout.contentArea = contentArea;
    layout.leftRail = leftRail;
    layout.rightRail = rightRail;
    layout.inputBand = inputBand;
    layout.statusBand = statusBand;
    std::copy (std::begin (columnCaptions), std::end (columnCaptions), layout.columnCaptions.begin());

    // The count is clamped because it indexes arrays that resized() fills for numRacks entries.
    const auto racks = juce::jlimit (0, numRacks, rackCount);
    for (int i = 0; i < racks; ++i)
    {
        auto& rack = layout.racks[(size_t) i];
        rack.row = rackRowAreas[i];
        rack.columns = getRackColumns (rackRowAreas[i]);

        for (int s = 0; s < 2; ++s)
        {
            // Rack 1, slot 1 reads slotAreas[3]. The label rectangle is taken from the live label
            // instead, so the painting around it follows the component itself.
            rack.slotAreas[(size_t) s] = slotAreas[i * 2 + s];
            if (rackRows[(size_t) i] != nullptr)
                rack.slotStateLabels[(size_t) s] = rackRows[(size_t) i]->slotStateLabels[s].getBounds();
        }
    }

    paintMainWindow (g, getWidth(), getHeight(), layout, racks);
}

void MainComponent::resized()
{
    // The prefix text doubles as a layout input: a change between "MIDI:" and another prefix
    // affects the layout only at the next resized().
    const auto statusIsMidi = statusPrefixLabel.getText() == "MIDI:";
    const auto l = computeMainWindowLayout (getLocalBounds(), rackCount, statusIsMidi);

    contentArea = l.contentArea;
    leftRail = l.leftRail;
    rightRail = l.rightRail;
    inputBand = l.inputBand;
    statusBand = l.statusBand;
    std::copy (l.columnCaptions.begin(), l.columnCaptions.end(), std::begin (columnCaptions));

    familyCaptionLabel.setBounds (l.familyCaptionLabel);
    titleLabel.setBounds (l.titleLabel);
    // Empty bounds keep a component from being drawn or clicked even if its visible flag is set.
    spareLabel.setBounds ({});

    inputLabel.setBounds (l.inputLabel);
    inputModeBox.setBounds (l.inputModeBox);
    guitarLevelLabel.setBounds (l.guitarLevelLabel);
    guitarLevelSlider.setBounds (l.guitarLevelSlider);
    audioSettingsButton.setBounds (l.audioSettingsButton);
    deviceLevelLabel.setBounds ({});

    bridgeStateLabel.setBounds (l.bridgeStateLabel);
    bridgeCaptionLabel.setBounds (l.bridgeCaptionLabel);
    hintLabel.setBounds (l.hintLabel);
    statusPrefixLabel.setBounds (l.statusPrefixLabel);
    statusMessageLabel.setBounds (l.statusMessageLabel);

    // Runs over numRacks, not rackCount, so the stored areas of unused racks are refreshed too and
    // hold nothing from an earlier layout.
    for (int i = 0; i < numRacks; ++i)
    {
        const auto& rect = l.racks[(size_t) i];
        rackRowAreas[i] = rect.row;
        slotAreas[i * 2] = rect.slotAreas[0];
        slotAreas[i * 2 + 1] = rect.slotAreas[1];

        auto* row = rackRows[(size_t) i].get();
        if (row == nullptr)
            continue;

        // Rows of racks that do not exist keep their old bounds; they are hidden.
        if (i < rackCount)
        {
            row->titleLabel.setBounds (rect.titleLabel);
            row->pluginSelector.setBounds (rect.pluginSelector);
            row->settingsButton.setBounds (rect.settingsButton);

            for (int s = 0; s < 2; ++s)
            {
                row->slotStateLabels[s].setBounds (rect.slotStateLabels[(size_t) s]);
                row->editorButtons[s].setBounds (rect.editorButtons[(size_t) s]);
            }
        }

        // These controls take no space but must stay alive: openRackSettings() reads and drives
        // midiInputBox and loadButton, whose handlers do the real work.
        row->idLabel.setBounds ({});
        row->midiInputBox.setBounds ({});
        row->loadButton.setBounds ({});
        row->removeButton.setBounds ({});
    }

    addRackButton.setBounds (l.addRackButton);
    diagnosticsButton.setBounds ({});
    rescanButton.setBounds ({});
    pluginSetupButton.setBounds ({});

    // setBounds() repaints for the child components only; the bands and rack areas painted by this
    // component need a repaint of their own.
    repaint();
}

void MainComponent::updateLayout()
{
    const auto visibility = mainWindowVisibility (rackCount, diagnosticsExpanded);

    for (auto* c : std::initializer_list<juce::Component*> { &manualTestLabel, &programChooser, &programDownButton,
                                                              &programUpButton, &sendProgramButton, &crossfadeButton,
                                                              &testToneToggle, &diagnosticsLabel, &resetDiagnosticsButton })
        c->setVisible (visibility.manualTestGroup);

    for (auto* c : std::initializer_list<juce::Component*> { &pluginsCaptionLabel, &pluginSetupButton,
                                                              &diagnosticsButton, &rescanButton })
        c->setVisible (false);

    addRackButton.setVisible (visibility.addRackButton);

    for (int i = 0; i < numRacks; ++i)
    {
        auto* row = rackRows[(size_t) i].get();
        if (row == nullptr)
            continue;

        for (auto* c : row->allControls())
            c->setVisible (visibility.rackRows[(size_t) i]);

        // Must follow the loop above: any of these that allControls() also returns would otherwise
        // be shown again along with its row.
        for (auto* c : std::initializer_list<juce::Component*> { &row->idLabel, &row->midiInputBox,
                                                                  &row->loadButton, &row->removeButton })
            c->setVisible (false);
    }

    // Called directly because showing or hiding a child does not trigger a layout, and the window
    // size may not have changed.
    resized();
}
}
