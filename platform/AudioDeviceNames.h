#pragma once

namespace tavolin::platform
{
/** True when every name the system's audio device list gives JUCE is strict UTF-8. On Linux these are
    the ALSA PCM hints (name, description, direction), which any ALSA configuration file (the user's
    ~/.asoundrc too) can fill with any bytes; JUCE's ALSA device type copies them into a String
    unchecked, which overruns its buffer on a lone 0x80 or C0 80. True also when there are none. */
bool audioDeviceNamesAreUtf8();
}
