#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <cstring>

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

/** Queued bytes handed to a plug-in in one chunk. JUCE's VST3 host passes a plug-in at most 2048
    events a block and drops the rest, so a longer list goes out in pieces: a queued event takes
    8 or 9 bytes, so a piece holds at most 1024, and the device's MIDI has room beside it. */
constexpr int pieceBytes = 8192;

/** Storage of the buffer a plug-in is handed: a piece, deferred device MIDI (4096) and the chunk's own. */
constexpr int chunkBytes = pieceBytes + 4096 + spareBytes;

/** Bytes of one event in a MidiBuffer: its sample position, its size, then its data. */
constexpr int eventHeaderBytes = (int) (sizeof (std::int32_t) + sizeof (std::uint16_t));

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

inline int eventBytesAt (const juce::MidiBuffer& midi, int offset) noexcept
{
    std::uint16_t size = 0;
    std::memcpy (&size, midi.data.begin() + offset + sizeof (std::int32_t), sizeof (size));
    return eventHeaderBytes + size;
}

inline bool isProgramChangeAt (const juce::MidiBuffer& midi, int offset) noexcept
{
    return eventBytesAt (midi, offset) > eventHeaderBytes && (midi.data[offset + eventHeaderBytes] & 0xf0) == 0xc0;
}

/** Audio thread: appends the events of source from byte offset `from` to chunk (which has chunkBytes
    of storage) until they would take more than pieceBytes, leaving out program changes; returns the
    offset of the first event left. */
inline int appendPiece (juce::MidiBuffer& chunk, const juce::MidiBuffer& source, int from) noexcept
{
    const int end = source.data.size();
    int taken = 0;

    while (from < end)
    {
        const int bytes = eventBytesAt (source, from);

        if (! isProgramChangeAt (source, from))
        {
            if (taken + bytes > pieceBytes)
                break;

            chunk.data.addArray (source.data.begin() + from, bytes);
            taken += bytes;
        }

        from += bytes;
    }

    return from;
}
}
