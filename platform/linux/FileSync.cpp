/*
 * Flushes a file or folder to disk through a short-lived descriptor, reporting false when opening
 * or fsync fails.
 */
#include "platform/FileSync.h"

#include <fcntl.h>
#include <unistd.h>

namespace tavolin::platform
{
namespace
{
bool syncPath (const juce::File& path, int flags)
{
    const int fd = ::open (path.getFullPathName().toRawUTF8(), flags | O_CLOEXEC);

    if (fd < 0)
        return false;

    const bool ok = ::fsync (fd) == 0;
    ::close (fd);
    return ok;
}
}

bool syncFileToDisk (const juce::File& file)
{
    return syncPath (file, O_RDONLY);
}

bool syncFolderToDisk (const juce::File& folder)
{
    // A folder's own sync covers its entries, such as a new or renamed file's name.
    return syncPath (folder, O_RDONLY | O_DIRECTORY);
}
}
