#pragma once

#include <juce_core/juce_core.h>

namespace tavolin::platform
{
/** The system's standard VST3 folders (on Linux "~/.vst3", "/usr/lib/vst3", "/usr/local/lib/vst3"),
    whether they exist or not. */
juce::Array<juce::File> standardVst3Folders();

/** A temporary folder that only the current user can enter (mode 0700), created when missing.
    Scan results are written here rather than in the shared temporary folder, where another user
    could plant or read a result file. Returns File() when no such folder can be made safely. */
juce::File privateTemporaryFolder();
}
