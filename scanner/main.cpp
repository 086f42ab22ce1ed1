#include "scanner/PluginFileScan.h"

// QuorvanePluginScanner <plug-in file> <result file>: examines one VST3 file in a process of its own,
// so that a plug-in that crashes or hangs takes only this process down.
int main (int argc, char** argv)
{
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    return tavolin::scan::runPluginScan (arguments);
}
