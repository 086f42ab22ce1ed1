/*
 * Renders buttons, sliders and toggles through the look-and-feel into off-screen images and reads
 * back single pixels, and asks it directly for fonts and colours. The fixture holds one
 * look-and-feel and one 60 by 46 button, which a test restyles through its component ID, enabled
 * state and colour before passing it to drawBackground. The probe coordinates are tied to these
 * fixed sizes, so a change of geometry needs new probe points. The status colour test needs no
 * component and runs without the fixture.
 */
#include "ui/Palette.h"
#include "ui/TavolinLookAndFeel.h"

#include <gtest/gtest.h>

using namespace tavolin;

namespace
{
// Draws only the look-and-feel's background of a button, as the button's own paint would.
juce::Image drawBackground (TavolinLookAndFeel& lnf, juce::TextButton& button, bool highlighted = false, bool down = false)
{
    // The image starts cleared to transparent, so the alpha at a probe tells how much the drawing
    // covered there. The corner comparison further down relies on this.
    juce::Image image (juce::Image::ARGB, button.getWidth(), button.getHeight(), true);
    juce::Graphics g (image);
    // The hover and press states are passed as arguments, so no mouse events are needed.
    // findColour lets a colour set on the button win over the look-and-feel's.
    lnf.drawButtonBackground (g, button, button.findColour (juce::TextButton::buttonColourId), highlighted, down);
    return image;
}

// Ranges from 0 to 765 and ignores alpha; an untouched pixel of a cleared image counts as 0.
int brightness (juce::Colour c) { return c.getRed() + c.getGreen() + c.getBlue(); }

// Compares channel by channel with an inclusive tolerance: at 6, red 100 matches 106 but not 107.
// Alpha is left out, so a translucent pixel of the right colour also matches.
bool near (juce::Colour a, juce::Colour b, int tolerance = 6)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
        && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

struct LookAndFeelTest : testing::Test
{
    // Declared before the button so that it is destroyed after it.
    TavolinLookAndFeel lnf;
    juce::TextButton button { "probe" };

    void SetUp() override
    {
        button.setLookAndFeel (&lnf);
        button.setSize (60, 46);
    }
    void TearDown() override { button.setLookAndFeel (nullptr); }
};
}

TEST_F (LookAndFeelTest, GearHasAnEvenOddHoleAndMutesWhenDisabled)
{
    button.setComponentID ("rack-settings-icon");
    // Body (1, 2, 58, 42): the gear is centred on (30, 23).
    auto image = drawBackground (lnf, button);

    // A pixel is named by its top left corner, so (38, 22) has its middle at (38.5, 22.5), which
    // is 8.5 right of the centre and 0.5 above it. The radii below are counted that way.
    const auto hole = image.getPixelAt (30, 23);
    const auto ring = image.getPixelAt (30 + 6, 23);
    const auto tooth = image.getPixelAt (38, 22);            // radius 8.5 on tooth 0
    const auto gapBetweenTeeth = image.getPixelAt (39, 26);  // radius 10, half-way to tooth 1

    EXPECT_TRUE (near (ring, palette::text, 2)) << ring.toDisplayString (true);
    EXPECT_TRUE (near (tooth, palette::text, 2)) << tooth.toDisplayString (true);
    EXPECT_LT (brightness (hole), brightness (palette::text) / 3) << "the centre circle is a hole, not filled twice";
    EXPECT_LT (brightness (gapBetweenTeeth), brightness (palette::text) / 3);

    button.setEnabled (false);
    // A fresh image keeps the muted gear from blending over the first drawing. The probe (36, 23)
    // is the ring point used above.
    image = drawBackground (lnf, button);
    EXPECT_TRUE (near (image.getPixelAt (36, 23), palette::muted, 2));
}

TEST_F (LookAndFeelTest, DisabledPrimaryActionLooksLikeADisabledButtonWithStrongerLines)
{
    button.setComponentID ("primary-action");
    button.setColour (juce::TextButton::buttonColourId, palette::accent);

    const auto enabled = drawBackground (lnf, button).getPixelAt (30, 23);
    EXPECT_GT (enabled.getRed(), 180) << "amber while enabled: " << enabled.toDisplayString (true);
    // Grey would give a difference near 0, so a wide gap between red and blue shows that the pixel
    // is really coloured.
    EXPECT_GT (enabled.getRed() - enabled.getBlue(), 100);

    button.setEnabled (false);
    const auto disabledPrimary = drawBackground (lnf, button);

    // Same size, colour and state as the fixture's button but no component ID, so a difference
    // between the two images comes from the ID.
    juce::TextButton normal ("normal");
    normal.setLookAndFeel (&lnf);
    normal.setSize (60, 46);
    normal.setEnabled (false);
    normal.setColour (juce::TextButton::buttonColourId, palette::accent);
    const auto disabledNormal = drawBackground (lnf, normal);
    normal.setLookAndFeel (nullptr);

    EXPECT_EQ (disabledPrimary.getPixelAt (30, 23), disabledNormal.getPixelAt (30, 23)) << "base colour `field`";
    EXPECT_TRUE (near (disabledPrimary.getPixelAt (30, 23), palette::field, 4));

    // Gloss line at the body's top (y = 2.7): white at 0.34 instead of 0.065.
    EXPECT_GT (brightness (disabledPrimary.getPixelAt (30, 2)), brightness (disabledNormal.getPixelAt (30, 2)) + 15);
    // Corner 4 instead of 3: the pixel just inside the corner stays more transparent.
    EXPECT_LT (disabledPrimary.getPixelAt (1, 3).getAlpha(), disabledNormal.getPixelAt (1, 3).getAlpha());
}

// There are no expectations here: the test passes if drawing at sizes 0 and 1 returns normally,
// with hover and press both on.
TEST_F (LookAndFeelTest, TinyButtonsDrawWithoutFailing)
{
    for (auto id : { "primary-action", "rack-settings-icon", "technical-toggle", "" })
        for (int h : { 0, 1 })
        {
            button.setComponentID (id);
            button.setSize (h, h);
            // The canvas stays 4 by 4 whatever the button's size, so there is a real surface even
            // for an empty button.
            juce::Image image (juce::Image::ARGB, 4, 4, true);
            juce::Graphics g (image);
            lnf.drawButtonBackground (g, button, palette::control, true, true);
        }
}

TEST_F (LookAndFeelTest, ButtonFontTable)
{
    // The same ID is listed at heights 36 and 80 with one font height, 13, to show that this font
    // does not grow with its button.
    struct Case { const char* id; int height; const char* family; const char* style; float fontHeight; };
    const Case cases[] {
        { "audio-inline-action", 36, "Onest", "Bold", 13.0f },
        { "audio-inline-action", 80, "Onest", "Bold", 13.0f },
        { "", 50, "Onest", "Medium", 14.0f },
        { "utility-button", 30, "Onest", "Medium", 13.0f },
        { "slot-action", 38, "Onest", "Medium", 13.68f },
        { "technical-toggle", 30, "Roboto Condensed", "Bold", 16.0f },
        { "primary-action", 42, "Onest", "Medium", 14.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.id) + " at " + juce::String (c.height));
        button.setComponentID (c.id);
        // The height is an argument of its own, so the button itself stays at 60 by 46 for the
        // whole table.
        const auto font = lnf.getTextButtonFont (button, c.height);
        EXPECT_EQ (font.getTypefaceName(), c.family);
        EXPECT_EQ (font.getTypefaceStyle(), c.style);
        EXPECT_NEAR (font.getHeight(), c.fontHeight, 0.001f);
    }
}

TEST_F (LookAndFeelTest, PaletteColourAssignments)
{
    EXPECT_EQ (lnf.findColour (juce::TextButton::buttonColourId), palette::control);
    EXPECT_EQ (lnf.findColour (juce::TextButton::textColourOnId), palette::ink);
    EXPECT_EQ (lnf.findColour (juce::ComboBox::backgroundColourId), palette::field);
    // The first byte is alpha: 0x3d is 61 of 255, so the selection lets about three quarters of
    // the background through.
    EXPECT_EQ (lnf.findColour (juce::TextEditor::highlightColourId), juce::Colour (0x3d8f9293));
    EXPECT_EQ (lnf.findColour (juce::PopupMenu::highlightedBackgroundColourId), palette::hover);
    EXPECT_EQ (lnf.findColour (juce::Slider::thumbColourId), palette::thumb);
    EXPECT_EQ (lnf.findColour (juce::GroupComponent::outlineColourId), juce::Colour (0x00000000));
    EXPECT_EQ (lnf.findColour (juce::ListBox::outlineColourId), palette::outline);
    EXPECT_EQ (lnf.getComboBoxFont (*std::make_unique<juce::ComboBox>()).getTypefaceName(), "Onest");
    EXPECT_EQ (lnf.getPopupMenuFont().getTypefaceStyle(), "Medium");
}

TEST (Palette, StatusMeaningsHaveTheStatusLineColours)
{
    // Working and warning share one colour, so only the status text can tell them apart.
    struct Case { StatusMeaning meaning; juce::uint32 argb; };
    for (const auto& c : { Case { StatusMeaning::ready, 0xff86b58c }, Case { StatusMeaning::working, 0xffd99b3e },
                           Case { StatusMeaning::warning, 0xffd99b3e }, Case { StatusMeaning::error, 0xffc97870 },
                           Case { StatusMeaning::neutral, 0xff8f9293 } })
        EXPECT_EQ (palette::forStatus (c.meaning).getARGB(), c.argb) << (int) c.meaning;
}

TEST_F (LookAndFeelTest, LabelKeepsItsOwnFont)
{
    juce::Label plain, styled;
    // Differs from the height a label starts with, so a look-and-feel that put its own font in
    // place would be noticed.
    styled.setFont (juce::Font (21.0f));
    EXPECT_EQ (lnf.getLabelFont (plain), plain.getFont());
    EXPECT_FLOAT_EQ (lnf.getLabelFont (styled).getHeight(), 21.0f);
}

TEST_F (LookAndFeelTest, SliderAtItsMinimumHasNoAmberFill)
{
    juce::Slider slider (juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
    slider.setLookAndFeel (&lnf);
    slider.setSize (200, 40);

    auto draw = [&] (float pos)
    {
        juce::Image image (juce::Image::ARGB, 200, 40, true);
        juce::Graphics g (image);
        // The handle is given as a pixel position on a track from 10 to 190, not as a slider
        // value. At 100 the fill covers 10 to 100 and includes the probe at x = 50; at 10 it has
        // no length and the probe meets the bare groove.
        lnf.drawLinearSlider (g, 10, 0, 180, 40, pos, 10.0f, 190.0f, juce::Slider::LinearHorizontal, slider);
        return image;
    };

    const auto atMinimum = draw (10.0f);
    const auto atMiddle = draw (100.0f);
    slider.setLookAndFeel (nullptr);

    // Probe the track left of the middle, clear of the thumb, at the groove's centre line.
    const auto filled = atMiddle.getPixelAt (50, 20);
    const auto empty = atMinimum.getPixelAt (50, 20);
    EXPECT_GT (filled.getRed() - filled.getBlue(), 60) << filled.toDisplayString (true);
    EXPECT_TRUE (near (empty, palette::field, 4)) << empty.toDisplayString (true);
}

TEST_F (LookAndFeelTest, ToggleSwitchShowsItsState)
{
    juce::ToggleButton toggle ("tone");
    toggle.setLookAndFeel (&lnf);
    toggle.setSize (200, 30);

    // Sets the state silently, draws the whole switch and samples one column at half of its height
    // of 30. The knob is expected at x = 25 when on and at x = 10 when off.
    auto knobAt = [&] (bool on, int x)
    {
        toggle.setToggleState (on, juce::dontSendNotification);
        juce::Image image (juce::Image::ARGB, 200, 30, true);
        juce::Graphics g (image);
        lnf.drawToggleButton (g, toggle, false, false);
        return image.getPixelAt (x, 15);
    };

    EXPECT_TRUE (near (knobAt (true, 25), palette::accent, 2));
    EXPECT_TRUE (near (knobAt (false, 10), palette::muted, 2));
    toggle.setLookAndFeel (nullptr);
}
