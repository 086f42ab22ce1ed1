#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <map>

/** Reading and writing the values of "settings.json" that need more than a plain conversion: numbers
    with a range, the preset gains and the VST3 folders. Pure functions, any thread. */
namespace tavolin::settings
{
constexpr int programCount = 128;

/** Gain in dB of programs 1..128 per plug-in identifier, ordered by identifier (code point by code point). */
using PresetGainMap = std::map<juce::String, std::array<float, programCount>>;

constexpr float minimumPresetGainDb = -18.0f;
constexpr float maximumPresetGainDb = 6.0f;

/** A preset gain as stored: non-finite counts as 0 dB, then limited to -18..+6. */
float sanitisePresetGainDb (float gainDb);

/** The number under `key` converted as juce::var converts ("abc" gives 0), limited to lo..hi: an
    infinite or huge value gives the end of the range, NaN (the text "nan") gives `nanValue`, an absent
    key gives `absentValue` unchanged. */
double readLimitedNumber (const juce::var& object, const juce::Identifier& key,
                          double absentValue, double nanValue, double lo, double hi);

/** readLimitedNumber truncated to an integer (JUCE's conversion of a huge double to int is undefined). */
int readLimitedInteger (const juce::var& object, const juce::Identifier& key, int absentValue, int lo, int hi);

/** A stored number as a float: finite values beyond the float range become the largest float of their
    sign, so that they meet a range's end instead of turning infinite. */
float toFloatSaturating (double value);

/** Adds the entries of a "presetGains" array to `gains`; entries already in the map stay. */
void readPresetGains (const juce::var& array, PresetGainMap& gains);

/** The "presetGains" array, one object per identifier in the map's order. */
juce::var writePresetGains (const PresetGainMap& gains);

/** The folders of a "pluginFolders" array: trimmed, empty ones and repeats (ignoring case) dropped. */
juce::StringArray readPluginFolders (const juce::var& array);

/** The start-up interface scale of a settings object: 1.0 without one, else limited to 0.85..1.15. */
float interfaceScaleFromSettings (const juce::var& settings);
}
