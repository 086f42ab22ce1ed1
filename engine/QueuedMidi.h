#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

/** The slots' MIDI queues (queued, controllers, held, chunk) hold program changes and controllers at
    sample 0 only, so adding events behind a queue's is a plain append of their bytes: the order
    MidiBuffer::addEvent gives, without its search from the start for every event, which makes a list
    of thousands of same-time controllers cost the square of its length. */
namespace tavolin::queuedmidi
{
/** Storage every queue gets in prepareToPlay; the audio thread's swaps pass it around, never shrink it. */
constexpr int reservedBytes = 4096;

/** Room a sender leaves free behind what it queued, for the device MIDI the audio thread adds to a chunk. */
constexpr int spareBytes = 2048;

/** Events at sample 0, built in time linear in their number (sender threads). */
class Builder
{
public:
    void add (const juce::uint8* data, int numBytes)
    {
        single.clear();
        single.addEvent (data, numBytes, 0);
        events.data.addArray (single.data.begin(), single.data.size());
    }

    void add (const juce::MidiMessage& message) { add (message.getRawData(), message.getRawDataSize()); }

    juce::MidiBuffer events;

private:
    juce::MidiBuffer single;
};

/** Sender side, under the slot's spin lock: appends, leaving spareBytes free behind. */
inline void append (juce::MidiBuffer& queue, const juce::MidiBuffer& events)
{
    queue.ensureSize ((size_t) (queue.data.size() + events.data.size() + spareBytes));
    queue.data.addArray (events.data.begin(), events.data.size());
}

/** Audio thread: appends only when the result stays within the reserve less spareBytes, so nothing is
    allocated; false when the events must wait for a later chunk. */
inline bool appendWithinReserve (juce::MidiBuffer& queue, const juce::MidiBuffer& events)
{
    if (queue.data.size() + events.data.size() > reservedBytes - spareBytes)
        return false;

    queue.data.addArray (events.data.begin(), events.data.size());
    return true;
}
}
