/*
 * Builds and lays out the settings call-out of one rack. The constructor fills the controls from
 * the values it is given, then wires them to the callbacks, through which later changes leave the
 * panel and preset gains are read. Setting the size comes last and triggers the layout, which a
 * separate function computes from the bounds and the remove button's visibility. The plug-in and
 * remove buttons run their action and then dismiss the enclosing box.
 */
#include "ui/RackSettingsPanel.h"

#include "ui/Fonts.h"
#include "ui/MainWindowPainter.h"
#include "ui/Palette.h"
#include "ui/Texts.h"

namespace tavolin
{
namespace
{
void styleLabel (juce::Label& label, const juce::String& text, const juce::Font& font, juce::Colour colour)
{
    label.setText (text, juce::dontSendNotification);
    label.setFont (font);
    label.setColour (juce::Label::textColourId, colour);
}
}

std::vector<MidiInputChoice> copyMidiInputChoices (const juce::ComboBox& box)
{
    std::vector<MidiInputChoice> choices;

    for (int i = 0; i < box.getNumItems(); ++i)
        if (const auto id = box.getItemId (i); id != 0 && box.getItemText (i).isNotEmpty())
            choices.push_back ({ id, box.getItemText (i) });

    return choices;
}

juce::String rackPluginButtonText (bool pluginLoaded, bool loading)
{
    if (loading)
        return utf8 ("Загрузка...");

    return utf8 (pluginLoaded ? "Выгрузить VST3" : "Повторить загрузку");
}

bool canRemoveRackFromCallOut (int rack, int rackCount, bool loading)
{
    // `rack` counts from 0: with three racks only rack 2 qualifies, and with a single rack none
    // does.
    return rack >= 1 && rack == rackCount - 1 && ! loading;
}

RackPanelLayout computeRackPanelLayout (juce::Rectangle<int> bounds, bool removeVisible)
{
    RackPanelLayout l;
    // At the panel's 430 x 290 this leaves 386 x 254. The rows and gaps below take 226 of the
    // height, so 28 stay free at the bottom.
    auto area = bounds.reduced (22, 18);

    l.titleLabel = area.removeFromTop (26);
    area.removeFromTop (10);
    l.midiPortLabel = area.removeFromTop (26);
    l.midiPortBox = area.removeFromTop (38);
    area.removeFromTop (12);
    l.presetGainLabel = area.removeFromTop (22);

    auto gainRow = area.removeFromTop (38);
    l.programBox = gainRow.removeFromLeft (90);
    gainRow.removeFromLeft (10);
    l.presetGainSlider = gainRow;
    area.removeFromTop (14);

    auto buttons = area.removeFromTop (40);

    if (removeVisible)
    {
        // The gap is subtracted before halving, so both buttons come out equal: (386 - 8) / 2 =
        // 189 each.
        l.pluginButton = buttons.removeFromLeft ((buttons.getWidth() - 8) / 2);
        buttons.removeFromLeft (8);
        l.removeRackButton = buttons;
    }
    else
    {
        // removeRackButton keeps its empty rectangle here.
        l.pluginButton = buttons.removeFromLeft (170);
    }

    return l;
}

//==============================================================================
RackSettingsPanel::RackSettingsPanel (RackPanelValues values, RackPanelCallbacks toCall)
    : callbacks (std::move (toCall))
{
    for (auto* c : std::initializer_list<juce::Component*> { &titleLabel, &midiPortLabel, &midiPortBox, &pluginButton,
                                                             &removeRackButton, &presetGainLabel, &programBox,
                                                             &presetGainSlider })
        addAndMakeVisible (c);

    styleLabel (presetGainLabel, utf8 ("Громкость пресета"), getUiFont (14.0f, false), palette::text);

    for (int program = 1; program <= 128; ++program)
        programBox.addItem ("PC " + juce::String (program), program);
    // A rack with no program applied passes 0 and shows PC 1. This must precede the first gain
    // reading below, which asks for the selected program.
    programBox.setSelectedId (juce::jlimit (1, 128, values.currentProgram), juce::dontSendNotification);

    presetGainSlider.setSliderStyle (juce::Slider::LinearHorizontal);
    presetGainSlider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 72, 30);
    // Set before the value, because the slider clamps and snaps each value to its current range:
    // -18 to +6 dB in steps of 0.1.
    presetGainSlider.setRange (-18.0, 6.0, 0.1);
    presetGainSlider.setTextValueSuffix (utf8 (" дБ"));
    presetGainSlider.setDoubleClickReturnValue (true, 0.0);
    presetGainSlider.setValue ((double) readPresetGain (programBox.getSelectedId()), juce::dontSendNotification);

    // Choosing a program only shows its gain; it never writes one.
    programBox.onChange = [this]
    { presetGainSlider.setValue ((double) readPresetGain (programBox.getSelectedId()), juce::dontSendNotification); };

    // Runs during a drag as well, not just on release, so the setter may be called many times in a
    // row. Choosing a program sets the slider without notification; otherwise the gain just read
    // would be written straight back through here.
    presetGainSlider.onValueChange = [this]
    {
        if (callbacks.presetGainSetter)
            callbacks.presetGainSetter (programBox.getSelectedId(), (float) presetGainSlider.getValue());
    };

    styleLabel (titleLabel, utf8 ("Настройка плагина ") + juce::String (values.rackNumber), getCondensedFont (20.0f),
                palette::text);
    styleLabel (midiPortLabel, utf8 ("MIDI-ВХОД"), getMonoFont (12.0f, true), palette::muted);

    for (const auto& input : values.midiInputs)
        if (input.itemId != 0 && input.text.isNotEmpty())
            midiPortBox.addItem (input.text, input.itemId);
    // The items have to be in the box first. An ID that matches none of them leaves the
    // placeholder text showing.
    midiPortBox.setSelectedId (values.selectedMidiInputId, juce::dontSendNotification);
    midiPortBox.setTextWhenNothingSelected (utf8 ("MIDI-порт не выбран"));
    midiPortBox.onChange = [this]
    {
        if (callbacks.onMidiInputChanged)
            callbacks.onMidiInputChanged (midiPortBox.getSelectedId());
    };

    pluginButton.setButtonText (rackPluginButtonText (values.pluginLoaded, values.loading));
    pluginButton.setComponentID ("primary-action");
    pluginButton.setEnabled (values.pluginButtonEnabled);
    // Both buttons act and then close the call-out; what their action reports is the owner's.
    const auto actThenClose = [this] (std::function<void()>& action)
    {
        return [this, &action]
        {
            if (action)
                action();
            dismissCallOut();
        };
    };
    pluginButton.onClick = actThenClose (callbacks.onPluginButton);

    removeRackButton.setButtonText (utf8 ("Убрать плагин"));
    removeRackButton.setComponentID ("utility-button");
    // Comes after addAndMakeVisible, which would show the button again, and before setSize, whose
    // layout depends on it.
    removeRackButton.setVisible (values.canRemove);
    removeRackButton.onClick = actThenClose (callbacks.onRemoveRack);

    setOpaque (true);
    // Calls resized() at once, so the controls and the remove button's visibility must be final by
    // now.
    setSize (430, 290);
}

RackSettingsPanel::~RackSettingsPanel() = default;

float RackSettingsPanel::readPresetGain (int program) const
{
    // Already used by the constructor's body, which works because `callbacks` is set in the
    // initialiser list.
    return callbacks.presetGainGetter ? callbacks.presetGainGetter (program) : 0.0f;
}

void RackSettingsPanel::paint (juce::Graphics& g)
{
    paintDialogBackground (g, getLocalBounds().toFloat(), 8.0f);
}

void RackSettingsPanel::resized()
{
    // isVisible() reads the button's own flag, so the layout is right even before the panel is on
    // the screen. Changing that flag later does not lay the panel out again.
    const auto l = computeRackPanelLayout (getLocalBounds(), removeRackButton.isVisible());
    titleLabel.setBounds (l.titleLabel);
    midiPortLabel.setBounds (l.midiPortLabel);
    midiPortBox.setBounds (l.midiPortBox);
    presetGainLabel.setBounds (l.presetGainLabel);
    programBox.setBounds (l.programBox);
    presetGainSlider.setBounds (l.presetGainSlider);
    pluginButton.setBounds (l.pluginButton);
    removeRackButton.setBounds (l.removeRackButton);
}

void RackSettingsPanel::dismissCallOut()
{
    if (auto* box = findParentComponentOfClass<juce::CallOutBox>())
        box->dismiss();
}
}
