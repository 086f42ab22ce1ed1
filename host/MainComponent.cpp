#include "host/MainComponent.h"

#include "ui/Palette.h"
#include "ui/SearchablePluginPopup.h"
#include "ui/Texts.h"

namespace tavolin
{
namespace
{

constexpr float meterDecay = 0.72f;

juce::String makeInstanceId()
{
    return juce::Uuid().toDashedString().removeCharacters ("-").toLowerCase();
}
}

//==============================================================================
MainComponent::MainComponent (int bridgePort, const juce::var& settingsReadAtStart)
    : instanceId (makeInstanceId())
{
    installTranslations();

    setLookAndFeel (&lookAndFeel);
    setOpaque (true);

    interfaceScale = (float) juce::Desktop::getInstance().getGlobalScaleFactor();

    formatManager.addFormat (new juce::VST3PluginFormat());

    buildControls();

    player.setProcessor (&engine);
    deviceManager.addAudioCallback (&player);
    deviceManager.addChangeListener (this);

    rebuildMidiRouting();
    midiDeviceListConnection = platform::MidiDeviceListConnection::make ([this] { rebuildMidiRouting(); });

    // No request can reach the handler before the message loop runs: the server posts each one to
    // this thread, which runs them only once the constructor has returned.
    DuomereServer::Options bridgeOptions;
    bridgeOptions.port = bridgePort;
    bridgeServer = std::make_unique<DuomereServer> (
        [this] (const juce::var& request) { return handleBridgeRequest (request); },
        [this] (const juce::var& firstReply, const std::function<bool()>& shouldStop)
        { return waitForSlots (firstReply, shouldStop); },
        std::move (bridgeOptions));

    loadSettings (settingsReadAtStart);
    updateLayout();

    resizeForRackCount();

    updateRackControls();
    startTimer (100);
}

MainComponent::~MainComponent()
{
    // Dialogs and call-outs hold callbacks into this object and its controls; they go first, so
    // that quitting while one is open cannot reach a member that is already destroyed.
    closeTrackedDialogs();

    stopTimer();

    // A scan thread posts to the message thread and runs scanners: it ends before anything else goes.
    scanJobLifetime.stop();

    stagePowerProtection.reset();

    midiDeviceListConnection.reset();
    bridgeServer.reset();

    deviceManager.removeChangeListener (this);

    for (const auto& identifier : enabledMidiInputs)
        deviceManager.removeMidiInputDeviceCallback (identifier, this);

    deviceManager.removeAudioCallback (&player);
    player.setProcessor (nullptr);

    // No device state is being applied now: the listener is gone.
    saveSettingsAsAtQuit();

    for (auto& window : editorWindows)
        window.reset();

    juce::LocalisedStrings::setCurrentMappings (nullptr);
    setLookAndFeel (nullptr);
}

//==============================================================================
void MainComponent::trackDialog (juce::Component* dialog)
{
    if (dialog == nullptr)
        return;

    trackedDialogs.removeIf ([] (const auto& p) { return p == nullptr; });
    trackedDialogs.add (dialog);
}

void MainComponent::closeTrackedDialogs()
{
    auto* mcm = juce::ModalComponentManager::getInstanceWithoutCreating();

    // Call-outs launched inside the window are ours too, and so are those on the desktop: the plug-in
    // chooser's opens there when the window is too small for it, and nothing else opens a call-out.
    // A chooser opened by one of our rows is ours also when this component has already left its window.
    const auto isOurs = [this] (juce::CallOutBox& box)
    {
        if (box.isOnDesktop() || getTopLevelComponent()->isParentOf (&box))
            return true;

        for (auto* child : box.getChildren())
            if (auto* chooser = dynamic_cast<SearchablePluginPopup*> (child))
                if (auto* opener = chooser->getSelector(); opener != nullptr && isParentOf (opener))
                    return true;

        return false;
    };

    if (mcm != nullptr)
        for (int i = mcm->getNumModalComponents(); --i >= 0;)
            if (auto* modal = dynamic_cast<juce::CallOutBox*> (mcm->getModalComponent (i)))
                if (isOurs (*modal))
                    trackDialog (modal);

    trackedDialogs.removeIf ([] (const auto& p) { return p == nullptr; });

    if (trackedDialogs.isEmpty())
        return;

    for (auto& dialog : trackedDialogs)
    {
        dialog->setVisible (false);

        if (dialog->isCurrentlyModal (false))
            dialog->exitModalState (0);
    }

    // Dismissed modal components are normally deleted by the modal manager on a later message (a
    // call-out's box and content belong to its callback and cannot be deleted any other way). Their
    // callbacks reach into this object, so that has to happen now.
    if (mcm != nullptr)
        ((juce::AsyncUpdater*) mcm)->handleUpdateNowIfNeeded();

    for (auto& dialog : trackedDialogs)
        if (auto* component = dialog.getComponent(); component != nullptr && dynamic_cast<juce::CallOutBox*> (component) == nullptr)
            delete component;

    trackedDialogs.clear();
}

//==============================================================================
void MainComponent::showStatus (const juce::String& text, juce::Colour colour)
{
    if (text.startsWith ("MIDI:"))
    {
        statusPrefixLabel.setText ("MIDI:", juce::dontSendNotification);
        statusMessageLabel.setText (text.substring (5).trimStart(), juce::dontSendNotification);
    }
    else
    {
        statusPrefixLabel.setText (juce::String::fromUTF8 ("Статус:"),
                                   juce::dontSendNotification);
        statusMessageLabel.setText (text, juce::dontSendNotification);
    }

    statusMessageLabel.setColour (juce::Label::textColourId, colour);

    if (statusBand.getWidth() > 0 && statusBand.getHeight() > 0)
        resized();

    repaint (statusBand);
}

void MainComponent::postStatus (const juce::String& text, juce::Colour colour)
{
    juce::Component::SafePointer<MainComponent> safeThis (this);

    juce::MessageManager::callAsync ([safeThis, text, colour]
    {
        if (safeThis != nullptr && ! safeThis->scanInProgress)
            safeThis->showStatus (text, colour);
    });
}

void MainComponent::showStatus (const juce::String& text, StatusMeaning meaning)
{
    showStatus (text, palette::forStatus (meaning));
}

void MainComponent::postStatus (const juce::String& text, StatusMeaning meaning)
{
    postStatus (text, palette::forStatus (meaning));
}

//==============================================================================
void MainComponent::timerCallback()
{
    performDeferredStartup();
    updateStagePowerProtection();
    saveSettingsIfDue();

    for (int rack = 0; rack < rackCount && rack < numRacks; ++rack)
    {
        auto& pending = pendingProgramChanges[rack];
        auto generation = pending.generation.load();

        if (generation == 0)
            continue;

        const auto slot = pending.slot.load();

        if (slot != 0 && slot != 1)
            continue;

        const auto requestTimeMs = pending.requestTimeMs.load();
        const auto program = pending.program.load();

        // The fields read above may belong to a newer record if the MIDI thread wrote one meanwhile;
        // the compare-and-swap below then fails and that record is handled on a later tick.
        if (pending.generation.load() != generation)
            continue;

        const auto applied = engine.getSlotGeneration (rack, slot);

        if (applied > generation)
        {
            pending.generation.compare_exchange_strong (generation, 0);
            continue;
        }

        if (applied < generation)
            continue;

        if (juce::Time::getMillisecondCounterHiRes() - requestTimeMs < DuomereAudioProcessor::slotSettleMs)
            continue;

        if (! pending.generation.compare_exchange_strong (generation, 0))
            continue;

        engine.selectSlot (rack, slot, crossfadeMs.load());
        showStatus ("MIDI: " + juce::String::fromUTF8 ("плагин ")
                        + juce::String (rack + 1) + " PC " + juce::String (program),
                    StatusMeaning::ready);
    }

    // The device's own stop message may come before the device has finished closing: look each tick.
    if (isCurrentAudioDeviceLost())
        changeListenerCallback (&deviceManager);

    updateRackControls();

    const bool connected = bridgeServer != nullptr && bridgeServer->isListening() && bridgeServer->isClientConnected();
    bridgeStateLabel.setText (connected ? juce::String::fromUTF8 ("подключен")
                                        : juce::String::fromUTF8 ("не подключен"),
                              juce::dontSendNotification);
    bridgeStateLabel.setColour (juce::Label::textColourId, connected ? palette::success : palette::muted);

    const auto callbacks = engine.getCallbackCount();
    const auto overruns = engine.getOverrunCount();
    const double overrunPercent = callbacks == 0 ? 0.0 : (double) overruns * 100.0 / (double) callbacks;

    inputLevel = juce::jmax (inputLevel * meterDecay, engine.takeInputPeak());
    outputLevel = juce::jmax (outputLevel * meterDecay, engine.takeOutputPeak());

    bool allLoaded = rackCount >= 1;

    for (int rack = 0; rack < rackCount && rack < numRacks; ++rack)
        allLoaded = allLoaded && engine.isSlotLoaded (rack, 0) && engine.isSlotLoaded (rack, 1);

    auto* device = deviceManager.getCurrentAudioDevice();
    const bool ready = isAudioReady();
    const auto inputText = formatGainDb (inputLevel);
    const auto outputText = formatGainDb (outputLevel);

    deviceLevelLabel.setText (juce::String::fromUTF8 ("Устройство: ")
                                  + (ready ? juce::String::fromUTF8 ("готово")
                                                       : juce::String::fromUTF8 ("не настроено"))
                                  + juce::String::fromUTF8 (", входной уровень: ") + inputText
                                  + juce::String::fromUTF8 (", выходной уровень: ") + outputText,
                              juce::dontSendNotification);
    deviceLevelLabel.setColour (juce::Label::textColourId, ready ? palette::success : palette::accent);

    if (! ready)
    {
        hintLabel.setText (juce::String::fromUTF8 ("Настройте аудио"), juce::dontSendNotification);
        hintLabel.setColour (juce::Label::textColourId, palette::accent);
    }
    else if (allLoaded)
    {
        hintLabel.setText ({}, juce::dontSendNotification);
    }
    else
    {
        hintLabel.setText (juce::String::fromUTF8 ("Загрузите плагины"), juce::dontSendNotification);
        hintLabel.setColour (juce::Label::textColourId, palette::accent);
    }

    juce::String deviceLine;

    if (device != nullptr)
        deviceLine << device->getTypeName() << ", " << device->getName() << ", "
                   << juce::String (device->getCurrentSampleRate()) << juce::String::fromUTF8 (" Гц") << ", "
                   << device->getCurrentBufferSizeSamples() << juce::String::fromUTF8 (" сэмплов") << "\n";
    else
        deviceLine << juce::String::fromUTF8 ("Аудиоустройство не настроено") << "\n";

    const juce::String separator ("   /   ");
    juce::String diagnostics (deviceLine);
    diagnostics << juce::String::fromUTF8 ("Обработка: ") << juce::String (engine.getLastCallbackMs(), 3)
                << juce::String::fromUTF8 (" мс") << separator
                << juce::String::fromUTF8 ("Максимум: ") << juce::String (engine.getMaxCallbackMs(), 3)
                << juce::String::fromUTF8 (" мс") << separator
                << juce::String::fromUTF8 ("Лимит: ") << juce::String (engine.getBlockDurationMs(), 3)
                << juce::String::fromUTF8 (" мс") << "\n"
                << juce::String::fromUTF8 ("Опоздания: ") << juce::String ((juce::uint64) overruns)
                << " / " << juce::String ((juce::uint64) callbacks) << " (" << juce::String (overrunPercent, 3) << "%)"
                << separator << juce::String::fromUTF8 ("Вход: ") << inputText
                << separator << juce::String::fromUTF8 ("Выход: ") << outputText;

    diagnosticsLabel.setText (diagnostics, juce::dontSendNotification);
    diagnosticsLabel.setColour (juce::Label::textColourId, overruns != 0 ? palette::failure : palette::text);
}

//==============================================================================
juce::AudioIODevice* MainComponent::getOpenAudioDevice() const
{
    auto* device = deviceManager.getCurrentAudioDevice();
    return device != nullptr && device->isOpen() ? device : nullptr;
}

bool MainComponent::isAudioReady() const
{
    return audiorestore::hasInputAndOutput (getOpenAudioDevice());
}

bool MainComponent::isCurrentAudioDeviceLost() const
{
    // Not while a saved state is being applied: the device manager opens the device itself then.
    return ! restoringAudioDevice && deviceManager.getCurrentAudioDevice() != nullptr && getOpenAudioDevice() == nullptr;
}

void MainComponent::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source != &deviceManager)
        return;

    // A JACK device whose server went away stays the device manager's current device, one that can
    // never open again. Dropping it makes that a device loss like any other.
    const bool lost = isCurrentAudioDeviceLost();

    if (lost)
        deviceManager.closeAudioDevice();

    updateStagePowerProtection();

    if (! audioStepDone || restoringAudioDevice)
        return;

    const bool chosenOnSilentServer = ! lost && takeDeviceItsServerDidNotOpen();

    if ((lost || chosenOnSilentServer) && audioState.isNotEmpty())
    {
        // The saved device is looked for again, as at start-up, until it or another one opens.
        inputWasOpen = false;
        showStatus (juce::String::fromUTF8 ("Восстановление настроек звука..."), StatusMeaning::working);
        beginAudioRestore();
        return;
    }

    // A notice of no device that the user did not cause (the lost device's own stop) leaves the
    // restore's texts alone while the saved device is still being looked for.
    if (! lost && ! noteUsersDeviceChoice() && audioRestorePending && deviceManager.getCurrentAudioDevice() == nullptr)
        return;

    if (isAudioReady())
        showStatus (juce::String::fromUTF8 ("Аудиовход и выход готовы"), StatusMeaning::ready);
    else
        showStatus (juce::String::fromUTF8 ("Выберите вход и выход в настройках звука"), StatusMeaning::warning);

    saveSettings (false);
}

bool MainComponent::noteUsersDeviceChoice()
{
    return noteUsersDeviceChoice (audiorestore::DeviceChoice::of (deviceManager));
}

bool MainComponent::noteUsersDeviceChoice (const audiorestore::DeviceChoice& choice)
{
    const auto previous = lastDeviceChoice;
    const bool previousInputWasOpen = inputWasOpen;
    rememberDeviceChoice (choice);

    if (lastDeviceChoice == previous)
        return false;

    // The user chose: no more attempts at the saved device.
    ++audioRestoreSeries;
    audioRestorePending = false;

    // Only with an input open did the settings dialog show it for the user to take away; without
    // one it showed none, and picking an output alone leaves the input at none by itself.
    if (lastDeviceChoice.input.isNotEmpty())
        noInputChosen = false;
    else if (previous.input.isNotEmpty() && previousInputWasOpen)
        noInputChosen = true;

    return true;
}

bool MainComponent::takeDeviceItsServerDidNotOpen()
{
    const auto names = jackguard::takeDeviceItsServerDidNotOpen (deviceManager);

    if (! names.has_value())
        return false;

    // The device manager forgot the names as the device failed; the choice is the user's all the same.
    const audiorestore::DeviceChoice choice { deviceManager.getCurrentAudioDeviceType(), names->input, names->output };
    noteUsersDeviceChoice (choice);

    const auto state = audiorestore::stateNaming (audioState, choice);
    audioState = noInputChosen ? state.toString() : audiorestore::withSavedInput (state, audioState);
    return true;
}

void MainComponent::rememberDeviceChoice()
{
    rememberDeviceChoice (audiorestore::DeviceChoice::of (deviceManager));
}

void MainComponent::rememberDeviceChoice (const audiorestore::DeviceChoice& choice)
{
    lastDeviceChoice = choice;
    auto* open = getOpenAudioDevice();
    inputWasOpen = open != nullptr && ! open->getActiveInputChannels().isZero();
}
}
