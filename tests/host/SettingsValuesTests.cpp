/*
 * Runs small JSON texts through the settings readers and checks the values that come out: numbers
 * held to a range, preset gains merged into a map and written back, folder lists trimmed and freed
 * of duplicates. The number tests are tables in which each row is parsed, read and compared, with
 * the row's JSON printed on failure. The last test leaves JSON aside and checks how a
 * configuration folder is chosen from an XDG path and a fallback. No state is shared between
 * tests.
 */
#include <gtest/gtest.h>

#include "host/SettingsValues.h"
#include "platform/ApplicationDataFolder.h"

#include <cmath>

using namespace tavolin::settings;

namespace
{
// JUCE's parser returns a void var for text it cannot read, so a typing slip in a case's JSON can
// look like a missing key instead of failing here.
juce::var parse (const char* json)
{
    return juce::JSON::parse (juce::String::fromUTF8 (json));
}
}

TEST (SettingsValues, NumbersAreConvertedThenLimitedAndOnlyNanCountsAsTheDefault)
{
    // Each row gives absent and nonFinite the same value, so a missing key and a NaN both lead to
    // that number.
    struct Case { const char* json; const char* key; double absent, nonFinite, lo, hi, expected; };

    // Conversion comes first and limiting second. Text without a leading number converts to 0, so
    // "abc" ends at the lower limit, 0.85 or 10, and not at the default. "120 ms" yields its
    // leading 120, and true becomes 1.0, which already lies within 0.5 to 10. An infinity keeps
    // its sign and stops at the range end on that side.
    const Case cases[] = {
        { R"({"interfaceScale": "nan"})", "interfaceScale", 1.0, 1.0, 0.85, 1.15, 1.0 },
        { R"({"interfaceScale": "inf"})", "interfaceScale", 1.0, 1.0, 0.85, 1.15, 1.15 },
        { R"({"interfaceScale": 2})", "interfaceScale", 1.0, 1.0, 0.85, 1.15, 1.15 },
        { R"({"interfaceScale": 0.5})", "interfaceScale", 1.0, 1.0, 0.85, 1.15, 0.85 },
        { R"({"interfaceScale": "abc"})", "interfaceScale", 1.0, 1.0, 0.85, 1.15, 0.85 },
        { R"({})", "interfaceScale", 1.0, 1.0, 0.85, 1.15, 1.0 },
        { R"({"crossfadeMs": "nan"})", "crossfadeMs", 60.0, 60.0, 10.0, 500.0, 60.0 },
        { R"({"crossfadeMs": "-inf"})", "crossfadeMs", 60.0, 60.0, 10.0, 500.0, 10.0 },
        { R"({"crossfadeMs": -1e400})", "crossfadeMs", 60.0, 60.0, 10.0, 500.0, 10.0 },
        { R"({"crossfadeMs": "abc"})", "crossfadeMs", 60.0, 60.0, 10.0, 500.0, 10.0 },
        { R"({"crossfadeMs": "120 ms"})", "crossfadeMs", 60.0, 60.0, 10.0, 500.0, 120.0 },
        { R"({"bankCrossfadeMs": "inf"})", "bankCrossfadeMs", 6.0, 6.0, 2.0, 30.0, 30.0 },
        { R"({"bankCrossfadeMs": 99})", "bankCrossfadeMs", 6.0, 6.0, 2.0, 30.0, 30.0 },
        { R"({"maximumTailSeconds": "NaN"})", "maximumTailSeconds", 3.0, 3.0, 0.5, 10.0, 3.0 },
        { R"({"maximumTailSeconds": true})", "maximumTailSeconds", 3.0, 3.0, 0.5, 10.0, 1.0 },
        { R"({"maximumTailSeconds": 1e400})", "maximumTailSeconds", 3.0, 3.0, 0.5, 10.0, 10.0 },
        { R"({"maximumTailSeconds": 1e300})", "maximumTailSeconds", 3.0, 3.0, 0.5, 10.0, 10.0 },
        // Exponents too long for JUCE's reader of numbers in text: 2^32 once wrapped round to 1e0.
        { R"({"interfaceScale": "1e4294967296"})", "interfaceScale", 1.0, 1.0, 0.85, 1.15, 1.15 },
        { R"({"interfaceScale": " 1.0e-4294967296"})", "interfaceScale", 1.0, 1.0, 0.85, 1.15, 0.85 },
    };

    for (const auto& c : cases)
    {
        const auto value = readLimitedNumber (parse (c.json), c.key, c.absent, c.nonFinite, c.lo, c.hi);
        EXPECT_TRUE (std::isfinite (value)) << c.json;
        EXPECT_DOUBLE_EQ (value, c.expected) << c.json;
    }

    // The named reader brings its own default and limits, which must agree with the interfaceScale
    // rows above.
    EXPECT_FLOAT_EQ (interfaceScaleFromSettings (parse (R"({"interfaceScale": "inf"})")), 1.15f);
    EXPECT_FLOAT_EQ (interfaceScaleFromSettings (parse (R"({"interfaceScale": "nan"})")), 1.0f);

    // Integers: JUCE turns a huge double into an int without a defined result.
    struct IntegerCase { const char* json; int expected; };

    // The fallback and the lower end are both 1 here, the upper end is 3. 2.9 loses its fraction
    // and gives 2, while 0.5 and "two" are lifted to 1. 99999999999 does not fit a 32-bit int, so
    // it has to be limited before it is narrowed.
    for (const auto& c : { IntegerCase { R"({"rackCount": 1e300})", 3 }, IntegerCase { R"({"rackCount": -1e300})", 1 },
                           IntegerCase { R"({"rackCount": 1e400})", 3 }, IntegerCase { R"({"rackCount": "nan"})", 1 },
                           IntegerCase { R"({"rackCount": 2.9})", 2 }, IntegerCase { R"({"rackCount": 0.5})", 1 },
                           IntegerCase { R"({"rackCount": "two"})", 1 }, IntegerCase { R"({"rackCount": 99999999999})", 3 },
                           IntegerCase { R"({})", 1 } })
        EXPECT_EQ (readLimitedInteger (parse (c.json), "rackCount", 1, 1, 3), c.expected) << c.json;
    // A void var, with no object to look in, is treated like an object that lacks the key.
    EXPECT_FLOAT_EQ (interfaceScaleFromSettings (juce::var()), 1.0f);
}

TEST (SettingsValues, PresetGainsReadLimitedPaddedAndNonFiniteAsZero)
{
    PresetGainMap gains;
    std::array<float, programCount> earlier {};
    // A non-zero start value shows later which positions the reader left alone.
    earlier.fill (-3.0f);
    gains["keep"] = earlier;

    // Builds 200 gains, 1 for the first 128 and 5 for the other 72, so a surplus value that
    // slipped in would show. The first item gets no comma, since a leading one would make the JSON
    // invalid.
    juce::String twoHundred;
    for (int i = 0; i < 200; ++i)
        twoHundred << (i == 0 ? "" : ",") << (i < 128 ? "1" : "5");

    const auto json = R"({"presetGains": [
        {"pluginIdentifier": "long", "gainsDb": [)" + twoHundred + R"(]},
        {"pluginIdentifier": "keep", "gainsDb": [2, "nan", 40]},
        {"pluginIdentifier": "", "gainsDb": ["-inf", -40]},
        {"pluginIdentifier": "skipped", "gainsDb": "not an array"},
        7
    ]})";

    readPresetGains (juce::JSON::parse (json)["presetGains"], gains);

    // The size is checked before any lookup, because operator[] on the map adds a missing entry.
    // Three entries remain: the list that is no array and the bare 7 add none, while the empty
    // identifier is a valid key.
    ASSERT_EQ (gains.size(), 3u);
    EXPECT_FLOAT_EQ (gains["long"][0], 1.0f);
    EXPECT_FLOAT_EQ (gains["long"][127], 1.0f);
    EXPECT_FLOAT_EQ (gains["keep"][0], 2.0f);
    // A NaN overwrites the earlier -3 with 0, whereas index 3, for which the list has no value,
    // keeps its -3.
    EXPECT_FLOAT_EQ (gains["keep"][1], 0.0f);
    EXPECT_FLOAT_EQ (gains["keep"][2], 6.0f);
    EXPECT_FLOAT_EQ (gains["keep"][3], -3.0f);
    // Unlike in the number reader, an infinity does not go to the range end but becomes 0. The -40
    // is raised to -18, and the positions after it are 0 because this entry had no earlier gains.
    EXPECT_FLOAT_EQ (gains[""][0], 0.0f);
    EXPECT_FLOAT_EQ (gains[""][1], -18.0f);
    EXPECT_FLOAT_EQ (gains[""][2], 0.0f);
}

TEST (SettingsValues, PresetGainsAreWrittenInIdentifierOrderAndNeverNonFinite)
{
    PresetGainMap gains;
    std::array<float, programCount> values {};
    values[0] = std::nanf ("");
    values[1] = 2.5f;
    // The keys are added as b, B, a, so neither insertion order nor an order that ignores case
    // would give the expected B, a, b.
    gains["b"] = values;
    gains["B"] = values;
    gains["a"] = values;

    const auto written = writePresetGains (gains);
    ASSERT_EQ (written.size(), 3);
    EXPECT_EQ (written[0]["pluginIdentifier"].toString(), "B");
    EXPECT_EQ (written[1]["pluginIdentifier"].toString(), "a");
    EXPECT_EQ (written[2]["pluginIdentifier"].toString(), "b");
    EXPECT_EQ (written[0]["gainsDb"].size(), 128);
    EXPECT_DOUBLE_EQ ((double) written[0]["gainsDb"][0], 0.0);
    EXPECT_DOUBLE_EQ ((double) written[0]["gainsDb"][1], 2.5);

    PresetGainMap readBack;
    // The written array goes straight back into the reader, so both sides must agree on the
    // property names.
    readPresetGains (written, readBack);
    EXPECT_EQ (readBack.size(), 3u);
    EXPECT_FLOAT_EQ (readBack["a"][1], 2.5f);

    EXPECT_FLOAT_EQ (sanitisePresetGainDb (std::numeric_limits<float>::infinity()), 0.0f);
    EXPECT_FLOAT_EQ (sanitisePresetGainDb (9.0f), 6.0f);
}

TEST (SettingsValues, HugeFiniteGainsMeetTheRangeEndInsteadOfTurningInfinite)
{
    // A plain cast of 1e300 to float does not fit the type. Holding it at the largest float keeps
    // it finite, so the later limit turns it into 6 dB; as an infinity it would count as 0 dB.
    EXPECT_EQ (toFloatSaturating (1e300), std::numeric_limits<float>::max());
    EXPECT_EQ (toFloatSaturating (-1e300), -std::numeric_limits<float>::max());
    EXPECT_EQ (toFloatSaturating (-2.5), -2.5f);
    // True infinities and NaN pass through unchanged, so the gain rule can still recognise them as
    // non-finite.
    EXPECT_TRUE (std::isinf (toFloatSaturating (std::numeric_limits<double>::infinity())));
    EXPECT_TRUE (std::isnan (toFloatSaturating (std::nan (""))));

    PresetGainMap gains;
    readPresetGains (parse (R"([{"pluginIdentifier": "p", "gainsDb": [1e300, -1e300, 1e400]}])"), gains);
    EXPECT_FLOAT_EQ (gains["p"][0], 6.0f);
    EXPECT_FLOAT_EQ (gains["p"][1], -18.0f);
    EXPECT_FLOAT_EQ (gains["p"][2], 0.0f) << "a non-finite gain counts as 0 dB";

    readPresetGains (parse (R"([{"pluginIdentifier": "q", "gainsDb": ["-1e4294967296", "-1e-4294967296", "-1e4"]}])"), gains);
    // The first text is too large for a double and counts as non-finite, hence 0 and not -18. The
    // second is too small and is 0 by value. -1e4 is finite and stops at -18.
    EXPECT_FLOAT_EQ (gains["q"][0], 0.0f);
    EXPECT_FLOAT_EQ (gains["q"][1], 0.0f);
    EXPECT_FLOAT_EQ (gains["q"][2], -18.0f);
}

TEST (SettingsValues, PluginFoldersAreTrimmedAndDeduplicatedAsTheFileSystemComparesNames)
{
    // Linux names are case-sensitive: "/opt/vst" is another folder than "/opt/VST", and the settings
    // dialog may have added both.
    const auto folders = readPluginFolders (parse (R"(["/opt/VST", " /opt/vst ", "", "  ", " /opt/VST", "/other"])"));
    EXPECT_EQ (folders, juce::StringArray ({ "/opt/VST", "/opt/vst", "/other" }));
    // A bare string is not taken as a list of one.
    EXPECT_TRUE (readPluginFolders (parse (R"("/opt/VST")")).isEmpty());

    // A long list keeps the same rule: each folder at its first place.
    juce::StringArray many, expected;

    for (int i = 0; i < 3000; ++i)
    {
        // Each number n occurs at n, n + 1000 and n + 2000, and exactly one of these is divisible
        // by 3. So "/f/0x" comes once and "/f/0X" twice: 3000 entries hold 2000 different folders.
        const auto folder = "/f/" + juce::String (i % 1000) + (i % 3 == 0 ? "x" : "X");
        // Every seventh entry gets a leading space, while the expected list takes the bare name,
        // so trimming must come before comparing.
        many.add (juce::JSON::toString (i % 7 == 0 ? " " + folder : folder));

        if (! expected.contains (folder))
            expected.add (folder);
    }

    EXPECT_EQ (readPluginFolders (juce::JSON::parse ("[" + many.joinIntoString (",") + "]")), expected);
}

TEST (ApplicationDataFolder, HonoursXdgConfigHomeAndNeverAnswersWithTheRoot)
{
    using tavolin::platform::chooseRoamingApplicationDataFolder;

    // An absolute XDG path wins over the fallback; a relative or empty one is ignored.
    EXPECT_EQ (chooseRoamingApplicationDataFolder ("/tmp/xdg-test/config", juce::File ("/home/u/.config")),
               juce::File ("/tmp/xdg-test/config"));
    EXPECT_EQ (chooseRoamingApplicationDataFolder ("relative/path", juce::File ("/home/u/.config")),
               juce::File ("/home/u/.config"));
    EXPECT_EQ (chooseRoamingApplicationDataFolder ({}, juce::File ("/home/u/.config")), juce::File ("/home/u/.config"));

    // Without a home folder JUCE answers "/.config"; nothing at the root is acceptable.
    EXPECT_EQ (chooseRoamingApplicationDataFolder ({}, juce::File ("/.config")), juce::File());
    EXPECT_EQ (chooseRoamingApplicationDataFolder ({}, juce::File ("/")), juce::File());
    // The root as XDG path gives the empty File even though the fallback would be usable.
    EXPECT_EQ (chooseRoamingApplicationDataFolder ("/", juce::File ("/home/u/.config")), juce::File());
    EXPECT_EQ (chooseRoamingApplicationDataFolder ({}, juce::File()), juce::File());
}
