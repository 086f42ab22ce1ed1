#include "platform/PowerManagement.h"

namespace tavolin::platform
{
namespace
{
    // Linux has no per-thread execution state and no system bus is guaranteed to ask one of,
    // so the calls succeed and only remember what the caller set, as the Windows call reports it.
    thread_local std::uint32_t threadExecutionState = executionStateContinuous;
}

const PowerManagementApi& systemPowerManagement()
{
    static const PowerManagementApi api {
        [] (std::uint32_t flags)
        {
            const auto previous = threadExecutionState;
            threadExecutionState = flags;
            return previous;
        },
        [] (PowerThrottlingState& state)
        {
            state.controlMask = 0;
            state.stateMask = 0;
            return true;
        },
        [] (const PowerThrottlingState&) { return true; },
        [] { return std::uint32_t { 0 }; }
    };
    return api;
}
}
