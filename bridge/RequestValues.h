#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <utility>
#include <vector>

/** Reading values out of a bridge request. Pure functions. */
namespace tavolin::bridge
{
/** Controller number and value pairs, in request order. */
using ControllerList = std::vector<std::pair<int, int>>;

/** A JSON object. juce::var::isObject() is true for arrays too, so it cannot tell them apart. */
bool isJsonObject (const juce::var& value);

/** The value when it was written as a JSON integer; nothing for a fraction, an exponent, text, a flag or a
    missing key. Converting those would let "1.9", "5" or 4294967297 pass as 1, 5 or 1. */
std::optional<juce::int64> jsonInteger (const juce::var& value);

/** What `(juce::int64) value` gives (text read as a number, a fraction truncated), without its undefined
    cases: a number beyond the int64 range gives the range's nearer end, NaN gives 0. For values that
    are compared with the host's own counters. */
juce::int64 integerOf (const juce::var& value);

/** A JSON integer within lo..hi, as int; nothing otherwise. */
std::optional<int> jsonIntegerIn (const juce::var& value, int lo, int hi);

/** "ccs" read as an array: every element that is an object whose "cc" and "value" are JSON integers gives
    one pair, the numbers brought into int range (the engine clamps them to 0..127); other elements are
    skipped. */
ControllerList readControllerList (const juce::var& request);
}
