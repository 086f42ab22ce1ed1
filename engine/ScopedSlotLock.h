#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tavolin
{
/** The words a row of gates shares: which gates other threads want (or hold), which the audio
    thread is using this chunk, and how many times another thread has handed a gate back. The
    audio thread claims the whole row with one locked instruction, whatever the number of gates. */
struct GateRow
{
    std::atomic<std::uint32_t> wanted { 0 };
    std::atomic<std::uint32_t> inUse { 0 };
    std::atomic<std::uint32_t> handBacks { 0 };
};

/** Hand-over of one engine slot (or of the audio channel) between the audio thread and the
    other threads. Other threads serialise on the mutex and mark the gate wanted; the audio
    thread never takes the mutex and never waits. */
struct SlotGate
{
    std::mutex mutex;
    GateRow* row = nullptr;
    std::uint32_t bit = 0;
};

/** Guard for threads other than the audio thread. Construction waits (1 ms sleeps) until the
    audio thread has finished any chunk that uses the gate; while it lives the audio thread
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

/** The audio thread's side of a row for one chunk: one attempt, never waits; whatever it holds
    goes back when it is destroyed. */
class GateClaims
{
public:
    /** Claims the gates of `mask` that no other thread wants. The store and the load are both
        sequentially consistent: either the other thread sees the gate in use and waits, or this
        thread sees it wanted and leaves it. */
    GateClaims (GateRow& rowToClaim, std::uint32_t mask) noexcept : row (rowToClaim)
    {
        row.inUse.store (mask, std::memory_order_seq_cst);
        held = mask & ~row.wanted.load (std::memory_order_seq_cst);

        if (held != mask)
            row.inUse.store (held, std::memory_order_release);
    }

    ~GateClaims() { row.inUse.store (0, std::memory_order_release); }

    GateClaims (const GateClaims&) = delete;
    GateClaims& operator= (const GateClaims&) = delete;

    bool isHeld (int gate) const noexcept { return ((held >> gate) & 1u) != 0; }
    std::uint32_t heldMask() const noexcept { return held; }

private:
    GateRow& row;
    std::uint32_t held = 0;
};
}
