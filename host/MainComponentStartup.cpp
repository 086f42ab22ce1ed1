#include "host/MainComponent.h"

#include "host/AudioDeviceRestore.h"
#include "ui/Palette.h"

#include <utility>

// Deferred start-up and audio device restore.

namespace tavolin
{
namespace
{
constexpr int startupRackPollMs = 50;
}

void MainComponent::performDeferredStartup()
{
    if (deferredStartupDone)
        return;

    deferredStartupDone = true;

    loadVst3Cache();

    if (audioState.isEmpty())
    {
        // Nothing to reopen; but a device the user picks later must open with the guitar inputs,
        // which the device manager only does once it was told how many are needed.
        if (deviceManager.getCurrentAudioDevice() == nullptr)
        {
            restoringAudioDevice = true;
            audiorestore::requestChannelsWithoutDevice (deviceManager);
            finishAudioDeviceStepLater (false, false);
        }

        audioStepDone = true;
        showStatus (juce::String::fromUTF8 ("Выберите вход и выход в настройках звука"), StatusMeaning::warning);
        startRackLoadingIfReady();
    }
    else
    {
        showStatus (juce::String::fromUTF8 ("Восстановление настроек звука..."), StatusMeaning::working);
        beginAudioRestore();
    }

    showSettingsFolderNotice();
}

void MainComponent::showSettingsFolderNotice()
{
    // After the start-up's own text and the catalogue's count, which would cover it at once; the
    // catalogue may come later, from a job thread.
    if (deferredStartupDone && startupCatalogueApplied && settingsFolderNotice.isNotEmpty())
        showStatus (std::exchange (settingsFolderNotice, {}), StatusMeaning::error);
}

void MainComponent::beginAudioRestore()
{
    ++audioRestoreSeries;
    audioRestorePending = true;
    audioRestoreAttempts = 0;
    scheduleAudioRestore (audiorestore::firstAttemptDelayMs);
}

void MainComponent::scheduleAudioRestore (int delayMs)
{
    juce::Component::SafePointer<MainComponent> safeThis (this);
    juce::Timer::callAfterDelay (delayMs, [safeThis, series = audioRestoreSeries]
    {
        if (safeThis != nullptr && safeThis->audioRestoreSeries == series)
            safeThis->restoreAudioSettings();
    });
}

void MainComponent::restoreAudioSettings()
{
    if (audioRestoreRunning || audioState.isEmpty())
        return;

    if (deviceManager.getCurrentAudioDevice() != nullptr)
    {
        audioRestorePending = false;
        audioStepDone = true;
        startRackLoadingIfReady();
        return;
    }

    // Past the quick attempts, only a look at the device list until the saved device is back: a full
    // attempt also reapplies the MIDI inputs.
    if (audioRestoreAttempts >= audiorestore::maximumAttempts)
    {
        if (audiorestore::savedDeviceType (audioState) == "JACK" && ! std::exchange (jackServerAnswered, false))
        {
            askForJackServer();
            return;
        }

        if (! audiorestore::savedDeviceIsListed (deviceManager, audioState))
        {
            scheduleAudioRestore (audiorestore::periodicRetryMs);
            return;
        }
    }

    audioRestoreRunning = true;
    restoringAudioDevice = true;
    const auto error = audiorestore::applySavedState (deviceManager, audioState);

    // This attempt's own device is no choice of the user's, whatever its server did.
    jackguard::takeDeviceItsServerDidNotOpen (deviceManager);

    audioStepDone = true;
    audioRestoreRunning = false;

    const auto outcome = audiorestore::outcomeOfAttempt (error.isEmpty(), audioRestoreAttempts);

    if (outcome.statusText.isNotEmpty())
        showStatus (outcome.statusText, outcome.meaning);

    audioRestorePending = ! outcome.succeeded;

    if (outcome.retry || outcome.retryLater)
        scheduleAudioRestore (outcome.retry ? audiorestore::retryDelayMs : audiorestore::periodicRetryMs);

    // The device manager announces the change with a posted message; the guard must still be up
    // when it arrives, or the change listener would overwrite this status and save mid-restore.
    finishAudioDeviceStepLater (outcome.succeeded, ! outcome.retry);
}

void MainComponent::askForJackServer()
{
    // libjack can wait without end for a server table left locked; the window must not wait with it.
    if (jackServerQuestion->exchange (true))
    {
        scheduleAudioRestore (audiorestore::periodicRetryMs);
        return;
    }

    jackguard::askWhetherServerAnswers ([asking = jackServerQuestion, safeThis = juce::Component::SafePointer<MainComponent> (this),
                                         series = audioRestoreSeries] (bool answers)
    {
        asking->store (false);

        juce::MessageManager::callAsync ([safeThis, series, answers]
        {
            if (safeThis == nullptr || safeThis->audioRestoreSeries != series)
                return;

            safeThis->jackServerAnswered = answers;

            if (answers)
                safeThis->restoreAudioSettings();
            else
                safeThis->scheduleAudioRestore (audiorestore::periodicRetryMs);
        });
    });
}

void MainComponent::finishAudioDeviceStepLater (bool saveSettingsAfterwards, bool startRackLoading)
{
    juce::Component::SafePointer<MainComponent> safeThis (this);
    juce::MessageManager::callAsync ([safeThis, saveSettingsAfterwards, startRackLoading]
    {
        if (safeThis == nullptr)
            return;

        safeThis->restoringAudioDevice = false;

        // What was just opened (or not) is the choice that the user's next one is compared with.
        safeThis->rememberDeviceChoice();

        // Applying a device state closes every MIDI input it does not name, the racks' among them.
        safeThis->rebuildMidiRouting();

        if (saveSettingsAfterwards)
            safeThis->saveSettings (false);

        if (startRackLoading)
            safeThis->startRackLoadingIfReady();
    });
}

void MainComponent::startRackLoadingIfReady()
{
    if (startupRackLoadingStarted || ! startupCatalogueApplied || ! catalogueApplied || ! audioStepDone)
        return;

    startupRackLoadingStarted = true;
    nextStartupRack = 0;
    loadNextStartupRack();
}

void MainComponent::scheduleStartupRackPoll()
{
    juce::Component::SafePointer<MainComponent> safeThis (this);
    juce::Timer::callAfterDelay (startupRackPollMs, [safeThis]
    {
        if (safeThis != nullptr)
            safeThis->loadNextStartupRack();
    });
}

void MainComponent::loadNextStartupRack()
{
    if (! startupRackLoadingStarted)
        return;

    for (const auto loading : rackLoading)
    {
        if (loading)
        {
            scheduleStartupRackPoll();
            return;
        }
    }

    while (nextStartupRack < rackCount)
    {
        const auto rack = nextStartupRack++;

        if (rackLoaded[rack] && rackPluginIdentifiers[rack].isNotEmpty())
        {
            loadSelectedPluginIntoRack (rack);
            scheduleStartupRackPoll();
            return;
        }
    }
}
}
