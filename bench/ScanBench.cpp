// Prints how long the host's own scan job takes over a whole VST3 folder, one scanner process per
// bundle, with a small host and with a host holding a large heap. Not a test: run by hand.
//   scan_bench [folder (default /usr/lib/vst3)] [runs (default 5)] [heap MB (default 300)]
#include "host/PluginCatalogue.h"
#include "host/PluginScanJob.h"
#include "host/PluginScanRunner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
double nowMs()
{
    return juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks()) * 1000.0;
}

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

/** Heap the host holds while it scans, every page touched so that it is really mapped. */
struct HostHeap
{
    explicit HostHeap (size_t megabytes)
    {
        for (size_t i = 0; i < megabytes; ++i)
        {
            auto block = std::make_unique<char[]> (1 << 20);
            std::memset (block.get(), (int) (i & 0x7f) + 1, 1 << 20);
            blocks.push_back (std::move (block));
        }
    }

    std::vector<std::unique_ptr<char[]>> blocks;
};

struct ScanRun
{
    double ms = 0.0;
    int effects = 0;
    int failed = 0;
};

ScanRun scanFolder (const juce::StringArray& files)
{
    const std::atomic<bool> alive { true };
    const auto start = nowMs();
    const auto results = tavolin::runScanJob (files, [] (const juce::String& file)
                                              { return tavolin::scanPluginOutOfProcess (file); },
                                              {}, alive);
    ScanRun run;
    run.ms = nowMs() - start;
    run.effects = results ? results->effects.size() : 0;
    run.failed = results ? results->failedCount : 0;
    return run;
}
}

int main (int argc, char* argv[])
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::File folder (argc > 1 ? argv[1] : "/usr/lib/vst3");
    const int runs = argc > 2 ? juce::jmax (1, std::atoi (argv[2])) : 5;
    const auto heapMb = (size_t) (argc > 3 ? juce::jmax (1, std::atoi (argv[3])) : 300);

    if (! tavolin::getScannerExecutable().existsAsFile())
    {
        std::fprintf (stderr, "scan_bench: %s not found; build QuorvanePluginScanner\n",
                      tavolin::getScannerExecutable().getFullPathName().toRawUTF8());
        return 1;
    }

    juce::VST3PluginFormat format;
    const auto files = tavolin::catalogue::findPluginFiles (format, juce::FileSearchPath (folder.getFullPathName()));

    if (files.isEmpty())
    {
        std::fprintf (stderr, "scan_bench: no VST3 bundles in %s\n", folder.getFullPathName().toRawUTF8());
        return 1;
    }

    std::printf ("Whole-folder scan of %s: %d bundles, one scanner process each, %d runs (medians)\n",
                 folder.getFullPathName().toRawUTF8(), files.size(), runs);

    // Small and large heap alternate, so that a change in machine load touches both alike.
    std::vector<double> small, large;
    ScanRun last;

    for (int r = 0; r < runs; ++r)
    {
        last = scanFolder (files);
        small.push_back (last.ms);

        const HostHeap heap (heapMb);
        large.push_back (scanFolder (files).ms);
    }

    const auto smallMs = median (small);
    const auto largeMs = median (large);
    std::printf ("  effects found %d, failed bundles %d\n", last.effects, last.failed);
    std::printf ("  small host heap:    %8.1f ms  (%5.1f ms per bundle)\n", smallMs, smallMs / files.size());
    std::printf ("  %4zu MB host heap:   %8.1f ms  (%5.1f ms per bundle)\n", heapMb, largeMs, largeMs / files.size());
    std::printf ("  large / small:      %8.3f\n", largeMs / smallMs);
    return 0;
}
