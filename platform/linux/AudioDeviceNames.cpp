/*
 * Walks ALSA's list of PCM devices and answers whether the name, description and direction texts
 * are valid UTF-8, stopping after the first device with a bad one.
 */
#include "platform/AudioDeviceNames.h"

#include "platform/Utf8.h"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <cstring>

namespace tavolin::platform
{
bool audioDeviceNamesAreUtf8()
{
    // The same list JUCE's ALSA device type reads, with the same fields.
    void** hints = nullptr;

    // No list means no text that could be invalid, so this counts as true.
    if (::snd_device_name_hint (-1, "pcm", &hints) != 0 || hints == nullptr)
        return true;

    bool allUtf8 = true;

    for (auto** hint = hints; *hint != nullptr && allUtf8; ++hint)
    {
        for (const char* field : { "NAME", "DESC", "IOID" })
        {
            // Null for a field the hint lacks, otherwise an allocated copy the caller must free.
            char* text = ::snd_device_name_get_hint (*hint, field);

            if (text != nullptr)
            {
                allUtf8 = allUtf8 && isValidUtf8 (text, std::strlen (text));
                std::free (text);
            }
        }
    }

    ::snd_device_name_free_hint (hints);
    return allUtf8;
}
}
