#include "bridge/DocumentReader.h"

#include "platform/Folders.h"

namespace tavolin
{
bool readDocumentFile (const juce::File& file, juce::String& text)
{
    juce::MemoryBlock content;

    if (! platform::readRegularFile (file, maxDocumentFileBytes, content))
    {
        text = {};
        return false;
    }

    // Decoded as juce::File::loadFileAsString does: a byte-order mark chooses UTF-16, else UTF-8.
    text = juce::String::createStringFromData (content.getData(), (int) content.getSize());
    return true;
}
}
