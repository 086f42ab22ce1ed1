/*
 * Checks bytes against strict UTF-8 and builds Strings from them. One function judges a single
 * sequence; the validity check and the replacing conversion walk a buffer with it, stepping by the
 * length it returns. That length is at least 1 even for a bad byte, so both walks end.
 */
#include "platform/Utf8.h"

#include <cstring>
#include <string>

namespace tavolin::platform
{
Utf8Sequence readUtf8Sequence (const unsigned char* bytes, std::size_t available)
{
    const auto lead = bytes[0];

    if (lead < 0x80)
        return { 1, true };

    std::size_t length = 0;
    // Limits for the second byte only. The narrowed cases shut out overlong forms (E0 80),
    // surrogates (ED A0 would be U+D800) and values past U+10FFFF (F4 90).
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
        // E2 82 at the buffer's end returns length 2, so both bytes become one replacement.
        if (k >= available)
            return { k, false };

        const auto next = bytes[k];

        // The offending byte is not counted, as it may start its own sequence: E2 41 returns 1 and
        // the 41 is read next.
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

juce::String utf8WithReplacements (const char* data, std::size_t size)
{
    if (data == nullptr || size == 0)
        return {};

    const auto* bytes = reinterpret_cast<const unsigned char*> (data);
    std::string clean;
    clean.reserve (size);

    for (std::size_t i = 0; i < size;)
    {
        const auto sequence = readUtf8Sequence (bytes + i, size - i);

        // Zero is valid UTF-8 but would end a C string early, so it is replaced too.
        if (sequence.valid && bytes[i] != 0)
            clean.append (data + i, sequence.length);
        else
            clean.append ("\xef\xbf\xbd");

        i += sequence.length;
    }

    // Sized: JUCE's unsized constructor counts by decoding and copies by bytes.
    return juce::String::fromUTF8 (clean.data(), (int) clean.size());
}

juce::String utf8WithReplacements (const char* nulTerminated)
{
    return nulTerminated == nullptr ? juce::String() : utf8WithReplacements (nulTerminated, std::strlen (nulTerminated));
}

std::optional<juce::String> stringIfValidUtf8 (const char* nulTerminated)
{
    if (nulTerminated == nullptr)
        return std::nullopt;

    // An empty name passes and gives an empty String, not nullopt.
    const auto size = std::strlen (nulTerminated);

    if (! isValidUtf8 (nulTerminated, size))
        return std::nullopt;

    return juce::String::fromUTF8 (nulTerminated, (int) size);
}
}
