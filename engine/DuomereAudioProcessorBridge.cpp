/*
 * Opens, swaps and closes the shared audio channel and answers queries about its state. The reader
 * pointer changes only while both bridgeLock and bridgeGate are held, and audioBridgeOpen is
 * stored in the same scope so that it matches the pointer. The queries take bridgeLock alone and
 * report zero or false when there is no reader.
 */
#include "engine/DuomereAudioProcessor.h"

namespace tavolin
{
bool DuomereAudioProcessor::connectAudioBridge (const juce::File& file, juce::String& error)
{
    // Opened before any lock is taken, so a slow or failed open holds nobody up and a failure
    // leaves the current bridge connected.
    auto reader = openAudioBridge (file, error);

    if (reader == nullptr)
        return false;

    {
        const juce::ScopedLock lock (bridgeLock);
        const ScopedSlotLock gate (bridgeGate);
        std::swap (audioBridge, reader);
        audioBridgeOpen.store (true);
    }

    reader.reset(); // the old channel is unmapped outside the locks
    return true;
}

void DuomereAudioProcessor::disconnectAudioBridge()
{
    // Declared outside the locked scope, so the reader is destroyed after both locks are released.
    std::unique_ptr<AudioBridgeReader> reader;

    {
        const juce::ScopedLock lock (bridgeLock);
        const ScopedSlotLock gate (bridgeGate);
        reader = std::move (audioBridge);
        audioBridgeOpen.store (false);
    }
}

void DuomereAudioProcessor::closeAudioBridgeIfRateDiffers (double sampleRate)
{
    std::unique_ptr<AudioBridgeReader> reader;

    {
        const juce::ScopedLock lock (bridgeLock);
        const ScopedSlotLock gate (bridgeGate);

        // The rate is rounded before comparing: 44100.4 still matches a bridge at 44100.
        if (audioBridge != nullptr && (double) audioBridge->getSampleRate() != (double) juce::roundToInt (sampleRate))
        {
            reader = std::move (audioBridge);
            audioBridgeOpen.store (false);
        }
    }
}

bool DuomereAudioProcessor::isAudioBridgeConnected() const
{
    const juce::ScopedLock lock (bridgeLock);
    return audioBridge != nullptr;
}

double DuomereAudioProcessor::getAudioBridgeFill() const
{
    const juce::ScopedLock lock (bridgeLock);
    return audioBridge != nullptr ? audioBridge->getFill() : 0.0;
}

std::uint64_t DuomereAudioProcessor::getAudioBridgeUnderruns() const
{
    const juce::ScopedLock lock (bridgeLock);
    return audioBridge != nullptr ? audioBridge->getUnderruns() : 0;
}

bool DuomereAudioProcessor::isAudioBridgeActive() const
{
    const juce::ScopedLock lock (bridgeLock);
    return audioBridge != nullptr && audioBridge->isActive();
}

bool DuomereAudioProcessor::isAudioBridgePlaying() const
{
    const juce::ScopedLock lock (bridgeLock);
    return audioBridge != nullptr && audioBridge->isPlaying();
}
}
