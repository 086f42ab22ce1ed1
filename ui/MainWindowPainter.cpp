/*
 * Paints the main window's background from back to front, so each layer covers part of the one
 * before: chassis, edge bands, plates, rails, input panel, status recess, captions and rack rows.
 * All positions inside the content area come from the MainWindowLayout passed in, which must have
 * been computed for the same size and rack count. The helpers set their own colour or fill before
 * drawing and do not restore the old one, so code that draws after them must set its own. The
 * gradient, panel and texture helpers also serve the dialog background.
 */
#include "ui/MainWindowPainter.h"

#include "ui/EmbeddedResources.h"
#include "ui/Fonts.h"
#include "ui/Palette.h"

namespace tavolin
{
namespace
{
const juce::Colour deep { 0xff121416 };
// Shared by the gradients and the rack plates; raised panels use a fainter 0.055.
constexpr float textureOpacity = 0.13f;

// Alpha runs from 0 to 255, so 0x38 is 56 / 255, about 22 %. The cast selects withAlpha's integer
// overload; the float one expects 0 to 1.
juce::Colour black (int alpha) { return juce::Colours::black.withAlpha ((juce::uint8) alpha); }
juce::Colour white (int alpha) { return juce::Colours::white.withAlpha ((juce::uint8) alpha); }

// Tiling starts at the graphics origin for every area, so the grain runs on unbroken between
// neighbouring shapes. Without a texture the fill already drawn underneath simply stays visible.
void fillTexture (juce::Graphics& g, const juce::Path& area, float opacity)
{
    const auto& texture = getPowderTexture();
    if (! texture.isValid())
        return;

    g.setTiledImageFill (texture, 0, 0, opacity);
    g.fillPath (area);
}

// `y` is the middle of the line: 10.5 covers 10 to 11, exactly one pixel row at scale 1. That is
// why callers add or subtract a half.
void horizontalLine (juce::Graphics& g, juce::Colour colour, float y, float x1, float x2)
{
    g.setColour (colour);
    g.fillRect (juce::Rectangle<float>::leftTopRightBottom (x1, y - 0.5f, x2, y + 0.5f));
}

// Unlike in horizontalLine, `x` is the left edge of the line, not its middle.
void verticalLine (juce::Graphics& g, juce::Colour colour, float x, float y1, float y2)
{
    g.setColour (colour);
    g.fillRect (juce::Rectangle<float>::leftTopRightBottom (x, y1, x + 1.0f, y2));
}

// The shadow is the same shape one pixel lower, so only a sliver shows below the field. The rim is
// inset by half its thickness to stay inside `r`.
void drawRecess (juce::Graphics& g, juce::Rectangle<float> r, int shadowAlpha, int rimAlpha)
{
    g.setColour (black (shadowAlpha));
    g.fillRoundedRectangle (r.translated (0.0f, 1.0f), 3.0f);
    g.setColour (palette::field);
    g.fillRoundedRectangle (r, 3.0f);
    g.setColour (white (rimAlpha));
    g.drawRoundedRectangle (r.reduced (0.5f), 3.0f, 1.0f);
}

void drawPlates (juce::Graphics& g, const MainWindowLayout& l, int rackCount)
{
    const auto left = (float) l.leftRail.getRight();
    const auto right = (float) l.rightRail.getX();

    // With the usual layout the input band starts 90 pixels below the content area's top, so this
    // plate ends at 82, where the header strip ends (16 + 66).
    const auto header = juce::Rectangle<float>::leftTopRightBottom (left, (float) l.contentArea.getY() + 2.0f,
                                                                    right, (float) l.inputBand.getY() - 8.0f);
    if (! header.isEmpty())
    {
        fillTexturedGradient (g, header, juce::Colour (0xff2e3033), juce::Colour (0xff1d1f22));
        horizontalLine (g, white (0x13), header.getY() + 0.5f, header.getX() + 2.0f, header.getRight() - 2.0f);
        horizontalLine (g, black (0x99), header.getBottom() - 0.5f, header.getX(), header.getRight());
        // A soft shadow in the 8-pixel gap between the header plate and the input band.
        g.setColour (black (0x38));
        g.fillRect (header.withY (header.getBottom()).withHeight (4.0f));
    }

    // With no racks the lower plate starts under the status band instead. The index relies on
    // paintMainWindow having limited rackCount to 3.
    const auto lastRow = rackCount > 0 ? l.racks[(size_t) (rackCount - 1)].row : l.statusBand;
    const auto lower = juce::Rectangle<float>::leftTopRightBottom (left, (float) lastRow.getBottom() + 8.0f,
                                                                   right, (float) l.contentArea.getBottom() - 2.0f);
    if (lower.getHeight() > 4.0f && lower.getWidth() > 0.0f)
    {
        fillTexturedGradient (g, lower, juce::Colour (0xff2a2c2f), juce::Colour (0xff1a1c1e));
        horizontalLine (g, white (0x0f), lower.getY() + 0.5f, lower.getX(), lower.getRight());
        horizontalLine (g, black (0x85), lower.getBottom() - 0.5f, lower.getX(), lower.getRight());
    }
}

void drawRails (juce::Graphics& g, const MainWindowLayout& l)
{
    if (l.leftRail.isEmpty() || l.rightRail.isEmpty())
        return;

    for (auto rail : { l.leftRail, l.rightRail })
    {
        fillTexturedGradient (g, rail.toFloat(), palette::panel.brighter (0.07f), palette::panel.darker (0.08f));

        const auto cx = (float) (rail.getX() + rail.getWidth() / 2);
        drawScrew (g, { cx, (float) rail.getY() + 15.0f }, 7.0f);
        drawScrew (g, { cx, (float) rail.getBottom() - 15.0f }, 7.0f);
    }

    verticalLine (g, black (0x57), (float) l.leftRail.getRight(), (float) l.leftRail.getY(), (float) l.leftRail.getBottom());
    verticalLine (g, black (0x57), (float) l.rightRail.getX(), (float) l.rightRail.getY(), (float) l.rightRail.getBottom());
}

void drawColumnCaptions (juce::Graphics& g, const MainWindowLayout& l)
{
    g.setFont (getUiFont (12.0f, true));
    g.setColour (palette::muted.withAlpha ((juce::uint8) 0xd1));

    const std::pair<int, juce::Justification> captions[] { { selectorColumn, juce::Justification::centredLeft },
                                                          { slotAColumn, juce::Justification::centred },
                                                          { slotBColumn, juce::Justification::centred } };
    // Matched to `captions` by index, so both arrays must keep the same order. The title and
    // settings columns have no caption.
    const juce::String texts[] { "VST3", juce::String::fromUTF8 ("СЛОТ A"), juce::String::fromUTF8 ("СЛОТ B") };

    for (size_t i = 0; i < 3; ++i)
    {
        const auto cell = l.columnCaptions[(size_t) captions[i].first];
        if (! cell.isEmpty())
            g.drawText (texts[i], cell, captions[i].second, false);
    }
}

void drawRackRow (juce::Graphics& g, const RackRowLayout& r)
{
    const auto row = r.row.toFloat();
    juce::Path plate;
    plate.addRoundedRectangle (row, 4.0f);
    g.setColour (palette::surface);
    g.fillPath (plate);
    fillTexture (g, plate, textureOpacity);

    // Middle of the gap between the slots: with slot A ending at 665 and slot B starting at 675,
    // the groove is at 670. The light line beside it makes it look cut in.
    const auto grooveX = (float) (r.columns[slotAColumn].getRight() + r.columns[slotBColumn].getX()) / 2.0f;
    const auto top = row.getY() + 11.0f, bottom = row.getBottom() - 11.0f;
    if (bottom > top)
    {
        verticalLine (g, black (0x75), grooveX, top, bottom);
        verticalLine (g, white (0x0e), grooveX + 1.0f, top, bottom);
    }

    // The recess surrounds only the state label, 5 pixels wider on each side and 3 above and
    // below; the editor button gets none.
    for (size_t s = 0; s < 2; ++s)
        if (! r.slotAreas[s].isEmpty())
            drawRecess (g, r.slotStateLabels[s].expanded (5, 3).toFloat(), 0x59, 0x0b);
}
}

const juce::Image& getPowderTexture()
{
    // A function-local static is initialised once, even with several threads calling. A failed
    // decode is kept as well: the invalid image is returned from then on, with no second try.
    static const juce::Image texture = []
    {
        const auto data = getEmbeddedResource ("powder-coat-texture.png");
        return data.isEmpty() ? juce::Image() : juce::ImageFileFormat::loadFrom (data.getData(), data.getSize());
    }();
    return texture;
}

void fillTexturedGradient (juce::Graphics& g, juce::Rectangle<float> r, juce::Colour top, juce::Colour bottom)
{
    g.setGradientFill (juce::ColourGradient::vertical (top, r.getY(), bottom, r.getBottom()));
    g.fillRect (r);

    juce::Path area;
    area.addRectangle (r);
    fillTexture (g, area, textureOpacity);
}

// Builds the raised look from a shadow two pixels lower, a body that darkens downwards, a light
// top edge and a dark bottom edge. The edge lines stop 3 pixels short of the sides to keep off the
// rounded corners.
void drawRaisedPanel (juce::Graphics& g, juce::Rectangle<float> r, juce::Colour base, float corner)
{
    g.setColour (black (0x3d));
    g.fillRoundedRectangle (r.translated (0.0f, 2.0f), corner);

    // A path rather than a rectangle, because the texture must be filled through the same rounded
    // outline.
    juce::Path body;
    body.addRoundedRectangle (r, corner);
    g.setGradientFill (juce::ColourGradient::vertical (base.brighter (0.055f), r.getY(), base.darker (0.1f), r.getBottom()));
    g.fillPath (body);
    fillTexture (g, body, 0.055f);

    horizontalLine (g, white (0x0e), r.getY() + 0.5f, r.getX() + 3.0f, r.getRight() - 3.0f);
    horizontalLine (g, black (0x61), r.getBottom() - 0.7f, r.getX() + 3.0f, r.getRight() - 3.0f);
}

void paintDialogBackground (juce::Graphics& g, juce::Rectangle<float> bounds, float inset)
{
    // fillAll covers the whole clip region, so whatever lies outside `bounds` is ink rather than
    // left unpainted.
    g.fillAll (palette::ink);
    fillTexturedGradient (g, bounds, palette::panel.brighter (0.025f), palette::panel.darker (0.11f));
    drawRaisedPanel (g, bounds.reduced (inset), palette::surface, 5.0f);
}

void drawScrew (juce::Graphics& g, juce::Point<float> c, float r)
{
    g.setColour (black (0x9e));
    g.fillEllipse (c.x - r, c.y + 1.0f - r, 2.0f * r, 2.0f * r);

    // The gradient runs from the upper left to the lower right corner of the screw's square, as if
    // lit from the upper left.
    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff4c4e50), c.x - r, c.y - r,
                                             juce::Colour (0xff1b1d1f), c.x + r, c.y + r, false));
    g.fillEllipse (c.x - r, c.y - r, 2.0f * r, 2.0f * r);

    g.setColour (white (0x1f));
    g.drawEllipse (c.x - r + 0.5f, c.y - r + 0.5f, 2.0f * r - 1.0f, 2.0f * r - 1.0f, 1.0f);

    g.setColour (black (0xb8));
    // The slot rises to the right, as y grows downwards: for a radius of 7 it runs from about
    // (-2.9, +2) to (+2.9, -2) around the centre.
    g.drawLine (c.x - 0.42f * r, c.y + 0.28f * r, c.x + 0.42f * r, c.y - 0.28f * r, 1.35f);
}

void paintMainWindow (juce::Graphics& g, int width, int height, const MainWindowLayout& l, int rackCount)
{
    // Guards the racks array both in the loop below and in drawPlates.
    rackCount = juce::jlimit (0, 3, rackCount);
    const auto w = (float) width, h = (float) height;

    g.fillAll (palette::ink);

    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 199));
    // Three pixels lower than the chassis drawn next, so it shows as a shadow along the bottom
    // edge.
    g.fillRoundedRectangle (4.0f, 7.0f, w - 8.0f, h - 8.0f, 6.0f);
    fillTexturedGradient (g, { 4.0f, 4.0f, w - 8.0f, h - 8.0f }, palette::panel.brighter (0.035f), palette::panel.darker (0.13f));

    // Limited to the chassis height, so that in a very low window the bands do not reach beyond
    // it.
    const auto bandHeight = juce::jmin (h - 8.0f, 9.0f);
    fillTexturedGradient (g, { 4.0f, 4.0f, w - 8.0f, bandHeight }, deep.brighter (0.08f), deep.darker (0.14f));
    fillTexturedGradient (g, { 4.0f, h - 4.0f - bandHeight, w - 8.0f, bandHeight }, deep.brighter (0.04f), deep.darker (0.18f));
    // Each line lies on its band's inner pixel row: for the full 9-pixel band, this one covers y
    // from 12 to 13.
    horizontalLine (g, juce::Colours::black.withAlpha ((juce::uint8) 163), 4.0f + bandHeight - 0.5f, 4.0f, w - 4.0f);
    horizontalLine (g, juce::Colours::black.withAlpha ((juce::uint8) 163), h - 4.0f - bandHeight + 0.5f, 4.0f, w - 4.0f);

    g.setColour (black (0x38));
    g.drawRoundedRectangle (l.contentArea.toFloat().reduced (0.5f), 4.0f, 1.0f);

    // The header plate's lower edge is derived from the input band, so an empty band gives it
    // nothing to end at.
    if (! l.inputBand.isEmpty())
        drawPlates (g, l, rackCount);

    drawRails (g, l);

    drawRaisedPanel (g, l.inputBand.toFloat(), juce::Colour (0xff1c1e20), 3.0f);

    if (! l.statusBand.isEmpty())
        drawRecess (g, l.statusBand.toFloat(), 0x6b, 0x0e);

    drawColumnCaptions (g, l);

    for (int i = 0; i < rackCount; ++i)
        drawRackRow (g, l.racks[(size_t) i]);
}
}
