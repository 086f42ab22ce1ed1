#include <gtest/gtest.h>

#include "bridge/BridgeProtocol.h"
#include "bridge/DocumentReader.h"
#include "bridge/JsonWriter.h"
#include "fixtures/TemporaryFolder.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <random>
#include <sstream>

namespace tavolin
{
namespace
{
/** A value with its types spelled out: JUCE's var comparison calls 1 and 1.0 equal. */
std::string describe (const juce::var& v, bool integerWidths = true)
{
    if (v.isVoid())      return "null";
    if (v.isBool())      return (bool) v ? "true" : "false";
    if (v.isInt())       return (integerWidths ? "i" : "n") + std::to_string ((int) v);
    if (v.isInt64())     return (integerWidths ? "L" : "n") + std::to_string ((juce::int64) v);
    if (v.isDouble())
    {
        std::ostringstream text;
        text << std::setprecision (17) << (double) v;
        return "d" + text.str();
    }

    if (v.isString())    return "s'" + v.toString().toStdString() + "'";

    std::string text;

    if (auto* array = v.getArray())
    {
        text = "[";
        for (const auto& element : *array)
            text += describe (element, integerWidths) + ",";
        return text + "]";
    }

    if (auto* object = v.getDynamicObject())
    {
        text = "{";
        for (const auto& property : object->getProperties())
            text += property.name.toString().toStdString() + "=" + describe (property.value, integerWidths) + ",";
        return text + "}";
    }

    return "?";
}

/** What JUCE's own parser makes of a text: failure, or the value. Only for texts JUCE reads safely. */
std::string juceReading (const juce::String& text)
{
    juce::var value;
    return juce::JSON::parse (text, value).failed() ? "failed" : describe (value);
}

std::string ourReading (const juce::String& text)
{
    juce::var value;
    return json::parse (text, value).failed() ? "failed" : describe (value);
}

/** An element tree with its text elements spelled out: JUCE's writer would join neighbouring ones. */
std::string structureOf (const juce::XmlElement* element)
{
    if (element == nullptr)
        return "unreadable";

    if (element->isTextElement())
        return "'" + element->getText().toStdString() + "'";

    auto text = element->getTagName().toStdString();

    for (int i = 0; i < element->getNumAttributes(); ++i)
        text += " " + element->getAttributeName (i).toStdString() + "='" + element->getAttributeValue (i).toStdString() + "'";

    text += "(";

    for (const auto* child : element->getChildIterator())
        text += structureOf (child) + ",";

    return text + ")";
}

juce::String nested (const juce::String& opener, const juce::String& closer, int depth)
{
    return juce::String::repeatedString (opener, depth) + juce::String::repeatedString (closer, depth);
}
}

TEST (DocumentReader, JsonReadsLikeJucesParser)
{
    for (const auto* text : { "{}", "[]", "", "   ", " {\"a\": 1} trailing", "[1, 2,]", "{\"a\": 1,}",
                              R"({"a": [1, -2, - 3, 2147483648, -2147483649, 1.5, -0.25e2, 1E3, 0.0]})",
                              R"({"s": 'single "quoted"', "t": "esc \" \\ \/ \b \f \n \r \t \a \q \u0041\u00e9"})",
                              R"({"u": "\u00e9\u4e2d", "c": "ошибка", "k": true, "f": false, "n": null})",
                              R"({"dup": 1, "x": {}, "dup": [2]})", "[[[[[]]]]]", "[{}, {\"a\": {\"b\": []}}]",
                              "[1 2]", "{\"a\" 1}", "{a: 1}", "{'a': 1}", "[\"open", "[1,", "{\"a\": }", "[tru]",
                              "\"top\"", "12", "[1.5.5]", "[1x]", "[\"\\u12\"]", "[\"\\u0000\"]", "[\"a\\" })
        EXPECT_EQ (ourReading (juce::String::fromUTF8 (text)), juceReading (juce::String::fromUTF8 (text))) << text;
}

TEST (DocumentReader, JsonRefusesWhatJuceReadsAsGarbage)
{
    // JUCE takes the character after a minus sign for a digit whatever it is, and asserts on an empty
    // member name before refusing it.
    for (const auto* text : { "[-x]", "[-\"]", "[-',[[[]]]]", "{\"\": 1}" })
        EXPECT_EQ (ourReading (text), "failed") << text;

    EXPECT_EQ (ourReading ("[1e400, -1e400]"), "[dinf,d-inf,]");

    // An exponent too long for JUCE's int still means infinity or zero, not a wrapped small power.
    EXPECT_EQ (ourReading ("[1e4294967306, -2.5E+0004294967306, 1e-4294967306, 7e00000000000000000002]"),
               "[dinf,d-inf,d0,d700,]");
    EXPECT_EQ (ourReading ("{\"a\": 1.5e99999999999999999999, \"b\": 2}"), "{a=dinf,b=i2,}");
}

TEST (DocumentReader, IntegersBeyondSixtyFourBitsAreDoublesNotWrapped)
{
    // JUCE wraps them modulo 2^64: slot 2^64 and program 2^64 + 1 passed as slot 0 and program 1.
    struct Case { const char* text; const char* reading; };

    const Case cases[] = {
        { "[9223372036854775807, -9223372036854775808]", "[L9223372036854775807,L-9223372036854775808,]" },
        { "[9223372036854775808]", "[d9.2233720368547758e+18,]" },
        { "[-9223372036854775809]", "[d-9.2233720368547758e+18,]" },
        { "[18446744073709551617]", "[d1.8446744073709552e+19,]" },
        { "[99999999999999999999 , 1]", "[d1e+20,i1,]" },
        { "{\"a\": -100000000000000000000000}", "{a=d-9.9999999999999992e+22,}" },
        { "[18446744073709551617x]", "failed" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (ourReading (c.text), c.reading) << c.text;
}

TEST (DocumentReader, EscapedSurrogatePairsAreTheCharacterTheWriterWrites)
{
    // Two spellings of one name are one member, the later value winning as for any repeated name.
    const auto emoji = std::string ("\xf0\x9f\x98\x80");
    EXPECT_EQ (ourReading (juce::String::fromUTF8 (("{\"\\uD83D\\uDE00\": 1, \"" + emoji + "\": 2}").c_str())),
               "{" + emoji + "=i2,}");

    // A half without its partner is U+FFFD, and what follows it is read on its own.
    const auto replacement = std::string ("\xef\xbf\xbd");
    EXPECT_EQ (ourReading (R"(["\ud800", "\udc00x", "\ud800\u0041", "\ud800\ud800\udc00"])"),
               "[s'" + replacement + "',s'" + replacement + "x',s'" + replacement + "A',s'" + replacement + "\xf0\x90\x80\x80',]");
    EXPECT_EQ (ourReading (R"(["\ud800\u00"])"), "failed");
}

namespace
{
/** Random documents of the kinds that lost values: extreme numbers and names beyond ASCII. */
struct DocumentGenerator
{
    std::mt19937_64 random { 20261217 };

    int below (int n) { return (int) (random() % (juce::uint64) n); }

    double number()
    {
        static const double edges[] = { DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN, std::numeric_limits<double>::denorm_min(),
                                        1.0e6, 999999.9999999999, 1.0e-5, 1.0000000000000002e-5, 0.1, 1.0 / 3.0,
                                        -0.0, 0.0, 0.30000000000000004, (double) 0.1f, 9007199254740993.0, 1.0e300 };

        if (below (3) == 0)
            return edges[below ((int) std::size (edges))];

        // Any finite bit pattern.
        for (;;)
        {
            const auto bits = random();
            double value;
            std::memcpy (&value, &bits, sizeof value);

            if (std::isfinite (value))
                return value;
        }
    }

    juce::String text (int maxLength)
    {
        static const juce::juce_wchar characters[] = { 'a', 'Z', '0', ' ', '"', '\\', '/', '\'', 1, 7, '\n', '\t', 0x1f,
                                                       0x7f, 0xe9, 0x41f, 0x44b, 0x4e2d, 0xfffd, 0xfeff, 0xffff,
                                                       0x10000, 0x1f600, 0x1f3b8, 0x10ffff };
        juce::String result;

        for (int i = 0, length = 1 + below (maxLength); i < length; ++i)
            result += juce::String::charToString (characters[below ((int) std::size (characters))]);

        return result;
    }

    juce::var value (int depth)
    {
        switch (below (depth > 3 ? 7 : 9))
        {
            case 0:  return {};
            case 1:  return below (2) == 0;
            case 2:  return below (2) == 0 ? juce::var (INT_MAX - below (3)) : juce::var (INT_MIN + 1 + below (3));
            case 3:  return juce::var ((juce::int64) (random() | (1ULL << 62)) * (below (2) == 0 ? 1 : -1));
            case 4:  return text (12);
            case 5:
            case 6:  return number();

            case 7:
            {
                juce::Array<juce::var> array;
                for (int i = below (6); i > 0; --i)
                    array.add (value (depth + 1));
                return array;
            }

            default:
            {
                auto* object = new juce::DynamicObject();
                for (int i = below (6); i > 0; --i)
                    object->setProperty (text (6), value (depth + 1));
                return object;
            }
        }
    }
};
}

TEST (DocumentReader, WhatTheWriterWritesReadsBackTheSame)
{
    DocumentGenerator generator;

    for (int round = 0; round < 3000; ++round)
    {
        auto* root = new juce::DynamicObject();
        const juce::var document (root);

        for (int i = 1 + generator.below (6); i > 0; --i)
            root->setProperty (generator.text (6), generator.value (1));

        // Integers come back by value; JUCE picks int or int64 by magnitude, not by what was stored.
        const auto expected = describe (document, false);

        for (const auto spacing : { json::Spacing::singleLine, json::Spacing::multiLine })
        {
            const auto text = json::toString (document, spacing);
            juce::var read;
            ASSERT_TRUE (json::parse (text, read).wasOk()) << text;
            ASSERT_EQ (describe (read, false), expected) << text;
        }
    }
}

TEST (DocumentReader, JsonDocumentsAreLimitedInValuesMembersAndNames)
{
    const auto members = [] (int count, const char* prefix)
    {
        juce::StringArray parts;
        for (int i = 0; i < count; ++i)
            parts.add ("\"" + juce::String (prefix) + juce::String (i) + "\": 0");
        return "{" + parts.joinIntoString (",") + "}";
    };

    EXPECT_NE (ourReading (members (maxObjectMembers, "k")), "failed");
    EXPECT_EQ (ourReading (members (maxObjectMembers + 1, "k")), "failed");

    // Repeated names count once; many small objects may share names but not bring new ones without end.
    juce::StringArray objects;
    for (int i = 0; i < maxDocumentNames / maxObjectMembers; ++i)
        objects.add (members (maxObjectMembers, ("o" + juce::String (i) + "_").toRawUTF8()));

    EXPECT_NE (ourReading ("[" + objects.joinIntoString (",") + "]"), "failed");
    objects.add ("{\"one more\": 1}");
    EXPECT_EQ (ourReading ("[" + objects.joinIntoString (",") + "]"), "failed");
    EXPECT_NE (ourReading ("[" + juce::String::repeatedString ("{\"a\": 1, \"a\": 2},", maxDocumentNames) + "]"), "failed");

    // The outermost array is a value too.
    const auto zeros = [] (int count) { return "[" + juce::String::repeatedString ("0,", count) + "]"; };
    const auto empties = [] (int count) { return "[" + juce::String::repeatedString ("[],", count) + "]"; };
    EXPECT_NE (ourReading (zeros (maxDocumentValues - 1)), "failed");
    EXPECT_EQ (ourReading (zeros (maxDocumentValues)), "failed");
    EXPECT_EQ (ourReading (empties (maxDocumentValues)), "failed");
}

TEST (DocumentReader, NumbersInTextReadAsJuceReadsThemWithoutItsExponentOverflow)
{
    struct Case { const char* text; double expected; int consumed; };

    const Case cases[] = {
        { "12", 12.0, 2 }, { " -2.5e1x", -25.0, 7 }, { "abc", 0.0, 0 }, { "+.5E-1", 0.05, 6 }, { "1.2.3e5", 1.2, 3 },
        { "7e00000000000000000002,", 700.0, 22 }, { "1e4294967306", HUGE_VAL, 12 }, { "-2.5E+0004294967306]", -HUGE_VAL, 19 },
        { "1e-4294967306", 0.0, 13 }, { "e99999999999", 0.0, 0 }, { "-inf", -HUGE_VAL, 4 },
    };

    for (const auto& c : cases)
    {
        const juce::String text (c.text);
        auto location = text.getCharPointer();
        EXPECT_EQ (json::readDecimal (location), c.expected) << c.text;
        EXPECT_EQ ((int) (location.getAddress() - text.getCharPointer().getAddress()), c.consumed) << c.text;
        EXPECT_EQ (json::toDouble (text), c.expected) << c.text;
    }

    EXPECT_TRUE (std::isnan (json::toDouble ("nan")));
    EXPECT_EQ (json::toDouble (juce::var (3)), 3.0);
    EXPECT_EQ (json::toDouble (juce::var (true)), 1.0);
}

TEST (DocumentReader, FilesAreDecodedAsJuceLoadsThem)
{
    test::TemporaryFolder temporary;
    const auto file = temporary.folder.getChildFile ("document");

    // A lone UTF-8 byte-order mark once made JUCE's decoder read past the content.
    for (const auto& bytes : { std::string(), std::string ("\xef\xbb\xbf"), std::string ("\xef\xbb\xbf{}"),
                               std::string ("{\"a\": \"\xc3\xa9\"}"), std::string ("\xff\xfe{\0}\0", 6),
                               std::string ("\xfe\xff\0{\0}", 6), std::string ("x") })
    {
        file.deleteFile();
        ASSERT_TRUE (file.create());
        ASSERT_TRUE (bytes.empty() || file.replaceWithData (bytes.data(), bytes.size()));
        juce::String text ("left over");
        EXPECT_TRUE (readDocumentFile (file, text));
        EXPECT_EQ (text, file.loadFileAsString()) << bytes;
    }
}

TEST (DocumentReader, FilesThatAreNotUtf8AreUnreadable)
{
    // JUCE reads such a file as Windows-1252: one stray byte, and every Cyrillic path in it changed.
    test::TemporaryFolder temporary;
    const auto file = temporary.folder.getChildFile ("document");
    const std::string path = "{\"pluginFolders\": [\"/opt/\xd0\x9f\xd0\xbb\xd0\xb0\xd0\xb3\xd0\xb8\xd0\xbd\xd1\x8b\"]";

    for (const auto& bad : { "\xe9", "\x80", "\xc0\xaf", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80",
                             "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff", "\xe2\x82", "\xf0\x9f\x98" })
    {
        const auto bytes = path + ", \"x\": \"" + bad + "\"}";
        ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
        juce::String text ("left over");
        EXPECT_FALSE (readDocumentFile (file, text)) << bad;
        EXPECT_TRUE (text.isEmpty());
    }

    // The largest scalar value, the edges of the surrogates and a four-byte character are fine.
    const auto good = path + ", \"x\": \"\xf4\x8f\xbf\xbf\xed\x9f\xbf\xee\x80\x80\xf0\x9f\x98\x80\"}";
    ASSERT_TRUE (file.replaceWithData (good.data(), good.size()));
    juce::String text;
    ASSERT_TRUE (readDocumentFile (file, text));
    EXPECT_EQ (text, juce::String::fromUTF8 (good.c_str()));
    EXPECT_EQ (juce::JSON::parse (text)["pluginFolders"][0].toString(), juce::String::fromUTF8 ("/opt/Плагины"));
}

TEST (DocumentReader, JsonNestingStopsAtTheLimitWhateverTheQuotes)
{
    EXPECT_NE (ourReading (nested ("[", "]", maxDocumentDepth)), "failed");
    EXPECT_EQ (ourReading (nested ("[", "]", maxDocumentDepth + 1)), "failed");
    EXPECT_NE (ourReading (nested ("{\"a\": ", "}", maxDocumentDepth - 1).replaceFirstOccurrenceOf ("{\"a\": }", "{}")),
               "failed");

    // Brackets inside strings of either kind do not count, and quotes of the other kind inside a string
    // do not end it.
    const auto inStrings = "{\"a\": [\"[[[[''\", '{{{{\"\"', " + juce::String (nested ("[", "]", 10)) + "]}";
    EXPECT_EQ (ourReading (inStrings), juceReading (inStrings));

    // A quote of one kind before the brackets hid them from the old check, which counted only double
    // quotes; JUCE's parser then recursed once per bracket and overflowed the stack.
    for (const auto* prefix : { "{\"a\": ['\"', ", "{\"a\": [\"'\", ", "{\"a\": [-1, '\\'\"', " })
    {
        const auto line = juce::String (prefix) + juce::String::repeatedString ("[", 250000);
        EXPECT_EQ (ourReading (line), "failed") << prefix;
        EXPECT_EQ (bridge::classifyLine (line.toStdString()).action, bridge::LineAction::invalidJson) << prefix;
    }
}

TEST (DocumentReader, MixedQuoteAndBracketFuzzReadsLikeJuceOrStopsAtTheLimit)
{
    std::mt19937 random (20261216);
    const std::string alphabet = "[]{}\"'\\,: 1n";

    for (int round = 0; round < 20000; ++round)
    {
        std::string text;
        const auto length = 1 + random() % 40;

        for (size_t i = 0; i < length; ++i)
            text += alphabet[random() % alphabet.size()];

        // Shallow enough for JUCE's recursion; JUCE asserts on an empty member name, which we refuse.
        if (text.find ("\"\"") == std::string::npos)
        {
            EXPECT_EQ (ourReading (text), juceReading (text)) << text;
        }

        // The same start in front of a deep run of brackets: the brackets either come after a complete
        // document (ignored, as JUCE ignores trailing text) or nest past the limit; nothing overflows.
        if (round % 20 != 0)
            continue;

        const auto deep = juce::String (text) + juce::String::repeatedString (round % 40 == 0 ? "[" : "{\"k\":[", 20000);
        const auto blank = juce::String (text).trim().isEmpty();
        EXPECT_EQ (ourReading (deep), blank ? "failed" : ourReading (text)) << text;
    }
}

TEST (DocumentReader, XmlReadsWhatJuceWrites)
{
    juce::XmlElement root ("VST3_CACHE");
    root.setAttribute ("version", 1);

    juce::PluginDescription description;
    description.name = juce::String::fromUTF8 ("Делей \"<&>\" 'x'\nвторая строка");
    description.pluginFormatName = "VST3";
    description.fileOrIdentifier = "/usr/lib/vst3/ZamDelay.vst3";
    description.uniqueId = -12345;
    root.addChildElement (description.createXml().release());

    auto* setup = root.createNewChildElement ("DEVICESETUP");
    setup->setAttribute ("deviceType", "JACK");
    setup->createNewChildElement ("INPUTS")->addTextElement (" tab\there ");
    setup->createNewChildElement ("EMPTY");

    const auto text = root.toString();
    const auto read = xml::parse (text);
    ASSERT_NE (read, nullptr) << text;
    EXPECT_TRUE (read->isEquivalentTo (&root, false)) << read->toString() << "\n----\n" << text;

    juce::PluginDescription back;
    ASSERT_TRUE (back.loadFromXml (*read->getChildElement (0)));
    EXPECT_EQ (back.name, description.name);
}

TEST (DocumentReader, XmlTable)
{
    // Readable documents come with what JUCE's writer makes of them, on one line.
    struct Case { const char* text; bool readable; const char* rewritten; };

    for (const auto& c : { Case { "<a/>", true, "<a/>" },
                           Case { "\xef\xbb\xbf<?xml version=\"1.0\"?>\r\n<!-- note --><a x='1' y=\"&lt;&#1078;&#x41;\"/>",
                                  true, "<a x=\"1\" y=\"&lt;&#1078;A\"/>" },
                           Case { "<a>t<![CDATA[<raw>]]><?pi x?><b/>  <!-- c --></a >", true, "<a>t&lt;raw&gt;<b/></a>" },
                           Case { "<a>\r\nline\r\n</a> trailing text is ignored", true, "<a>\nline\n</a>" },
                           Case { "<!DOCTYPE a [<!ENTITY e \"<b><b>\">]><a>&e;</a>", false, nullptr },
                           Case { "<a>&e;</a>", false, nullptr },
                           Case { "<a>&#0;&#x110000;&#xd800;&#x10FFFF;</a>", true, "<a>&#65533;&#65533;&#65533;&#1114111;</a>" },
                           Case { "<a>&#;</a>", false, nullptr },
                           Case { "<a></b>", false, nullptr },
                           Case { "<a>", false, nullptr },
                           Case { "<a x=1/>", false, nullptr },
                           Case { "<a x='1' x='2'/>", false, nullptr },
                           Case { "<1a/>", false, nullptr },
                           Case { "< a/>", false, nullptr },
                           Case { "", false, nullptr },
                           Case { "text", false, nullptr } })
    {
        const auto read = xml::parse (juce::String::fromUTF8 (c.text));
        EXPECT_EQ (read != nullptr, c.readable) << c.text;

        if (read != nullptr)
        {
            EXPECT_EQ (read->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()),
                       juce::String::fromUTF8 (c.rewritten)) << c.text;
        }
    }
}

TEST (DocumentReader, XmlCommentsInstructionsAndReferencesReadAsJuceReadsThem)
{
    // juceToo: JUCE's XmlDocument reads the text the same way (it joins text across a comment, keeps the
    // blanks before one, and takes up to 12 decimal digits). Where it is left out, JUCE reads it wrongly:
    // it loops for ever on an instruction inside text and wraps or stops on long references.
    struct Case { const char* text; const char* structure; bool juceToo; };

    for (const auto& c : { Case { "<a><!--><b/>--></a>", "a()", true },
                           Case { "<a><!---><b/>--></a>", "a()", true },
                           Case { "<a><?><b/>?></a>", "a()", true },
                           Case { "<!--><a/>--><b/>", "b()", true },
                           Case { "<?><a/>?><b/>", "b()", true },
                           Case { "<a><!--></a>", "unreadable", true },
                           Case { "<a>q<!-->f</a>", "unreadable", true },
                           Case { "<a>q<!--c-->f</a>", "a('qf',)", true },
                           Case { "<a> <!--c--> q</a>", "a('  q',)", true },
                           Case { "<a>q <!--c--><!--d--> f&amp;<!--e--></a>", "a('q  f&',)", true },
                           Case { "<a> <!--c--> </a>", "a()", true },
                           Case { "<a>q<!--c--><b/>f<![CDATA[x]]></a>", "a('q',b(),'f','x',)", true },
                           Case { "<a>q<?p x?>f</a>", "a('qf',)", false },
                           Case { "<a>&#000000065;</a>", "a('A',)", true },
                           Case { "<a x='&#000000000066;'/>", "a x='B'()", true },
                           Case { "<a>&#x000000000041;</a>", "a('A',)", false },
                           Case { "<a>&#99999999999999999999;&#x100000000000041;</a>", "a('\xef\xbf\xbd\xef\xbf\xbd',)", false },
                           Case { "<a>&#123456789;</a>", "a('\xef\xbf\xbd',)", false } })
    {
        const auto text = juce::String::fromUTF8 (c.text);
        EXPECT_EQ (structureOf (xml::parse (text).get()), c.structure) << c.text;

        if (c.juceToo)
        {
            EXPECT_EQ (structureOf (juce::XmlDocument::parse (text).get()), c.structure) << "JUCE: " << c.text;
        }
    }
}

TEST (DocumentReader, XmlNodesStopAtTheLimit)
{
    // Elements, texts between them and attributes all count, the document element too.
    struct Case { const char* unit; int nodes; };

    for (const auto& c : { Case { "<b/>", 1 }, Case { "<b x='1' y=''/>", 3 }, Case { "t<b/>", 2 } })
    {
        const auto most = (maxDocumentNodes - 1) / c.nodes;
        const auto document = [&] (int units) { return "<r>" + juce::String::repeatedString (c.unit, units) + "</r>"; };

        EXPECT_EQ (xml::parse (document (most + 1)), nullptr) << c.unit;

        if (c.nodes == 1)
        {
            const auto full = xml::parse (document (most));
            ASSERT_NE (full, nullptr);
            EXPECT_EQ (full->getNumChildElements(), most);
        }
    }
}

TEST (DocumentReader, XmlTextsThatAreNotUtf8AreUnreadable)
{
    // A String holds whatever bytes it was made from; a sequence cut short by the end of the text made
    // JUCE's character pointer step over the terminator.
    const auto raw = [] (const char* bytes)
    {
        return juce::String (juce::CharPointer_UTF8 (bytes), juce::CharPointer_UTF8 (bytes + std::strlen (bytes)));
    };

    for (const auto* text : { "<!-- head -->\n<KNOWNP\xed", "<a>\xed", "<a x='\xc3", "<a/>\xf0\x9f", "<a>\xe2\x82</a>",
                              "<a>\x80</a>", "<a\xff/>", "<!--\xe2", "<?\xf4\x8f", "<a><![CDATA[\xed" })
        EXPECT_EQ (xml::parse (raw (text)), nullptr) << juce::String (text).quoted();

    const auto whole = xml::parse (raw ("<a x='\xc3\xa9'>\xe2\x82\xac</a>"));
    ASSERT_NE (whole, nullptr);
    EXPECT_EQ (whole->getStringAttribute ("x"), juce::String::fromUTF8 ("\xc3\xa9"));
    EXPECT_EQ (whole->getAllSubText(), juce::String::fromUTF8 ("\xe2\x82\xac"));
}

TEST (DocumentReader, XmlNestingStopsAtTheLimit)
{
    const auto depthOf = [] (int depth) { return nested ("<e>", "</e>", depth); };

    EXPECT_NE (xml::parse (depthOf (maxDocumentDepth)), nullptr);
    EXPECT_EQ (xml::parse (depthOf (maxDocumentDepth + 1)), nullptr);
    EXPECT_EQ (xml::parse ("<VST3_CACHE>" + juce::String::repeatedString ("<e>", 100000)), nullptr);
    EXPECT_EQ (xml::parse ("<r>" + juce::String::repeatedString ("<e a='1'>", 100000)
                           + juce::String::repeatedString ("</e>", 100000) + "</r>"), nullptr);

    // Many elements side by side are no nesting; their order is kept.
    const auto wide = xml::parse ("<r>" + juce::String::repeatedString ("<e/>", 50000) + "<last/></r>");
    ASSERT_NE (wide, nullptr);
    EXPECT_EQ (wide->getNumChildElements(), 50001);
    EXPECT_EQ (wide->getChildElement (50000)->getTagName(), "last");
}
}
