/*
 * Turns loosely typed request values into C++ integers in two ways: strictly, where only a var
 * holding an int or int64 passes, and leniently, where doubles are saturated first. The range
 * check and the controller list build on the strict way.
 */
#include "bridge/RequestValues.h"

#include <climits>
#include <cmath>
#include <limits>

namespace tavolin::bridge
{
bool isJsonObject (const juce::var& value)
{
    return value.getDynamicObject() != nullptr;
}

std::optional<juce::int64> jsonInteger (const juce::var& value)
{
    if (value.isInt() || value.isInt64())
        return (juce::int64) value;

    return std::nullopt;
}

juce::int64 integerOf (const juce::var& value)
{
    if (! value.isDouble())
        return (juce::int64) value;

    const auto number = (double) value;

    // 2^63 is exact as a double; every double below it and at or above -2^63 converts.
    constexpr double limit = 9223372036854775808.0;

    if (std::isnan (number))
        return 0;

    // The limit itself is one above the largest int64, hence >= here; -2^63 is the smallest int64
    // and converts, hence < below.
    if (number >= limit)
        return std::numeric_limits<juce::int64>::max();

    if (number < -limit)
        return std::numeric_limits<juce::int64>::min();

    return (juce::int64) number;
}

std::optional<int> jsonIntegerIn (const juce::var& value, int lo, int hi)
{
    // Compared as int64 before narrowing: 4294967297 with a range of 0 to 127 is refused instead
    // of wrapping to 1.
    if (const auto number = jsonInteger (value); number.has_value() && *number >= lo && *number <= hi)
        return (int) *number;

    return std::nullopt;
}

ControllerList readControllerList (const juce::var& request)
{
    ControllerList list;

    if (const auto* ccs = request["ccs"].getArray())
    {
        for (const auto& element : *ccs)
        {
            const auto cc = jsonInteger (element["cc"]);
            const auto value = jsonInteger (element["value"]);

            if (isJsonObject (element) && cc.has_value() && value.has_value())
                list.emplace_back ((int) juce::jlimit<juce::int64> (INT_MIN, INT_MAX, *cc),
                                   (int) juce::jlimit<juce::int64> (INT_MIN, INT_MAX, *value));
        }
    }

    return list;
}
}
