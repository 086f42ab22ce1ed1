/*
 * Reads a folder on a detached thread while callers poll for what it has found. A second request
 * for a path still being read joins that read, so a folder that hangs holds one thread, however
 * often it is asked for. The names are published first and links to folders later, under the
 * read's own lock; at the end the read leaves the shared map.
 */
#include "ui/FolderRead.h"

#include "platform/FolderListing.h"
#include "platform/Utf8.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <thread>

namespace tavolin
{
namespace
{
/** The reads still running, by folder path. Never destroyed: a detached read may end after main. */
struct RunningReads
{
    std::mutex lock;
    std::map<juce::String, std::shared_ptr<FolderRead>> byPath;
};

RunningReads& runningReads()
{
    static auto* reads = new RunningReads();
    return *reads;
}

// Natural order puts "Disk 2" before "Disk 10".
void sortByName (juce::Array<juce::File>& folders)
{
    std::sort (folders.begin(), folders.end(), [] (const juce::File& a, const juce::File& b)
               { return a.getFileName().compareNatural (b.getFileName()) < 0; });
}
}

std::shared_ptr<FolderRead> FolderRead::of (const juce::File& folder)
{
    auto& reads = runningReads();
    const std::lock_guard<std::mutex> hold (reads.lock);
    const auto path = folder.getFullPathName();

    if (const auto running = reads.byPath.find (path); running != reads.byPath.end())
        return running->second;

    auto read = std::make_shared<FolderRead> (folder);

    try
    {
        // The thread owns a reference, so the read survives callers that drop theirs. The map's
        // lock is still held here: a quick run cannot erase its entry before the next line adds
        // it, which would leave a finished read there for good.
        std::thread ([read] { read->run(); }).detach();
        reads.byPath[path] = read;
    }
    catch (const std::system_error&)
    {
        // No thread to be had: the folder counts as one that cannot be read.
        const std::lock_guard<std::mutex> holdRead (read->lock);
        read->choices.error = EAGAIN;
        // Ends the caller's wait; as the read was not put in the map, the next request tries
        // again.
        read->namesRead = true;
    }

    return read;
}

int FolderRead::countRunning()
{
    auto& reads = runningReads();
    const std::lock_guard<std::mutex> hold (reads.lock);
    return (int) reads.byPath.size();
}

bool FolderRead::hasNames() const
{
    const std::lock_guard<std::mutex> hold (lock);
    return namesRead;
}

FolderChoices FolderRead::getChoices() const
{
    const std::lock_guard<std::mutex> hold (lock);
    return choices;
}

void FolderRead::run()
{
    // Done without the lock, so hasNames answers at once even while the folder does not.
    const auto names = platform::readFolderNames (folder);

    {
        const std::lock_guard<std::mutex> hold (lock);
        choices.error = names.error;
        choices.foldersNotUtf8 = names.foldersNotUtf8;
        choices.foldersNotUtf8.sortNatural();
        choices.complete = names.undecided.empty();

        for (const auto& entry : names.entries)
            if (entry.isFolder)
                choices.folders.add (entry.file);

        sortByName (choices.folders);
        // Set in the same locked section as the names, so whoever sees it true also finds them and
        // the error.
        namesRead = true;
    }

    // Links are looked at one by one after the names are shown: one that leads onto a mount that
    // does not answer holds only the links after it.
    for (const auto& name : names.undecided)
    {
        if (! platform::isFolderAt (folder, name))
            continue;

        const std::lock_guard<std::mutex> hold (lock);

        if (platform::isValidUtf8 (name.data(), name.size()))
        {
            choices.folders.add (folder.getChildFile (juce::String::fromUTF8 (name.data(), (int) name.size())));
            // Sorting again moves rows, so an index from an earlier copy may now mean another
            // folder.
            sortByName (choices.folders);
        }
        else
        {
            choices.foldersNotUtf8.add (platform::utf8WithReplacements (name.data(), name.size()));
            choices.foldersNotUtf8.sortNatural();
        }
    }

    {
        const std::lock_guard<std::mutex> hold (lock);
        choices.complete = true;
    }

    auto& reads = runningReads();
    const std::lock_guard<std::mutex> hold (reads.lock);
    // From here on a new request for this path reads the folder afresh.
    reads.byPath.erase (folder.getFullPathName());
}
}
