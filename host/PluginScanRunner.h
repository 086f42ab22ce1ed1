#pragma once

#include <atomic>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include "platform/ChildProcess.h"

namespace tavolin
{
/** What one out-of-process scan of a VST3 file gave: the descriptions from the scanner's result
    file, whether the scanner ran cleanly, and a Russian text for the failure (set also when ok
    holds but no description was found). */
struct PluginScanResult
{
    juce::Array<juce::PluginDescription> descriptions;
    bool ok = false;
    juce::String error;
};

/** Where the runner finds the scanner, where it puts the result files and how long it waits. */
struct PluginScanRunnerOptions
{
    juce::File scannerExecutable;   // usually getScannerExecutable()
    juce::File temporaryFolder;     // usually platform::privateTemporaryFolder()
    int timeoutMs = 30000;
    /** When set and cleared while a scanner runs, the scanner is killed and the scan gives up. */
    std::shared_ptr<const std::atomic<bool>> keepRunning = nullptr;

    static PluginScanRunnerOptions defaults();
};

/** The scanner program beside the running executable. */
juce::File getScannerExecutable();

/** Examines one VST3 file in a scanner process of its own and waits for it (at most the time limit,
    then kills it). Blocks the calling thread, which must be the scan job's, and must stay alive until
    this returns: the scanner is killed with the thread that started it. Never throws. */
PluginScanResult scanPluginOutOfProcess (const juce::String& pluginFile);
PluginScanResult scanPluginOutOfProcess (const juce::String& pluginFile, const PluginScanRunnerOptions& options);

/** The Russian text for a scanner that ended with a non-zero exit code. */
juce::String describeScannerExitCode (int exitCode);

/** The Russian text for a scanner that did not end with exit code 0: crash signals read like an
    access violation, other signals like an exit code of 128 + the signal (the shells' convention). */
juce::String describeScannerExit (const platform::ChildExitStatus& status);

/** Turns the text of a result file into descriptions, ok flag and error text. */
PluginScanResult readScanResultFile (const juce::File& resultFile);
}
