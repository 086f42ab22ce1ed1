#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavolin
{
/** The comparison the engine uses to decide whether a gain or crossfade target moved: equal
    within the smallest normal float absolutely or within float epsilon relatively (to the
    larger magnitude); non-finite values only when exactly equal. JUCE 7's approximatelyEqual
    scales by the signed maximum, which is not the same rule. */
inline bool gainTargetsEqual (float a, float b) noexcept
{
    if (! (std::isfinite (a) && std::isfinite (b)))
        return a == b;

    const float difference = std::abs (a - b);

    return difference < std::numeric_limits<float>::min()
        || difference <= std::numeric_limits<float>::epsilon() * std::max (std::abs (a), std::abs (b));
}

/** Audio-thread gain ramp: current moves linearly to target over the samples remaining. */
struct LinearRamp
{
    float current = 0.0f;
    float target = 0.0f;
    int remaining = 0;

    void setImmediate (float value) noexcept
    {
        current = target = value;
        remaining = 0;
    }

    void rampTo (float newTarget, int samples) noexcept
    {
        target = newTarget;
        remaining = samples;
    }

    void advance (int samples) noexcept
    {
        const int k = std::min (remaining, samples);

        if (k < 1)
            return;

        current += (target - current) / (float) remaining * (float) k;
        remaining -= k;

        if (remaining == 0)
            current = target;
    }
};
}
