#include "host/MainComponent.h"

#include "host/FileCall.h"
#include "host/PluginCatalogue.h"
#include "host/PluginScanJob.h"
#include "host/PluginScanRunner.h"
#include "platform/Utf8.h"
#include "ui/Texts.h"

#include <utility>

// Plug-in catalogue and VST3 cache: the folders are walked, the cached paths asked and the scans run
// (in scanner processes) on threads of their own, and only their results come back to the message
// thread.

namespace tavolin
{
void MainComponent::scanForPlugins (bool startupScan)
{
    if (scanInProgress)
        return;

    if (! getScannerExecutable().existsAsFile())
    {
        showStatus (utf8 ("Сканер VST3 не найден. Распакуйте архив Tavolin целиком"), StatusMeaning::error);
        return;
    }

    scanInProgress = true;
    rescanButton.setEnabled (false);

    for (auto& row : rackRows)
        if (row != nullptr)
            row->loadButton.setEnabled (false);

    // The folders are walked on a job thread: one on a share that does not answer would hold the
    // window. Such a folder is left out of this scan, and a scan runs again once it answers.
    catalogue::FolderWaiting waiting;
    waiting.keepGoing = scanJobLifetime.flag();
    waiting.whenAnswered = [alive = scanJobLifetime.flag(), safeThis = juce::Component::SafePointer<MainComponent> (this)]
    {
        juce::MessageManager::callAsync ([alive, safeThis]
        {
            if (alive->load() && safeThis != nullptr)
                safeThis->rescanOnceAFolderAnswers();
        });
    };

    auto collect = [searchPath = catalogue::getVst3SearchPath (vst3Format(), pluginFolders), folders = pluginFolders,
                    waiting = std::move (waiting)]
    {
        juce::VST3PluginFormat format;
        return catalogue::withoutRepeats (catalogue::collectScanFiles (format, searchPath, folders, waiting));
    };

    auto scanFiles = [safeThis = juce::Component::SafePointer<MainComponent> (this), startupScan] (juce::StringArray files)
    {
        if (safeThis != nullptr)
            safeThis->scanCollectedFiles (std::move (files), startupScan);
    };

    if (! launchHostJob<juce::StringArray> (scanJobLifetime, std::move (collect), std::move (scanFiles)))
        scanCollectedFiles ({}, startupScan);
}

juce::AudioPluginFormat& MainComponent::vst3Format()
{
    for (auto* format : formatManager.getFormats())
        if (format->getName() == "VST3")
            return *format;

    jassertfalse;
    return *formatManager.getFormat (0);
}

void MainComponent::endScanWithoutResults (const juce::String& text)
{
    scanInProgress = false;
    rescanButton.setEnabled (true);

    for (auto& row : rackRows)
        if (row != nullptr)
            row->loadButton.setEnabled (row->pluginSelector.getSelectedId() != 0);

    showStatus (text, StatusMeaning::error);

    // Cached entries whose path answered during the scan are listed all the same.
    if (! pluginsAnsweredLate.isEmpty())
    {
        loadWaitingRacksAfterScan = true;
        applyScanResults (knownPlugins, ! startupCatalogueApplied, 0, 0, {}, {});
        return;
    }

    rescanIfAFolderAnsweredMeanwhile();
}

void MainComponent::scanCollectedFiles (juce::StringArray files, bool startupScan)
{
    if (files.isEmpty())
    {
        endScanWithoutResults (utf8 ("Файлы VST3 не найдены. Проверьте папки в Настройках"));
        return;
    }

    const auto started = catalogue::scanStartedText (files.size());
    showStatus (started.text, started.meaning);

    juce::Component::SafePointer<MainComponent> safeThis (this);
    ScanJobCallbacks callbacks;

    callbacks.onProgress = [safeThis] (int fileNumber, int fileCount)
    {
        if (safeThis != nullptr && safeThis->scanInProgress)
        {
            const auto progress = catalogue::scanProgressText (fileNumber, fileCount);
            safeThis->showStatus (progress.text, progress.meaning);
        }
    };

    callbacks.onFinished = [safeThis, startupScan] (ScanJobResults results)
    {
        if (safeThis != nullptr)
            safeThis->applyScanResults (std::move (results.effects), startupScan, results.failedCount,
                                        results.instrumentCount, results.firstFailedFile, results.firstFailedError);
    };

    const auto scanOneFile = [alive = scanJobLifetime.flag()] (const juce::String& file)
    {
        auto options = PluginScanRunnerOptions::defaults();
        options.keepRunning = alive;
        auto result = scanPluginOutOfProcess (file, options);

        // No catalogue entry may name a file that is not there, as one the scanner wrote in another
        // spelling than its own would.
        juce::Array<juce::PluginDescription> existing;

        for (const auto& description : result.descriptions)
        {
            if (catalogue::namesAnExistingPlugin (description.fileOrIdentifier))
                existing.add (description);
            else
                juce::Logger::writeToLog ("Plug-in scan: left out, names no existing file: "
                                          + platform::utf8WithReplacements (description.fileOrIdentifier.toRawUTF8()));
        }

        if (existing.isEmpty() && ! result.descriptions.isEmpty() && result.ok)
            result.error = juce::String::fromUTF8 ("сканер не получил сведения о плагине");

        result.descriptions = existing;
        return result;
    };

    if (! launchScanJob (files, scanJobLifetime.flag(), scanOneFile, std::move (callbacks), scanJobLifetime.runningJobs()))
        endScanWithoutResults (utf8 ("Не удалось запустить безопасную проверку VST3"));
}

void MainComponent::rescanOnceAFolderAnswers()
{
    rescanForAnsweredFolder = true;

    if (! scanInProgress)
        rescanIfAFolderAnsweredMeanwhile();
}

void MainComponent::rescanIfAFolderAnsweredMeanwhile()
{
    if (std::exchange (rescanForAnsweredFolder, false))
    {
        loadWaitingRacksAfterScan = true;
        scanForPlugins (false);
    }
}

void MainComponent::applyScanResults (juce::Array<juce::PluginDescription> found, bool startupScan, int failedCount,
                                      int instrumentCount, const juce::String& firstFailedFile,
                                      const juce::String& firstFailedError)
{
    scanInProgress = false;
    rescanButton.setEnabled (true);

    // Cached entries whose path answered meanwhile join whatever was found.
    for (const auto& late : pluginsAnsweredLate)
        if (catalogue::chooserIdForPlugin (found, late.fileOrIdentifier) == 0)
            found.add (late);

    pluginsAnsweredLate.clear();
    knownPlugins = std::move (found);
    catalogueApplied = true;

    if (startupScan)
        startupCatalogueApplied = true;

    for (auto& row : rackRows)
        if (row != nullptr)
            row->pluginSelector.clear (juce::dontSendNotification);

    catalogue::sortCatalogue (knownPlugins);
    saveVst3Cache();

    for (int i = 0; i < knownPlugins.size(); ++i)
        for (auto& row : rackRows)
            if (row != nullptr)
                row->pluginSelector.addItem (catalogue::chooserItemText (knownPlugins.getReference (i)), i + 1);

    const auto summary = catalogue::scanSummaryText (knownPlugins.size(), failedCount, instrumentCount,
                                                     firstFailedFile, firstFailedError);

    if (knownPlugins.isEmpty())
    {
        showStatus (summary.text, summary.meaning);
        showSettingsFolderNotice();

        for (auto& row : rackRows)
            if (row != nullptr)
                row->loadButton.setEnabled (false);

        startRackLoadingIfReady();
        rescanIfAFolderAnsweredMeanwhile();
        return;
    }

    for (int rack = 0; rack < numRacks; ++rack)
    {
        if (rackRows[(size_t) rack] == nullptr)
            continue;

        auto& row = *rackRows[(size_t) rack];
        const auto id = catalogue::chooserIdForPlugin (knownPlugins, rackPluginIdentifiers[rack]);
        row.pluginSelector.setSelectedId (id, juce::dontSendNotification);
        row.loadButton.setEnabled (id != 0);
    }

    showStatus (summary.text, summary.meaning);
    showSettingsFolderNotice();

    if (startupScan)
        startRackLoadingIfReady();
    else
        saveSettings (false);

    if (std::exchange (loadWaitingRacksAfterScan, false))
        loadRacksWaitingForTheirPlugin();

    rescanIfAFolderAnsweredMeanwhile();
}

void MainComponent::loadRacksWaitingForTheirPlugin()
{
    // Only once the start-up has begun loading racks; before that, it loads these itself.
    if (! startupRackLoadingStarted)
        return;

    for (int rack = 0; rack < rackCount; ++rack)
        if (rackLoaded[rack] && ! rackLoading[rack] && ! isRackFullyLoaded (rack)
            && catalogue::chooserIdForPlugin (knownPlugins, rackPluginIdentifiers[rack]) != 0)
            loadSelectedPluginIntoRack (rack);
}

void MainComponent::saveVst3Cache()
{
    // Entries whose path has not answered yet stay in the file: the next start asks again.
    auto entries = knownPlugins;

    for (const auto& waiting : pluginsAwaitingAnswer)
        if (catalogue::chooserIdForPlugin (entries, waiting.fileOrIdentifier) == 0)
            entries.add (waiting);

    // A cache that cannot be written is not reported: the next start scans instead.
    catalogue::writeCacheFile (getVst3CacheFile(), entries);
}

void MainComponent::loadVst3Cache()
{
    // A scan under way gives the catalogue.
    if (scanInProgress)
        return;

    // The paths it names are asked on a job thread: one on a share that does not answer would hold
    // the window.
    scanInProgress = true;
    rescanButton.setEnabled (false);

    struct Read
    {
        std::optional<juce::Array<juce::PluginDescription>> taken;
        juce::Array<juce::PluginDescription> unanswered;
    };

    auto read = [cacheFile = getVst3CacheFile()]
    {
        Read result;
        result.taken = catalogue::readCacheFile (cacheFile, &result.unanswered);
        return result;
    };

    auto apply = [safeThis = juce::Component::SafePointer<MainComponent> (this)] (Read result)
    {
        if (safeThis != nullptr)
            safeThis->applyVst3Cache (std::move (result.taken), result.unanswered);
    };

    if (! launchHostJob<Read> (scanJobLifetime, std::move (read), std::move (apply)))
        applyVst3Cache (std::nullopt, {});
}

void MainComponent::applyVst3Cache (std::optional<juce::Array<juce::PluginDescription>> taken,
                                    const juce::Array<juce::PluginDescription>& unanswered)
{
    scanInProgress = false;
    rescanButton.setEnabled (true);

    for (const auto& description : unanswered)
        awaitPlugin (description);

    if (! taken.has_value() || taken->isEmpty())
    {
        scanForPlugins (true);
        return;
    }

    applyScanResults (std::move (*taken), true, 0, 0, {}, {});
}

void MainComponent::awaitPlugin (const juce::PluginDescription& description)
{
    juce::Logger::writeToLog ("Plug-in catalogue: left out until it answers: "
                              + platform::utf8WithReplacements (description.fileOrIdentifier.toRawUTF8()));
    pluginsAwaitingAnswer.add (description);

    // The call already waiting for this path is asked again: no second thread for it. The callback
    // holds only the path: one still waiting for the mount at exit would count a description as leaked.
    const auto path = description.fileOrIdentifier;
    filecall::startExistsCall (path)->whenReturned (
        [alive = scanJobLifetime.flag(), safeThis = juce::Component::SafePointer<MainComponent> (this), path] (bool exists)
        {
            juce::MessageManager::callAsync ([alive, safeThis, path, exists]
            {
                if (alive->load() && safeThis != nullptr)
                    safeThis->pluginAnswered (path, exists);
            });
        });
}

void MainComponent::pluginAnswered (const juce::String& fileOrIdentifier, bool exists)
{
    juce::Array<juce::PluginDescription> answered;

    for (int i = pluginsAwaitingAnswer.size(); --i >= 0;)
    {
        if (pluginsAwaitingAnswer.getReference (i).fileOrIdentifier == fileOrIdentifier)
        {
            answered.insert (0, pluginsAwaitingAnswer.getReference (i));
            pluginsAwaitingAnswer.remove (i);
        }
    }

    if (answered.isEmpty())
        return;

    if (! exists)
    {
        juce::Logger::writeToLog ("Plug-in catalogue: answered, and is gone: "
                                  + platform::utf8WithReplacements (fileOrIdentifier.toRawUTF8()));
        saveVst3Cache();
        return;
    }

    pluginsAnsweredLate.addArray (answered);

    // A scan under way takes it in when it ends.
    if (scanInProgress)
        return;

    // Taken as the start-up's catalogue when the start-up found none, so that the racks load.
    loadWaitingRacksAfterScan = true;
    applyScanResults (knownPlugins, ! startupCatalogueApplied, 0, 0, {}, {});
}
}
