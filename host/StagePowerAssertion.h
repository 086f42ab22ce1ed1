#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/PowerManagement.h"

/** Keeps the system and display awake and the process unthrottled while live audio runs.
    Plain functions over a plain record, no framework types. The execution state belongs to the
    calling thread: an assertion is released on the thread that created it. */
struct StagePowerAssertion
{
    std::uint32_t previousExecutionState = tavolin::platform::executionStateContinuous;
    tavolin::platform::PowerThrottlingState savedThrottlingState {};
    bool restoreThrottling = false;
    /** The calls that made the assertion, so that the release undoes it through the same table. */
    const tavolin::platform::PowerManagementApi* api = nullptr;
};

/** Returns a new assertion, or none with a zero-terminated error text in errorBuffer (cut to its size). */
StagePowerAssertion* createStagePowerAssertion (const char* reason, char* errorBuffer, std::size_t errorBufferSize);

/** The same through the given table (which must outlive the assertion). */
StagePowerAssertion* createStagePowerAssertion (const char* reason, char* errorBuffer, std::size_t errorBufferSize,
                                                const tavolin::platform::PowerManagementApi& api);

/** Restores what the assertion changed and frees it; accepts none. */
void releaseStagePowerAssertion (StagePowerAssertion* assertion);

/** The halves of the two calls above, for a caller that makes the execution-state calls on a thread of
    their own because the system's services behind them may take seconds to answer: begin and end on
    that thread, the throttling opt-out and its restore on the thread whose timers it is meant for.
    create = begin + opt-out; release = restore + end. */
StagePowerAssertion* beginStagePowerAssertion (const char* reason, char* errorBuffer, std::size_t errorBufferSize,
                                               const tavolin::platform::PowerManagementApi& api);
void optOutOfPowerThrottling (StagePowerAssertion& assertion);
void restorePowerThrottling (StagePowerAssertion& assertion);
void endStagePowerAssertion (StagePowerAssertion* assertion);

struct StagePowerAssertionRelease
{
    void operator() (StagePowerAssertion* assertion) const noexcept { releaseStagePowerAssertion (assertion); }
};

/** Owning pointer for a held assertion; resetting it releases the assertion. */
using StagePowerAssertionPtr = std::unique_ptr<StagePowerAssertion, StagePowerAssertionRelease>;
