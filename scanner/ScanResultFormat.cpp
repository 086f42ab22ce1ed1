/*
 * Builds the scan result as an XML tree in memory and puts a finished tree on disk. The two
 * functions share no state: the caller passes the tree from the first to the second.
 */
#include "scanner/ScanResultFormat.h"

namespace tavolin::scan
{
std::unique_ptr<juce::XmlElement> createScanResultXml (const juce::OwnedArray<juce::PluginDescription>& found,
                                                       const juce::String& error)
{
    auto root = std::make_unique<juce::XmlElement> (resultRootTag);

    if (error.isNotEmpty())
        root->setAttribute (errorAttribute, error);

    // createXml returns an owning pointer; release hands the child over, because the root deletes
    // its children.
    for (auto* description : found)
        root->addChildElement (description->createXml().release());

    return root;
}

bool writeXmlDocumentWhole (const juce::XmlElement& document, const juce::File& target)
{
    const auto text = document.toString();
    const auto* utf8 = text.toRawUTF8();
    // Counts bytes, not characters, so it can be compared with the file's length.
    const auto size = std::strlen (utf8);

    juce::TemporaryFile temporary (target, juce::TemporaryFile::useHiddenFile);

    {
        // The inner scope closes the stream before the size check and the move.
        juce::FileOutputStream out (temporary.getFile(), 16384);

        if (! out.openedOk())
            return false;

        if (! out.write (utf8, size))
            return false;

        out.flush();

        if (out.getStatus().failed())
            return false;
    }

    // A short write during the final flush is not reported by the stream: compare what landed.
    if (temporary.getFile().getSize() != (juce::int64) size)
        return false;

    return temporary.overwriteTargetFileWithTemporary();
}
}
