/*
 * Maps an audio channel file, checks its header and answers questions about the channel's state.
 * openAudioBridge is the only way in: it validates the header and then hands the mapping to the
 * private constructor, so the getters repeat none of its checks. They load their fields from
 * shared memory on each call, while capacity and version stay as read at opening.
 */
#include "engine/AudioBridgeReader.h"

#include "engine/AudioBridgeFields.h"

namespace tavolin
{
namespace fields = audio_bridge_fields;
using namespace AudioBridgeHeader;

// The guard and the pointers go through the member, because mappingToOwn is empty once moved from.
// The mapping is declared first, so it is destroyed last, after the guard.
AudioBridgeReader::AudioBridgeReader (std::unique_ptr<juce::MemoryMappedFile> mappingToOwn,
                                      std::uint32_t capacityInFrames, std::uint32_t headerVersion)
    : mapping (std::move (mappingToOwn)),
      guard (mapping->getData(), mapping->getSize()),
      header (static_cast<std::uint8_t*> (mapping->getData())),
      samples (reinterpret_cast<const float*> (header + AudioBridgeHeader::size)),
      capacity (capacityInFrames),
      version (headerVersion)
{
}

AudioBridgeReader::~AudioBridgeReader() = default;

std::uint32_t AudioBridgeReader::getSampleRate() const noexcept
{
    return fields::load<std::uint32_t> (header, sampleRateOffset);
}

double AudioBridgeReader::getFill() const noexcept
{
    const auto write = fields::load<std::uint64_t> (header, writePositionOffset);
    const auto read = fields::load<std::uint64_t> (header, readPositionOffset);

    // The subtraction is unsigned, so a read position ahead of the write position would wrap to a
    // huge fill. With write 1000, read 744 and capacity 1024 the result is 256 / 1024 = 0.25.
    if (capacity == 0 || read > write)
        return 0.0;

    return juce::jlimit (0.0, 1.0, (double) (write - read) / (double) capacity);
}

std::uint64_t AudioBridgeReader::getUnderruns() const noexcept
{
    return fields::load<std::uint64_t> (header, underrunCountOffset);
}

bool AudioBridgeReader::isActive() const noexcept
{
    return (fields::load<std::uint32_t> (header, flagsOffset) & flagActive) != 0;
}

bool AudioBridgeReader::isPlaying() const noexcept
{
    return (fields::load<std::uint32_t> (header, flagsOffset) & flagPlaying) != 0;
}

std::unique_ptr<AudioBridgeReader> openAudioBridge (const juce::File& file, juce::String& error)
{
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
    {
        error = juce::String::fromUTF8 ("Аудиоканал Quorvane не найден");
        return {};
    }

    // Writable because mixing moves the read position in the header; false asks for a
    // non-exclusive mapping.
    auto mapping = std::make_unique<juce::MemoryMappedFile> (file, juce::MemoryMappedFile::readWrite, false);
    const auto mappedBytes = (std::uint64_t) mapping->getSize();

    if (mapping->getData() == nullptr || mappedBytes < AudioBridgeHeader::size)
    {
        error = juce::String::fromUTF8 ("Не удалось открыть аудиоканал Quorvane");
        return {};
    }

    const auto* header = static_cast<const std::uint8_t*> (mapping->getData());
    const auto version = fields::load<std::uint32_t> (header, versionOffset);
    const auto channels = fields::load<std::uint32_t> (header, channelsOffset);
    const auto capacity = fields::load<std::uint32_t> (header, capacityOffset);

    // 64-bit arithmetic: a huge capacity must not wrap around and pass the size check.
    const std::uint64_t neededBytes = (std::uint64_t) AudioBridgeHeader::size + (std::uint64_t) channels * capacity * 4u;

    // Requiring two channels also bounds neededBytes to about 32 GiB, far from 64-bit overflow. A
    // capacity of 48000 needs 128 + 2 × 48000 × 4 = 384128 bytes; a longer file passes too.
    const bool valid = fields::load<std::uint32_t> (header, magicOffset) == magic
                    && (version == 1 || version == 2)
                    && fields::load<std::uint32_t> (header, headerSizeOffset) == AudioBridgeHeader::size
                    && channels == 2
                    && capacity != 0
                    && mappedBytes >= neededBytes;

    if (! valid)
    {
        error = juce::String::fromUTF8 ("Версия аудиоканала Quorvane не поддерживается");
        return {};
    }

    // The constructor is private: this friend may call it, std::make_unique may not.
    return std::unique_ptr<AudioBridgeReader> (new AudioBridgeReader (std::move (mapping), capacity, version));
}
}
