#include "platform/FolderListing.h"

#include "platform/Utf8.h"

#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace tavolin::platform
{
std::vector<FolderEntry> listFolder (const juce::File& folder, juce::StringArray* foldersNotUtf8)
{
    std::vector<FolderEntry> entries;
    auto* const dir = ::opendir (folder.getFullPathName().toRawUTF8());

    if (dir == nullptr)
        return entries;

    while (const auto* entry = ::readdir (dir))
    {
        const char* const name = entry->d_name;
        const auto length = std::strlen (name);

        if (std::strcmp (name, ".") == 0 || std::strcmp (name, "..") == 0)
            continue;

        // stat, not lstat: a link to a folder counts as a folder, as in the walks that use this.
        struct stat info {};
        const bool isFolder = ::fstatat (::dirfd (dir), name, &info, 0) == 0 && S_ISDIR (info.st_mode);

        if (! isValidUtf8 (name, length))
        {
            if (isFolder && foldersNotUtf8 != nullptr)
                foldersNotUtf8->add (utf8WithReplacements (name, length));

            continue;
        }
        entries.push_back ({ folder.getChildFile (juce::String::fromUTF8 (name, (int) length)), isFolder });
    }

    ::closedir (dir);
    return entries;
}

bool canListFolder (const juce::File& folder)
{
    auto* const dir = ::opendir (folder.getFullPathName().toRawUTF8());

    if (dir == nullptr)
        return false;

    ::closedir (dir);
    return true;
}
}
