/*
 * Adds, removes and unloads racks, and loads one plug-in twice, into slots A and B of a rack. A
 * load is a chain: loadSelectedPluginIntoRack() checks the path, beginRackLoad() creates slot A,
 * continueRackLoad() creates slot B, and completeRackLoad() finishes or rolls back. The steps are
 * asynchronous, so every load, unload, add or remove raises the rack's token, and a result
 * carrying an older token is dropped. rackLoading keeps a second load from starting meanwhile.
 */
#include "host/MainComponent.h"

#include "host/FileCall.h"
#include "host/SlotStateText.h"
#include "ui/MainWindowLayout.h"
#include "ui/Texts.h"

#include <utility>

// Racks and slot loading.

namespace tavolin
{

// Works from the current rackCount, so callers change the count first.
void MainComponent::resizeForRackCount()
{
    const auto size = mainWindowSize (getWidth(), rackCount);
    setSize (size.getWidth(), size.getHeight());
}

// Clears the host's values only. Instances and editor windows are not touched, so removeRack()
// takes those down beforehand. The rack's row must exist.
void MainComponent::resetRackValues (int rack)
{
    rackPluginIdentifiers[rack] = {};
    rackMidiInputs[rack] = {};
    rackLoaded[rack] = false;

    for (int slot = 0; slot < 2; ++slot)
    {
        const auto index = rack * 2 + slot;
        // Without this, the next plug-in loaded here would be given the saved state of the
        // previous one.
        slotStates[index] = {};
        slotParameterSnapshots[index] = juce::var();
        savedSnapshotRevisions[index] = 0;
    }

    auto& row = *rackRows[(size_t) rack];
    // Selector ids are the list index plus one, so 0 means no choice. The change handler is not
    // notified.
    row.pluginSelector.setSelectedId (0, juce::dontSendNotification);
    row.midiInputBox.setSelectedId (1, juce::dontSendNotification);
}

bool MainComponent::isRackFullyLoaded (int rack) const
{
    return engine.isSlotLoaded (rack, 0) && engine.isSlotLoaded (rack, 1);
}

void MainComponent::updateManualSwitchButtons()
{
    bool anyLoaded = false;

    for (int rack = 0; rack < rackCount; ++rack)
        anyLoaded = anyLoaded || isRackFullyLoaded (rack);

    sendProgramButton.setEnabled (anyLoaded);
    crossfadeButton.setEnabled (anyLoaded);
}

void MainComponent::addRack()
{
    if (rackCount >= 3)
        return;

    // The old count is the new rack's index: with two racks the new one is index 2, shown to the
    // user as 3.
    const auto rack = rackCount;
    ++rackLoadTokens[(size_t) rack];
    resetRackValues (rack);
    rackLoading[rack] = false;
    rackRows[(size_t) rack]->loadButton.setEnabled (false);

    // Counted only after its values are reset, and before the routing and layout are rebuilt,
    // since both go by rackCount.
    ++rackCount;
    rebuildMidiRouting();
    updateLayout();
    resizeForRackCount();

    saveSettings (false);
    showStatus (utf8 ("Добавлен плагин ") + juce::String (rackCount)
                    + utf8 (". Выберите VST3 — он загрузится автоматически."),
                StatusMeaning::ready);
}

void MainComponent::removeRack (int rack)
{
    // Only the last rack goes, never the first, and never while its instances are being created.
    if (rack <= 0 || rack != rackCount - 1 || rackLoading[rack])
        return;

    clearLoadedBank();
    ++rackLoadTokens[(size_t) rack];

    for (int slot = 0; slot < 2; ++slot)
    {
        // The window goes before the instance: an editor must not outlive the processor it belongs
        // to.
        editorWindows[(size_t) (rack * 2 + slot)].reset();
        engine.installSlotInstance (rack, slot, nullptr, nullptr, juce::var(), {}, nullptr);
    }

    resetRackValues (rack);

    --rackCount;
    // Rebuilt with the lower count, so an input that only the removed rack used is switched off.
    rebuildMidiRouting();

    // Going from three racks to two while rack 2 is active gives 2 >= 2, and rack 0 takes over.
    if (engine.getActiveRack() >= rackCount)
        engine.selectRack (0, crossfadeMs.load());

    updateLayout();
    resizeForRackCount();
    saveSettings (false);
}

// Frees the instances but keeps the rack, its plug-in choice and its MIDI input. Each slot's state
// is stored first, so the next load can restore it. Works during a load too.
void MainComponent::unloadRack (int rack)
{
    if (! isRackIndex (rack))
        return;

    clearLoadedBank();

    // A creation still in flight for this rack is dropped when it completes.
    ++rackLoadTokens[(size_t) rack];

    auto& row = *rackRows[(size_t) rack];

    // The dropped load will never reach the step that enables these controls again, so it happens
    // here.
    if (rackLoading[rack])
    {
        row.loadButton.setEnabled (true);
        row.pluginSelector.setEnabled (true);
    }

    rackLoading[rack] = false;

    for (int slot = 0; slot < 2; ++slot)
    {
        const auto index = rack * 2 + slot;
        editorWindows[(size_t) index].reset();

        juce::MemoryBlock state;

        // The stored state is replaced only when the slot gave one up; otherwise the earlier text
        // stays.
        if (engine.unloadSlot (rack, slot, state))
        {
            slotStates[index] = tavolin::slotstate::encode (state);
            slotParameterSnapshots[index] = juce::var();
            savedSnapshotRevisions[index] = 0;
            saveSettings (false);
        }

        row.editorButtons[slot].setEnabled (false);
    }

    rackLoaded[rack] = false;

    // The first other rack with both slots loaded takes over. If racks 1 and 2 exist and only 2 is
    // complete, 2 is selected; if none is, the active rack does not change.
    if (engine.getActiveRack() == rack)
    {
        for (int other = 0; other < rackCount; ++other)
        {
            if (other != rack && isRackFullyLoaded (other))
            {
                engine.selectRack (other, crossfadeMs.load());
                break;
            }
        }
    }

    updateManualSwitchButtons();
    showStatus (utf8 ("Плагин ") + juce::String (rack + 1) + utf8 (" выгружен"), StatusMeaning::neutral);
    updateRackControls();
    saveSettings (false);
}

void MainComponent::loadSelectedPluginIntoRack (int rack)
{
    if (! isRackIndex (rack) || rackLoading[rack])
        return;

    clearLoadedBank();

    auto& row = *rackRows[(size_t) rack];
    // No selection has id 0 and gives -1, which the range check below turns away.
    const auto index = row.pluginSelector.getSelectedId() - 1;

    if (index < 0 || index >= knownPlugins.size())
        return;

    // A copy, because the list may change while the load is still running.
    const auto description = knownPlugins.getReference (index);

    rackLoading[rack] = true;
    ++rackLoadTokens[(size_t) rack];

    // Only the windows close now. The old instances stay in the engine until
    // completeSlotInstantiation() replaces them, one slot at a time.
    for (int slot = 0; slot < 2; ++slot)
        editorWindows[(size_t) (rack * 2 + slot)].reset();

    row.loadButton.setEnabled (false);
    row.pluginSelector.setEnabled (false);

    showStatus (utf8 ("Плагин ") + juce::String (rack + 1) + utf8 (": загрузка слота A..."), StatusMeaning::working);

    // Read after the increment, so it names this load and not the one before it.
    const auto token = rackLoadTokens[(size_t) rack];
    const auto path = description.fileOrIdentifier;
    rackLoadDescriptions[rack] = description;

    // An identifier that is not an absolute path has no file to ask about, so the load goes
    // straight on.
    if (! juce::File::isAbsolutePath (path))
    {
        beginRackLoad (rack, token, true);
        return;
    }

    // JUCE creates a VST3 on this thread and reads its bundle there: a path on a share that does not
    // answer would hold the window. The path is asked on a thread of its own first, for a bounded time;
    // whichever comes first, the answer or the end of that time, decides. The callbacks hold no
    // description: one still waiting for the mount at exit would count as a leak.
    juce::Component::SafePointer<MainComponent> safeThis (this);
    // Shared by the answer and the timeout. Both test it on the message thread, so a plain bool is
    // enough to let just one of them continue the load.
    auto decided = std::make_shared<bool> (false);

    filecall::startExistsCall (path)->whenReturned ([safeThis, decided, rack, token] (bool exists)
    {
        // Moves the answer to the message thread, where the host and the flag may be used.
        juce::MessageManager::callAsync ([safeThis, decided, rack, token, exists]
        {
            if (safeThis != nullptr && ! std::exchange (*decided, true))
                safeThis->beginRackLoad (rack, token, exists);
        });
    });

    juce::Timer::callAfterDelay (filecall::answerTimeoutMs, [safeThis, decided, rack, token]
    {
        if (safeThis != nullptr && ! std::exchange (*decided, true))
            safeThis->beginRackLoad (rack, token, std::nullopt);
    });
}

void MainComponent::beginRackLoad (int rack, std::uint64_t loadToken, std::optional<bool> pathAnswer)
{
    // The rack was unloaded, removed or loaded anew meanwhile.
    if (! isRackIndex (rack) || loadToken != rackLoadTokens[(size_t) rack])
        return;

    // Belongs to this load because the token matched: a newer load would have raised the token
    // before storing its own description.
    const auto description = rackLoadDescriptions[rack];

    // No value means the time ran out. True and false both go on to creation; only silence ends
    // the load here.
    if (! pathAnswer.has_value())
    {
        showStatus (utf8 ("Не удалось загрузить плагин ") + juce::String (rack + 1) + utf8 (", слот A: ")
                        + utf8 ("папка плагина не отвечает"),
                    StatusMeaning::error);
        continueRackLoad (description, rack, false);
        return;
    }

    // A path that is gone is left to JUCE, which says so at once.
    juce::Component::SafePointer<MainComponent> safeThis (this);
    instantiateSlot (description, rack, 0, [safeThis, description, rack] (bool ok)
    {
        if (safeThis != nullptr)
            safeThis->continueRackLoad (description, rack, ok);
    });
}

// Slot B is started only once slot A is installed. If A failed, nothing was replaced, so it is
// enough to unlock the rack's controls.
void MainComponent::continueRackLoad (const juce::PluginDescription& description, int rack, bool slotALoaded)
{
    if (slotALoaded)
    {
        showStatus (utf8 ("Плагин ") + juce::String (rack + 1) + utf8 (": загрузка слота B..."), StatusMeaning::working);

        juce::Component::SafePointer<MainComponent> safeThis (this);
        instantiateSlot (description, rack, 1, [safeThis, rack] (bool ok)
        {
            if (safeThis != nullptr)
                safeThis->completeRackLoad (rack, ok);
        });
        return;
    }

    rackLoading[rack] = false;
    auto& row = *rackRows[(size_t) rack];
    row.loadButton.setEnabled (true);
    row.pluginSelector.setEnabled (true);
    updateRackControls();
}

void MainComponent::completeRackLoad (int rack, bool slotBLoaded)
{
    rackLoading[rack] = false;
    auto& row = *rackRows[(size_t) rack];
    row.loadButton.setEnabled (true);

    if (slotBLoaded)
    {
        const auto index = row.pluginSelector.getSelectedId() - 1;

        if (index >= 0 && index < knownPlugins.size())
            rackPluginIdentifiers[rack] = knownPlugins.getReference (index).fileOrIdentifier;

        rackLoaded[rack] = true;
        engine.resetDiagnostics();

        sendProgramButton.setEnabled (true);
        crossfadeButton.setEnabled (true);
        row.editorButtons[0].setEnabled (true);
        row.editorButtons[1].setEnabled (true);

        if (deviceManager.getCurrentAudioDevice() != nullptr)
            showStatus (utf8 ("Стойка ") + juce::String (rack + 1) + utf8 (" загружена"), StatusMeaning::ready);
        else
            showStatus (utf8 ("Плагин загружен. Выберите аудиовход и выход"), StatusMeaning::warning);

        saveSettings (false);
    }
    else
    {
        // Never leave a rack with one slot: a crossfade would fade into silence.
        editorWindows[(size_t) (rack * 2)].reset();
        // Slot A was already installed by this load, so a failure of B has to take it out again.
        engine.installSlotInstance (rack, 0, nullptr, nullptr, juce::var(), {}, nullptr);
        rackLoaded[rack] = false;
    }

    updateRackControls();
}

void MainComponent::instantiateSlot (const juce::PluginDescription& description, int rack, int slot,
                                     std::function<void (bool)> onDone)
{
    // Returns without calling onDone, so a caller must pass a valid rack and slot for its chain to
    // go on.
    if (! isRackIndex (rack) || slot < 0 || slot > 1)
        return;

    // Until the engine has a sample rate and block size, the plug-in is created with 44100 Hz and
    // 512 samples.
    const auto sampleRate = engine.getSampleRate() > 0.0 ? engine.getSampleRate() : 44100.0;
    const auto blockSize = engine.getBlockSize() > 0 ? engine.getBlockSize() : 512;
    // Taken again here, for slot B as well, so an unload between the two slots also stops the
    // load.
    const auto token = rackLoadTokens[(size_t) rack];

    juce::Component::SafePointer<MainComponent> safeThis (this);

    formatManager.createPluginInstanceAsync (
        description, sampleRate, blockSize,
        [safeThis, rack, slot, token, description, onDone = std::move (onDone)] (std::unique_ptr<juce::AudioPluginInstance> instance,
                                                                                  const juce::String& error) mutable
        {
            // An instance that arrives for a host that is gone is simply deleted with the pointer.
            if (safeThis == nullptr)
                return;

            safeThis->completeSlotInstantiation (std::move (instance), error, description, rack, slot, token, onDone);
        });
}

// Installs a finished instance and reports through onDone. For an outdated token onDone is not
// called: whatever raised the token now owns the rack's loading flag and buttons.
void MainComponent::completeSlotInstantiation (std::unique_ptr<juce::AudioPluginInstance> instance,
                                               const juce::String& error, const juce::PluginDescription& description,
                                               int rack, int slot, std::uint64_t loadToken,
                                               const std::function<void (bool)>& onDone)
{
    // The rack was unloaded, removed or loaded anew meanwhile: this load is over, its instance goes.
    if (loadToken != rackLoadTokens[(size_t) rack])
        return;

    const auto index = rack * 2 + slot;

    if (instance == nullptr)
    {
        showStatus (utf8 ("Не удалось загрузить плагин ") + juce::String (rack + 1) + utf8 (", слот ")
                        + slotLetter (slot) + ": " + error,
                    StatusMeaning::error);
        onDone (false);
        return;
    }

    juce::MemoryBlock savedState;
    // A state that is missing, does not decode or decodes to nothing counts as none, and the
    // plug-in starts with its own defaults.
    const auto hasSavedState = slotStates[index].isNotEmpty()
                            && tavolin::slotstate::decode (slotStates[index], savedState)
                            && savedState.getSize() > 0;

    // The user may have opened the old instance's editor again during the load, so it is closed
    // once more before the replacement.
    editorWindows[(size_t) index].reset();

    juce::MemoryBlock freshState;
    // Either a saved state goes in or a fresh one is asked for, never both. The fresh one is then
    // stored as the slot's state.
    engine.installSlotInstance (rack, slot, std::move (instance), hasSavedState ? &savedState : nullptr,
                                slotParameterSnapshots[index], description.fileOrIdentifier,
                                hasSavedState ? nullptr : &freshState);

    if (freshState.getSize() > 0)
        slotStates[index] = tavolin::slotstate::encode (freshState);

    savedSnapshotRevisions[index] = 0;
    updateRackControls();
    // Comes last because it starts the next step, which relies on this slot being installed and
    // its state recorded.
    onDone (true);
}
}
