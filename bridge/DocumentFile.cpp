#include "bridge/DocumentReader.h"

#include "platform/Folders.h"

#include <cstring>

namespace tavolin
{
Utf8Sequence readUtf8Sequence (const unsigned char* bytes, std::size_t available)
{
    const auto lead = bytes[0];

    if (lead < 0x80)
        return { 1, true };

    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;

    if (lead >= 0xc2 && lead <= 0xdf)       length = 2;
    else if (lead == 0xe0)                   { length = 3; low = 0xa0; }
    else if (lead == 0xed)                   { length = 3; high = 0x9f; }
    else if (lead >= 0xe1 && lead <= 0xef)  length = 3;
    else if (lead == 0xf0)                   { length = 4; low = 0x90; }
    else if (lead == 0xf4)                   { length = 4; high = 0x8f; }
    else if (lead >= 0xf1 && lead <= 0xf3)  length = 4;
    else                                     return { 1, false };

    for (std::size_t k = 1; k < length; ++k)
    {
        if (k >= available)
            return { k, false };

        const auto next = bytes[k];

        if (k == 1 ? (next < low || next > high) : (next & 0xc0) != 0x80)
            return { k, false };
    }

    return { length, true };
}

bool isValidUtf8 (const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*> (data);

    for (std::size_t i = 0; i < size;)
    {
        const auto sequence = readUtf8Sequence (bytes + i, size - i);

        if (! sequence.valid)
            return false;

        i += sequence.length;
    }

    return true;
}

bool isValidUtf8 (const juce::String& text)
{
    // Counted in bytes: JUCE's own count decodes, and a bad byte can stop it early.
    const auto* bytes = text.toRawUTF8();
    return isValidUtf8 (bytes, std::strlen (bytes));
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
