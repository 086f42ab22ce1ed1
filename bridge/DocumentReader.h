#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>

/** The one way in for JSON and XML that comes from outside the program: bridge lines, "settings.json",
    "vst3-cache.xml", scan results and saved device states. JUCE 7's JSON parser and XmlDocument recurse
    once per nesting level (and so does destroying what they built), so a file or line nested a few
    hundred thousand levels deep overflows the stack and kills the host. These readers keep their own
    stack of open levels and refuse a document that nests deeper than maxDocumentDepth, as they refuse
    any other malformed one. Pure functions, any thread but the audio thread. */
namespace tavolin
{
/** Deepest nesting of arrays and objects (JSON) or of elements (XML) that a readable document may have;
    far above anything the host writes itself (settings nest six levels, the cache two). */
constexpr int maxDocumentDepth = 64;

/** Largest file a document is read from: far above anything the host writes (settings and the cache
    are kilobytes), so a damaged or planted giant file is refused instead of filling the memory. */
constexpr std::size_t maxDocumentFileBytes = 64 * 1024 * 1024;

/** The text of a document file (UTF-8, or UTF-16 with a byte-order mark). False when it cannot be
    read, is not a regular file (a pipe or a device could block or never end) or is longer than
    maxDocumentFileBytes. */
bool readDocumentFile (const juce::File& file, juce::String& text);

namespace json
{
/** Reads text the way juce::JSON::parse (text, result) does (the same grammar and quirks: single-quoted
    strings, trailing commas, text after the top-level value ignored, the same number types), without
    recursion. Fails, leaving result void, on a syntax error or nesting deeper than maxDocumentDepth. */
juce::Result parse (const juce::String& text, juce::var& result);

/** Reads a decimal number as juce::CharacterFunctions::readDoubleValue does (blanks, sign, "nan",
    "inf"), moving `text` past it; an exponent too long for JUCE's int gives the infinity or zero it
    means instead of undefined behaviour and a wrong small power. */
double readDecimal (juce::String::CharPointerType& text);

/** The number `(double) value` gives, with a string read by readDecimal. */
double toDouble (const juce::var& value);
}

namespace xml
{
/** The document element of an XML text, or nullptr when the text is not well-formed, nests deeper than
    maxDocumentDepth, or has a document type declaration (entity expansion is not offered). Reads what
    juce::XmlElement writes: the declaration, comments, processing instructions, CDATA, the five named
    entities and character references. Text between elements becomes text elements, as with
    juce::XmlDocument: comments and processing instructions inside it leave it whole. */
std::unique_ptr<juce::XmlElement> parse (const juce::String& text);

/** The document element of a file (UTF-8, or UTF-16 with a byte-order mark); nullptr as above, or when
    the file cannot be read. */
std::unique_ptr<juce::XmlElement> parse (const juce::File& file);
}
}
