#include "host/MainComponent.h"

#include "host/PluginCatalogue.h"
#include "host/PluginScanJob.h"
#include "host/PluginScanRunner.h"
#include "platform/Utf8.h"
#include "ui/Texts.h"

// Plug-in catalogue and VST3 cache: scans run in scanner processes on a thread of their own, and
// only their results come back to the message thread.

namespace tavolin
{
namespace
{
}

void MainComponent::scanForPlugins (bool startupScan)
{
    if (scanInProgress)
        return;

    if (! getScannerExecutable().existsAsFile())
    {
        showStatus (utf8 ("Сканер VST3 не найден. Распакуйте архив Tavolin целиком"), StatusMeaning::error);
        return;
    }

    juce::StringArray files;

    for (auto* format : formatManager.getFormats())
        if (format->getName() == "VST3")
            files.addArray (catalogue::collectScanFiles (*format, catalogue::getVst3SearchPath (*format, pluginFolders),
                                                         pluginFolders));

    files = catalogue::withoutRepeats (files);

    if (files.isEmpty())
    {
        showStatus (utf8 ("Файлы VST3 не найдены. Проверьте папки в Настройках"), StatusMeaning::error);
        return;
    }

    scanInProgress = true;
    rescanButton.setEnabled (false);

    for (auto& row : rackRows)
        if (row != nullptr)
            row->loadButton.setEnabled (false);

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
    {
        scanInProgress = false;
        rescanButton.setEnabled (true);
        showStatus (utf8 ("Не удалось запустить безопасную проверку VST3"), StatusMeaning::error);
    }
}

void MainComponent::applyScanResults (juce::Array<juce::PluginDescription> found, bool startupScan, int failedCount,
                                      int instrumentCount, const juce::String& firstFailedFile,
                                      const juce::String& firstFailedError)
{
    scanInProgress = false;
    rescanButton.setEnabled (true);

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

        for (auto& row : rackRows)
            if (row != nullptr)
                row->loadButton.setEnabled (false);

        startRackLoadingIfReady();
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

    if (startupScan)
        startRackLoadingIfReady();
    else
        saveSettings (false);
}

void MainComponent::saveVst3Cache()
{
    // A cache that cannot be written is not reported: the next start scans instead.
    catalogue::writeCacheFile (getVst3CacheFile(), knownPlugins);
}

bool MainComponent::loadVst3Cache()
{
    auto taken = catalogue::readCacheFile (getVst3CacheFile());

    if (! taken.has_value() || taken->isEmpty())
        return false;

    applyScanResults (std::move (*taken), true, 0, 0, {}, {});
    return true;
}
}
