#include "bridge/RequestValues.h"

#include <climits>

namespace tavolin::bridge
{
std::optional<juce::int64> jsonInteger (const juce::var& value)
{
    if (value.isInt() || value.isInt64())
        return (juce::int64) value;

    return std::nullopt;
}

std::optional<int> jsonIntegerIn (const juce::var& value, int lo, int hi)
{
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

            if (element.isObject() && cc.has_value() && value.has_value())
                list.emplace_back ((int) juce::jlimit<juce::int64> (INT_MIN, INT_MAX, *cc),
                                   (int) juce::jlimit<juce::int64> (INT_MIN, INT_MAX, *value));
        }
    }

    return list;
}
}
