#include <gtest/gtest.h>

#include "bridge/JsonWriter.h"
#include "fixtures/JsonObjects.h"

namespace tavolin::json
{
using tavolin::test::object;

namespace
{
std::string single (const juce::var& v) { return toString (v, Spacing::singleLine).toStdString(); }
}

struct DoubleCase
{
    double value;
    const char* text;

    friend void PrintTo (const DoubleCase& c, std::ostream* os) { *os << c.text; }
};

class DoubleFormatting : public testing::TestWithParam<DoubleCase> {};

TEST_P (DoubleFormatting, MatchesTheWireForm)
{
    EXPECT_EQ (formatDouble (GetParam().value).toStdString(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P (Table, DoubleFormatting,
                          testing::Values (DoubleCase { 2000.0, "2000.0" },
                                           DoubleCase { -60.0, "-60.0" },
                                           DoubleCase { 0.5, "0.5" },
                                           DoubleCase { -0.25, "-0.25" },
                                           DoubleCase { 12345.678, "12345.678" },
                                           DoubleCase { 1.0 / 3.0, "0.3333333333333333" },
                                           DoubleCase { 0.1 + 0.2, "0.30000000000000004" },
                                           DoubleCase { (double) 0.1f, "0.10000000149011612" },
                                           DoubleCase { 999999.0, "999999.0" },
                                           DoubleCase { 1.0e6, "1.0e6" },
                                           DoubleCase { -2.5e-7, "-2.5e-7" },
                                           DoubleCase { 1.7976931348623157e308, "1.7976931348623157e308" },
                                           DoubleCase { 4.9406564584124654e-324, "5.0e-324" },
                                           DoubleCase { 0.0, "0.0" },
                                           DoubleCase { -0.0, "-0.0" },
                                           DoubleCase { std::numeric_limits<double>::quiet_NaN(), "null" },
                                           DoubleCase { std::numeric_limits<double>::infinity(), "null" }));

TEST (JsonWriter, SingleLineKeepsKeyOrderAndSpacing)
{
    juce::Array<juce::var> list { 1, 2.0, "x" };
    const auto doc = object ({ { "ok", true },
                               { "error", juce::var() },
                               { "generation", (juce::int64) 4294967296LL },
                               { "list", list },
                               { "empty", juce::Array<juce::var>() },
                               { "nested", object ({}) } });

    EXPECT_EQ (single (doc),
               R"({"ok": true, "error": null, "generation": 4294967296, "list": [1, 2.0, "x"], "empty": [], "nested": {}})");
}

TEST (JsonWriter, StringsAreRawUtf8WithOnlyJsonEscapes)
{
    const auto text = juce::String::fromUTF8 ("Стойка \"1\"\\/\x07\b\t\n\f\r\x01 \xf0\x9f\x8e\xb8");
    const auto written = toString (text, Spacing::singleLine);

    EXPECT_EQ (written.toStdString(),
               "\"\xd0\xa1\xd1\x82\xd0\xbe\xd0\xb9\xd0\xba\xd0\xb0 \\\"1\\\"\\\\/\\u0007\\b\\t\\n\\f\\r\\u0001 \xf0\x9f\x8e\xb8\"");

    // Whatever went in comes back out of a parser unchanged.
    EXPECT_EQ (juce::JSON::parse ("[" + written + "]")[0].toString(), text);
}

TEST (JsonWriter, MultiLineLayoutRoundTrips)
{
    const auto doc = object ({ { "rackCount", 2 }, { "racks", juce::Array<juce::var> { object ({ { "a", 1.5 } }) } } });
    const auto text = toString (doc, Spacing::multiLine);

    EXPECT_EQ (text.toStdString(), "{\r\n  \"rackCount\": 2,\r\n  \"racks\": [\r\n    {\r\n      \"a\": 1.5\r\n    }\r\n  ]\r\n}");
    EXPECT_EQ (toString (juce::JSON::parse (text), Spacing::multiLine), text);
}

TEST (JsonWriter, DeepValuesDoNotMultiplyTheMultiLineText)
{
    // A kept value as deep as a document may be read, with a thousand numbers at its bottom: laid out
    // one per line it grew with its depth (every line indented afresh); now it stays on one line there.
    juce::Array<juce::var> numbers;

    for (int i = 0; i < 1000; ++i)
        numbers.add (i % 10);

    juce::var value (numbers);

    for (int level = 1; level < 63; ++level)
        value = juce::var (juce::Array<juce::var> { value });

    const auto oneLine = toString (value, Spacing::singleLine);
    const auto laidOut = toString (value, Spacing::multiLine);

    EXPECT_LT (laidOut.length(), oneLine.length() + 200) << laidOut.length() << " against " << oneLine.length();
    EXPECT_EQ (toString (juce::JSON::parse (laidOut), Spacing::singleLine), oneLine);
    EXPECT_TRUE (laidOut.startsWith ("[\r\n  [\r\n    [\r\n"));
}
}

namespace tavolin::json
{
TEST (JsonWriter, SurrogatesFromEscapesComeOutAsValidUtf8)
{
    // JUCE's parser keeps each escaped surrogate as a code point of its own.
    const auto parsed = juce::JSON::parse (R"(["\ud83c\udfb8", "a\ud800b", "\udc00"])");

    EXPECT_EQ (toString (parsed, Spacing::singleLine).toStdString(),
               "[\"\xf0\x9f\x8e\xb8\", \"a\xef\xbf\xbd" "b\", \"\xef\xbf\xbd\"]");
}
}

#include <regex>

namespace tavolin::json
{
TEST (JsonWriter, EveryFiniteDoubleIsAStrictJsonNumber)
{
    const std::regex jsonNumber (R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");

    for (const double value : { 1.0e6, 1234567.0, -2.5e300, 1.0e-5, 1.0e-6, 2.5e-300, 0.1, 123456.789, 1.0e21, -0.0 })
    {
        const auto text = formatDouble (value).toStdString();
        EXPECT_TRUE (std::regex_match (text, jsonNumber)) << value << " -> " << text;
        EXPECT_NEAR ((double) juce::JSON::parse ("[" + juce::String (text) + "]")[0], value, std::abs (value) * 1e-12) << text;
    }
}
}

#include "bridge/DocumentReader.h"

#include <cstring>

namespace tavolin::json
{
/** A String holding `bytes` as they are, as JUCE makes one from a Linux file name in another encoding. */
juce::String rawString (const char* bytes)
{
    return juce::String (juce::CharPointer_UTF8 (bytes), juce::CharPointer_UTF8 (bytes + std::strlen (bytes)));
}

TEST (JsonWriter, BytesThatAreNotUtf8ComeOutAsReplacementCharacters)
{
    struct Case
    {
        const char* raw;
        const char* written; // between the quotes
    };

    // JUCE decodes 0xE9 before "." as a tab, a lone 0x80 as the terminating zero, and takes 0xA9 for one
    // character of one byte, which was then written raw.
    const Case cases[] = {
        { "Caf\xe9.vst3", "Caf\xef\xbf\xbd.vst3" },
        { "A\x80" "B.vst3", "A\xef\xbf\xbd" "B.vst3" },
        { "x\xa9y.vst3", "x\xef\xbf\xbdy.vst3" },
        { "\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd" },                          // an overlong zero
        { "\xe2\x82", "\xef\xbf\xbd" },                                      // cut short at the end
        { "\xe2\x82\"", "\xef\xbf\xbd\\\"" },                                // cut short by a quote
        { "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" }, // above U+10FFFF
        { "\xd0\xa1\xe9\xd1\x82", "\xd0\xa1\xef\xbf\xbd\xd1\x82" },         // a bad byte between Cyrillic
        { "\xff\tz", "\xef\xbf\xbd\\tz" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::PrintToString (std::string (c.raw)));
        const auto value = rawString (c.raw);
        const auto text = toString (juce::var (value), Spacing::singleLine);
        const std::string bytes (text.toRawUTF8());

        EXPECT_EQ (bytes, "\"" + std::string (c.written) + "\"");
        EXPECT_TRUE (isValidUtf8 (bytes.data(), bytes.size()));
        EXPECT_EQ (bytes.find ("\\u0000"), std::string::npos);
        EXPECT_EQ (writtenSize (juce::var (value), Spacing::singleLine), bytes.size());

        // Inside a document laid out on lines, which reads back as it was written.
        juce::var document (object ({ { "folders", juce::Array<juce::var> { value, value } } })), parsed;
        const auto laidOut = toString (document, Spacing::multiLine);
        EXPECT_TRUE (isValidUtf8 (laidOut.toRawUTF8(), std::strlen (laidOut.toRawUTF8())));
        ASSERT_TRUE (parse (laidOut, parsed).wasOk());
        EXPECT_EQ (toString (parsed, Spacing::multiLine), laidOut);
    }
}
}
