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

void writeCharacter (juce::OutputStream& out, juce::juce_wchar c)
{
    char utf8[8] {};
    juce::CharPointer_UTF8 (utf8).write (c);
    out.write (utf8, juce::CharPointer_UTF8::getBytesRequiredFor (c));
}

void writeString (juce::OutputStream& out, const juce::String& text)
{
    out << '"';

    // Characters that stay as they are go out in runs of their UTF-8 bytes: a state or a path is
    // mostly such characters, and one write per character made long strings slow.
    auto runStart = text.getCharPointer();

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        auto* plain = p.getAddress();

        while (*plain >= 0x20 && *plain != '"' && *plain != '\\')
            ++plain;

        if (*plain == 0)
            break;

        p = juce::String::CharPointerType (plain);
        const auto here = p;
        auto c = p.getAndAdvance();
        const char* escape = nullptr;

        switch (c)
        {
            case '"':  escape = "\\\""; break;
            case '\\': escape = "\\\\"; break;
            case '\b': escape = "\\b"; break;
            case '\t': escape = "\\t"; break;
            case '\n': escape = "\\n"; break;
            case '\f': escape = "\\f"; break;
            case '\r': escape = "\\r"; break;
            default: break;
        }

        // Bytes that are not the shortest UTF-8 form of their character (a string made from bad bytes)
        // are written afresh.
        const auto surrogate = c >= 0xd800 && c <= 0xdfff;
        const auto canonical = (size_t) (p.getAddress() - here.getAddress()) == juce::CharPointer_UTF8::getBytesRequiredFor (c);

        if (escape == nullptr && c >= 0x20 && ! surrogate && c <= 0x10ffff && canonical)
            continue;

        out.write (runStart.getAddress(), (size_t) (here.getAddress() - runStart.getAddress()));

        if (escape != nullptr)
        {
            out << escape;
        }
        else if (c < 0x20)
        {
            const char hex[] = "0123456789abcdef";
            const char escaped[] = { '\\', 'u', '0', '0', hex[c >> 4], hex[c & 15] };
            out.write (escaped, sizeof (escaped));
        }
        else
        {
            // JUCE's parser turns each "\uXXXX" of a surrogate pair into a code point of its own, and a
            // string can also hold a lone surrogate. Written raw those would be invalid UTF-8, which
            // strict readers refuse: pairs are joined, anything else that is no Unicode scalar value
            // becomes U+FFFD.
            if (surrogate || c > 0x10ffff)
            {
                auto next = p;
                const auto low = next.isEmpty() ? (juce::juce_wchar) 0 : next.getAndAdvance();

                if (c <= 0xdbff && low >= 0xdc00 && low <= 0xdfff)
                {
                    c = (juce::juce_wchar) (0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00));
                    p = next;
                }
                else
                {
                    c = 0xfffd;
                }
            }

            writeCharacter (out, c);
        }

        runStart = p;
    }

    out.write (runStart.getAddress(), (size_t) (text.getCharPointer().findTerminatingNull().getAddress() - runStart.getAddress()));
    out << '"';
}

void writeNewLineAndIndent (juce::OutputStream& out, int indent)
{
    out << lineEnd;
    out.writeRepeatedByte (' ', (size_t) indent);
}

void write (juce::OutputStream& out, const juce::var& value, Spacing spacing, int indent)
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
        char digits[24];
        out.write (digits, (size_t) (std::to_chars (std::begin (digits), std::end (digits), (juce::int64) value).ptr - digits));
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

std::size_t writtenSize (const juce::var& value, Spacing spacing)
{
    // Counts the bytes instead of keeping them: a text only measured need not take memory.
    struct CountingStream final : juce::OutputStream
    {
        std::size_t count = 0;

        void flush() override {}
        bool setPosition (juce::int64) override { return false; }
        juce::int64 getPosition() override { return (juce::int64) count; }

        bool write (const void*, size_t bytes) override
        {
            count += bytes;
            return true;
        }
    };

    CountingStream out;
    write (out, value, spacing, 0);
    return out.count;
}

juce::String toString (const juce::var& value, Spacing spacing)
{
    juce::MemoryOutputStream out;
    write (out, value, spacing, 0);
    return out.toUTF8();
}
}
