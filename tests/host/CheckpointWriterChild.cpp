// Saves checkpoint versions start, start + 1, ... into a file until it is killed.

#include "host/Checkpoint.h"

#include "CheckpointVersions.h"

#include <cstdio>

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf (stderr, "usage: CheckpointWriterChild <file> <first version>\n");
        return 2;
    }

    const juce::File file (juce::String::fromUTF8 (argv[1]));

    // Tells the test that the saves begin now.
    std::fputc ('+', stdout);
    std::fflush (stdout);

    for (auto version = juce::String (argv[2]).getLargeIntValue();; ++version)
    {
        const auto error = tavolin::checkpoint::saveCheckpoint (file, makeCheckpointVersion (version));

        if (error.isNotEmpty())
        {
            std::fprintf (stderr, "%s\n", error.toRawUTF8());
            return 1;
        }

        // One byte per finished save, so the test can time its kills by this machine's pace.
        std::fputc ('.', stdout);
        std::fflush (stdout);
    }
}
