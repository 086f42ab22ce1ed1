#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace tavolin::scan
{
/** Exit codes of QuorvanePluginScanner. Any other code (or a signal) means the process was ended by
    a fault inside the plug-in, and no result file was written. */
enum ScannerExitCode
{
    resultWritten = 0,
    wrongArgumentCount = 2,
    resultNotWritten = 3
};

/** What examining one VST3 file found: the descriptions in the order JUCE reported them, and the text
    of an exception thrown while examining it ("unknown C++ exception" for a non-standard one). */
struct FileScanOutcome
{
    juce::OwnedArray<juce::PluginDescription> found;
    juce::String error;
};

/** Loads the plug-in file in this process and lists what it holds. A plug-in that crashes or hangs
    takes the calling process with it: only the scanner program calls this. */
FileScanOutcome scanPluginFile (const juce::String& pluginFile);

/** The scanner program: arguments are the plug-in file and the result file (without the program
    name). Returns a ScannerExitCode. */
int runPluginScan (const juce::StringArray& arguments);
}
