/*
 * Cuts the window's rectangle into control rectangles by taking strips off a shrinking remainder,
 * so the order of the takes is what places each control. The caption row and the rack rows are
 * strips of the same width that both go through getRackColumns, which keeps the captions above
 * their cells. Nothing is kept between calls. The painter reads the resulting rectangles, and
 * mainWindowSize must grow in step with the row height and gap used here.
 */
#include "ui/MainWindowLayout.h"

namespace tavolin
{
namespace
{
using Rect = juce::Rectangle<int>;

// JUCE's removeFrom* already clamp to what is left; these keep a fixed-size control inside its cell.
Rect centredIn (Rect cell, int width, int height)
{
    return cell.withSizeKeepingCentre (juce::jmin (width, cell.getWidth()), juce::jmin (height, cell.getHeight()));
}

RackRowLayout layoutRackRow (Rect row)
{
    RackRowLayout r;
    r.row = row;
    r.columns = getRackColumns (row);

    r.titleLabel = r.columns[titleColumn].reduced (7, 8);
    r.pluginSelector = centredIn (r.columns[selectorColumn], r.columns[selectorColumn].getWidth(), 38);
    r.settingsButton = centredIn (r.columns[settingsColumn], 40, 40);

    for (int s = 0; s < 2; ++s)
    {
        r.slotAreas[(size_t) s] = r.columns[(size_t) (slotAColumn + s)].reduced (0, 5);
        const auto cell = r.slotAreas[(size_t) s].reduced (10, 9);
        // 214 is label, gap and button together (128 + 8 + 78), so they are centred as one group.
        // In a narrower cell the button, taken last, loses its width first.
        auto block = centredIn (cell, 214, cell.getHeight());
        r.slotStateLabels[(size_t) s] = centredIn (block.removeFromLeft (128), 128, 30);
        block.removeFromLeft (8);
        r.editorButtons[(size_t) s] = centredIn (block.removeFromLeft (78), 78, 42);
    }

    return r;
}
}

std::array<Rect, 5> getRackColumns (Rect area)
{
    auto a = juce::jmax (area.getWidth() - 40, 0);
    auto left = area.getX() + 20;
    auto right = left + a;   // 20 pixels before the right edge whenever the area is wide enough

    // Each take moves an edge and lowers the remaining width `a`, so the calls below depend on
    // their order; once `a` is 0, later columns come out with zero width.
    auto takeLeft = [&] (int wanted)
    {
        const auto w = juce::jlimit (0, a, wanted);
        const Rect column { left, area.getY(), w, area.getHeight() };
        left += w;
        a -= w;
        return column;
    };
    auto takeRight = [&] (int wanted)
    {
        const auto w = juce::jlimit (0, a, wanted);
        right -= w;
        a -= w;
        return Rect { right, area.getY(), w, area.getHeight() };
    };

    std::array<Rect, 5> columns;
    columns[titleColumn] = takeLeft (130);
    takeLeft (8);
    columns[selectorColumn] = takeLeft (255);
    takeLeft (12);
    // Taken before the slots, so that they share only what is left between the selector and the
    // settings button.
    columns[settingsColumn] = takeRight (48);
    takeRight (12);
    // An odd pixel goes to slot B: an area 1036 wide leaves 531 here, so slot A gets (531 - 10) /
    // 2 = 260 and slot B 261. Below 10 the wanted width is not positive, and the clamp makes it 0.
    columns[slotAColumn] = takeLeft ((a - 10) / 2);
    takeLeft (10);
    columns[slotBColumn] = takeLeft (a);
    return columns;
}

MainWindowLayout computeMainWindowLayout (Rect bounds, int rackCount, bool statusIsMidi)
{
    // The racks array has three entries; a larger count would index past its end.
    rackCount = juce::jlimit (0, 3, rackCount);
    MainWindowLayout l;

    l.contentArea = bounds.reduced (8);
    l.leftRail = l.contentArea.withWidth (juce::jmin (22, l.contentArea.getWidth()));
    l.rightRail = l.contentArea.withLeft (juce::jmax (l.contentArea.getX(), l.contentArea.getRight() - 22));

    auto inner = l.contentArea.reduced (34, 16);

    auto header = inner.removeFromTop (66);
    auto headerLeft = header.removeFromLeft (420);
    l.familyCaptionLabel = headerLeft.removeFromTop (17);
    l.titleLabel = headerLeft;

    inner.removeFromTop (8);
    l.inputBand = inner.removeFromTop (74);
    {
        auto band = l.inputBand.reduced (14, 7);
        auto leftColumn = band.removeFromLeft (218);
        l.inputLabel = leftColumn.removeFromTop (20);
        l.inputModeBox = leftColumn.removeFromTop (36);
        band.removeFromLeft (16);
        auto middleColumn = band.removeFromLeft (320);
        l.guitarLevelLabel = middleColumn.removeFromTop (20);
        l.guitarLevelSlider = middleColumn.removeFromTop (36);
        l.audioSettingsButton = centredIn (band.removeFromRight (168), 168, 36);
    }

    inner.removeFromTop (8);
    l.statusBand = inner.removeFromTop (34);
    {
        auto strip = l.statusBand.reduced (16, 2);
        // The fixed-width labels come off both ends first; the message takes the rest and is the
        // one that stretches with the window.
        l.bridgeStateLabel = strip.removeFromRight (93);
        l.bridgeCaptionLabel = strip.removeFromRight (117);
        l.hintLabel = strip.removeFromRight (170);
        l.statusPrefixLabel = strip.removeFromLeft (statusIsMidi ? 43 : 68);
        l.statusMessageLabel = strip;
    }

    inner.removeFromTop (8);
    l.columnCaptions = getRackColumns (inner.removeFromTop (20));

    inner.removeFromTop (4);
    for (int i = 0; i < rackCount; ++i)
    {
        if (i > 0)
            inner.removeFromTop (8);
        l.racks[(size_t) i] = layoutRackRow (inner.removeFromTop (78));
    }

    inner.removeFromTop (8);
    // removeFromTop leaves the width of `inner` alone, so it does not matter which of the two
    // calls is evaluated first.
    l.addRackButton = inner.removeFromTop (36).withWidth (juce::jmin (inner.getWidth(), 220));
    return l;
}

MainWindowVisibility mainWindowVisibility (int rackCount, bool diagnosticsExpanded)
{
    MainWindowVisibility v;
    v.manualTestGroup = diagnosticsExpanded;
    v.addRackButton = rackCount < 3;
    for (int i = 0; i < 3; ++i)
        v.rackRows[(size_t) i] = i < rackCount;
    return v;
}

Rect mainWindowSize (int currentWidth, int rackCount)
{
    const auto width = currentWidth > 0 ? juce::jmax (currentWidth, 1120) : 1180;
    // Each rack adds its 78-pixel row and an 8-pixel gap. Counts of 0 and 1 both give 384; 3 and
    // above give 556.
    return { 0, 0, width, 298 + 86 * juce::jlimit (1, 3, rackCount) };
}
}
