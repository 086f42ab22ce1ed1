#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include "platform/MappedFileGuard.h"

#include <cstdint>
#include <memory>

namespace tavolin
{
/** Layout of the audio channel file that Quorvane writes: a 128-byte little-endian header
    followed by a ring of stereo float frames. */
namespace AudioBridgeHeader
{
constexpr std::uint32_t magic = 0x48434451u; // the bytes "QDCH" read as a little-endian u32
constexpr std::size_t size = 128;

constexpr std::size_t magicOffset = 0;
constexpr std::size_t versionOffset = 4;
constexpr std::size_t headerSizeOffset = 8;
constexpr std::size_t sampleRateOffset = 12;
constexpr std::size_t channelsOffset = 16;
constexpr std::size_t capacityOffset = 20;
constexpr std::size_t flagsOffset = 28;
constexpr std::size_t writePositionOffset = 32;
constexpr std::size_t readPositionOffset = 40;
constexpr std::size_t underrunCountOffset = 56;
constexpr std::size_t framesConsumedOffset = 72;

constexpr std::uint32_t flagActive = 1u << 0;
constexpr std::uint32_t flagPlaying = 1u << 1;
constexpr std::uint32_t flagSuspended = 1u << 2;
constexpr std::uint32_t flagUnderrun = 1u << 3;

constexpr int fadeFrames = 64;
}

/** Reader side of an open audio channel: owns the shared read-write mapping of the file.
    The mix runs on the audio thread only while the engine's bridge gate is claimed; the
    getters run on other threads under the engine's bridge lock. Header fields are read and
    written as single aligned accesses, counters and flags with atomic read-modify-write.
    A writer that shortens the file while it is open does not end the host: the pages past the
    new end read as zeros (the channel falls silent, its header reads as inactive) until the
    channel is opened again. */
class AudioBridgeReader
{
public:
    ~AudioBridgeReader();

    /** Audio thread: adds up to numSamples frames of the ring to output (channel 0 left,
        channel 1 right) and moves the read position. Never allocates or calls the system. */
    void mixAudioBridge (juce::AudioBuffer<float>& output, int numSamples) noexcept;

    std::uint32_t getSampleRate() const noexcept;
    std::uint32_t getVersion() const noexcept { return version; }
    std::uint32_t getCapacity() const noexcept { return capacity; }

    /** (write − read) / capacity clamped to 0..1; 0 when the read position is ahead. */
    double getFill() const noexcept;
    std::uint64_t getUnderruns() const noexcept;
    bool isActive() const noexcept;
    bool isPlaying() const noexcept;

private:
    friend std::unique_ptr<AudioBridgeReader> openAudioBridge (const juce::File&, juce::String&);
    AudioBridgeReader (std::unique_ptr<juce::MemoryMappedFile> mapping, std::uint32_t capacity, std::uint32_t version);

    std::unique_ptr<juce::MemoryMappedFile> mapping;
    // A writer that shortens the file would otherwise end the host at the next chunk.
    const platform::MappedFileGuard guard;
    std::uint8_t* header = nullptr;
    const float* samples = nullptr;
    const std::uint32_t capacity;
    const std::uint32_t version;
    int fadeIn = AudioBridgeHeader::fadeFrames;

    JUCE_DECLARE_NON_COPYABLE (AudioBridgeReader)
};

/** Message or bridge thread: maps and validates the file. On failure returns nothing and sets
    error to the Russian text the bridge reports. */
std::unique_ptr<AudioBridgeReader> openAudioBridge (const juce::File& file, juce::String& error);
}
