/*
 * Converts between loosely typed settings values and the bounded numbers, gain tables and folder
 * lists the host works with. Malformed input is not reported: it is skipped or replaced by a
 * default or a limit. Gains pass through the same sanitising step on reading and on writing, so
 * neither direction lets an out-of-range value through.
 */
#include "host/SettingsValues.h"

#include "bridge/DocumentReader.h"

#include <cmath>
#include <limits>
#include <unordered_set>

namespace tavolin::settings
{
float sanitisePresetGainDb (float gainDb)
{
    // The finite test must come first, since NaN fails both comparisons of a limit and would pass
    // through it. 9 dB gives 6, but infinity gives 0.
    return std::isfinite (gainDb) ? juce::jlimit (minimumPresetGainDb, maximumPresetGainDb, gainDb) : 0.0f;
}

double readLimitedNumber (const juce::var& object, const juce::Identifier& key,
                          double absentValue, double nanValue, double lo, double hi)
{
    auto* dynamicObject = object.getDynamicObject();

    if (dynamicObject == nullptr || ! dynamicObject->hasProperty (key))
        return absentValue;

    // A key that is present with an unusable value goes through the conversion and the limits;
    // only a missing key or a non-object skips them.
    const auto value = json::toDouble (dynamicObject->getProperty (key));
    return std::isnan (value) ? nanValue : juce::jlimit (lo, hi, value);
}

int readLimitedInteger (const juce::var& object, const juce::Identifier& key, int absentValue, int lo, int hi)
{
    // The limits apply before the cast, which keeps the double within int range; 7.9 becomes 7.
    return (int) readLimitedNumber (object, key, absentValue, absentValue, lo, hi);
}

float toFloatSaturating (double value)
{
    constexpr auto largest = (double) std::numeric_limits<float>::max();
    // A stored 1e300 becomes the largest float and so ends as a gain of 6 dB, where a plain cast
    // could turn it infinite and thus 0 dB.
    return std::isfinite (value) ? (float) juce::jlimit (-largest, largest, value) : (float) value;
}

void readPresetGains (const juce::var& array, PresetGainMap& gains)
{
    auto* elements = array.getArray();

    if (elements == nullptr)
        return;

    for (const auto& element : *elements)
    {
        auto* object = element.getDynamicObject();

        if (object == nullptr)
            continue;

        auto* values = object->getProperty ("gainsDb").getArray();

        if (values == nullptr)
            continue;

        const auto identifier = object->getProperty ("pluginIdentifier").toString();
        // A repeated identifier reuses its entry, and later values overwrite earlier ones by
        // position.
        auto entry = gains.find (identifier);

        if (entry == gains.end())
        {
            std::array<float, programCount> zeros {};
            entry = gains.emplace (identifier, zeros).first;
        }

        // Surplus values are ignored. A list of 3 sets programs 1 to 3 and leaves the other 125 as
        // they were, which is 0 dB in a new entry.
        for (int i = 0; i < juce::jmin (values->size(), programCount); ++i)
            entry->second[(size_t) i] = sanitisePresetGainDb (toFloatSaturating (json::toDouble (values->getReference (i))));
    }
}

juce::var writePresetGains (const PresetGainMap& gains)
{
    juce::Array<juce::var> result;

    for (const auto& [identifier, programGains] : gains)
    {
        juce::Array<juce::var> values;

        for (auto gain : programGains)
            values.add ((double) sanitisePresetGainDb (gain));

        auto* object = new juce::DynamicObject();
        object->setProperty ("pluginIdentifier", identifier);
        object->setProperty ("gainsDb", values);
        // The var takes shared ownership of the raw object, so nothing here deletes it.
        result.add (juce::var (object));
    }

    return result;
}

juce::StringArray readPluginFolders (const juce::var& array)
{
    juce::StringArray folders;

    // As the file system compares names: on Linux "Plugins" and "plugins" are two folders. Repeats are
    // found through a set, as a damaged or planted file may list tens of thousands of folders.
    const auto caseSensitive = juce::File::areFileNamesCaseSensitive();
    std::unordered_set<juce::String> seen;

    if (auto* elements = array.getArray())
        for (const auto& element : *elements)
        {
            const auto folder = element.toString().trim();

            // The lower-case form serves only as the comparison key; the first spelling met is the
            // one kept, in the order of the array.
            if (folder.isNotEmpty() && seen.insert (caseSensitive ? folder : folder.toLowerCase()).second)
                folders.add (folder);
        }

    return folders;
}

float interfaceScaleFromSettings (const juce::var& settings)
{
    return (float) readLimitedNumber (settings, "interfaceScale", 1.0, 1.0, 0.85, 1.15);
}
}
