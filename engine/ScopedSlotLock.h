#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tavolin
{
/** Hand-over of one engine slot (or of the audio channel) between the audio thread and the
    other threads. Other threads serialise on the mutex and raise `pending`; the audio thread
    never takes the mutex, it only claims `busy` with one exchange while `pending` is down. */
struct SlotGate
{
    std::mutex mutex;
    std::atomic<std::uint8_t> pending { 0 };
    std::atomic<std::uint32_t> busy { 0 };
};

/** Guard for threads other than the audio thread. Construction waits (1 ms sleeps) until the
    audio thread has finished any chunk that holds the slot; while it lives the audio thread
    leaves the slot alone and silent. */
class ScopedSlotLock
{
public:
    explicit ScopedSlotLock (SlotGate& gateToTake);
    ~ScopedSlotLock();

    ScopedSlotLock (const ScopedSlotLock&) = delete;
    ScopedSlotLock& operator= (const ScopedSlotLock&) = delete;

private:
    SlotGate& gate;
};

/** The audio thread's side of a gate for one chunk: one attempt, never waits. */
class SlotClaim
{
public:
    SlotClaim() noexcept = default;
    ~SlotClaim() { release(); }

    SlotClaim (const SlotClaim&) = delete;
    SlotClaim& operator= (const SlotClaim&) = delete;

    /** Audio thread: claims the gate when no other thread wants it; true when held. */
    bool tryClaim (SlotGate& gateToClaim) noexcept
    {
        release();
        gate = &gateToClaim;
        engaged = true;
        held = gateToClaim.pending.load (std::memory_order_acquire) == 0
            && gateToClaim.busy.exchange (1, std::memory_order_acq_rel) == 0;
        return held;
    }

    bool isHeld() const noexcept { return held; }

    void release() noexcept
    {
        if (engaged && held)
            gate->busy.store (0, std::memory_order_release);

        engaged = false;
        held = false;
    }

private:
    SlotGate* gate = nullptr;
    bool engaged = false;
    bool held = false;
};
}
