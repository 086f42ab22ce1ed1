#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

namespace tavolin
{
/** One MIDI input as the rack row's box lists it. */
struct MidiInputChoice
{
    int itemId = 0;
    juce::String text;
};

/** What the rack call-out shows, as it was when it opened. */
struct RackPanelValues
{
    int rackNumber = 1;                        // counted from 1
    std::vector<MidiInputChoice> midiInputs;
    int selectedMidiInputId = 0;
    bool pluginLoaded = false;                 // slot A or slot B holds an instance
    bool loading = false;
    bool pluginButtonEnabled = false;
    bool canRemove = false;
    int currentProgram = 0;                    // clamped into 1 … 128 for display
};

/** What the call-out asks of its owner. Empty functions are not called; an empty getter reads 0 dB. */
struct RackPanelCallbacks
{
    std::function<void (int itemId)> onMidiInputChanged;
    std::function<void()> onPluginButton;
    std::function<void()> onRemoveRack;
    std::function<float (int program)> presetGainGetter;
    std::function<void (int program, float gainDb)> presetGainSetter;
};

//==============================================================================
/** The real inputs of a MIDI box in its order: section headings and separators are left out. */
std::vector<MidiInputChoice> copyMidiInputChoices (const juce::ComboBox&);

/** "Загрузка..." while loading, else "Выгрузить VST3" when loaded, else "Повторить загрузку". */
juce::String rackPluginButtonText (bool pluginLoaded, bool loading);

/** Only the last rack, never the first, and not while it loads. */
bool canRemoveRackFromCallOut (int rack, int rackCount, bool loading);

struct RackPanelLayout
{
    juce::Rectangle<int> titleLabel, midiPortLabel, midiPortBox, presetGainLabel, programBox, presetGainSlider,
        pluginButton, removeRackButton;
};

/** Where the call-out's controls go; every take is clamped to what is left. */
RackPanelLayout computeRackPanelLayout (juce::Rectangle<int> bounds, bool removeVisible);

//==============================================================================
/** Content of a rack's settings call-out: preset gain per program, MIDI input, the plug-in button and,
    for the last rack, removal. Shows a snapshot; keeps no reference to the rack row or its owner.
    Owned by the call-out box. Message thread only. */
class RackSettingsPanel final : public juce::Component
{
public:
    RackSettingsPanel (RackPanelValues, RackPanelCallbacks);
    ~RackSettingsPanel() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** Closes the enclosing call-out box (asynchronously); nothing happens without one. */
    void dismissCallOut();

    juce::Label& getTitleLabel() { return titleLabel; }
    juce::ComboBox& getProgramBox() { return programBox; }
    juce::Slider& getPresetGainSlider() { return presetGainSlider; }
    juce::ComboBox& getMidiPortBox() { return midiPortBox; }
    juce::TextButton& getPluginButton() { return pluginButton; }
    juce::TextButton& getRemoveRackButton() { return removeRackButton; }

private:
    float readPresetGain (int program) const;

    juce::Label titleLabel, presetGainLabel;
    juce::ComboBox programBox;
    juce::Slider presetGainSlider;
    juce::Label midiPortLabel;
    juce::ComboBox midiPortBox;
    juce::TextButton pluginButton, removeRackButton;
    RackPanelCallbacks callbacks;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RackSettingsPanel)
};
}
