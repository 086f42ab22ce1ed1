#include "engine/ScopedSlotLock.h"

#include <chrono>
#include <thread>

namespace tavolin
{
ScopedSlotLock::ScopedSlotLock (SlotGate& gateToTake)
    : gate (gateToTake)
{
    gate.mutex.lock();
    gate.pending.store (1, std::memory_order_seq_cst);

    // The audio thread may have claimed the slot just before pending went up; it lets go at
    // the end of its chunk.
    while (gate.busy.exchange (1, std::memory_order_acq_rel) != 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

ScopedSlotLock::~ScopedSlotLock()
{
    gate.busy.store (0, std::memory_order_release);
    gate.pending.store (0, std::memory_order_release);
    gate.mutex.unlock();
}
}
