#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace tavolin::platform
{
struct FolderEntry
{
    juce::File file;
    /** A folder, or a link to one. */
    bool isFolder = false;
};

/** What a folder holds (hidden entries too, "." and ".." not), in no particular order. A name that is
    not strict UTF-8 is left out: no String holds it faithfully, and JUCE's own listing overruns its
    buffer on some of them. Empty when the folder cannot be read. When `foldersNotUtf8` is given, each
    folder left out for its name is added to it as a text to show (utf8WithReplacements), which names
    no folder. */
std::vector<FolderEntry> listFolder (const juce::File& folder, juce::StringArray* foldersNotUtf8 = nullptr);

/** Whether the folder can be listed at all (it exists, is a folder and may be read). */
bool canListFolder (const juce::File& folder);
}
