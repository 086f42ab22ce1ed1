#pragma once

#include <cstdint>
#include <functional>

namespace tavolin::platform
{
/** The system's power calls that keep a stage machine awake and unthrottled while audio runs,
    shaped after the Windows calls they stand for. Message thread only: the execution state
    belongs to the calling thread. Tests hand in their own table to make the calls fail.

    On Linux the system requirement is an inhibitor lock of the login manager (system bus),
    the display requirement the desktop's screensaver inhibit (session bus), and the throttling
    opt-out the calling thread's timer slack. */

constexpr std::uint32_t executionStateContinuous = 0x80000000u;
constexpr std::uint32_t executionStateSystemRequired = 0x00000001u;
constexpr std::uint32_t executionStateDisplayRequired = 0x00000002u;

constexpr std::uint32_t powerThrottlingCurrentVersion = 1;
constexpr std::uint32_t powerThrottlingExecutionSpeed = 0x1u;
constexpr std::uint32_t powerThrottlingIgnoreTimerResolution = 0x4u;

/** The process power-throttling record: Version, ControlMask, StateMask (12 bytes on Windows). */
struct PowerThrottlingState
{
    std::uint32_t version = 0;
    std::uint32_t controlMask = 0;
    std::uint32_t stateMask = 0;
    /** Linux: the timer slack read with the state, written back when the state does not ask for
        honoured timer resolution (0 = the thread's default slack). */
    std::uint64_t timerSlackNs = 0;
};

struct PowerManagementApi
{
    /** Sets the calling thread's execution state; returns the previous flags, 0 on failure.
        The reason tells whoever looks why the machine is kept awake (may be none when nothing
        new is asked). */
    std::function<std::uint32_t (std::uint32_t flags, const char* reason)> setThreadExecutionState;
    /** Reads the current process's throttling state into the record (its version set by the caller). */
    std::function<bool (PowerThrottlingState&)> getProcessPowerThrottling;
    std::function<bool (const PowerThrottlingState&)> setProcessPowerThrottling;
    /** Code of the last failed call on this thread. */
    std::function<std::uint32_t()> getLastError;
};

/** The table of the system this program runs on. */
const PowerManagementApi& systemPowerManagement();

/** Cuts short the system calls above on the threads that listen to it. Those calls may wait for a
    system service (on Linux a bus) up to a time-out of their own; whoever ends a thread that makes
    them, at quit, need not wait that long. Once stopped it stays stopped. */
class PowerCallsStop
{
public:
    PowerCallsStop();
    ~PowerCallsStop();

    /** The calls the calling thread makes from now on, until it ends, listen to this stop, which
        must outlive that thread. */
    void listenOnThisThread() const noexcept;

    /** Makes a call under way on a listening thread give up at once, and its later calls give up
        without waiting. Any thread. */
    void stop() noexcept;

private:
    int descriptor = -1;

    PowerCallsStop (const PowerCallsStop&) = delete;
    PowerCallsStop& operator= (const PowerCallsStop&) = delete;
};
}
