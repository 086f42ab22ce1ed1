#include "host/Checkpoint.h"

#include "bridge/DocumentReader.h"
#include "bridge/JsonWriter.h"
#include "platform/FileSync.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tavolin::checkpoint
{
namespace
{
bool isJsonObject (const juce::var& value)
{
    return value.getDynamicObject() != nullptr;
}

// juce::TemporaryFile with useHiddenFile names its file "." + name + "_temp" + hex digits + extension.
bool isTemporaryFileOf (const juce::File& candidate, const juce::File& target)
{
    const auto prefix = "." + target.getFileNameWithoutExtension() + "_temp";
    const auto extension = target.getFileExtension();
    const auto name = candidate.getFileName();

    if (! name.startsWith (prefix) || ! name.endsWith (extension))
        return false;

    const auto middle = name.substring (prefix.length(), name.length() - extension.length());
    return middle.isNotEmpty() && middle.containsOnly ("0123456789abcdefABCDEF");
}

// Only what this program could have written: a plain file of this user, never a link or another's file.
bool isOwnPlainFile (const juce::File& candidate)
{
    struct stat info {};
    return ::lstat (candidate.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode)
           && info.st_uid == ::geteuid();
}
}

void removeStaleTemporaryFiles (const juce::File& file)
{
    for (auto& stale : findStaleTemporaryFiles (file))
        stale.deleteFile();
}

juce::String checkpointText (const juce::var& value)
{
    return json::toString (value, json::Spacing::multiLine);
}

juce::Array<juce::File> findStaleTemporaryFiles (const juce::File& file)
{
    juce::Array<juce::File> result;
    const auto folder = file.getParentDirectory();

    if (file == juce::File() || ! folder.isDirectory())
        return result;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
        if (isTemporaryFileOf (entry.getFile(), file) && isOwnPlainFile (entry.getFile()))
            result.add (entry.getFile());

    return result;
}

juce::var readCheckpoint (const juce::File& file)
{
    if (file == juce::File())
        return {};

    juce::String text;
    juce::var parsed;

    if (! readDocumentFile (file, text) || json::parse (text, parsed).failed())
        return {};

    return isJsonObject (parsed) ? parsed : juce::var();
}

juce::File checkpointBackupFile (const juce::File& file)
{
    if (file == juce::File())
        return {};

    return file.getSiblingFile (file.getFileName() + ".bak");
}

juce::var readCheckpointWithFallback (const juce::File& file)
{
    auto value = readCheckpoint (file);
    return value.isVoid() ? readCheckpoint (checkpointBackupFile (file)) : value;
}

juce::String writeCheckpointFile (const juce::File& file, const juce::var& value)
{
    if (! isJsonObject (value))
        return "Invalid settings checkpoint";

    if (file == juce::File())
        return "No folder for the settings checkpoint";

    const auto folder = file.getParentDirectory();
    const auto created = folder.createDirectory();

    if (created.failed())
        return created.getErrorMessage();

    // A process killed in the middle of a save leaves its hidden temporary file; only one writer runs
    // per file, so whatever is there now is such a leftover.
    removeStaleTemporaryFiles (file);

    const auto text = checkpointText (value);
    juce::TemporaryFile temporary (file, juce::TemporaryFile::useHiddenFile);

    {
        juce::FileOutputStream out (temporary.getFile(), 16384);

        if (out.failedToOpen() || out.getStatus().failed())
            return out.getStatus().getErrorMessage();

        if (! out.write (text.toRawUTF8(), text.getNumBytesAsUTF8()))
            return "Could not write settings checkpoint";

        out.flush();

        if (out.getStatus().failed())
            return out.getStatus().getErrorMessage();
    }

    if (temporary.getFile().loadFileAsString() != text || readCheckpoint (temporary.getFile()).isVoid())
        return "Settings checkpoint verification failed";

    platform::syncFileToDisk (temporary.getFile());

    if (! temporary.overwriteTargetFileWithTemporary())
        return "Could not replace settings checkpoint";

    platform::syncFolderToDisk (folder);
    return {};
}

juce::String saveCheckpoint (const juce::File& file, const juce::var& value)
{
    if (! isJsonObject (value))
        return "Invalid settings checkpoint";

    const auto current = readCheckpoint (file);

    if (isJsonObject (current))
    {
        const auto error = writeCheckpointFile (checkpointBackupFile (file), current);

        if (error.isNotEmpty())
            return error;
    }

    return writeCheckpointFile (file, value);
}
}
