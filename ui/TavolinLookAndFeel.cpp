/*
 * Paints the window's buttons, switches, combo boxes and sliders in palette colours and supplies
 * their fonts. JUCE calls the draw and font methods while it paints or lays out a component; the
 * constructor's colour table must be in place by then, as several of them read it back through
 * findColour. A button's component ID picks its shape, font or icon, so an ID set elsewhere must
 * match the strings compared here exactly. Nothing is remembered between calls: hover, press and
 * toggle state come with the call or from the component.
 */
#include "ui/TavolinLookAndFeel.h"

#include "ui/Fonts.h"
#include "ui/Palette.h"

#include <utility>

namespace tavolin
{
namespace
{
// A disabled direct parent makes its child count as disabled too, so the child is drawn dimmed.
// Without a parent the component's own state decides.
bool isEnabledWithParent (const juce::Component& c)
{
    const auto* parent = c.getParentComponent();
    return c.isEnabled() && (parent == nullptr || parent->isEnabled());
}

bool isRoundLook (const juce::String& id)
{
    return id == "technical-toggle" || id == "slot-button";
}

// The caller passes the button's width less 2 and its height less 4; the circle is centred in that
// area, which starts at (1, 2). A button of 40 by 40 gives w = 38, h = 36 and d = 36, so x0 and y0
// are both 2: the face ends at 38 and the shadow, 2 pixels lower, at the bottom edge.
void drawRoundButton (juce::Graphics& g, float w, float h, juce::Colour base, bool highlighted, bool down)
{
    const auto d = juce::jmin (w, h);
    const auto x0 = 1.0f + w / 2.0f - d / 2.0f;
    const auto y0 = 2.0f + h / 2.0f - d / 2.0f;

    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 163));
    g.fillEllipse (x0, y0 + (down ? 0.0f : 2.0f), d, d);

    g.setColour (down ? base.darker (0.09f) : highlighted ? base.brighter (0.07f) : base);
    g.fillEllipse (x0, y0 + (down ? 1.0f : 0.0f), d, d);

    // A one-pixel line is centred on its path, so the half-pixel inset keeps the rim within the
    // circle. The clamp stops a tiny button from giving a negative size.
    const auto rim = juce::jmax (d - 1.0f, 0.0f);
    g.setColour (highlighted ? palette::accent.withAlpha (0.55f) : juce::Colours::white.withAlpha (0.12f));
    g.drawEllipse (x0 + 0.5f, y0 + 0.5f, rim, rim, 1.0f);

    const auto inner = juce::jmax (d - 8.0f, 0.0f);
    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x57));
    g.drawEllipse (x0 + 4.0f, y0 + 4.0f, inner, inner, 1.0f);
}

void drawGear (juce::Graphics& g, juce::Point<float> centre, juce::Colour colour)
{
    juce::Path gear;
    // Even-odd filling leaves the hole empty whichever way round the outline and the circle run;
    // non-zero winding could fill it in.
    gear.setUsingNonZeroWinding (false);

    // Corners of one tooth: radius in pixels, angle in radians from the tooth's middle. Teeth
    // stand about 0.785 apart, so the first ends at 0.29 and the second starts at 0.785 - 0.29 =
    // 0.495; the line between them is the gap at radius 8.
    const std::pair<float, float> outline[] { { 8.0f, -0.29f }, { 11.0f, -0.15f }, { 11.0f, 0.15f }, { 8.0f, 0.29f } };

    bool first = true;

    for (int tooth = 0; tooth < 8; ++tooth)
    {
        const auto a = (float) tooth * juce::MathConstants<float>::twoPi / 8.0f;

        for (const auto& [r, dt] : outline)
        {
            const juce::Point<float> p { centre.x + r * std::cos (a + dt), centre.y + r * std::sin (a + dt) };
            if (std::exchange (first, false))
                gear.startNewSubPath (p);
            else
                gear.lineTo (p);
        }
    }

    gear.closeSubPath();
    gear.addEllipse (centre.x - 3.0f, centre.y - 3.0f, 6.0f, 6.0f);

    g.setColour (colour);
    g.fillPath (gear);
}
}

juce::Typeface::Ptr EmbeddedFontsLookAndFeel::getTypefaceForFont (const juce::Font& font)
{
    if (auto typeface = getEmbeddedTypefaceFor (font))
        return typeface;

    // Only when the embedded bytes could not be parsed: the system's fonts are all there is.
    return LookAndFeel_V4::getTypefaceForFont (font);
}

//==============================================================================
TavolinLookAndFeel::TavolinLookAndFeel()
{
    using namespace palette;

    // These are defaults for the whole look: a colour set on a component itself wins in
    // findColour, as with the settings panel's muted labels. The group outline has zero alpha, so
    // a group shows its title without a frame.
    const std::pair<int, juce::Colour> assignments[] {
        { juce::TextButton::buttonColourId, control },
        { juce::TextButton::buttonOnColourId, accent },
        { juce::TextButton::textColourOffId, text },
        { juce::TextButton::textColourOnId, ink },

        { juce::ComboBox::backgroundColourId, field },
        { juce::ComboBox::textColourId, text },
        { juce::ComboBox::outlineColourId, outline },
        { juce::ComboBox::arrowColourId, muted },

        { juce::TextEditor::backgroundColourId, field },
        { juce::TextEditor::textColourId, text },
        { juce::TextEditor::outlineColourId, outline },
        { juce::TextEditor::focusedOutlineColourId, muted },
        { juce::TextEditor::highlightColourId, juce::Colour (0x3d8f9293) },
        { juce::TextEditor::highlightedTextColourId, text },

        { juce::PopupMenu::backgroundColourId, surface },
        { juce::PopupMenu::textColourId, text },
        { juce::PopupMenu::highlightedBackgroundColourId, hover },
        { juce::PopupMenu::highlightedTextColourId, text },

        { juce::Slider::backgroundColourId, field },
        { juce::Slider::trackColourId, accent },
        { juce::Slider::thumbColourId, thumb },
        { juce::Slider::textBoxBackgroundColourId, field },
        { juce::Slider::textBoxTextColourId, text },
        { juce::Slider::textBoxOutlineColourId, outline },

        { juce::Label::textColourId, text },

        { juce::GroupComponent::outlineColourId, juce::Colour (0x00000000) },
        { juce::GroupComponent::textColourId, muted },

        { juce::ToggleButton::textColourId, text },

        { juce::ListBox::backgroundColourId, field },
        { juce::ListBox::outlineColourId, outline },
        { juce::ListBox::textColourId, text },
    };

    for (const auto& [id, colour] : assignments)
        setColour (id, colour);
}

// JUCE passes the colour it chose for the button's toggle state, so a button that is on arrives
// with the accent unless it has a colour of its own. Disabled buttons drop that colour for the
// field colour. JUCE draws a text button's caption afterwards, on top.
void TavolinLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                               const juce::Colour& backgroundColour,
                                               bool highlighted, bool down)
{
    // Leaves 1 pixel at each side, 2 above and 2 below, where the shadow goes. A button 30 high
    // gets h = 26, so at rest the body covers 2 to 28 and its shadow 4 to 30.
    const auto w = (float) juce::jmax (button.getWidth() - 2, 0);
    const auto h = (float) juce::jmax (button.getHeight() - 4, 0);
    const auto enabled = isEnabledWithParent (button);
    const auto base = enabled ? backgroundColour : palette::field;
    const auto& id = button.getComponentID();

    if (isRoundLook (id))
    {
        drawRoundButton (g, w, h, base, highlighted, down);
        return;
    }

    const auto primary = id == "primary-action";
    const auto corner = primary ? 4.0f : 3.0f;
    const juce::Rectangle<float> body { 1.0f, down ? 3.0f : 2.0f, w, h };

    g.setColour (juce::Colours::black.withAlpha (enabled ? 0.42f : 0.20f));
    g.fillRoundedRectangle (body.translated (0.0f, 2.0f), corner);

    juce::Colour top, bottom;
    // An enabled primary button has fixed gradient colours and ignores the colour passed in; a
    // press shows by the shift of the body. Disabled, it takes the other branch and fades to the
    // field colour.
    if (primary && enabled)
    {
        top = juce::Colour (highlighted ? 0xfff2b24e : 0xffeaa43b);
        bottom = juce::Colour (highlighted ? 0xffd27d20 : 0xffc8741b);
    }
    else
    {
        top = base.brighter (highlighted && enabled ? 0.09f : 0.03f);
        bottom = base.darker (down ? 0.14f : 0.07f);
    }

    g.setGradientFill (juce::ColourGradient::vertical (top, body.getY(), bottom, body.getBottom()));
    g.fillRoundedRectangle (body, corner);

    g.setColour (juce::Colours::white.withAlpha (primary ? 0.34f : 0.065f));
    g.drawLine (body.getX() + 3.0f, body.getY() + 0.7f, body.getX() + w - 3.0f, body.getY() + 0.7f, 1.0f);

    g.setColour (juce::Colours::black.withAlpha (primary ? 0.30f : 0.46f));
    g.drawLine (body.getX() + 3.0f, body.getY() + h - 1.0f, body.getX() + w - 3.0f, body.getY() + h - 1.0f, 1.0f);

    if (id == "rack-settings-icon")
        drawGear (g, body.getCentre(), enabled ? palette::text : palette::muted);
}

// Two IDs have fixed fonts; otherwise the size follows the height within narrow limits: 36 pixels
// give 12.96, raised to 13, 38 give 13.68, and 40 give 14.4, cut to 14.
juce::Font TavolinLookAndFeel::getTextButtonFont (juce::TextButton& button, int buttonHeight)
{
    const auto& id = button.getComponentID();

    if (id == "audio-inline-action")
        return getUiFont (13.0f, true);

    if (id == "technical-toggle")
        return getCondensedFont (16.0f);

    return getUiFont (juce::jlimit (13.0f, 14.0f, 0.36f * (float) buttonHeight), false);
}

// The switch has a fixed size and is centred vertically: a row 44 high gives t = 13.5. The radius
// of 8.5 is half the track's height, which makes its ends half circles.
void TavolinLookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool down)
{
    const auto on = button.getToggleState();
    const auto t = (float) (button.getHeight() - 17) / 2.0f;

    auto track = on ? palette::accent.withAlpha ((juce::uint8) 0x7a) : palette::outline;
    if (highlighted)
        track = track.brighter (0.1f);
    if (down)
        track = track.darker (0.08f);

    g.setColour (track);
    g.fillRoundedRectangle (2.0f, t, 32.0f, 17.0f, 8.5f);

    g.setColour (on ? palette::accent : palette::muted);
    // The track runs from 2 to 34. The knob covers 20 to 31 when on and 5 to 16 when off, leaving
    // 3 pixels to the nearer end.
    g.fillEllipse (on ? 20.0f : 5.0f, t + 3.0f, 11.0f, 11.0f);

    g.setColour (button.findColour (juce::ToggleButton::textColourId));
    g.setFont (getUiFont (14.0f, true));
    g.drawFittedText (button.getButtonText(), juce::Rectangle<int> (44, 0, juce::jmax (button.getWidth() - 44, 0), button.getHeight()),
                      juce::Justification::centredLeft, 1);
}

void TavolinLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown,
                                       int buttonX, int buttonY, int buttonW, int buttonH, juce::ComboBox& box)
{
    const auto top = isButtonDown ? 2.0f : 1.0f;
    g.setColour (box.findColour (juce::ComboBox::backgroundColourId));
    g.fillRoundedRectangle (1.0f, top, (float) width - 2.0f, (float) height - 2.0f, 3.0f);

    const auto ax = (float) buttonX + (float) buttonW / 2.0f;
    const auto ay = (float) buttonY + (float) buttonH / 2.0f;

    juce::Path chevron;
    chevron.startNewSubPath (ax - 5.0f, ay - 2.0f);
    chevron.lineTo (ax, ay + 3.0f);
    chevron.lineTo (ax + 5.0f, ay - 2.0f);

    g.setColour (box.findColour (juce::ComboBox::arrowColourId).withAlpha (isEnabledWithParent (box) ? 0.95f : 0.35f));
    g.strokePath (chevron, juce::PathStrokeType (1.5f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

juce::Font TavolinLookAndFeel::getComboBoxFont (juce::ComboBox&)
{
    return getUiFont (14.0f, false);
}

juce::Font TavolinLookAndFeel::getLabelFont (juce::Label& label)
{
    return label.getFont();
}

// sliderPos is already a pixel position, not a slider value. The parts are painted from back to
// front: groove, track, filled part, thumb. The thumb must follow the fill, which would otherwise
// run over its left half.
void TavolinLookAndFeel::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height,
                                           float sliderPos, float minSliderPos, float maxSliderPos,
                                           juce::Slider::SliderStyle style, juce::Slider& slider)
{
    if (style != juce::Slider::LinearHorizontal)
    {
        LookAndFeel_V4::drawLinearSlider (g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
        return;
    }

    const auto fx = (float) x;
    const auto cy = (float) y + (float) height / 2.0f;

    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 184));
    g.fillRoundedRectangle (fx, cy - 5.0f, (float) juce::jmax (width, 0), 11.0f, 3.0f);

    g.setColour (slider.findColour (juce::Slider::backgroundColourId));
    g.fillRoundedRectangle (fx, cy - 3.0f, (float) width, 7.0f, 2.0f);

    g.setColour (slider.findColour (juce::Slider::trackColourId).withAlpha ((juce::uint8) 199));
    g.fillRoundedRectangle (fx, cy - 3.0f, juce::jmax (sliderPos - fx, 0.0f), 7.0f, 2.0f);

    const juce::Rectangle<float> thumbBox { sliderPos - 9.0f, cy - 11.0f, 18.0f, 22.0f };
    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 163));
    g.fillRoundedRectangle (thumbBox.translated (0.0f, 2.0f), 2.5f);

    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff9e9a8f), thumbBox.getTopLeft(),
                                             juce::Colour (0xff484844), thumbBox.getBottomRight(), false));
    g.fillRoundedRectangle (thumbBox, 2.5f);

    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 107));
    for (auto ry = cy - 4.0f; ry < cy + 6.0f; ry += 3.0f)
        g.fillRect (sliderPos - 5.0f, ry, 10.0f, 1.0f);
}

juce::Font TavolinLookAndFeel::getPopupMenuFont()
{
    return getUiFont (14.0f, false);
}

void TavolinLookAndFeel::layoutFileBrowserComponent (juce::FileBrowserComponent& browser,
                                                     juce::DirectoryContentsDisplayComponent* list,
                                                     juce::FilePreviewComponent* preview,
                                                     juce::ComboBox* pathBox, juce::TextEditor* filenameBox,
                                                     juce::Button* goUpButton)
{
    // JUCE's layout has to run first, since the correction starts from the positions it gave the
    // two boxes.
    juce::LookAndFeel_V4::layoutFileBrowserComponent (browser, list, preview, pathBox, filenameBox, goUpButton);

    if (filenameBox == nullptr || pathBox == nullptr)
        return;

    // JUCE leaves the label in front of the name box 20 pixels, which cuts "Папка:" to "Па...": the box
    // starts after the whole label, the label at the path box's left edge.
    for (auto* child : browser.getChildren())
        if (auto* label = dynamic_cast<juce::Label*> (child); label != nullptr && label->getAttachedComponent() == filenameBox)
        {
            // Adding a half before rounding takes the text width up, so the last letter isn't cut:
            // 38.2 becomes 39, and borders of 5 on either side make it 49.
            const auto labelWidth = juce::roundToInt (getLabelFont (*label).getStringWidthFloat (label->getText()) + 0.5f)
                                  + getLabelBorderSize (*label).getLeftAndRight();
            // The box's left edge moves right or stays; its right edge is kept. With the path box
            // at 8 and a label of 49, a box that started at 28 now starts at 57. Where there is no
            // room for that, jmin leaves a width of zero, not a negative one.
            const auto left = juce::jmax (filenameBox->getX(), pathBox->getX() + labelWidth);
            filenameBox->setBounds (filenameBox->getBounds().withLeft (juce::jmin (left, filenameBox->getRight())));
        }
}
}
