#include "host/PluginCatalogue.h"

#include "bridge/DocumentReader.h"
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

void walkFolder (juce::AudioPluginFormat& format, const juce::File& folder, std::set<platform::FolderIdentity>& visited,
                 juce::StringArray& results)
{
    platform::FolderIdentity identity;

    // Links are followed: a folder seen before under any name is skipped, which ends link cycles.
    if (! platform::getFolderIdentity (folder, identity))
        return;

    if (! visited.insert (identity).second)
        return;

    // Our own listing: JUCE's overruns its buffer on some names that are not UTF-8.
    auto entries = platform::listFolder (folder);
    std::sort (entries.begin(), entries.end(), [] (const auto& a, const auto& b) { return a.file < b.file; });

    for (const auto& entry : entries)
    {
        const auto path = entry.file.getFullPathName();

        if (format.fileMightContainThisPluginType (path))
            results.add (path);
        else if (entry.isFolder)
            walkFolder (format, entry.file, visited, results);
    }
}
}

bool namesAnExistingPlugin (const juce::String& fileOrIdentifier)
{
    if (fileOrIdentifier.isEmpty() || ! platform::isValidUtf8 (fileOrIdentifier))
        return false;

    return ! juce::File::isAbsolutePath (fileOrIdentifier) || juce::File (fileOrIdentifier).exists();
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

juce::StringArray findPluginFiles (juce::AudioPluginFormat& format, const juce::FileSearchPath& searchPath)
{
    juce::StringArray results;
    std::set<platform::FolderIdentity> visited;

    for (int i = 0; i < searchPath.getNumPaths(); ++i)
        walkFolder (format, searchPath[i], visited, results);

    return results;
}

juce::StringArray collectScanFiles (juce::AudioPluginFormat& format, const juce::FileSearchPath& searchPath,
                                    const juce::StringArray& userFolders)
{
    auto files = findPluginFiles (format, searchPath);

    for (const auto& folder : userFolders)
    {
        if (folder.trim().isEmpty())
            continue;

        const auto path = juce::File (folder).getFullPathName();

        if (format.fileMightContainThisPluginType (path))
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

std::optional<juce::Array<juce::PluginDescription>> readCacheFile (const juce::File& cacheFile)
{
    if (! cacheFile.existsAsFile())
        return std::nullopt;

    const auto root = xml::parse (cacheFile);

    // Compared without regard to case like XmlElement::hasTagName, which asserts on a case mismatch.
    if (root == nullptr
        || ! (root->getTagName().equalsIgnoreCase (cacheRootTag) || root->getTagName().equalsIgnoreCase (scan::resultRootTag)))
        return std::nullopt;

    juce::Array<juce::PluginDescription> taken;

    for (auto* child : root->getChildIterator())
    {
        juce::PluginDescription description;

        if (! description.loadFromXml (*child) || description.isInstrument)
            continue;

        const auto& identifier = description.fileOrIdentifier;

        if (! namesAnExistingPlugin (identifier))
            continue;

        taken.add (description);
    }

    return taken;
}
}
