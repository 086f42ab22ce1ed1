#include "platform/AudioThreadScheduling.h"

#include <pthread.h>
#include <sched.h>

namespace tavolin::platform
{
namespace
{
/** Raises the thread to SCHED_FIFO when it is not real-time yet (JACK's and ALSA's callback
    threads usually are already), and puts the old policy back at the end. Without the
    rtprio limit the request fails and the thread keeps its normal priority. */
class LinuxAudioThreadScheduling final : public AudioThreadScheduling
{
public:
    std::uint64_t registerCurrentThread() noexcept override
    {
        int policy = 0;
        sched_param previous {};

        if (pthread_getschedparam (pthread_self(), &policy, &previous) != 0)
            return 0;

        if (policy == SCHED_FIFO || policy == SCHED_RR)
            return 0;

        sched_param wanted {};
        wanted.sched_priority = (sched_get_priority_min (SCHED_FIFO) + sched_get_priority_max (SCHED_FIFO)) / 2;

        if (pthread_setschedparam (pthread_self(), SCHED_FIFO, &wanted) != 0)
            return 0;

        // Token: bit 32 marks "changed", the low bits keep the old policy and priority.
        return (1ull << 32) | ((std::uint64_t) (std::uint8_t) policy << 16) | (std::uint16_t) previous.sched_priority;
    }

    void unregisterCurrentThread (std::uint64_t token) noexcept override
    {
        if ((token & (1ull << 32)) == 0)
            return;

        sched_param previous {};
        previous.sched_priority = (int) (token & 0xffffu);
        pthread_setschedparam (pthread_self(), (int) ((token >> 16) & 0xffu), &previous);
    }
};
}

std::shared_ptr<AudioThreadScheduling> systemAudioThreadScheduling()
{
    static auto scheduling = std::make_shared<LinuxAudioThreadScheduling>();
    return scheduling;
}
}
