// The start-up's work on the user's plug-in folders against their number: reading them from the
// settings, building the search path and collecting the files to scan (all on the message thread).
// Folders that do not exist, as a settings file copied from another machine would name.
//
//   plugin_folders_bench              1,000, 5,000 and 20,000 folders
//   plugin_folders_bench 20000        that many only

#include "bridge/DocumentReader.h"
#include "host/PluginCatalogue.h"
#include "host/SettingsValues.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

double millisecondsSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

juce::String settingsWithFolders (int count)
{
    juce::StringArray folders;

    // Every tenth one repeats an earlier folder, as a list edited by hand might.
    for (int i = 0; i < count; ++i)
        folders.add ("\"/nonexistent/vst3/folder-" + juce::String (i % 10 == 9 ? i - 5 : i) + "\"");

    return "{\"pluginFolders\": [" + folders.joinIntoString (", ") + "]}";
}
}

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    std::vector<int> counts;

    for (int i = 1; i < argc; ++i)
        counts.push_back (std::atoi (argv[i]));

    if (counts.empty())
        counts = { 1000, 5000, 20000 };

    juce::VST3PluginFormat format;
    std::printf ("%8s %8s %12s %14s %14s\n", "folders", "kept", "read ms", "path ms", "collect ms");

    for (const auto count : counts)
    {
        juce::var settings;

        if (tavolin::json::parse (settingsWithFolders (count), settings).failed())
        {
            std::fprintf (stderr, "plugin_folders_bench: the settings of %d folders did not read\n", count);
            return 1;
        }

        auto start = Clock::now();
        const auto folders = tavolin::settings::readPluginFolders (settings["pluginFolders"]);
        const auto readMs = millisecondsSince (start);

        start = Clock::now();
        const auto path = tavolin::catalogue::getVst3SearchPath (format, folders);
        const auto pathMs = millisecondsSince (start);

        start = Clock::now();
        const auto files = tavolin::catalogue::collectScanFiles (format, path, folders);
        const auto collectMs = millisecondsSince (start);

        std::printf ("%8d %8d %12.1f %14.1f %14.1f\n", count, folders.size(), readMs, pathMs, collectMs);
        std::fflush (stdout);
    }

    return 0;
}
