#include "platform/FolderListing.h"

#include "platform/Utf8.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace tavolin::platform
{
namespace
{
void addEntry (FolderNames& names, const juce::File& folder, const char* name, std::size_t length, bool isFolder)
{
    if (! isValidUtf8 (name, length))
    {
        if (isFolder)
            names.foldersNotUtf8.add (utf8WithReplacements (name, length));

        return;
    }

    names.entries.push_back ({ folder.getChildFile (juce::String::fromUTF8 (name, (int) length)), isFolder });
}
}

FolderNames readFolderNames (const juce::File& folder)
{
    FolderNames names;
    auto* const dir = ::opendir (folder.getFullPathName().toRawUTF8());

    if (dir == nullptr)
    {
        names.error = errno != 0 ? errno : EIO;
        return names;
    }

    while (const auto* entry = ::readdir (dir))
    {
        const char* const name = entry->d_name;

        if (std::strcmp (name, ".") == 0 || std::strcmp (name, "..") == 0)
            continue;

        // The type comes with the name on most file systems; a mount point reads as the folder it
        // is mounted on, so a mount that does not answer is never asked here.
        switch (entry->d_type)
        {
            case DT_LNK:
            case DT_UNKNOWN: names.undecided.emplace_back (name); break;
            default:         addEntry (names, folder, name, std::strlen (name), entry->d_type == DT_DIR); break;
        }
    }

    ::closedir (dir);
    return names;
}

bool isFolderAt (const juce::File& folder, const std::string& name)
{
    // stat, not lstat: a link to a folder counts as a folder, as in the walks that use this.
    struct stat info {};
    const auto path = folder.getFullPathName().toStdString() + "/" + name;
    return ::stat (path.c_str(), &info) == 0 && S_ISDIR (info.st_mode);
}

std::vector<FolderEntry> listFolder (const juce::File& folder, juce::StringArray* foldersNotUtf8)
{
    auto names = readFolderNames (folder);

    for (const auto& name : names.undecided)
        addEntry (names, folder, name.c_str(), name.size(), isFolderAt (folder, name));

    if (foldersNotUtf8 != nullptr)
        foldersNotUtf8->addArray (names.foldersNotUtf8);

    return std::move (names.entries);
}
}
