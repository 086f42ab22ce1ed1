#pragma once

#include "platform/Utf8.h"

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

/** Most values (numbers, strings, literals, arrays and objects alike) one JSON document may hold. Each
    costs tens of bytes in memory however few it took in the text ("[]" is two bytes), so this, not the
    file's size, bounds what reading costs; the host's own settings hold a few thousand. */
constexpr int maxDocumentValues = 1 << 20;

/** Most nodes (elements, texts between them and attributes) one XML document may hold: as with
    maxDocumentValues, each costs tens of bytes in memory however few it took in the text ("<b/>" is
    four bytes). The host's cache holds about twenty per plug-in. */
constexpr int maxDocumentNodes = 1 << 20;

/** Most members one JSON object may have. JUCE looks a member up by walking the object's members, so a
    bigger object costs the square of its size; the host's own objects have at most fifteen. */
constexpr int maxObjectMembers = 256;

/** Most different member names one JSON document may use (JUCE keeps every name in one pool for the
    whole program, where adding one costs the pool's size). */
constexpr int maxDocumentNames = 4096;

/** Largest file a document is read from: far above anything the host writes (settings and the cache
    are kilobytes), so a damaged or planted giant file is refused instead of filling the memory. */
constexpr std::size_t maxDocumentFileBytes = 64 * 1024 * 1024;

// The strict UTF-8 check is the platform's: its folder listing needs it too.
using platform::Utf8Sequence;
using platform::readUtf8Sequence;
using platform::isValidUtf8;

/** The text of a document file (UTF-8, or UTF-16 with a byte-order mark). False when it cannot be
    read, is not a regular file (a pipe or a device could block or never end), is longer than
    maxDocumentFileBytes, or is not valid UTF-8 (JUCE would read such a file as Windows-1252, and a
    single bad byte would turn every Cyrillic path in it into other characters for good). */
bool readDocumentFile (const juce::File& file, juce::String& text);

namespace json
{
/** Reads text the way juce::JSON::parse (text, result) does (the same grammar and quirks: single-quoted
    strings, trailing commas, text after the top-level value ignored, the same number types), without
    recursion, with three differences: an integer beyond the 64-bit range is a double (JUCE wraps it), a
    surrogate pair of "\u" escapes is one character and a lone surrogate U+FFFD (as json::toString
    writes them). Fails, leaving result void, on a syntax error, nesting deeper than maxDocumentDepth or
    more than maxDocumentValues, maxObjectMembers or maxDocumentNames allow. */
juce::Result parse (const juce::String& text, juce::var& result);

/** The character that stands for byte b (0x80..0xff, never part of UTF-8 text there) is byteStandIn + b:
    a lone surrogate, which no UTF-8 text holds. Text read from bytes that may not be UTF-8 is made so
    (bridge::classifyLine) for parse to tell such bytes from a real U+FFFD. */
constexpr juce::juce_wchar byteStandIn = 0xdc00;

/** As above, but the string value of a member named in byteKeys (at any depth) that held what is not
    text (a lone surrogate escape, or a byte standing in for one that was not UTF-8) is binary data, a
    juce::MemoryBlock of the bytes it held (an escaped lone surrogate as UTF-8 would encode it), instead
    of text with U+FFFD in their place: for values that name files, where another text names another file. */
juce::Result parse (const juce::String& text, juce::var& result, const juce::Array<juce::Identifier>& byteKeys);

/** Reads a decimal number from the characters juce::CharacterFunctions::readDoubleValue takes (blanks,
    sign, "nan", "inf"), moving `text` past them, as the nearest double. JUCE's reader keeps 18 digits
    (so 0.000010000000000000002 lost its last one), reads numbers below 1e-308 as zero and wraps long
    exponents into wrong small powers. */
double readDecimal (juce::String::CharPointerType& text);

/** The number `(double) value` gives, with a string read by readDecimal. */
double toDouble (const juce::var& value);
}

namespace xml
{
/** The document element of an XML text, or nullptr when the text is not well-formed (also when it is
    not valid UTF-8: a String can hold any bytes), nests deeper than maxDocumentDepth, holds more than
    maxDocumentNodes, or has a document type declaration (entity expansion is not offered). Reads what
    juce::XmlElement writes: the declaration, comments, processing instructions, CDATA, the five named
    entities and character references. Text between elements becomes text elements, as with
    juce::XmlDocument: comments and processing instructions inside it leave it whole. */
std::unique_ptr<juce::XmlElement> parse (const juce::String& text);

/** The document element of a file (UTF-8, or UTF-16 with a byte-order mark); nullptr as above, or when
    the file cannot be read. */
std::unique_ptr<juce::XmlElement> parse (const juce::File& file);
}
}
