#pragma once

#include <juce_core/juce_core.h>

namespace tavolin::platform
{
/** Asks the system to put a closed file's bytes on the disk before it is renamed over an older one,
    so that a power cut cannot leave the new name pointing at an empty file. False when it failed. */
bool syncFileToDisk (const juce::File& file);

/** The same for a folder's entries, so that a rename inside it survives a power cut. */
bool syncFolderToDisk (const juce::File& folder);
}
