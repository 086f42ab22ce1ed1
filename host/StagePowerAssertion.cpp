/*
 * Asks the system to stay awake and lifts power throttling, remembering the earlier settings in a
 * heap record so that both can be put back. Beginning sets the execution state and creates the
 * record; the opt-out then saves and changes the throttling state. Release runs in the opposite
 * order, and its last step frees the record. Failing to stay awake fails the whole creation,
 * whereas failing to lift throttling is only logged.
 */
#include "host/StagePowerAssertion.h"

#include <cstdio>
#include <new>

namespace
{
namespace pm = tavolin::platform;

constexpr std::uint32_t requestedExecutionState =
    pm::executionStateContinuous | pm::executionStateSystemRequired | pm::executionStateDisplayRequired;
constexpr std::uint32_t throttlingOptOut = pm::powerThrottlingExecutionSpeed | pm::powerThrottlingIgnoreTimerResolution;

StagePowerAssertion* fail (const char* message, char* errorBuffer, std::size_t errorBufferSize)
{
    // Passing the message as an argument to "%s" keeps any percent sign in it literal, and the
    // size bound cuts long texts while still terminating them.
    if (errorBuffer != nullptr && errorBufferSize > 0)
        std::snprintf (errorBuffer, errorBufferSize, "%s", message);

    return nullptr;
}
}

StagePowerAssertion* createStagePowerAssertion (const char* reason, char* errorBuffer, std::size_t errorBufferSize)
{
    return createStagePowerAssertion (reason, errorBuffer, errorBufferSize, pm::systemPowerManagement());
}

StagePowerAssertion* createStagePowerAssertion (const char* reason, char* errorBuffer, std::size_t errorBufferSize,
                                                const pm::PowerManagementApi& api)
{
    auto* assertion = beginStagePowerAssertion (reason, errorBuffer, errorBufferSize, api);

    if (assertion != nullptr)
        optOutOfPowerThrottling (*assertion);

    return assertion;
}

StagePowerAssertion* beginStagePowerAssertion (const char* reason, char* errorBuffer, std::size_t errorBufferSize,
                                               const pm::PowerManagementApi& api)
{
    // Cleared up front so that a successful call does not leave an earlier error text in the
    // caller's buffer.
    if (errorBuffer != nullptr && errorBufferSize > 0)
        errorBuffer[0] = '\0';

    if (reason == nullptr || reason[0] == '\0')
        return fail ("Power assertion requires a reason", errorBuffer, errorBufferSize);

    // Allocated before the system call, so running out of memory leaves no changed state to undo.
    auto* assertion = new (std::nothrow) StagePowerAssertion();

    if (assertion == nullptr)
        return fail ("Could not allocate power assertion", errorBuffer, errorBufferSize);

    assertion->api = &api;
    assertion->previousExecutionState = api.setThreadExecutionState (requestedExecutionState, reason);

    // Zero means the request was refused. Nothing was changed then, so the record is simply
    // deleted and not released.
    if (assertion->previousExecutionState == 0)
    {
        delete assertion;
        return fail ("Could not prevent idle system/display sleep", errorBuffer, errorBufferSize);
    }

    return assertion;
}

// Needs a record from beginStagePowerAssertion, as the table pointer is used unchecked. On either
// failure restoreThrottling stays false, and the later restore then leaves the system's setting
// alone.
void optOutOfPowerThrottling (StagePowerAssertion& assertion)
{
    const auto& api = *assertion.api;
    assertion.savedThrottlingState.version = pm::powerThrottlingCurrentVersion;

    if (! api.getProcessPowerThrottling (assertion.savedThrottlingState))
    {
        // Older systems have no throttling control; staying awake alone is still worth holding.
        std::fprintf (stderr, "Stage power throttling policy unavailable: %lu\n", (unsigned long) api.getLastError());
        return;
    }

    pm::PowerThrottlingState optedOut;
    optedOut.version = assertion.savedThrottlingState.version;
    // Opting out takes both masks: the control bits claim the two policies, and the cleared state
    // bits switch them off. Other bits keep their saved values.
    optedOut.controlMask = assertion.savedThrottlingState.controlMask | throttlingOptOut;
    optedOut.stateMask = assertion.savedThrottlingState.stateMask & ~throttlingOptOut;

    assertion.restoreThrottling = api.setProcessPowerThrottling (optedOut);

    if (! assertion.restoreThrottling)
        std::fprintf (stderr, "Stage power throttling opt-out unavailable: %lu\n", (unsigned long) api.getLastError());
}

void releaseStagePowerAssertion (StagePowerAssertion* assertion)
{
    if (assertion == nullptr)
        return;

    // Must come first, since ending the assertion frees the record that holds the saved throttling
    // state.
    restorePowerThrottling (*assertion);
    endStagePowerAssertion (assertion);
}

void restorePowerThrottling (StagePowerAssertion& assertion)
{
    const auto& api = assertion.api != nullptr ? *assertion.api : pm::systemPowerManagement();

    if (assertion.restoreThrottling && ! api.setProcessPowerThrottling (assertion.savedThrottlingState))
        std::fprintf (stderr, "Could not restore stage power throttling: %lu\n", (unsigned long) api.getLastError());

    // Cleared even when the restore failed, so a second call does nothing and the saved state is
    // written back at most once.
    assertion.restoreThrottling = false;
}

void endStagePowerAssertion (StagePowerAssertion* assertion)
{
    if (assertion == nullptr)
        return;

    const auto& api = assertion->api != nullptr ? *assertion->api : pm::systemPowerManagement();
    // Uses the state returned when the assertion began, so it must run on that same thread. The
    // continuous flag makes the restored state last rather than count as a single reset of the
    // idle timer.
    api.setThreadExecutionState (assertion->previousExecutionState | pm::executionStateContinuous, nullptr);
    delete assertion;
}
