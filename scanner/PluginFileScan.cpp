#include "scanner/PluginFileScan.h"

#include "scanner/ScanResultFormat.h"

#include <exception>

namespace tavolin::scan
{
FileScanOutcome scanPluginFile (const juce::String& pluginFile)
{
    FileScanOutcome outcome;
    juce::KnownPluginList list;
    juce::AudioPluginFormatManager formats;
    formats.addFormat (new juce::VST3PluginFormat());

    try
    {
        for (auto* format : formats.getFormats())
            list.scanAndAddFile (pluginFile, false, outcome.found, *format);
    }
    catch (const std::exception& e)
    {
        // Plug-ins and the hosting code write their texts in UTF-8; juce::String (const char*) would
        // take each byte for a character of its own.
        outcome.error = juce::String::fromUTF8 (e.what());
    }
    catch (...)
    {
        outcome.error = "unknown C++ exception";
    }

    return outcome;
}

int runPluginScan (const juce::StringArray& arguments)
{
    const juce::ScopedJuceInitialiser_GUI juce;

    if (arguments.size() != 2)
        return wrongArgumentCount;

    // Relative paths (typed at a shell) are taken from the working folder; juce::File wants absolute ones.
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto pluginFile = juce::File::isAbsolutePath (arguments[0]) ? arguments[0]
                                                                      : cwd.getChildFile (arguments[0]).getFullPathName();
    const auto resultFile = cwd.getChildFile (arguments[1]);

    auto outcome = scanPluginFile (pluginFile);
    const auto document = createScanResultXml (outcome.found, outcome.error);

    return writeXmlDocumentWhole (*document, resultFile) ? resultWritten : resultNotWritten;
}
}
