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

    const auto size = content.getSize();
    const auto* bytes = static_cast<const unsigned char*> (content.getData());
    const auto utf16 = size >= 2 && ((bytes[0] == 0xff && bytes[1] == 0xfe) || (bytes[0] == 0xfe && bytes[1] == 0xff));

    if (! utf16 && ! isValidUtf8 (bytes, size))
    {
        text = {};
        return false;
    }

    // Decoded as juce::File::loadFileAsString does: a byte-order mark chooses UTF-16, else UTF-8.
    // JUCE's decoder reads one byte past a file that holds only a UTF-8 byte-order mark, so a
    // terminating zero follows the content as it does in JUCE's own stream.
    content.append ("", 1);
    text = juce::String::createStringFromData (content.getData(), (int) size);
    return true;
}
}
