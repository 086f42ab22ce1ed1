#pragma once

#include <atomic>
#include <cstdint>

namespace tavolin
{
/** The last MIDI program change sent to a rack's inactive slot and not yet crossfaded.
    Written on the MIDI input thread, consumed by the message thread's timer. Every field is an
    atomic because the timer reads slot, time and program while the MIDI thread may be writing
    the next record. The writer stores 0 into generation first and the new generation last; the
    reader loads generation first and clears it only by compare-and-swap. */
struct PendingProgramChange
{
    std::atomic<std::uint64_t> generation { 0 };
    std::atomic<int> slot { 0 };
    std::atomic<double> requestTimeMs { 0.0 };
    std::atomic<int> program { 0 };
};
}
