#include "bridge/JsonWriter.h"

#include <charconv>
#include <iterator>
#include <string>
#include <string_view>

namespace tavolin::json
{
namespace
{
constexpr int indentSize = 2;

// Levels laid out one member per line; anything deeper stays on one line. Each level indents every line
// below it afresh, so without a cap a value nested a few thousand levels deep (a snapshot the host only
// keeps) would be written back hundreds of times its size. The host's own documents nest six levels.
constexpr int maxIndentedLevels = 8;
constexpr const char* lineEnd = "\r\n";

// The shortest digits that read back as the same double, laid out the way JUCE lays doubles out.
juce::String shortestText (double value, std::chars_format format)
{
    char text[64];
    const auto end = std::to_chars (std::begin (text), std::end (text), value, format).ptr;
    const std::string_view written (text, (size_t) (end - text));
    const auto exponentAt = written.find ('e');
    auto mantissa = std::string (written.substr (0, exponentAt));

    if (mantissa.find ('.') == std::string::npos)
        mantissa += ".0";

    if (exponentAt == std::string_view::npos)
        return juce::String (mantissa);

    // "e+06" becomes "e6", "e-07" "e-7"; a zero exponent goes.
    auto exponent = written.substr (exponentAt + 1);
    const bool negative = exponent.front() == '-';
    exponent.remove_prefix (1);

    while (! exponent.empty() && exponent.front() == '0')
        exponent.remove_prefix (1);

    if (exponent.empty())
        return juce::String (mantissa);

    return juce::String (mantissa + "e" + (negative ? "-" : "") + std::string (exponent));
}

void writeString (juce::MemoryOutputStream& out, const juce::String& text)
{
    out << '"';

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        auto c = p.getAndAdvance();

        // JUCE's parser turns each "\uXXXX" of a surrogate pair into a code point of its own, and a
        // string can also hold a lone surrogate. Written raw those would be invalid UTF-8, which strict
        // readers refuse: pairs are joined, anything else that is no Unicode scalar value becomes U+FFFD.
        if (c >= 0xd800 && c <= 0xdbff)
        {
            auto next = p;
            const auto low = next.isEmpty() ? (juce::juce_wchar) 0 : next.getAndAdvance();

            if (low >= 0xdc00 && low <= 0xdfff)
            {
                c = (juce::juce_wchar) (0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00));
                p = next;
            }
            else
            {
                c = 0xfffd;
            }
        }
        else if ((c >= 0xdc00 && c <= 0xdfff) || c > 0x10ffff)
        {
            c = 0xfffd;
        }

        switch (c)
        {
            case '"':  out << "\\\""; break;
            case '\\': out << "\\\\"; break;
            case '\b': out << "\\b"; break;
            case '\t': out << "\\t"; break;
            case '\n': out << "\\n"; break;
            case '\f': out << "\\f"; break;
            case '\r': out << "\\r"; break;
            default:
                if (c < 0x20)
                {
                    out << "\\u" << juce::String::toHexString ((int) c).paddedLeft ('0', 4);
                }
                else
                {
                    char utf8[8] {};
                    const auto bytes = juce::CharPointer_UTF8 (utf8).getBytesRequiredFor (c);
                    juce::CharPointer_UTF8 (utf8).write (c);
                    out.write (utf8, bytes);
                }
                break;
        }
    }

    out << '"';
}

void writeNewLineAndIndent (juce::MemoryOutputStream& out, int indent)
{
    out << lineEnd;
    out.writeRepeatedByte (' ', (size_t) indent);
}

void write (juce::MemoryOutputStream& out, const juce::var& value, Spacing spacing, int indent)
{
    if (indent >= maxIndentedLevels * indentSize)
        spacing = Spacing::singleLine;

    const bool oneLine = spacing == Spacing::singleLine;

    if (value.isString())
    {
        writeString (out, value.toString());
    }
    else if (value.isVoid() || value.isUndefined())
    {
        out << "null";
    }
    else if (value.isBool())
    {
        out << ((bool) value ? "true" : "false");
    }
    else if (value.isInt() || value.isInt64())
    {
        out << juce::String ((juce::int64) value);
    }
    else if (value.isDouble())
    {
        out << formatDouble ((double) value);
    }
    else if (const auto* array = value.getArray())
    {
        out << '[';

        for (int i = 0; i < array->size(); ++i)
        {
            if (i > 0)
                out << (oneLine ? ", " : ",");
            if (! oneLine)
                writeNewLineAndIndent (out, indent + indentSize);

            write (out, array->getReference (i), spacing, indent + indentSize);
        }

        if (! oneLine && ! array->isEmpty())
            writeNewLineAndIndent (out, indent);

        out << ']';
    }
    else if (auto* object = value.getDynamicObject())
    {
        const auto& properties = object->getProperties();
        out << '{';

        for (int i = 0; i < properties.size(); ++i)
        {
            if (i > 0)
                out << (oneLine ? ", " : ",");
            if (! oneLine)
                writeNewLineAndIndent (out, indent + indentSize);

            writeString (out, properties.getName (i).toString());
            out << ": ";
            write (out, properties.getValueAt (i), spacing, indent + indentSize);
        }

        if (! oneLine && ! properties.isEmpty())
            writeNewLineAndIndent (out, indent);

        out << '}';
    }
    else
    {
        // Methods, binary data and other objects have no JSON form.
        out << "null";
    }
}
}

juce::String formatDouble (double value)
{
    if (! std::isfinite (value))
        return "null";

    const auto magnitude = std::abs (value);

    // Very large and very small values (zero included) take JUCE's shortened scientific form.
    if (magnitude >= 1.0e6 || magnitude <= 1.0e-5)
        return shortestText (value, std::chars_format::scientific);

    // JUCE's reader keeps 18 digits after the first one, zeros after the point included, so a small
    // value can need the scientific form to come back exactly.
    const auto fixed = shortestText (value, std::chars_format::fixed);
    auto reading = fixed.getCharPointer();

    if (juce::CharacterFunctions::readDoubleValue (reading) == value)
        return fixed;

    return shortestText (value, std::chars_format::scientific);
}

juce::String toString (const juce::var& value, Spacing spacing)
{
    juce::MemoryOutputStream out;
    write (out, value, spacing, 0);
    return out.toUTF8();
}
}
