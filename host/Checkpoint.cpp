#include "host/Checkpoint.h"

#include "bridge/DocumentReader.h"
#include "bridge/JsonWriter.h"
#include "platform/FileSync.h"
#include "platform/FolderListing.h"
#include "platform/Folders.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolin::checkpoint
{
namespace
{
constexpr const char* damagedSuffix = ".damaged-";
constexpr int maxDamagedCopies = 3;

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

    for (const auto& entry : platform::listFolder (folder))
        if (! entry.isFolder && isTemporaryFileOf (entry.file, file) && isOwnPlainFile (entry.file))
            result.add (entry.file);

    return result;
}

namespace
{
/** The object a text holds, or void. */
juce::var objectOf (const juce::String& text)
{
    juce::var parsed;
    return json::parse (text, parsed).wasOk() && isJsonObject (parsed) ? parsed : juce::var();
}

/** The object of a file, with the text it was read from. */
juce::var readCheckpointText (const juce::File& file, juce::String& text)
{
    if (file == juce::File() || ! readDocumentFile (file, text))
        return {};

    return objectOf (text);
}

/** Writes the text of a checkpoint; `checked` says it is already known to read back as an object. */
juce::String writeCheckpointText (const juce::File& file, const juce::String& text, bool checked)
{
    if (file == juce::File())
        return "No folder for the settings checkpoint";

    // A file the reader would refuse is no checkpoint: the next start would lose it all. Counted in
    // bytes: JUCE's own count decodes, and a bad byte can stop it early.
    const auto* raw = text.toRawUTF8();
    const auto bytes = std::strlen (raw);

    if (bytes > maxDocumentFileBytes)
        return "Settings checkpoint too large";

    const auto folder = file.getParentDirectory();
    const auto created = folder.createDirectory();

    if (created.failed())
        return created.getErrorMessage();

    // A process killed in the middle of a save leaves its hidden temporary file; only one writer runs
    // per file, so whatever is there now is such a leftover.
    removeStaleTemporaryFiles (file);

    juce::TemporaryFile temporary (file, juce::TemporaryFile::useHiddenFile);

    {
        juce::FileOutputStream out (temporary.getFile(), 16384);

        if (out.failedToOpen() || out.getStatus().failed())
            return out.getStatus().getErrorMessage();

        if (! out.write (raw, bytes))
            return "Could not write settings checkpoint";

        out.flush();

        if (out.getStatus().failed())
            return out.getStatus().getErrorMessage();
    }

    // Read back as the next start reads it: the strict reader must take the file's bytes, they must be
    // the text, and that text must hold an object (known already for a text just read from a file).
    juce::String written;

    if (! readDocumentFile (temporary.getFile(), written) || std::strcmp (written.toRawUTF8(), raw) != 0
        || (! checked && objectOf (written).isVoid()))
        return "Settings checkpoint verification failed";

    platform::syncFileToDisk (temporary.getFile());

    if (! temporary.overwriteTargetFileWithTemporary())
        return "Could not replace settings checkpoint";

    platform::syncFolderToDisk (folder);
    return {};
}

/** What the reader counts in a document: its values, its different member names, its widest object. */
struct DocumentCounts
{
    int values = 0;
    int widestObject = 0;
    std::unordered_set<const void*> names; // pooled: one address per name

    void add (const juce::var& value)
    {
        ++values;

        if (const auto* array = value.getArray())
        {
            for (const auto& element : *array)
                add (element);
        }
        else if (auto* object = value.getDynamicObject())
        {
            widestObject = juce::jmax (widestObject, object->getProperties().size());

            for (const auto& property : object->getProperties())
            {
                names.insert (property.name.getCharPointer().getAddress());
                add (property.value);
            }
        }
    }

    bool fit() const
    {
        return values <= maxDocumentValues && widestObject <= maxObjectMembers && (int) names.size() <= maxDocumentNames;
    }
};

/** The time a copy was kept (as written in its name) and its number within that second. */
std::pair<juce::String, int> keptOrder (const juce::File& copy, const juce::String& prefix)
{
    // "<date>-<time>", then "-<number>" from the second copy of a second on.
    const auto parts = juce::StringArray::fromTokens (copy.getFileName().substring (prefix.length()), "-", "");
    return { parts[0] + "-" + parts[1], parts.size() > 2 ? parts[2].getIntValue() : 1 };
}

/** Copies of a damaged `file` kept beside it, oldest first. */
juce::Array<juce::File> findDamagedCopies (const juce::File& file)
{
    juce::Array<juce::File> result;
    const auto prefix = file.getFileName() + damagedSuffix;

    for (const auto& entry : platform::listFolder (file.getParentDirectory()))
        if (! entry.isFolder && entry.file.getFileName().startsWith (prefix) && isOwnPlainFile (entry.file))
            result.add (entry.file);

    // The names end in the time they were kept, and a number when more came in the same second.
    std::sort (result.begin(), result.end(), [&prefix] (const juce::File& a, const juce::File& b)
    {
        return keptOrder (a, prefix) < keptOrder (b, prefix);
    });
    return result;
}

/** A regular file opened for reading without waiting (a pipe put in its place must not block), or -1. */
struct ReadOnlyFile
{
    explicit ReadOnlyFile (const juce::File& file)
        : fd (::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK))
    {
        struct stat info {};

        if (fd >= 0 && (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode)))
        {
            ::close (fd);
            fd = -1;
        }
    }

    ~ReadOnlyFile()
    {
        if (fd >= 0)
            ::close (fd);
    }

    /** Fills the buffer unless the file ends first; the bytes read, or -1. */
    ssize_t readFully (char* buffer, std::size_t size) const
    {
        std::size_t filled = 0;

        while (filled < size)
        {
            const auto got = ::read (fd, buffer + filled, size - filled);

            if (got < 0 && errno == EINTR)
                continue;

            if (got < 0)
                return -1;

            if (got == 0)
                break;

            filled += (std::size_t) got;
        }

        return (ssize_t) filled;
    }

    int fd = -1;

    ReadOnlyFile (const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator= (const ReadOnlyFile&) = delete;
};

/** Whether two files hold the same bytes: a damaged file may be larger than any document the readers
    take, so they are compared piece by piece, to the end. Past a bound they count as the same: a file
    that large is no settings anyone wrote, reading it all would hold the save (and a quit's), and as
    the same it makes no older copy go. */
bool sameBytes (const juce::File& a, const juce::File& b)
{
    const ReadOnlyFile first (a), second (b);

    if (first.fd < 0 || second.fd < 0)
        return false;

    constexpr std::size_t pieceBytes = 1 << 16;
    constexpr std::size_t maxComparedBytes = 4 * maxDocumentFileBytes;
    std::vector<char> aPiece (pieceBytes), bPiece (pieceBytes);

    for (std::size_t compared = 0; compared < maxComparedBytes; compared += pieceBytes)
    {
        const auto aGot = first.readFully (aPiece.data(), pieceBytes);
        const auto bGot = second.readFully (bPiece.data(), pieceBytes);

        if (aGot < 0 || aGot != bGot || std::memcmp (aPiece.data(), bPiece.data(), (std::size_t) aGot) != 0)
            return false;

        if (aGot < (ssize_t) pieceBytes)
            return true;
    }

    return true;
}

bool sameContent (const juce::File& a, const struct stat& aInfo, const juce::File& b)
{
    struct stat bInfo {};

    if (::lstat (b.getFullPathName().toRawUTF8(), &bInfo) != 0)
        return false;

    if (aInfo.st_dev == bInfo.st_dev && aInfo.st_ino == bInfo.st_ino)
        return true;

    return aInfo.st_size == bInfo.st_size && sameBytes (a, b);
}

/** Keeps the bytes of an unreadable `file` under "<name>.damaged-<date>" beside it, once; the copy made,
    or none. */
juce::File keepDamagedFile (const juce::File& file)
{
    struct stat info {};
    const auto path = file.getFullPathName();

    // Only a file this program could have written, and one with something in it.
    if (file == juce::File() || ::lstat (path.toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode)
        || info.st_uid != ::geteuid() || info.st_size == 0)
        return {};

    auto kept = findDamagedCopies (file);

    // A save that failed after keeping it meets the same file again.
    for (const auto& copy : kept)
        if (sameContent (file, info, copy))
            return {};

    const auto prefix = file.getFileName() + damagedSuffix;
    const auto stamp = juce::Time::getCurrentTime().formatted ("%Y%m%d-%H%M%S");
    int number = 0;

    for (const auto& earlier : kept)
        if (const auto order = keptOrder (earlier, prefix); order.first == stamp)
            number = juce::jmax (number, order.second);

    auto copy = file.getSiblingFile (prefix + stamp + (number > 0 ? "-" + juce::String (number + 1) : juce::String()));
    struct stat existing {};

    if (::lstat (copy.getFullPathName().toRawUTF8(), &existing) == 0)
        return {};

    // A second name for the same bytes copies nothing, and the save that replaces the file later only
    // takes the old name away. Where the file system has no such names, a copy.
    if (::link (path.toRawUTF8(), copy.getFullPathName().toRawUTF8()) != 0)
    {
        juce::MemoryBlock content;

        if (! platform::readRegularFile (file, maxDocumentFileBytes, content)
            || ! copy.replaceWithData (content.getData(), content.getSize()))
            return {};
    }

    kept.add (copy);

    while (kept.size() > maxDamagedCopies)
    {
        kept.getReference (0).deleteFile();
        kept.remove (0);
    }

    return copy;
}
}

juce::var readCheckpoint (const juce::File& file)
{
    juce::String text;
    return readCheckpointText (file, text);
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

    return writeCheckpointText (file, checkpointText (value), false);
}

juce::String saveCheckpoint (const juce::File& file, const juce::var& value, juce::Array<juce::File>* keptAside)
{
    if (! isJsonObject (value))
        return "Invalid settings checkpoint";

    juce::String currentText;
    const auto current = readCheckpointText (file, currentText);

    if (! isJsonObject (current))
    {
        // With neither file readable, what the user had is only in their damaged bytes: kept aside
        // before a save replaces them (the backup goes at the save after this one).
        const auto backup = checkpointBackupFile (file);

        if (! isJsonObject (readCheckpoint (backup)))
            for (const auto& damaged : { file, backup })
                if (const auto copy = keepDamagedFile (damaged); copy != juce::File() && keptAside != nullptr)
                    keptAside->add (copy);
    }

    if (isJsonObject (current))
    {
        // Usually the writer's own text, which needs no second reading. A file in another layout that
        // the writer would make too big is kept as it was: it has just been read, so it can be again.
        const auto backupText = json::writtenSize (current, json::Spacing::multiLine) <= maxDocumentFileBytes
                                    ? checkpointText (current) : currentText;

        const auto error = writeCheckpointText (checkpointBackupFile (file), backupText, backupText == currentText);

        if (error.isNotEmpty())
            return error;
    }

    return writeCheckpointFile (file, value);
}

std::vector<DroppedValue> makeCheckpointReadable (juce::var& value)
{
    std::vector<DroppedValue> dropped;

    const auto readable = [&value]
    {
        DocumentCounts counts;
        counts.add (value);
        return counts.fit() && json::writtenSize (value, json::Spacing::multiLine) <= maxDocumentFileBytes;
    };

    if (! isJsonObject (value) || readable())
        return dropped;

    struct Candidate
    {
        DroppedValue where;
        juce::var* slot;
    };

    std::vector<Candidate> candidates;
    auto& members = value.getDynamicObject()->getProperties();

    // The members of the object, and of the objects in its arrays (the racks), as whole values.
    for (const auto& property : members)
    {
        const auto* array = property.value.getArray();

        if (array == nullptr || array->isEmpty() || ! std::all_of (array->begin(), array->end(), isJsonObject))
        {
            candidates.push_back ({ { {}, -1, property.name, 0 }, members.getVarPointer (property.name) });
            continue;
        }

        for (int i = 0; i < array->size(); ++i)
        {
            auto& elementMembers = array->getReference (i).getDynamicObject()->getProperties();

            for (const auto& member : elementMembers)
                candidates.push_back ({ { property.name, i, member.name, 0 }, elementMembers.getVarPointer (member.name) });
        }
    }

    for (auto& candidate : candidates)
        candidate.where.bytes = json::writtenSize (*candidate.slot, json::Spacing::multiLine);

    std::sort (candidates.begin(), candidates.end(),
               [] (const Candidate& a, const Candidate& b) { return a.where.bytes > b.where.bytes; });

    for (auto& candidate : candidates)
    {
        *candidate.slot = juce::var();
        dropped.push_back (candidate.where);

        if (readable())
            break;
    }

    return dropped;
}
}
