#pragma once

#include <juce_graphics/juce_graphics.h>

#include <array>

namespace tavolin
{
/** Where the controls of one rack row go. Empty for racks that do not exist. */
struct RackRowLayout
{
    juce::Rectangle<int> row;
    std::array<juce::Rectangle<int>, 5> columns;
    juce::Rectangle<int> titleLabel, pluginSelector, settingsButton;
    std::array<juce::Rectangle<int>, 2> slotAreas, slotStateLabels, editorButtons;
};

/** The main window's rectangles for a size and a rack count: pure integer arithmetic, every take clamped
    to what is left, so nothing gets a negative size. */
struct MainWindowLayout
{
    juce::Rectangle<int> contentArea, leftRail, rightRail;
    juce::Rectangle<int> familyCaptionLabel, titleLabel;
    juce::Rectangle<int> inputBand, inputLabel, inputModeBox, guitarLevelLabel, guitarLevelSlider, audioSettingsButton;
    juce::Rectangle<int> statusBand, statusPrefixLabel, statusMessageLabel, hintLabel, bridgeCaptionLabel, bridgeStateLabel;
    std::array<juce::Rectangle<int>, 5> columnCaptions;
    std::array<RackRowLayout, 3> racks;
    juce::Rectangle<int> addRackButton;
};

/** The five columns of a rack row or of the caption row: title, selector, slot A, slot B, settings. */
std::array<juce::Rectangle<int>, 5> getRackColumns (juce::Rectangle<int> area);

/** `statusIsMidi`: the status prefix reads "MIDI:" and takes the narrow column. */
MainWindowLayout computeMainWindowLayout (juce::Rectangle<int> bounds, int rackCount, bool statusIsMidi);

/** Which of the main window's optional controls are shown; the others that are always hidden
    ("pluginsCaptionLabel", "pluginSetupButton", "diagnosticsButton", "rescanButton" and the rack rows'
    id, MIDI, load and remove controls) are never shown. */
struct MainWindowVisibility
{
    bool manualTestGroup = false;
    bool addRackButton = false;
    std::array<bool, 3> rackRows {};
};

MainWindowVisibility mainWindowVisibility (int rackCount, bool diagnosticsExpanded);

/** Width: the current width raised to 1120 when positive, else 1180. Height: 298 + 86 per rack. */
juce::Rectangle<int> mainWindowSize (int currentWidth, int rackCount);

enum RackColumn { titleColumn = 0, selectorColumn, slotAColumn, slotBColumn, settingsColumn };
}
