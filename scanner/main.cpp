#include "platform/Folders.h"
#include "platform/Utf8.h"
#include "scanner/PluginFileScan.h"

#include <cstring>

// QuorvanePluginScanner <plug-in file> <result file>: examines one VST3 file in a process of its own,
// so that a plug-in that crashes or hangs takes only this process down.
int main (int argc, char** argv)
{
    for (const auto& change : tavolin::platform::dropEnvironmentNamesNotUtf8())
        juce::Logger::writeToLog ("Scanner: " + change);

    for (const auto& change : tavolin::platform::makeProgramNameAndFolderUtf8 (argv, "QuorvanePluginScanner"))
        juce::Logger::writeToLog ("Scanner: " + change);

    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
    {
        // A path that is not UTF-8 cannot be held by a String, so it cannot name its file: the scanner
        // refuses it as it refuses a wrong argument count, examining and writing nothing.
        const auto length = std::strlen (argv[i]);

        if (! tavolin::platform::isValidUtf8 (argv[i], length))
            return tavolin::scan::wrongArgumentCount;

        arguments.add (juce::String::fromUTF8 (argv[i], (int) length));
    }

    return tavolin::scan::runPluginScan (arguments);
}
