#include "host/MainComponent.h"

#include "ui/DesktopScale.h"
#include "ui/MainWindowLayout.h"
#include "ui/RackSettingsPanel.h"
#include "ui/TavolinSettingsPanel.h"
#include "ui/Texts.h"

// What the main window opens for the user: the plug-in editor windows, the settings dialog and the rack
// call-out. The panels know nothing of this class; the callbacks given here act on it, each through a
// safe pointer, so that one that runs after the host is gone does nothing.

namespace tavolin
{
namespace
{
/** Wraps an action on the host into a callback that does nothing once the host is gone. */
template <typename Action>
auto whileHostExists (MainComponent& host, Action action)
{
    return [safeHost = juce::Component::SafePointer<MainComponent> (&host), action] (auto... args)
    {
        if (auto* h = safeHost.getComponent())
            action (*h, args...);
    };
}
}

void MainComponent::openPluginEditor (int rack, int slot)
{
    if (! isRackIndex (rack) || ! juce::isPositiveAndBelow (slot, 2))
        return;

    // The slot's gate is held only to read the instance. The audio thread skips a held slot, and a
    // plug-in's editor can take tens of milliseconds to build: built under the gate, the slot being
    // heard would drop out. The instance outlives the build all the same: instances are installed and
    // deleted on the message thread only (bridge commands run there too, after this call has returned).
    juce::AudioPluginInstance* instance = nullptr;
    engine.withSlotInstance (rack, slot, [&instance] (juce::AudioPluginInstance& held) { instance = &held; });

    if (instance == nullptr)
        return;

    auto& window = editorWindows[(size_t) (rack * 2 + slot)];

    if (window == nullptr)
        window = std::make_unique<PluginEditorWindow> (*instance, rack, slot == 1,
                                                       whileHostExists (*this, [] (MainComponent& host)
                                                                        { host.saveSettings (false); }));

    window->setVisible (true);
    window->toFront (true);
}

void MainComponent::applyInterfaceScale (float scale)
{
    interfaceScale = scale;

    // The width the window keeps is the one it had in interface units before the scale changed; read
    // afterwards it would be the old screen width at the new scale, and every change would alter it.
    const auto widthBefore = getWidth();
    setDesktopScale (scale);

    const auto size = mainWindowSize (widthBefore, rackCount);
    setSize (size.getWidth(), size.getHeight());
    resized();

    if (auto* window = dynamic_cast<juce::DocumentWindow*> (getTopLevelComponent()))
        window->centreWithSize (window->getWidth(), window->getHeight());

    saveSettings (false);
    showStatus (interfaceScaleStatusText (scale), StatusMeaning::ready);
}

void MainComponent::applyPluginFolders (const juce::StringArray& folders)
{
    pluginFolders = folders;
    // The plug-ins already known stay; the next start scans the new folders unless the user rescans first.
    getVst3CacheFile().deleteFile();
    saveSettings (false);
    showStatus (utf8 ("Папки VST3 сохранены. Запустите сканирование"), StatusMeaning::warning);
}

void MainComponent::openAudioSettings()
{
    SettingsPanelValues values;
    values.muteInactiveRacks = engine.areInactiveRacksMuted();
    values.preserveTails = engine.getPreserveTails();
    values.maxTailSeconds = engine.getMaxTailSeconds();
    values.crossfadeMs = crossfadeMs.load();
    values.bankCrossfadeMs = bankCrossfadeMs.load();
    values.interfaceScale = interfaceScale;
    values.defaultFolders = getPluginSearchFolders();
    values.addedFolders = pluginFolders;

    SettingsPanelCallbacks callbacks;
    callbacks.onMuteInactiveRacksChanged = whileHostExists (*this, [] (MainComponent& host, bool on)
    {
        host.engine.setInactiveRacksMuted (on);
        host.showStatus (utf8 (on ? "Звук только у активного плагина" : "Звук всех загруженных плагинов включён"),
                         on ? StatusMeaning::ready : StatusMeaning::warning);
        host.saveSettings (false);
    });
    callbacks.onPreserveTailsChanged = whileHostExists (*this, [] (MainComponent& host, bool on)
    {
        host.engine.setPreserveTails (on);
        host.showStatus (utf8 (on ? "Хвосты эффектов сохраняются" : "Обычный A/B-кроссфейд без хвостов"),
                         on ? StatusMeaning::ready : StatusMeaning::warning);
        host.saveSettings (false);
    });
    callbacks.onMaxTailChanged = whileHostExists (*this, [] (MainComponent& host, double seconds)
    {
        host.engine.setMaxTailSeconds (juce::jlimit (0.5, 10.0, seconds));
        host.saveSettings (false);
    });
    callbacks.onCrossfadeChanged = whileHostExists (*this, [] (MainComponent& host, double ms)
    {
        host.crossfadeMs.store (ms);
        host.saveSettings (false);
    });
    callbacks.onBankCrossfadeChanged = whileHostExists (*this, [] (MainComponent& host, double ms)
    {
        host.bankCrossfadeMs.store (ms);
        host.saveSettings (false);
    });
    callbacks.onInterfaceScaleChanged = whileHostExists (*this, [] (MainComponent& host, float scale)
                                                         { host.applyInterfaceScale (scale); });
    callbacks.onFoldersChanged = whileHostExists (*this, [] (MainComponent& host, const juce::StringArray& folders)
                                                  { host.applyPluginFolders (folders); });
    callbacks.onRescan = whileHostExists (*this, [] (MainComponent& host) { host.scanForPlugins (false); });

    auto panel = std::make_unique<TavolinSettingsPanel> (deviceManager, std::move (values), std::move (callbacks));
    // The dialog is a window of its own, not a child of this component.
    panel->setLookAndFeel (&lookAndFeel);
    trackDialog (launchSettingsDialog (std::move (panel), *this));
}

void MainComponent::openRackSettings (int rack)
{
    if (! juce::isPositiveAndBelow (rack, rackCount) || rackRows[(size_t) rack] == nullptr)
        return;

    auto& row = *rackRows[(size_t) rack];

    RackPanelValues values;
    values.rackNumber = rack + 1;
    values.midiInputs = copyMidiInputChoices (row.midiInputBox);
    values.selectedMidiInputId = row.midiInputBox.getSelectedId();
    values.pluginLoaded = engine.isSlotLoaded (rack, 0) || engine.isSlotLoaded (rack, 1);
    values.loading = rackLoading[rack];
    values.pluginButtonEnabled = row.loadButton.isEnabled();
    values.canRemove = canRemoveRackFromCallOut (rack, rackCount, rackLoading[rack]);
    values.currentProgram = engine.getSlotProgram (rack, engine.getActiveSlot (rack));

    RackPanelCallbacks callbacks;
    // The row's own handlers do the work, exactly as if its hidden controls had been used.
    callbacks.onMidiInputChanged = whileHostExists (*this, [rack] (MainComponent& host, int itemId)
    { host.rackRows[(size_t) rack]->midiInputBox.setSelectedId (itemId, juce::sendNotificationSync); });
    callbacks.onPluginButton = whileHostExists (*this, [rack] (MainComponent& host)
                                                { host.rackRows[(size_t) rack]->loadButton.triggerClick(); });
    callbacks.onRemoveRack = whileHostExists (*this, [rack] (MainComponent& host) { host.removeRack (rack); });
    callbacks.presetGainSetter = whileHostExists (*this, [rack] (MainComponent& host, int program, float dB)
                                                  { host.setRackPresetGainDb (rack, program, dB); });
    callbacks.presetGainGetter = [safeHost = juce::Component::SafePointer<MainComponent> (this), rack] (int program)
    { return safeHost != nullptr ? safeHost->getRackPresetGainDb (rack, program) : 0.0f; };

    auto panel = std::make_unique<RackSettingsPanel> (std::move (values), std::move (callbacks));
    panel->setLookAndFeel (&lookAndFeel);

    auto* top = getTopLevelComponent();
    auto& box = juce::CallOutBox::launchAsynchronously (std::move (panel),
                                                        top->getLocalArea (&row.settingsButton,
                                                                           row.settingsButton.getLocalBounds()),
                                                        top);
    trackDialog (&box);
}
}
