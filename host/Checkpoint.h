#pragma once

#include <juce_core/juce_core.h>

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
    `file`. No backup. */
juce::String writeCheckpointFile (const juce::File& file, const juce::var& value);

/** Backs up the current readable content of `file`, then writes `value`. */
juce::String saveCheckpoint (const juce::File& file, const juce::var& value);

/** The text a checkpoint file holds for `value`. */
juce::String checkpointText (const juce::var& value);

/** Hidden temporary files that an earlier writer of `file` left behind when its process died. */
juce::Array<juce::File> findStaleTemporaryFiles (const juce::File& file);

/** Deletes them. Only while no other writer of `file` runs. */
void removeStaleTemporaryFiles (const juce::File& file);
}
