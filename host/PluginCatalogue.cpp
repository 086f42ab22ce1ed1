#include "host/PluginCatalogue.h"

#include "bridge/DocumentReader.h"
#include "host/FileCall.h"
#include "platform/FolderListing.h"
#include "platform/Folders.h"
#include "platform/Utf8.h"
#include "scanner/ScanResultFormat.h"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace tavolin::catalogue
{
namespace
{
/** A path as the file system compares names. */
juce::String pathKey (const juce::String& path)
{
    return juce::File::areFileNamesCaseSensitive() ? path : path.toLowerCase();
}

/** What one look at a folder found: its identity and its entries; nothing when it is no folder. */
struct FolderLook
{
    bool isFolder = false;
    platform::FolderIdentity identity;
    std::vector<platform::FolderEntry> entries;
};

FolderLook lookAtFolder (const juce::File& folder)
{
    FolderLook look;

    // Links are followed: a folder seen before under any name is skipped, which ends link cycles.
    if (! platform::getFolderIdentity (folder, look.identity))
        return look;

    look.isFolder = true;

    // Our own listing: JUCE's overruns its buffer on some names that are not UTF-8.
    look.entries = platform::listFolder (folder);
    return look;
}

// The format's own test asks the file system whether the entry exists; one just listed does, so for
// VST3 its name tells, and nothing is asked of a mount that may have stopped answering since.
bool isPluginEntry (juce::AudioPluginFormat& format, const juce::File& file)
{
    if (format.getName() == "VST3")
        return file.hasFileExtension (".vst3");

    return format.fileMightContainThisPluginType (file.getFullPathName());
}

void walkFolder (juce::AudioPluginFormat& format, const juce::File& folder, std::set<platform::FolderIdentity>& visited,
                 juce::StringArray& results, const FolderWaiting& waiting)
{
    if (waiting.keepGoing != nullptr && ! waiting.keepGoing->load())
        return;

    const auto path = folder.getFullPathName();
    auto call = filecall::Call<FolderLook>::start ("folder:" + path, [folder] { return lookAtFolder (folder); });
    auto look = call->waitFor (waiting.timeoutMs);

    if (! look.has_value())
    {
        juce::Logger::writeToLog ("Plug-in scan: left out for now, the folder does not answer: "
                                  + platform::utf8WithReplacements (path.toRawUTF8()));

        if (waiting.unanswered != nullptr)
            waiting.unanswered->add (path);

        if (waiting.whenAnswered)
            call->whenReturned ([whenAnswered = waiting.whenAnswered] (const FolderLook&) { whenAnswered(); });

        return;
    }

    if (! look->isFolder || ! visited.insert (look->identity).second)
        return;

    auto& entries = look->entries;
    std::sort (entries.begin(), entries.end(), [] (const auto& a, const auto& b) { return a.file < b.file; });

    for (const auto& entry : entries)
    {
        if (isPluginEntry (format, entry.file))
            results.add (entry.file.getFullPathName());
        else if (entry.isFolder)
            walkFolder (format, entry.file, visited, results, waiting);
    }
}
}

PluginPresence pluginPresence (const juce::String& fileOrIdentifier, int timeoutMs)
{
    if (fileOrIdentifier.isEmpty() || ! platform::isValidUtf8 (fileOrIdentifier))
        return PluginPresence::absent;

    if (! juce::File::isAbsolutePath (fileOrIdentifier))
        return PluginPresence::present;

    const auto exists = filecall::startExistsCall (fileOrIdentifier)->waitFor (timeoutMs);

    if (! exists.has_value())
        return PluginPresence::unanswered;

    return *exists ? PluginPresence::present : PluginPresence::absent;
}

bool namesAnExistingPlugin (const juce::String& fileOrIdentifier)
{
    return pluginPresence (fileOrIdentifier) == PluginPresence::present;
}

juce::FileSearchPath buildVst3SearchPath (const juce::Array<juce::File>& standardFolders,
                                          const juce::StringArray& userFolders)
{
    // JUCE's search path compares every folder with every other one (and walks each one's parents
    // for each other one): a settings file listing thousands of folders would hold the message thread
    // for minutes. The same rules through a set of the listed paths. File's equality follows the file
    // system's case rule (case-sensitive on Linux).
    juce::Array<juce::File> folders;
    std::unordered_set<juce::String> listed;

    const auto add = [&] (const juce::File& folder)
    {
        if (listed.insert (pathKey (folder.getFullPathName())).second)
            folders.add (folder);
    };

    for (const auto& folder : standardFolders)
        add (folder);

    for (const auto& folder : userFolders)
        if (folder.trim().isNotEmpty())
            add (juce::File (folder));

    // Without every folder that lies inside another one of the list, as removeRedundantPaths leaves it.
    juce::FileSearchPath path;

    for (const auto& folder : folders)
    {
        bool inside = false;

        for (auto child = folder.getFullPathName();;)
        {
            const auto parent = juce::File (child).getParentDirectory().getFullPathName();

            if (parent == child)
                break;

            if (parent.isNotEmpty() && listed.count (pathKey (parent)) != 0)
            {
                inside = true;
                break;
            }

            child = parent;
        }

        if (! inside)
            path.add (folder);
    }

    return path;
}

juce::FileSearchPath getVst3SearchPath (juce::AudioPluginFormat& vst3Format, const juce::StringArray& userFolders)
{
    juce::Array<juce::File> standard;

    // Read as texts: the search path's own File for "~/.vst3" takes the home folder's name unchecked.
    for (const auto& text : juce::StringArray::fromTokens (vst3Format.getDefaultLocationsToSearch().toString(), ";", {}))
        if (const auto folder = platform::expandHomeFolder (text); text.isNotEmpty() && folder != juce::File())
            standard.add (folder);

    standard.addArray (platform::standardVst3Folders());
    return buildVst3SearchPath (standard, userFolders);
}

juce::StringArray findPluginFiles (juce::AudioPluginFormat& format, const juce::FileSearchPath& searchPath,
                                   const FolderWaiting& waiting)
{
    juce::StringArray results;
    std::set<platform::FolderIdentity> visited;

    for (int i = 0; i < searchPath.getNumPaths(); ++i)
        walkFolder (format, searchPath[i], visited, results, waiting);

    return results;
}

juce::StringArray collectScanFiles (juce::AudioPluginFormat& format, const juce::FileSearchPath& searchPath,
                                    const juce::StringArray& userFolders, const FolderWaiting& waiting)
{
    auto files = findPluginFiles (format, searchPath, waiting);

    for (const auto& folder : userFolders)
    {
        if (folder.trim().isEmpty())
            continue;

        const auto path = juce::File (folder).getFullPathName();

        // The walk above has already waited for a folder that does not answer; it is not asked again.
        if (isPluginEntry (format, juce::File (path))
            && ! (waiting.unanswered != nullptr && waiting.unanswered->contains (path))
            && pluginPresence (path, waiting.timeoutMs) == PluginPresence::present)
            files.add (path);
    }

    // Below a folder whose name is not UTF-8 (kept for the run from the settings file) a path cannot
    // be written as itself: the scanner could not open it, nor the cache name it.
    juce::StringArray usable;

    for (const auto& file : withoutRepeats (files))
    {
        if (platform::isValidUtf8 (file))
            usable.add (file);
        else
            juce::Logger::writeToLog ("Plug-in scan: left out, its path is not UTF-8: "
                                      + platform::utf8WithReplacements (file.toRawUTF8()));
    }

    return usable;
}

juce::StringArray withoutRepeats (const juce::StringArray& texts)
{
    juce::StringArray result;
    std::unordered_set<juce::String> seen;

    for (const auto& text : texts)
        if (seen.insert (text).second)
            result.add (text);

    return result;
}

void sortCatalogue (juce::Array<juce::PluginDescription>& catalogue)
{
    std::stable_sort (catalogue.begin(), catalogue.end(),
                      [] (const juce::PluginDescription& a, const juce::PluginDescription& b)
                      { return a.name.compareIgnoreCase (b.name) < 0; });
}

juce::String chooserItemText (const juce::PluginDescription& description)
{
    return description.name + " / VST3";
}

int chooserIdForPlugin (const juce::Array<juce::PluginDescription>& catalogue, const juce::String& identifier)
{
    if (identifier.isEmpty())
        return 0;

    for (int i = catalogue.size(); --i >= 0;)
        if (catalogue.getReference (i).fileOrIdentifier == identifier)
            return i + 1;

    return 0;
}

StatusText scanStartedText (int fileCount)
{
    return { juce::String::fromUTF8 ("Безопасная проверка VST3: ") + juce::String (fileCount)
                 + juce::String::fromUTF8 (" файлов"),
             StatusMeaning::working };
}

StatusText scanProgressText (int fileNumber, int fileCount)
{
    return { juce::String::fromUTF8 ("Проверка VST3: ") + juce::String (fileNumber) + " / " + juce::String (fileCount),
             StatusMeaning::working };
}

StatusText scanSummaryText (int catalogueSize, int failedCount, int instrumentCount,
                            const juce::String& firstFailedFile, const juce::String& firstFailedError)
{
    const auto failures = failedCount > 0
        ? juce::String::fromUTF8 (". Не проверено: ") + juce::String (failedCount) + ". " + firstFailedFile + ": "
              + firstFailedError
        : juce::String();

    if (catalogueSize == 0)
    {
        auto text = juce::String::fromUTF8 ("Аудиоэффекты VST3 не найдены");

        if (instrumentCount > 0)
            text << juce::String::fromUTF8 (". Инструменты: ") << instrumentCount;

        return { text + failures, StatusMeaning::error };
    }

    return { juce::String::fromUTF8 ("Найдено VST3: ") + juce::String (catalogueSize) + failures,
             failedCount > 0 ? StatusMeaning::warning : StatusMeaning::ready };
}

std::unique_ptr<juce::XmlElement> createCacheXml (const juce::Array<juce::PluginDescription>& catalogue)
{
    auto root = std::make_unique<juce::XmlElement> (cacheRootTag);
    root->setAttribute ("version", 1);

    for (const auto& description : catalogue)
        root->addChildElement (description.createXml().release());

    return root;
}

bool writeCacheFile (const juce::File& cacheFile, const juce::Array<juce::PluginDescription>& catalogue)
{
    if (cacheFile == juce::File())
        return false;

    if (! cacheFile.getParentDirectory().createDirectory())
        return false;

    return scan::writeXmlDocumentWhole (*createCacheXml (catalogue), cacheFile);
}

std::optional<juce::Array<juce::PluginDescription>> readCacheFile (const juce::File& cacheFile,
                                                                  juce::Array<juce::PluginDescription>* unanswered,
                                                                  int timeoutMs)
{
    if (! cacheFile.existsAsFile())
        return std::nullopt;

    const auto root = xml::parse (cacheFile);

    // Compared without regard to case like XmlElement::hasTagName, which asserts on a case mismatch.
    if (root == nullptr
        || ! (root->getTagName().equalsIgnoreCase (cacheRootTag) || root->getTagName().equalsIgnoreCase (scan::resultRootTag)))
        return std::nullopt;

    juce::Array<juce::PluginDescription> candidates;

    for (auto* child : root->getChildIterator())
    {
        juce::PluginDescription description;

        if (description.loadFromXml (*child) && ! description.isInstrument)
            candidates.add (description);
    }

    // Every path is asked at once and waited for together: entries on one mount that does not answer
    // cost one wait, not one each.
    std::vector<std::shared_ptr<filecall::Call<bool>>> calls;

    for (const auto& description : candidates)
    {
        const auto& identifier = description.fileOrIdentifier;
        const auto asked = juce::File::isAbsolutePath (identifier) && platform::isValidUtf8 (identifier);
        calls.push_back (asked ? filecall::startExistsCall (identifier) : nullptr);
    }

    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    juce::Array<juce::PluginDescription> taken;

    for (size_t i = 0; i < calls.size(); ++i)
    {
        const auto& description = candidates.getReference ((int) i);

        if (calls[i] == nullptr)
        {
            if (namesAnExistingPlugin (description.fileOrIdentifier))
                taken.add (description);

            continue;
        }

        if (const auto exists = calls[i]->waitUntil (deadline); ! exists.has_value())
        {
            if (unanswered != nullptr)
                unanswered->add (description);
        }
        else if (*exists)
        {
            taken.add (description);
        }
    }

    return taken;
}
}
