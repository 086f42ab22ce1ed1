#include <gtest/gtest.h>

#include "bridge/BridgeProtocol.h"
#include "bridge/DocumentReader.h"
#include "fixtures/TemporaryFolder.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <iomanip>
#include <random>
#include <sstream>

namespace tavolin
{
namespace
{
/** A value with its types spelled out: JUCE's var comparison calls 1 and 1.0 equal. */
std::string describe (const juce::var& v)
{
    if (v.isVoid())      return "null";
    if (v.isBool())      return (bool) v ? "true" : "false";
    if (v.isInt())       return "i" + std::to_string ((int) v);
    if (v.isInt64())     return "L" + std::to_string ((juce::int64) v);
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
            text += describe (element) + ",";
        return text + "]";
    }

    if (auto* object = v.getDynamicObject())
    {
        text = "{";
        for (const auto& property : object->getProperties())
            text += property.name.toString().toStdString() + "=" + describe (property.value) + ",";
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
                              R"({"u": "\ud83c\udfb8", "c": "ошибка", "k": true, "f": false, "n": null})",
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

    // Twenty digits wrap as in JUCE (without its signed overflow), into a 64-bit value.
    EXPECT_EQ (ourReading ("[99999999999999999999]"), "[L7766279631452241919,]");
    EXPECT_EQ (ourReading ("[1e400, -1e400]"), "[dinf,d-inf,]");

    // An exponent too long for JUCE's int still means infinity or zero, not a wrapped small power.
    EXPECT_EQ (ourReading ("[1e4294967306, -2.5E+0004294967306, 1e-4294967306, 7e00000000000000000002]"),
               "[dinf,d-inf,d0,d700,]");
    EXPECT_EQ (ourReading ("{\"a\": 1.5e99999999999999999999, \"b\": 2}"), "{a=dinf,b=i2,}");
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
                               std::string ("\xfe\xff\0{\0}", 6), std::string ("a\xe9"), std::string ("x") })
    {
        file.deleteFile();
        ASSERT_TRUE (file.create());
        ASSERT_TRUE (bytes.empty() || file.replaceWithData (bytes.data(), bytes.size()));
        juce::String text ("left over");
        EXPECT_TRUE (readDocumentFile (file, text));
        EXPECT_EQ (text, file.loadFileAsString()) << bytes;
    }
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
