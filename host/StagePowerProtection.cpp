#include "host/StagePowerProtection.h"

namespace tavolin::power
{
void update (StagePowerAssertionPtr& assertion, char* errorBuffer, std::size_t bufferSize, double& nextAttemptMs,
             bool liveAudio, double nowMs, const platform::PowerManagementApi& api, const Reporting& reporting)
{
    if (! liveAudio)
    {
        // Forgetting the retry time lets the next start of live audio try at once.
        assertion.reset();

        if (errorBuffer != nullptr && bufferSize > 0)
            errorBuffer[0] = '\0';

        nextAttemptMs = 0.0;
        return;
    }

    if (assertion != nullptr)
    {
        nextAttemptMs = 0.0;
        return;
    }

    if (nowMs < nextAttemptMs)
        return;

    assertion.reset (createStagePowerAssertion (assertionReason, errorBuffer, bufferSize, api));

    if (assertion != nullptr)
    {
        nextAttemptMs = 0.0;
        return;
    }

    const auto error = errorBuffer != nullptr && bufferSize > 0 ? juce::String::fromUTF8 (errorBuffer) : juce::String();

    if (reporting.writeLog)
        reporting.writeLog ("Stage power protection: " + error);

    if (reporting.showStatus)
        reporting.showStatus (juce::String::fromUTF8 ("Не удалось отключить автоматический сон: ") + error,
                              StatusMeaning::warning);

    nextAttemptMs = nowMs + retryDelayMs;
}
}
