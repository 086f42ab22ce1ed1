#pragma once

#include "ui/StatusMeaning.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include "host/FileCall.h"

#include <atomic>
#include <memory>
#include <optional>

/** The catalogue's logic without a window: which VST3 files to scan, how the found effects are
    sorted, offered and summarised, and the cache file "vst3-cache.xml". What asks the file system
    about plug-in paths and folders waits for each answer a bounded time (a folder on a dead network
    share never answers), and belongs on a thread of the host's jobs, not the message thread. */
namespace tavolin::catalogue
{
/** How a walk waits for folders that may not answer. */
struct FolderWaiting
{
    int timeoutMs = filecall::answerTimeoutMs;
    /** When given and cleared, the walk stops before the next folder. */
    std::shared_ptr<const std::atomic<bool>> keepGoing;
    /** Each folder that did not answer in time is added (its full path). */
    juce::StringArray* unanswered = nullptr;
    /** Called on another thread when such a folder answers at last, once for each. */
    std::function<void()> whenAnswered;
};

//==============================================================================
// Search path and folder walk

/** The folders to search: the standard folders, then each user folder not yet listed (paths compared
    as the file system does), without any folder that lies inside another one of the list. */
juce::FileSearchPath buildVst3SearchPath (const juce::Array<juce::File>& standardFolders,
                                          const juce::StringArray& userFolders);

/** buildVst3SearchPath with the format's default folders and the platform's standard VST3 folders. */
juce::FileSearchPath getVst3SearchPath (juce::AudioPluginFormat& vst3Format, const juce::StringArray& userFolders);

/** Every entry the format takes for a plug-in, found by walking each folder of the path in order
    (entries of a folder by name). A plug-in entry is reported without entering it, so a bundle folder
    is one plug-in; other folders are entered. A folder reached a second time (through a symbolic
    link, possibly a link back to its own parent) is not entered again. A folder that does not answer
    in time is left out with what lies below it, and logged. */
juce::StringArray findPluginFiles (juce::AudioPluginFormat& format, const juce::FileSearchPath& searchPath,
                                   const FolderWaiting& waiting = {});

/** The files a scan examines: findPluginFiles over the search path, then each user folder that is
    itself a plug-in, without duplicates (exact text), and without a path that is not strict UTF-8
    (below a user folder so named), which is logged. */
juce::StringArray collectScanFiles (juce::AudioPluginFormat& format, const juce::FileSearchPath& searchPath,
                                    const juce::StringArray& userFolders, const FolderWaiting& waiting = {});

enum class PluginPresence { present, absent, unanswered };

/** Whether a file-or-identifier names a plug-in a catalogue entry may hold: not empty, strict UTF-8
    and, when it is an absolute path, one that exists; unanswered when the file system did not say
    within the time. */
PluginPresence pluginPresence (const juce::String& fileOrIdentifier, int timeoutMs = filecall::answerTimeoutMs);

/** pluginPresence is present. */
bool namesAnExistingPlugin (const juce::String& fileOrIdentifier);

/** The texts in their order, each at its first place only (exact text), in one pass where
    StringArray::removeDuplicates compares every pair. */
juce::StringArray withoutRepeats (const juce::StringArray& texts);

//==============================================================================
// Catalogue and chooser

/** Orders by name without regard to case; equal names keep their order. */
void sortCatalogue (juce::Array<juce::PluginDescription>& catalogue);

/** The chooser text of an entry: its name followed by " / VST3". Entry i has chooser id i + 1. */
juce::String chooserItemText (const juce::PluginDescription& description);

/** Chooser id of the last entry whose file-or-identifier is the identifier (exact text); 0 for none. */
int chooserIdForPlugin (const juce::Array<juce::PluginDescription>& catalogue, const juce::String& identifier);

//==============================================================================
// Status texts

struct StatusText
{
    juce::String text;
    StatusMeaning meaning = StatusMeaning::neutral;
};

StatusText scanStartedText (int fileCount);
StatusText scanProgressText (int fileNumber, int fileCount);

/** The summary after a scan or after reading the cache. */
StatusText scanSummaryText (int catalogueSize, int failedCount, int instrumentCount,
                            const juce::String& firstFailedFile, const juce::String& firstFailedError);

//==============================================================================
// The cache file

inline constexpr const char* cacheFileName = "vst3-cache.xml";
inline constexpr const char* cacheRootTag = "VST3_CACHE";

std::unique_ptr<juce::XmlElement> createCacheXml (const juce::Array<juce::PluginDescription>& catalogue);

/** Replaces the cache file as a whole (creating its folder); false when it could not. */
bool writeCacheFile (const juce::File& cacheFile, const juce::Array<juce::PluginDescription>& catalogue);

/** The usable entries of a cache file: effects whose file-or-identifier namesAnExistingPlugin. std::nullopt when the file is missing, is not XML, or its root is
    neither "VST3_CACHE" nor the scanner's "PLUGIN_SCAN_RESULTS". The paths are asked all at once and
    waited for together; the effects whose path did not answer in that time go to `unanswered`. */
std::optional<juce::Array<juce::PluginDescription>> readCacheFile (const juce::File& cacheFile,
                                                                  juce::Array<juce::PluginDescription>* unanswered = nullptr,
                                                                  int timeoutMs = filecall::answerTimeoutMs);
}
