/*
 * Builds the main window's controls, connects their handlers and keeps the rack rows in step with
 * the engine. buildControls has to run first, since it creates the rows the other methods look up.
 * From there a user's choice goes through a handler into the engine or the per-rack arrays, and
 * lasting choices are followed by a save of the settings. State comes back through
 * updateRackControls, which reads the engine afresh and passes each row a complete state. Combo
 * box ids start at 1, because 0 means nothing is selected, so handlers convert between ids and
 * zero-based indexes.
 */
#include "host/MainComponent.h"

#include "ui/Fonts.h"
#include "ui/MainWindowLayout.h"
#include "ui/Palette.h"
#include "ui/RackRowState.h"
#include "ui/Texts.h"

#include <optional>

// Main-window controls and rack rows: their texts, looks and handlers, and the refresh that turns
// engine state into control state.

namespace tavolin
{
namespace
{

// Text and colour are set on every call, while a missing font or justification leaves the label's
// own in place. The text is set without notification, so no label listener runs.
void styleLabel (juce::Label& label, const juce::String& text, std::optional<juce::Font> font, juce::Colour colour,
                 std::optional<juce::Justification> justification = {})
{
    label.setText (text, juce::dontSendNotification);
    if (font)
        label.setFont (*font);
    label.setColour (juce::Label::textColourId, colour);
    if (justification)
        label.setJustificationType (*justification);
}
}

// Meant to run once: another run would replace every rack row and its controls. Values are set
// before the handlers are attached further down, so giving the slider and input box their first
// values neither reaches the engine nor saves settings.
void MainComponent::buildControls()
{
    // Children first: controls such as the slider build parts of themselves from the look-and-feel
    // they find at configuration time, which is this component's only once they are its children.
    for (auto* c : std::initializer_list<juce::Component*> {
             &familyCaptionLabel, &titleLabel, &spareLabel, &bridgeCaptionLabel, &bridgeStateLabel, &hintLabel,
             &rescanButton, &addRackButton, &audioSettingsButton, &statusMessageLabel, &statusPrefixLabel,
             &manualTestLabel, &programChooser, &sendProgramButton, &programDownButton, &programUpButton,
             &crossfadeButton, &guitarLevelLabel, &guitarLevelSlider, &inputLabel, &inputModeBox, &testToneToggle,
             &pluginsCaptionLabel, &diagnosticsLabel, &pluginSetupButton, &diagnosticsButton, &resetDiagnosticsButton })
        addAndMakeVisible (c);

    const auto left = juce::Justification::centredLeft;
    const auto right = juce::Justification::centredRight;

    styleLabel (familyCaptionLabel, "Quorvane", getUiFont (12.0f), palette::muted);
    styleLabel (titleLabel, "Tavolin", getCondensedFont (37.0f), palette::text);
    styleLabel (bridgeCaptionLabel, "Quorvane", getUiFont (12.5f), palette::text, right);
    styleLabel (bridgeStateLabel, {}, getUiFont (12.5f), palette::muted, left);
    styleLabel (hintLabel, {}, getUiFont (12.5f, true), palette::muted, right);

    rescanButton.setButtonText (utf8 ("Пересканировать VST3"));

    addRackButton.setButtonText (utf8 ("Добавить стойку +"));
    addRackButton.setComponentID ("utility-button");

    audioSettingsButton.setButtonText (utf8 ("Настройки"));
    audioSettingsButton.setComponentID ("audio-inline-action");
    // Title and description serve accessibility clients such as screen readers; the visible text
    // is the button text alone.
    audioSettingsButton.setTitle (utf8 ("Настройки аудио и перехода"));
    audioSettingsButton.setDescription (utf8 ("Выбрать вход, выход и длительность A/B-перехода"));

    styleLabel (statusMessageLabel, {}, getUiFont (12.5f), palette::muted, left);
    styleLabel (statusPrefixLabel, {}, getUiFont (12.5f), palette::text, left);
    styleLabel (manualTestLabel, utf8 ("РУЧНОЙ ТЕСТ ПЕРЕКЛЮЧЕНИЯ"), {}, palette::muted);

    // The item id is the program number as shown, 1 to 128, so sendProgramToInactiveSlot can use
    // the selected id without converting it.
    for (int program = 1; program <= 128; ++program)
        programChooser.addItem ("PC " + juce::String (program), program);
    programChooser.setSelectedId (1, juce::sendNotificationAsync);

    sendProgramButton.setButtonText (utf8 ("Отправить PC в неактивный слот"));
    sendProgramButton.setComponentID ("utility-button");
    sendProgramButton.setEnabled (false);
    programDownButton.setComponentID ("utility-button");
    programUpButton.setComponentID ("utility-button");

    crossfadeButton.setColour (juce::TextButton::buttonColourId, palette::accent);
    crossfadeButton.setColour (juce::TextButton::textColourOffId, palette::ink);
    crossfadeButton.setComponentID ("primary-action");
    crossfadeButton.setEnabled (false);

    styleLabel (guitarLevelLabel, utf8 ("УРОВЕНЬ ГИТАРЫ"), {}, palette::muted);
    guitarLevelSlider.setSliderStyle (juce::Slider::LinearHorizontal);
    guitarLevelSlider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 72, 30);
    // The same limits, -60 to 6 dB, are applied again in onValueChange; change both together. A
    // double click returns to 0 dB, which is unity gain.
    guitarLevelSlider.setRange (-60.0, 6.0, 0.1);
    guitarLevelSlider.setTextValueSuffix (utf8 (" дБ"));
    guitarLevelSlider.setDoubleClickReturnValue (true, 0.0);
    guitarLevelSlider.setValue (0.0, juce::dontSendNotification);

    styleLabel (inputLabel, utf8 ("ВХОД"), {}, palette::muted);
    // Ids 1 to 3 become engine modes 0 to 2 in the onChange handler, whose upper limit must grow
    // with any item added here.
    inputModeBox.addItem (utf8 ("Левый / вход 1"), 1);
    inputModeBox.addItem (utf8 ("Правый / вход 2"), 2);
    inputModeBox.addItem (utf8 ("Левый + правый"), 3);
    inputModeBox.setSelectedId (1, juce::dontSendNotification);

    testToneToggle.setButtonText (utf8 ("Проверить аудиовыход, 220 Гц"));
    testToneToggle.setTitle (utf8 ("Прямой сигнал без VST3 и звука из Quorvane"));

    styleLabel (pluginsCaptionLabel, utf8 ("VST3-ПЛАГИНЫ"), {}, palette::accent);
    styleLabel (diagnosticsLabel, {}, getUiFont (14.0f), palette::text);

    diagnosticsButton.setButtonText (utf8 ("Диагностика"));
    diagnosticsButton.setComponentID ("utility-button");
    diagnosticsButton.setTitle (utf8 ("Техническая информация"));
    diagnosticsButton.setDescription (utf8 ("Показать или скрыть технические показатели"));

    resetDiagnosticsButton.setButtonText (utf8 ("Сбросить показатели"));
    resetDiagnosticsButton.setComponentID ("utility-button");

    styleLabel (deviceLevelLabel, {}, getMonoFont (14.0f), palette::text, juce::Justification::centred);
    deviceLevelLabel.setTitle (utf8 ("Уровень входного и выходного сигнала."));

    showStatus (utf8 ("Запуск Tavolin..."), StatusMeaning::neutral);

    // A row is built for all numRacks places, whatever rackCount is, so the index captured by its
    // handlers stays tied to that row.
    for (int i = 0; i < numRacks; ++i)
    {
        auto& row = rackRows[(size_t) i];
        row = std::make_unique<RackRowControls>();
        configureRackRowControls (*row, i);

        for (auto* c : row->allControls())
            addAndMakeVisible (c);

        // The first rack offers no removal. This must follow the loop above, as addAndMakeVisible
        // would show the button again.
        if (i == 0)
            row->removeButton.setVisible (false);

        // The loop indexes are captured by value, because the handlers run long after the loop has
        // ended.
        for (int s = 0; s < 2; ++s)
            row->editorButtons[s].onClick = [this, i, s] { openPluginEditor (i, s); };

        // One button for both directions. A single loaded slot is enough to make it unload, so a
        // half-loaded rack is emptied first and loaded by the next press.
        row->loadButton.onClick = [this, i]
        {
            if (! engine.isSlotLoaded (i, 0) && ! engine.isSlotLoaded (i, 1))
                loadSelectedPluginIntoRack (i);
            else
                unloadRack (i);
        };
        row->removeButton.onClick = [this, i] { removeRack (i); };
        row->settingsButton.onClick = [this, i] { openRackSettings (i); };
        // Runs for the user's choice. Code that refills the chooser passes dontSendNotification,
        // so rebuilding the catalogue does not end up here and overwrite the stored identifiers.
        row->pluginSelector.onChange = [this, i] { pluginSelectionChanged (i); };
        row->midiInputBox.onChange = [this, i] { midiInputSelectionChanged (i); };
    }

    guitarLevelSlider.onValueChange = [this]
    {
        auto dB = (float) guitarLevelSlider.getValue();
        // Tested before the clamp, since NaN compares false with both limits and would pass
        // straight through jlimit. An infinite value also becomes 0 dB instead of the nearest
        // limit.
        if (! std::isfinite (dB))
            dB = 0.0f;
        engine.setGuitarGainDb (juce::jlimit (-60.0f, 6.0f, dB));
        saveSettings (false);
    };
    guitarLevelSlider.onDragEnd = [this] { saveSettings (false); };

    inputModeBox.onChange = [this]
    {
        // Id 3 gives mode 2. With nothing selected, id 0 gives -1, which is clamped to mode 0.
        engine.setInputMode (juce::jlimit (0, 2, inputModeBox.getSelectedId() - 1));
        showStatus (utf8 ("Вход гитары: ") + inputModeBox.getText(), StatusMeaning::ready);
        saveSettings (false);
    };

    rescanButton.onClick = [this] { scanForPlugins (false); };
    addRackButton.onClick = [this] { addRack(); };
    audioSettingsButton.onClick = [this] { openAudioSettings(); };
    sendProgramButton.onClick = [this] { sendProgramToInactiveSlot(); };
    // The down and up buttons only move the chooser; the engine gets the program when
    // sendProgramToInactiveSlot reads it.
    programDownButton.onClick = [this]
    { programChooser.setSelectedId (stepProgram (programChooser.getSelectedId(), -1), juce::sendNotificationAsync); };
    programUpButton.onClick = [this]
    { programChooser.setSelectedId (stepProgram (programChooser.getSelectedId(), 1), juce::sendNotificationAsync); };
    crossfadeButton.onClick = [this] { startSlotCrossfade(); };
    testToneToggle.onClick = [this] { engine.setTestToneEnabled (testToneToggle.getToggleState()); };
    resetDiagnosticsButton.onClick = [this] { engine.resetDiagnostics(); };

    diagnosticsButton.onClick = [this]
    {
        diagnosticsExpanded = ! diagnosticsExpanded;
        // The text names what the next press will do, so it is chosen after the flag has been
        // flipped.
        diagnosticsButton.setButtonText (utf8 (diagnosticsExpanded ? "Скрыть диагностику" : "Диагностика"));
        updateLayout();
        resizeForRackCount();
    };
}

// Stores the chosen plug-in for the rack and loads it only if the rack is empty and idle. With a
// slot loaded or a load under way, just the choice is recorded and saved.
void MainComponent::pluginSelectionChanged (int rack)
{
    if (! isRackIndex (rack) || rackRows[(size_t) rack] == nullptr)
        return;

    // Ids are catalogue positions plus one: with five plug-ins, id 3 means index 2. Id 0 or one
    // past the end counts as no choice and stores an empty identifier.
    const auto id = rackRows[(size_t) rack]->pluginSelector.getSelectedId();
    const auto valid = id >= 1 && id <= knownPlugins.size();
    const auto chosen = valid ? knownPlugins.getReference (id - 1).fileOrIdentifier : juce::String();

    // Saved states and snapshots belong to the previous plug-in, so a different choice drops them,
    // while choosing the same one again keeps them. The comparison needs the old identifier and
    // must stay ahead of the assignment below.
    if (chosen != rackPluginIdentifiers[rack])
    {
        for (int s = 0; s < 2; ++s)
        {
            // These arrays are flat, two entries per rack: rack 2, slot 1 is entry 5.
            slotStates[rack * 2 + s] = {};
            slotParameterSnapshots[rack * 2 + s] = juce::var();
            savedSnapshotRevisions[rack * 2 + s] = 0;
        }
    }

    rackPluginIdentifiers[rack] = chosen;
    saveSettings (false);

    if (valid && ! rackLoading[rack] && ! engine.isSlotLoaded (rack, 0) && ! engine.isSlotLoaded (rack, 1))
        loadSelectedPluginIntoRack (rack);
}

// Gives the rack its chosen MIDI input, resets the boxes of racks that lose theirs because of it,
// then saves and rebuilds the routing.
void MainComponent::midiInputSelectionChanged (int rack)
{
    if (! isRackIndex (rack) || rackRows[(size_t) rack] == nullptr)
        return;

    const auto id = rackRows[(size_t) rack]->midiInputBox.getSelectedId();
    // The same list the box was filled from, so that an item id names the input it shows.
    const auto inputs = currentMidiInputDevices();
    // Item 1 stands for no input, so devices start at id 2: id 4 is index 2, while id 1 gives -1,
    // fails the range test and leaves the identifier empty.
    const auto chosen = juce::isPositiveAndBelow (id - 2, inputs.size()) ? inputs.getReference (id - 2).identifier
                                                                        : juce::String();

    // assignMidiPort works on a std::array, so the member array is copied in and the changed
    // result is copied back afterwards.
    std::array<juce::String, numRacks> ports;
    std::copy (std::begin (rackMidiInputs), std::end (rackMidiInputs), ports.begin());

    // Each index returned is a rack whose box goes back to "no input". Without
    // dontSendNotification, every reset would call this method again for that rack.
    for (auto other : assignMidiPort (ports, rack, chosen, rackCount))
        if (rackRows[(size_t) other] != nullptr)
            rackRows[(size_t) other]->midiInputBox.setSelectedId (1, juce::dontSendNotification);

    std::copy (ports.begin(), ports.end(), std::begin (rackMidiInputs));

    // Both calls come after the ports are copied back, so that they find the new assignment.
    saveSettings (false);
    rebuildMidiRouting();
}

// Collects what the engine reports for each rack in use and leaves the look of the row to
// applyRackRowState. It changes controls only, never the engine.
void MainComponent::updateRackControls()
{
    const auto activeRack = engine.getActiveRack();

    for (int i = 0; i < juce::jmin (rackCount, (int) numRacks); ++i)
    {
        auto* row = rackRows[(size_t) i].get();
        if (row == nullptr)
            continue;

        // Made anew for every row, so nothing carries over from the rack before.
        RackRowState state;
        state.loading = rackLoading[i];
        state.scanInProgress = scanInProgress;
        // If the engine's active rack is outside the rows in use, no row is marked active.
        state.isActiveRack = i == activeRack;
        state.selectedSlot = engine.getActiveSlot (i);

        for (int s = 0; s < 2; ++s)
        {
            auto& slot = state.slots[(size_t) s];
            slot.loaded = engine.isSlotLoaded (i, s);
            slot.inTail = engine.isSlotInTail (i, s);
            slot.program = engine.getSlotProgram (i, s);
        }

        applyRackRowState (*row, state);
    }

    // Called on every status tick: the controls repaint themselves when they change, and the window's
    // background depends on the layout alone, so nothing else is repainted here.
    crossfadeButton.setButtonText (crossfadeButtonText (isRackIndex (activeRack) && engine.isSlotBSelected (activeRack)));
}

void MainComponent::startSlotCrossfade()
{
    const auto rack = engine.getActiveRack();
    // Read before selectSlot, because the call changes which slot is the inactive one; the button
    // text and the status below still need the original target.
    const auto target = engine.getInactiveSlot (rack);

    if (isRackIndex (rack))
        engine.selectSlot (rack, target, crossfadeMs.load());

    crossfadeButton.setButtonText (crossfadeButtonText (target == 1));
    showStatus (utf8 ("Плавный переход к слоту ") + slotLetter (target), StatusMeaning::ready);
    // Refreshes the rows at once instead of leaving them until the next status tick.
    updateRackControls();
}

// Prepares the slot that is not selected and does not switch to it; the crossfade is a separate
// press. No controllers go along, and settle is false, unlike a bridge command, which can set
// both.
void MainComponent::sendProgramToInactiveSlot()
{
    const auto rack = engine.getActiveRack();
    const auto inactive = engine.getInactiveSlot (rack);
    const auto program = programChooser.getSelectedId();

    if (isRackIndex (rack))
        engine.sendProgramChange (rack, inactive, program, {}, false);

    // Marked as working, not ready: the text reports the sending, not that the plug-in has
    // finished changing its sound.
    showStatus ("PC " + juce::String (program) + utf8 (" отправлен в неактивный слот ") + slotLetter (inactive),
                StatusMeaning::working);
}
}
