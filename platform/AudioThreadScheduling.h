#pragma once

#include <cstdint>
#include <memory>

namespace tavolin::platform
{
/** Asks the OS to treat the calling thread as a pro-audio thread, and undoes it. The engine
    registers the audio thread on its first chunk and unregisters it when that thread ends;
    tests inject their own implementation to watch this happen. Both calls run on the audio
    thread itself, must not allocate, and never report failure: a refused request leaves the
    thread as it was. */
class AudioThreadScheduling
{
public:
    virtual ~AudioThreadScheduling() = default;

    /** Returns an opaque token for unregisterCurrentThread (0 is a valid token). */
    virtual std::uint64_t registerCurrentThread() noexcept = 0;
    virtual void unregisterCurrentThread (std::uint64_t token) noexcept = 0;
};

/** The platform's own scheduling: on Linux a real-time priority request that may be refused. */
std::shared_ptr<AudioThreadScheduling> systemAudioThreadScheduling();
}
