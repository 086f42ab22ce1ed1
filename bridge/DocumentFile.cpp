#include "bridge/DocumentReader.h"

#include "platform/Folders.h"

namespace tavolin
{
namespace
{
/** Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no sequence cut short.
    JUCE's own check lets some of these through. */
bool isValidUtf8 (const unsigned char* bytes, std::size_t size)
{
    std::size_t i = 0;

    while (i < size)
    {
        const auto lead = bytes[i];

        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xbf;

        if (lead >= 0xc2 && lead <= 0xdf)       length = 2;
        else if (lead == 0xe0)                   { length = 3; low = 0xa0; }
        else if (lead == 0xed)                   { length = 3; high = 0x9f; }
        else if (lead >= 0xe1 && lead <= 0xef)  length = 3;
        else if (lead == 0xf0)                   { length = 4; low = 0x90; }
        else if (lead == 0xf4)                   { length = 4; high = 0x8f; }
        else if (lead >= 0xf1 && lead <= 0xf3)  length = 4;
        else                                     return false;

        if (size - i < length || bytes[i + 1] < low || bytes[i + 1] > high)
            return false;

        for (std::size_t k = 2; k < length; ++k)
            if ((bytes[i + k] & 0xc0) != 0x80)
                return false;

        i += length;
    }

    return true;
}
}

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
