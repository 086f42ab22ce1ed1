#pragma once

#include <array>
#include <atomic>
#include <cstddef>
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

/** The audio thread's side of a row of gates for one chunk: one attempt per gate, never waits;
    whatever it holds goes back when it is destroyed. */
template <std::size_t numGates>
class SlotClaims
{
public:
    explicit SlotClaims (std::array<SlotGate, numGates>& gatesToClaim) noexcept : gates (gatesToClaim) {}

    ~SlotClaims()
    {
        for (std::size_t i = 0; i < numGates; ++i)
            if (isHeld (i))
                gates[i].busy.store (0, std::memory_order_release);
    }

    SlotClaims (const SlotClaims&) = delete;
    SlotClaims& operator= (const SlotClaims&) = delete;

    /** Claims gate i when no other thread wants it; true when held. */
    bool tryClaim (std::size_t i) noexcept
    {
        auto& gate = gates[i];
        const bool claimed = gate.pending.load (std::memory_order_acquire) == 0
                          && gate.busy.exchange (1, std::memory_order_acq_rel) == 0;

        if (claimed)
            held |= 1u << i;

        return claimed;
    }

    bool isHeld (std::size_t i) const noexcept { return ((held >> i) & 1u) != 0; }

private:
    std::array<SlotGate, numGates>& gates;
    std::uint32_t held = 0;
};
}
