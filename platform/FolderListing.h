#pragma once

#include <juce_core/juce_core.h>

#include <string>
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

/** A folder's names as one read of it gives them, with nothing looked at past the folder itself. */
struct FolderNames
{
    /** 0 when the folder could be read, else why not (ENOENT, ENOTDIR, EACCES, ...). */
    int error = 0;
    /** The entries whose type the read tells (a folder, a mount point on one, a file), as listFolder. */
    std::vector<FolderEntry> entries;
    /** Folders left out for their names, as listFolder's `foldersNotUtf8`. */
    juce::StringArray foldersNotUtf8;
    /** The names (as bytes) of links, and of every entry on a file system that does not tell types:
        only a look at each (isFolderAt) tells, and that look can wait as long as what it leads to. */
    std::vector<std::string> undecided;
};

FolderNames readFolderNames (const juce::File& folder);

/** Whether the entry `name` (bytes) of the folder is a folder, links followed. */
bool isFolderAt (const juce::File& folder, const std::string& name);
}
