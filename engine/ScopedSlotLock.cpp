#include "engine/ScopedSlotLock.h"

#include <chrono>
#include <thread>

namespace tavolin
{
ScopedSlotLock::ScopedSlotLock (SlotGate& gateToTake)
    : gate (gateToTake)
{
    gate.mutex.lock();
    gate.row->wanted.fetch_or (gate.bit, std::memory_order_seq_cst);

    // The audio thread may have claimed the gate just before it was marked; it lets go at the
    // end of its chunk.
    while ((gate.row->inUse.load (std::memory_order_seq_cst) & gate.bit) != 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

ScopedSlotLock::~ScopedSlotLock()
{
    // Counted before the gate is free, so a chunk that can claim it again also sees the count.
    gate.row->handBacks.fetch_add (1, std::memory_order_release);
    gate.row->wanted.fetch_and (~gate.bit, std::memory_order_release);
    gate.mutex.unlock();
}
}
