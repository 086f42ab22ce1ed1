#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <vector>

/** Crash-safe files holding one JSON object ("settings.json"): the writer never touches the real file
    until a complete, verified copy exists beside it, keeps the last good content as "<name>.bak", and the
    readers fall back to that backup. Free functions without state; any thread, but calls for the same
    file must not overlap. They never throw, log or show anything: failures come back as error texts
    (empty for success), reading failures as void. */
namespace tavolin::checkpoint
{
/** The JSON object stored in `file`, or void (missing, unreadable, torn, or not an object). */
juce::var readCheckpoint (const juce::File& file);

/** The backup beside `file`: its whole name with ".bak" appended. */
juce::File checkpointBackupFile (const juce::File& file);

/** The object of `file`, else the object of its backup, else void. */
juce::var readCheckpointWithFallback (const juce::File& file);

/** Writes one checkpoint through a hidden temporary file, read back and checked before it replaces
    `file`. No backup. A text the readers would refuse for its size is not written ("Settings checkpoint
    too large"). */
juce::String writeCheckpointFile (const juce::File& file, const juce::var& value);

/** Backs up the current readable content of `file`, then writes `value`. The backup is the writer's text
    of that content, or the content as it was when the writer's text would be too large to read. When
    neither `file` nor its backup can be read, each of them that holds anything is first kept as it is
    under its name with ".damaged-" and the date appended (the last three such copies of each stay); the
    copies made are added to `keptAside` when given. */
juce::String saveCheckpoint (const juce::File& file, const juce::var& value, juce::Array<juce::File>* keptAside = nullptr);

/** The text a checkpoint file holds for `value`. */
juce::String checkpointText (const juce::var& value);

/** A member left out of a checkpoint: `member` of the object, or of element `element` of its array
    `array`. */
struct DroppedValue
{
    juce::Identifier array;
    int element = -1;
    juce::Identifier member;
    std::size_t bytes = 0;
};

/** Makes `value` (an object) one whose checkpoint the readers accept again: when its text is larger than
    a document may be, or it holds more values or different member names than one may, its biggest members (those of the object and
    of the objects in its arrays) become null, biggest first, until it fits. What was dropped, in that
    order; nothing for a value that fits. A file that was read can hold more than it takes to write back
    (the layout adds a line per value), and a save that can never be read would fail every time. */
std::vector<DroppedValue> makeCheckpointReadable (juce::var& value);

/** Hidden temporary files that an earlier writer of `file` left behind when its process died. */
juce::Array<juce::File> findStaleTemporaryFiles (const juce::File& file);

/** Deletes them. Only while no other writer of `file` runs. */
void removeStaleTemporaryFiles (const juce::File& file);
}
