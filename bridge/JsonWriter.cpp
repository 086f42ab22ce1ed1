#include "bridge/JsonWriter.h"

#include "bridge/DocumentReader.h"

#include <charconv>
#include <cstring>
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

/** The code unit of a surrogate that JUCE keeps as its own three bytes (ED A0..BF xx), or 0. */
juce::juce_wchar encodedSurrogateAt (const unsigned char* p)
{
    if (p[0] != 0xed || (p[1] & 0xe0) != 0xa0 || (p[2] & 0xc0) != 0x80)
        return 0;

    return (juce::juce_wchar) (0xd000 | ((p[1] & 0x3f) << 6) | (p[2] & 0x3f));
}

void writeString (juce::OutputStream& out, const juce::String& text)
{
    out << '"';

    // Read byte by byte, not through JUCE's decoder: a String made from a file name in another encoding
    // holds its bytes as they are, and JUCE decodes a lone byte as some other character (0x80 as the
    // terminating zero). Valid characters go out in runs of their own bytes; a bad byte, or the
    // longest start of a sequence it cuts short, becomes U+FFFD, so the text is always strict UTF-8.
    const auto* bytes = reinterpret_cast<const unsigned char*> (text.toRawUTF8());
    const auto size = std::strlen (text.toRawUTF8());
    const auto* end = bytes + size;
    const auto* runStart = bytes;

    for (auto* p = bytes; p < end;)
    {
        const auto c = *p;

        if (c >= 0x20 && c != '"' && c != '\\')
        {
            if (c < 0x80)
            {
                ++p;
                continue;
            }

            if (const auto sequence = readUtf8Sequence (p, (std::size_t) (end - p)); sequence.valid)
            {
                p += sequence.length;
                continue;
            }
        }

        out.write (runStart, (size_t) (p - runStart));

        if (c < 0x80)
        {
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

            if (escape != nullptr)
            {
                out << escape;
            }
            else
            {
                const char hex[] = "0123456789abcdef";
                const char escaped[] = { '\\', 'u', '0', '0', hex[c >> 4], hex[c & 15] };
                out.write (escaped, sizeof (escaped));
            }

            ++p;
        }
        else if (const auto high = encodedSurrogateAt (p); high != 0)
        {
            // JUCE's parser turns each "\uXXXX" of a surrogate pair into a code point of its own, and a
            // string can also hold a lone surrogate: pairs are joined, a lone half becomes U+FFFD.
            const auto low = high <= 0xdbff ? encodedSurrogateAt (p + 3) : 0;

            if (low >= 0xdc00)
            {
                writeCharacter (out, (juce::juce_wchar) (0x10000 + ((high - 0xd800) << 10) + (low - 0xdc00)));
                p += 6;
            }
            else
            {
                writeCharacter (out, 0xfffd);
                p += 3;
            }
        }
        else
        {
            writeCharacter (out, 0xfffd);
            p += readUtf8Sequence (p, (std::size_t) (end - p)).length;
        }

        runStart = p;
    }

    out.write (runStart, (size_t) (end - runStart));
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
