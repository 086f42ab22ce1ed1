/*
 * Runs the scanner program as a child process for one plug-in file and turns the outcome into
 * descriptions or a Russian error text. A scan first reserves an empty result file and passes its
 * path to the scanner. It then polls until the child ends, the time runs out or the caller clears
 * its flag, and reads the file only after exit code 0. From the reservation on, each return of the
 * scan deletes that file first. No state is kept between calls.
 */
#include "host/PluginScanRunner.h"

#include "bridge/DocumentReader.h"
#include "platform/Folders.h"
#include "platform/PlatformInfo.h"
#include "scanner/ScanResultFormat.h"


namespace tavolin
{
namespace
{
// The unsigned cast keeps the 32-bit pattern of a negative code: -1073741819 gives "0xC0000005",
// while 1 is padded to "0x00000001".
juce::String hexCode (int code)
{
    return "0x" + juce::String::toHexString ((juce::uint32) code).toUpperCase().paddedLeft ('0', 8);
}
}

// Leaves keepRunning null, so a scan with these options can be cut short by the time limit alone.
PluginScanRunnerOptions PluginScanRunnerOptions::defaults()
{
    return { getScannerExecutable(), platform::privateTemporaryFolder(), 30000 };
}

juce::File getScannerExecutable()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile)
        .getSiblingFile (platform::scannerExecutableName());
}

juce::String describeScannerExitCode (int exitCode)
{
    const auto h = hexCode (exitCode);

    // Compared as unsigned because the codes below lie above the largest int and arrive here as
    // negative numbers.
    switch ((juce::uint32) exitCode)
    {
        case 0xC0000005u: return juce::String::fromUTF8 ("сбой при загрузке плагина (") + h + ")";
        case 0xC000007Bu: return juce::String::fromUTF8 ("несовместимая или повреждённая DLL (") + h + ")";
        case 0xC0000135u: return juce::String::fromUTF8 ("не найдена необходимая DLL (") + h + ")";
        case 0xC0000142u: return juce::String::fromUTF8 ("не удалось инициализировать DLL (") + h + ")";
        default:          return juce::String::fromUTF8 ("сканер завершился с кодом ") + h;
    }
}

juce::String describeScannerExit (const platform::ChildExitStatus& status)
{
    if (! status.endedBySignal)
        return describeScannerExitCode (status.exitCode);

    if (auto* name = platform::crashSignalName (status.signal))
        return juce::String::fromUTF8 ("сбой при загрузке плагина (") + name + ")";

    // A signal without a crash name is folded into the exit-code text: 9 would become 128 + 9 =
    // 137, shown as "0x00000089".
    return describeScannerExitCode (128 + status.signal);
}

PluginScanResult readScanResultFile (const juce::File& resultFile)
{
    PluginScanResult result;
    const auto root = xml::parse (resultFile);

    if (root == nullptr)
    {
        result.error = juce::String::fromUTF8 ("сканер записал повреждённый результат");
        return result;
    }

    const auto pluginError = root->getStringAttribute (scan::errorAttribute);

    if (pluginError.isNotEmpty())
        result.error = juce::String::fromUTF8 ("ошибка плагина: ") + pluginError;

    // Descriptions are collected even when the plug-in reported an error, so callers must go by
    // the ok flag and not by a filled array.
    for (auto* child : root->getChildIterator())
    {
        juce::PluginDescription description;

        if (description.loadFromXml (*child))
            result.descriptions.add (description);
    }

    result.ok = pluginError.isEmpty();

    if (result.ok && result.descriptions.isEmpty())
        result.error = juce::String::fromUTF8 ("сканер не получил сведения о плагине");

    return result;
}

namespace
{
// Picks the first free "tavolin-vst3-scan-<n>.xml" and creates it empty in the same step, so two
// scans running at once (two hosts, or tests) can never be handed the same result file.
juce::File reserveResultFile (const juce::File& folder)
{
    for (int number = 1; number < 10000; ++number)
    {
        const auto name = "tavolin-vst3-scan-" + (number == 1 ? juce::String() : juce::String (number)) + ".xml";
        const auto file = folder.getChildFile (name);
        const auto result = platform::createNewPrivateFile (file);

        if (result == platform::NewFileResult::created)
            return file;

        // A failed creation ends the search at once, as opposed to a name that could not be
        // reserved because it is in use; the caller then gets an empty File.
        if (result == platform::NewFileResult::failed)
            break;
    }

    return {};
}
}

PluginScanResult scanPluginOutOfProcess (const juce::String& pluginFile)
{
    return scanPluginOutOfProcess (pluginFile, PluginScanRunnerOptions::defaults());
}

PluginScanResult scanPluginOutOfProcess (const juce::String& pluginFile, const PluginScanRunnerOptions& options)
{
    PluginScanResult result;
    const auto& scanner = options.scannerExecutable;

    if (scanner.getFullPathName().isEmpty() || ! scanner.existsAsFile())
    {
        result.error = juce::String::fromUTF8 ("файл сканера не найден");
        return result;
    }

    if (! options.temporaryFolder.isDirectory())
    {
        result.error = juce::String::fromUTF8 ("сканер не записал результат во временную папку");
        return result;
    }

    const auto resultFile = reserveResultFile (options.temporaryFolder);

    if (resultFile == juce::File())
    {
        result.error = juce::String::fromUTF8 ("сканер не записал результат во временную папку");
        return result;
    }

    platform::ChildProcess process;

    if (! process.start ({ scanner.getFullPathName(), pluginFile, resultFile.getFullPathName() }))
    {
        resultFile.deleteFile();
        result.error = juce::String::fromUTF8 ("не удалось запустить сканер");
        return result;
    }

    // Waits in short slices so that a host shutting down does not wait for a slow plug-in.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + options.timeoutMs;
    bool ended = false;

    while (! ended)
    {
        const auto left = deadline - juce::Time::getMillisecondCounterHiRes();

        // Tested before each wait, so a cleared flag is noticed after about one slice of 50 ms at
        // the latest.
        if (left <= 0.0 || (options.keepRunning != nullptr && ! options.keepRunning->load()))
            break;

        // With 120 ms left this waits 50, with 20 left it waits 20. A rest of 0.4 truncates to 0
        // and is raised to 1, so the loop never spins without waiting.
        ended = process.waitForExit (juce::jmin (50, juce::jmax (1, (int) left)));
    }

    if (! ended)
    {
        // The kill comes before the deletion, as a scanner still running could hold the file open
        // or write to it again.
        process.kill();
        resultFile.deleteFile();
        result.error = juce::String::fromUTF8 ("проверка не завершилась за 30 секунд");
        return result;
    }

    const auto status = process.getExitStatus();

    // The exit status is judged before the file is looked at, so a half-written result of a
    // crashed scanner is not parsed.
    if (status.endedBySignal || status.exitCode != 0)
    {
        resultFile.deleteFile();
        result.error = describeScannerExit (status);
        return result;
    }

    // The reserved file is still empty when the scanner wrote nothing.
    if (! resultFile.existsAsFile() || resultFile.getSize() == 0)
    {
        resultFile.deleteFile();
        result.error = juce::String::fromUTF8 ("сканер не записал результат во временную папку");
        return result;
    }

    result = readScanResultFile (resultFile);
    resultFile.deleteFile();
    return result;
}
}
