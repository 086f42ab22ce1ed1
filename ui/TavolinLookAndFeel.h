#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace tavolin
{
/** JUCE's own look, with every font on an embedded face. As the desktop's default look it answers for
    every font that names no face of its own (JUCE's components, dialogs, a missing glyph's fallback),
    so that JUCE never lists the system's fonts. Stateless; message thread. */
class EmbeddedFontsLookAndFeel : public juce::LookAndFeel_V4
{
public:
    juce::Typeface::Ptr getTypefaceForFont (const juce::Font&) override;
};

/** Tavolin's dark look: palette colours, button looks chosen by component ID ("primary-action",
    "technical-toggle", "slot-button", "rack-settings-icon", "audio-inline-action", "utility-button",
    "slot-action"), a switch toggle, a groove slider and a flat combo box. Stateless; message thread. */
class TavolinLookAndFeel : public EmbeddedFontsLookAndFeel
{
public:
    TavolinLookAndFeel();

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool highlighted, bool down) override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    void drawToggleButton (juce::Graphics&, juce::ToggleButton&, bool highlighted, bool down) override;

    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown,
                       int buttonX, int buttonY, int buttonW, int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;

    juce::Font getLabelFont (juce::Label&) override;

    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height,
                           float sliderPos, float minSliderPos, float maxSliderPos,
                           juce::Slider::SliderStyle, juce::Slider&) override;

    juce::Font getPopupMenuFont() override;

    /** JUCE's layout, with room for the whole label in front of the file name box. */
    void layoutFileBrowserComponent (juce::FileBrowserComponent&, juce::DirectoryContentsDisplayComponent*,
                                     juce::FilePreviewComponent*, juce::ComboBox* pathBox,
                                     juce::TextEditor* filenameBox, juce::Button* goUpButton) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TavolinLookAndFeel)
};
}
