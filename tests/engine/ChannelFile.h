/*
 * Builds a temporary channel file and plays the writer against the engine's reader. The
 * constructor writes a 128-byte header and a zeroed ring to disk, then maps the file so that later
 * changes go through shared memory. Tests push frames with writeFrames, which also moves the write
 * position, and read positions and counters back from the header. Known byte patterns in the
 * header show whether the reader wrote where it should not.
 */
#pragma once

#include <juce_core/juce_core.h>

#include "engine/AudioBridgeReader.h"

#include <cstring>

namespace tavolin::test
{
using namespace AudioBridgeHeader;

/** The writer's side of an audio channel file, as Quorvane would keep it: a header and a ring
    of stereo frames, written through its own shared mapping while the engine reads. */
class ChannelFile
{
public:
    struct Header
    {
        std::uint32_t magic = AudioBridgeHeader::magic, version = 2, headerSize = 128, sampleRate = 48000,
                      channels = 2, capacity = 1024;
    };

    explicit ChannelFile (Header header, std::int64_t fileSize = -1)
        : folder (juce::File::createTempFile ("tavolin-channel")),
          capacity (header.capacity)
    {
        folder.createDirectory();
        file = folder.getChildFile ("channel.bin");

        // A stereo frame of floats takes eight bytes, so capacity 1024 gives 128 + 8192 = 8320
        // bytes. A fileSize of zero or more overrides this, so a file can be shorter than its
        // header claims.
        const auto size = fileSize >= 0 ? fileSize : (std::int64_t) (128 + 8 * (std::int64_t) header.capacity);
        juce::MemoryBlock bytes ((size_t) size, true);
        auto* raw = static_cast<std::uint8_t*> (bytes.getData());
        const std::uint32_t fields[] = { header.magic, header.version, header.headerSize, header.sampleRate, header.channels, header.capacity };

        if (size >= 24)
            std::memcpy (raw, fields, sizeof (fields));

        // Writer-owned fields the reader must leave alone.
        for (std::size_t offset : { 24u, 48u, 64u })
            if ((std::int64_t) offset + 8 <= size)
                std::memset (raw + offset, 0xa5, offset == 24 ? 4 : 8);
        for (std::size_t i = 80; i < 128 && (std::int64_t) i < size; ++i)
            raw[i] = (std::uint8_t) i;

        file.replaceWithData (bytes.getData(), bytes.getSize());

        // A file shorter than the header gets no mapping, so header() and everything built on it
        // must not be called then.
        if (size >= 128)
            mapping = std::make_unique<juce::MemoryMappedFile> (file, juce::MemoryMappedFile::readWrite, false);
    }

    ~ChannelFile()
    {
        // Unmapped before the delete, because some systems refuse to remove a file that is still
        // mapped.
        mapping.reset();
        folder.deleteRecursively();
    }

    std::uint8_t* header() const { return static_cast<std::uint8_t*> (mapping->getData()); }

    template <typename T> T get (std::size_t offset) const { T v; std::memcpy (&v, header() + offset, sizeof (T)); return v; }
    template <typename T> void set (std::size_t offset, T v) { std::memcpy (header() + offset, &v, sizeof (T)); }

    /** Writes frames at positions [from, to): left = value(p), right = −value(p). */
    void writeFrames (std::uint64_t from, std::uint64_t to, float (*value) (std::uint64_t) = constantHalf)
    {
        auto* ring = reinterpret_cast<float*> (header() + 128);
        for (auto p = from; p < to; ++p)
        {
            // Positions keep growing and only the index wraps: with capacity 1024, position 1030
            // lands in frame 6, floats 12 and 13. The capacity must not be zero here.
            ring[(p % capacity) * 2] = value (p);
            ring[(p % capacity) * 2 + 1] = -value (p);
        }
        // Stored after the samples it covers, so the position is not moved past frames still to be
        // written.
        set<std::uint64_t> (writePositionOffset, to);
    }

    void setFlags (std::uint32_t flags) { set<std::uint32_t> (flagsOffset, flags); }
    std::uint32_t flags() const { return get<std::uint32_t> (flagsOffset); }
    std::uint64_t readPosition() const { return get<std::uint64_t> (readPositionOffset); }
    std::uint64_t underruns() const { return get<std::uint64_t> (underrunCountOffset); }
    std::uint64_t consumed() const { return get<std::uint64_t> (framesConsumedOffset); }

    bool writerFieldsUntouched() const
    {
        for (std::size_t offset : { 24u, 48u, 64u })
            for (std::size_t i = 0; i < (offset == 24 ? 4u : 8u); ++i)
                if (header()[offset + i] != 0xa5)
                    return false;
        for (std::size_t i = 80; i < 128; ++i)
            if (header()[i] != (std::uint8_t) i)
                return false;
        return true;
    }

    static float constantHalf (std::uint64_t) { return 0.5f; }

    juce::File folder, file;
    std::uint32_t capacity;
    std::unique_ptr<juce::MemoryMappedFile> mapping;
};
}
