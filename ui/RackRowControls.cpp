/*
 * Gives one rack row its fixed texts, fonts, colours and component IDs, and lists its controls for
 * a caller that treats them alike. The constructor leaves the header's defaults in place, so a row
 * shows its real captions only after configureRackRowControls. Texts and enablement that follow
 * the rack's state get just a starting value here; applyRackRowState overwrites those of the load
 * button and the slot labels.
 */
#include "ui/RackRowControls.h"

#include "ui/Fonts.h"
#include "ui/Palette.h"
#include "ui/Texts.h"

namespace tavolin
{
RackRowControls::RackRowControls() = default;

void configureRackRowControls (RackRowControls& row, int rackIndex)
{
    // The index counts from 0 and the shown number from 1: rackIndex 0 gives "СТОЙКА 1" and
    // "rack-1".
    const auto number = juce::String (rackIndex + 1);

    row.titleLabel.setText (utf8 ("СТОЙКА ") + number, juce::dontSendNotification);
    row.titleLabel.setFont (getCondensedFont (15.0f));
    row.titleLabel.setColour (juce::Label::textColourId, palette::accent);
    row.titleLabel.setJustificationType (juce::Justification::centred);

    row.idLabel.setText ("rack-" + number, juce::dontSendNotification);
    row.idLabel.setColour (juce::Label::textColourId, palette::muted);
    row.idLabel.setJustificationType (juce::Justification::centredLeft);
    row.idLabel.setTitle (utf8 ("Идентификатор связи: rack-") + number);

    row.pluginSelector.setTextWhenNothingSelected (utf8 ("Выберите VST3"));
    row.midiInputBox.setTextWhenNothingSelected (utf8 ("MIDI-порт не выбран"));

    row.loadButton.setButtonText (utf8 ("Загрузить"));
    row.loadButton.setComponentID ("utility-button");
    row.loadButton.setEnabled (false);

    row.removeButton.setButtonText (utf8 ("Убрать"));
    row.removeButton.setComponentID ("utility-button");

    // The empty text replaces the header's "Settings", so the title (for screen readers) and the
    // tooltip have to carry the button's name.
    row.settingsButton.setButtonText ({});
    row.settingsButton.setComponentID ("rack-settings-icon");
    row.settingsButton.setTitle (utf8 ("Настройки стойки"));
    row.settingsButton.setTooltip (utf8 ("Настройки стойки"));

    for (int s = 0; s < 2; ++s)
    {
        auto& label = row.slotStateLabels[s];
        label.setFont (getMonoFont (13.0f, true));
        label.setColour (juce::Label::textColourId, palette::muted);
        label.setJustificationType (juce::Justification::centredLeft);

        auto& editor = row.editorButtons[s];
        editor.setButtonText (utf8 ("Открыть"));
        editor.setComponentID ("slot-action");
        editor.setTitle (utf8 ("Открыть редактор слота ") + slotLetter (s));
        editor.setEnabled (false);
    }
}

std::array<juce::Component*, 11> RackRowControls::allControls()
{
    // The pointers lead into this row and are valid only as long as it lives. A control added to
    // the struct must be added here too, and the array size raised in both declarations.
    return { &titleLabel, &idLabel, &pluginSelector, &midiInputBox, &loadButton, &removeButton, &settingsButton,
             &slotStateLabels[0], &slotStateLabels[1], &editorButtons[0], &editorButtons[1] };
}
}
