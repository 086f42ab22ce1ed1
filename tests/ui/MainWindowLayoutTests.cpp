/*
 * Pins the pixel arithmetic of the main window without creating a component. The functions under
 * test turn an area, a rack count and a flag into rectangles or visibility, so each test is a
 * plain comparison of values. A table covers rack counts and widths, single tests cover the fixed
 * bands, the size rule and the flags, and the last ones shrink the area until nothing fits. A
 * deliberate change to a margin, gap or column usually means new numbers in several of them.
 */
#include "ui/MainWindowLayout.h"

#include <gtest/gtest.h>

using namespace tavolin;
using Rect = juce::Rectangle<int>;

namespace
{
// Expected values for one window. Column widths run title, selector, slot A, slot B, settings;
// slotBX and settingsX are left edges. The rectangles named first belong to the top rack, and
// lower racks are checked by shifting them down.
struct LayoutCase
{
    int racks, width;
    int height;
    std::array<int, 5> columnWidths;
    int slotBX, settingsX;
    Rect firstSlotStateLabel, firstEditorButton, addRackButton;
    bool addRackVisible;
};

// At 1180 the row is 1096 wide. Less 40 for margins, 42 for gaps and 130 + 255 + 48 for the fixed
// columns, 581 remain for the slots: 290 for A and 291 for B, which takes the odd pixel. At 1120
// the same sum leaves 521, split 260 and 261. The state label, an 8 pixel gap and the editor
// button span 214 and are centred in slot A: 467 + (290 - 214) / 2 = 505.
const LayoutCase layoutCases[] {
    { 1, 1180, 384, { 130, 255, 290, 291, 48 }, 767, 1070, { 505, 270, 128, 30 }, { 641, 264, 78, 42 }, { 42, 332, 220, 28 }, true },
    { 2, 1180, 470, { 130, 255, 290, 291, 48 }, 767, 1070, { 505, 270, 128, 30 }, { 641, 264, 78, 42 }, { 42, 418, 220, 28 }, true },
    { 3, 1180, 556, { 130, 255, 290, 291, 48 }, 767, 1070, { 505, 270, 128, 30 }, { 641, 264, 78, 42 }, { 42, 504, 220, 28 }, false },
    { 1, 1120, 384, { 130, 255, 260, 261, 48 }, 737, 1010, { 490, 270, 128, 30 }, { 626, 264, 78, 42 }, { 42, 332, 220, 28 }, true },
    { 2, 1120, 470, { 130, 255, 260, 261, 48 }, 737, 1010, { 490, 270, 128, 30 }, { 626, 264, 78, 42 }, { 42, 418, 220, 28 }, true },
    { 3, 1120, 556, { 130, 255, 260, 261, 48 }, 737, 1010, { 490, 270, 128, 30 }, { 626, 264, 78, 42 }, { 42, 504, 220, 28 }, false },
};
}

TEST (MainWindowLayout, RackCountAndWidthPlaceEveryRowControl)
{
    for (const auto& c : layoutCases)
    {
        SCOPED_TRACE (juce::String (c.racks) + " racks at " + juce::String (c.width));

        const auto size = mainWindowSize (c.width, c.racks);
        EXPECT_EQ (size, Rect (0, 0, c.width, c.height));

        const auto l = computeMainWindowLayout (size, c.racks, false);
        const auto visibility = mainWindowVisibility (c.racks, false);
        EXPECT_EQ (visibility.addRackButton, c.addRackVisible);
        EXPECT_FALSE (visibility.manualTestGroup);

        for (int i = 0; i < 3; ++i)
        {
            const auto& rack = l.racks[(size_t) i];
            EXPECT_EQ (visibility.rackRows[(size_t) i], i < c.racks);

            // Racks beyond the count still have entries in the layout, but empty ones, so callers
            // can walk all three.
            if (i >= c.racks)
            {
                EXPECT_TRUE (rack.row.isEmpty());
                EXPECT_TRUE (rack.slotAreas[0].isEmpty() && rack.slotAreas[1].isEmpty());
                continue;
            }

            // A row is 78 high with 8 pixels below it, so the second rack sits 86 lower and the
            // third 172.
            const auto dy = 86 * i;
            EXPECT_EQ (rack.row, Rect (42, 246 + dy, c.width - 84, 78));
            for (size_t k = 0; k < 5; ++k)
                EXPECT_EQ (rack.columns[k].getWidth(), c.columnWidths[k]) << "column " << k;

            EXPECT_EQ (rack.titleLabel, Rect (69, 254 + dy, 116, 62));
            EXPECT_EQ (rack.pluginSelector, Rect (200, 266 + dy, 255, 38));
            EXPECT_EQ (rack.settingsButton, Rect (c.settingsX + 4, 265 + dy, 40, 40));
            EXPECT_EQ (rack.slotAreas[0], Rect (467, 251 + dy, c.columnWidths[2], 68));
            EXPECT_EQ (rack.slotAreas[1], Rect (c.slotBX, 251 + dy, c.columnWidths[3], 68));
            EXPECT_EQ (rack.slotStateLabels[0], c.firstSlotStateLabel.translated (0, dy));
            EXPECT_EQ (rack.editorButtons[0], c.firstEditorButton.translated (0, dy));
            // At 1180 the button ends at 1114, and 1114 + 24 = 1138 = 1172 - 34, the row's right
            // edge. Of the 24 pixels, 4 lie between the button and the end of its 48 pixel column.
            EXPECT_EQ (rack.settingsButton.getRight() + 24, l.contentArea.getRight() - 34)
                << "the settings column ends 20 pixels before the row's right edge";
        }

        // The button gets a rectangle even with three racks, when it is not shown; visibility is
        // decided separately.
        EXPECT_EQ (l.addRackButton, c.addRackButton);
        EXPECT_EQ (l.columnCaptions[selectorColumn], Rect (200, 222, 255, 20));
    }
}

TEST (MainWindowLayout, HeaderInputAndStatusBandsAtDefaultSize)
{
    const auto l = computeMainWindowLayout ({ 0, 0, 1180, 384 }, 1, false);

    EXPECT_EQ (l.contentArea, Rect (8, 8, 1164, 368));
    EXPECT_EQ (l.leftRail, Rect (8, 8, 22, 368));
    EXPECT_EQ (l.rightRail, Rect (1150, 8, 22, 368));
    EXPECT_EQ (l.familyCaptionLabel, Rect (42, 24, 420, 17));
    EXPECT_EQ (l.titleLabel, Rect (42, 41, 420, 49));

    EXPECT_EQ (l.inputBand, Rect (42, 98, 1096, 74));
    EXPECT_EQ (l.inputLabel, Rect (56, 105, 218, 20));
    EXPECT_EQ (l.inputModeBox, Rect (56, 125, 218, 36));
    EXPECT_EQ (l.guitarLevelLabel, Rect (290, 105, 320, 20));
    EXPECT_EQ (l.guitarLevelSlider, Rect (290, 125, 320, 36));
    EXPECT_EQ (l.audioSettingsButton, Rect (956, 117, 168, 36));

    EXPECT_EQ (l.statusBand, Rect (42, 180, 1096, 34));
    // The band's right-hand labels adjoin one another: 742 + 170 = 912, 912 + 117 = 1029. The
    // message takes what is left between the prefix and the hint, 742 - 126 = 616.
    EXPECT_EQ (l.bridgeStateLabel, Rect (1029, 182, 93, 30));
    EXPECT_EQ (l.bridgeCaptionLabel, Rect (912, 182, 117, 30));
    EXPECT_EQ (l.hintLabel, Rect (742, 182, 170, 30));
    EXPECT_EQ (l.statusPrefixLabel, Rect (58, 182, 68, 30));
    EXPECT_EQ (l.statusMessageLabel, Rect (126, 182, 616, 30));
}

TEST (MainWindowLayout, MidiStatusNarrowsThePrefixColumn)
{
    const auto normal = computeMainWindowLayout ({ 0, 0, 1180, 384 }, 1, false);
    const auto midi = computeMainWindowLayout ({ 0, 0, 1180, 384 }, 1, true);

    EXPECT_EQ (normal.statusPrefixLabel.getWidth(), 68);
    EXPECT_EQ (midi.statusPrefixLabel.getWidth(), 43);
    // The 25 pixels the prefix gives up (68 - 43) go to the message, which starts earlier and
    // keeps its right edge, growing from 616 to 641.
    EXPECT_EQ (midi.statusMessageLabel.getX(), normal.statusMessageLabel.getX() - 25);
    EXPECT_EQ (midi.statusMessageLabel.getRight(), normal.statusMessageLabel.getRight());
}

// A width of 0 asks for the default of 1180 and is not raised to the minimum; 900 is raised to
// 1120, and 1400 is kept. The height depends on the rack count alone.
TEST (MainWindowLayout, WindowSizeRule)
{
    EXPECT_EQ (mainWindowSize (0, 1), Rect (0, 0, 1180, 384));
    EXPECT_EQ (mainWindowSize (900, 2), Rect (0, 0, 1120, 470));
    EXPECT_EQ (mainWindowSize (1400, 3), Rect (0, 0, 1400, 556));
}

TEST (MainWindowLayout, ManualTestGroupFollowsTheDiagnosticsFlag)
{
    EXPECT_TRUE (mainWindowVisibility (1, true).manualTestGroup);
    EXPECT_FALSE (mainWindowVisibility (1, false).manualTestGroup);
}

TEST (MainWindowLayout, NarrowAreasClampEverySizeAtZero)
{
    // Several widths are smaller than the margins or fixed columns they must hold, where a plain
    // subtraction would go negative. Three racks are requested so that every row is computed.
    for (int width : { 0, 10, 45, 60, 200, 480, 700 })
        for (int height : { 0, 40, 200, 384 })
        {
            SCOPED_TRACE (juce::String (width) + " x " + juce::String (height));
            const auto l = computeMainWindowLayout ({ 0, 0, width, height }, 3, false);

            // The list is written out by hand: a rectangle added to the layout is covered once it
            // is added here too.
            std::vector<Rect> all { l.contentArea, l.leftRail, l.rightRail, l.familyCaptionLabel, l.titleLabel,
                                    l.inputBand, l.inputLabel, l.inputModeBox, l.guitarLevelLabel, l.guitarLevelSlider,
                                    l.audioSettingsButton, l.statusBand, l.statusPrefixLabel, l.statusMessageLabel,
                                    l.hintLabel, l.bridgeCaptionLabel, l.bridgeStateLabel, l.addRackButton };
            all.insert (all.end(), l.columnCaptions.begin(), l.columnCaptions.end());
            for (const auto& rack : l.racks)
            {
                all.insert (all.end(), rack.columns.begin(), rack.columns.end());
                all.insert (all.end(), { rack.row, rack.titleLabel, rack.pluginSelector, rack.settingsButton });
                all.insert (all.end(), rack.slotAreas.begin(), rack.slotAreas.end());
                all.insert (all.end(), rack.slotStateLabels.begin(), rack.slotStateLabels.end());
                all.insert (all.end(), rack.editorButtons.begin(), rack.editorButtons.end());
            }

            for (const auto& r : all)
            {
                EXPECT_GE (r.getWidth(), 0);
                EXPECT_GE (r.getHeight(), 0);
            }
        }
}

TEST (MainWindowLayout, NarrowRowSqueezesTheRightmostColumnsFirst)
{
    // 40 pixels of margins leave 420: title and selector keep their widths, the settings column gets
    // what the gaps leave, and the slot columns nothing.
    const auto columns = getRackColumns ({ 0, 0, 460, 78 });
    EXPECT_EQ (columns[titleColumn].getWidth(), 130);
    EXPECT_EQ (columns[selectorColumn].getWidth(), 255);
    // 420 - 130 - 8 - 255 - 12 = 15. Settings takes its share before the slots do, which is why
    // they drop to nothing first.
    EXPECT_EQ (columns[settingsColumn].getWidth(), 15);
    EXPECT_EQ (columns[slotAColumn].getWidth(), 0);
    EXPECT_EQ (columns[slotBColumn].getWidth(), 0);

    // Narrower than the 40 pixels of margins, so even the title column must end at zero and not
    // below.
    const auto tiny = getRackColumns ({ 0, 0, 30, 78 });
    for (const auto& c : tiny)
        EXPECT_EQ (c.getWidth(), 0);
}
