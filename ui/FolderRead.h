#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <mutex>

namespace tavolin
{
/** What the folder chooser offers inside one folder. The listing is our own: JUCE's file browser
    copies a name that is not UTF-8 into a String unchecked and overruns its buffer. */
struct FolderChoices
{
    /** 0 when the folder could be read, else why not (ENOENT, ENOTDIR, EACCES, ...). */
    int error = 0;
    /** The sub-folders (links to folders too), by name. */
    juce::Array<juce::File> folders;
    /** Sub-folders whose names are not UTF-8, as shown (bad bytes as U+FFFD): they cannot be added. */
    juce::StringArray foldersNotUtf8;
    /** False while links (or entries of a file system that does not tell types) are still looked at. */
    bool complete = true;

    bool readable() const { return error == 0; }
};

/** One read of a folder for the folder chooser, on a detached thread of its own: a folder on a mount
    that does not answer keeps that thread, never the message thread nor a later read of another
    folder. Whoever asks for a folder whose read is still running shares that read, since a second
    one would only wait behind it in the kernel: at most one thread per folder path is ever left
    waiting. Any thread. */
class FolderRead
{
public:
    /** The running read of the folder, or a new one. */
    static std::shared_ptr<FolderRead> of (const juce::File& folder);

    /** How many reads have not come back yet, stuck ones included. */
    static int countRunning();

    const juce::File& getFolder() const { return folder; }

    /** True once the folder's own names have been read (or it could not be); the choices then hold
        every entry whose type the read told. */
    bool hasNames() const;

    /** What has been found so far. */
    FolderChoices getChoices() const;

    explicit FolderRead (const juce::File& folderToRead) : folder (folderToRead) {}

private:
    void run();

    const juce::File folder;
    mutable std::mutex lock;
    bool namesRead = false;
    FolderChoices choices;
};
}
