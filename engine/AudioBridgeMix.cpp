// Audio thread only.
#include "engine/AudioBridgeReader.h"

#include "engine/AudioBridgeFields.h"

namespace tavolin
{
namespace fields = audio_bridge_fields;
using namespace AudioBridgeHeader;

// Adds the ring's frames to what output already holds. Positions count frames without wrapping;
// only the sample index is taken modulo capacity.
void AudioBridgeReader::mixAudioBridge (juce::AudioBuffer<float>& output, int numSamples) noexcept
{
    if (numSamples <= 0)
        return;

    const auto write = fields::load<std::uint64_t> (header, writePositionOffset);
    auto read = fields::load<std::uint64_t> (header, readPositionOffset);
    const auto flags = fields::load<std::uint32_t> (header, flagsOffset);

    if ((flags & flagActive) == 0 || (flags & flagSuspended) != 0)
        return;

    if ((flags & flagPlaying) == 0)
    {
        // Drops the backlog while not playing, so playback resumes with frames written afterwards,
        // faded in.
        fields::store<std::uint64_t> (header, readPositionOffset, write);
        fadeIn = fadeFrames;
        return;
    }

    std::uint64_t available = 0;

    // A read position ahead of write leaves available at 0, so the unsigned subtraction cannot
    // wrap.
    if (write >= read)
    {
        if (write - read > capacity)
            read = write; // the writer lapped the ring: drop what it overwrote
        else
            available = write - read;
    }

    const int m = (int) std::min<std::uint64_t> ((std::uint64_t) numSamples, available);
    // Fades out only when the ring runs short. With 512 samples wanted, 300 available and a
    // fadeFrames of 64, the fade covers frames 236 to 299.
    const int fadeStart = m < numSamples ? std::max (0, m - fadeFrames) : m;
    const int fadeLength = std::max (1, m - fadeStart);

    auto* left = output.getNumChannels() > 0 ? output.getWritePointer (0) : nullptr;
    auto* right = output.getNumChannels() > 1 ? output.getWritePointer (1) : nullptr;

    for (int i = 0; i < m; ++i)
    {
        const auto index = (std::size_t) ((read + (std::uint64_t) i) % capacity);
        float gain = 1.0f;

        if (fadeIn > 0)
        {
            // Starts at 0 and carries on across blocks, since fadeIn outlives the call.
            gain = 1.0f - (float) fadeIn / (float) fadeFrames;
            --fadeIn;
        }

        if (i >= fadeStart)
            gain *= (float) (m - i) / (float) fadeLength;

        if (left != nullptr)
            left[i] += gain * samples[index * 2];

        if (right != nullptr)
            right[i] += gain * samples[index * 2 + 1];
    }

    // Version 2 moves on by the whole block even when short, so read can pass write and frames
    // arriving late are skipped.
    const std::uint64_t advance = version == 2 ? (std::uint64_t) numSamples : (std::uint64_t) m;
    fields::store<std::uint64_t> (header, readPositionOffset, read + advance);
    fields::add<std::uint64_t> (header, framesConsumedOffset, advance);

    if (m < numSamples)
    {
        fields::add<std::uint64_t> (header, underrunCountOffset, 1);

        // With the playing flag cleared, later calls take the early return above until it is set
        // again.
        if (version == 1)
        {
            fields::setBits (header, flagsOffset, flagUnderrun);
            fields::clearBits (header, flagsOffset, flagPlaying);
        }

        fadeIn = fadeFrames;
    }
}
}
