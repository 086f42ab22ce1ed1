#include "bridge/DocumentReader.h"

#include <vector>

namespace tavolin::json
{
namespace
{
struct SyntaxError
{
    const char* message;
};

/** JUCE's JSON grammar read with a stack of open arrays and objects instead of recursion. A finished
    array or object is handed to its parent only when its closing bracket has been read, as JUCE does. */
class Parser
{
public:
    explicit Parser (juce::String::CharPointerType text) : location (text) {}

    juce::var parseDocument()
    {
        skipWhitespace();

        if (matchIf ('{'))
            open (true);
        else if (matchIf ('['))
            open (false);
        else if (isEOF())
            return {};
        else
            fail ("Expected '{' or '['");

        return run();
    }

private:
    struct Level
    {
        juce::var container;
        bool isObject = false;
        juce::Identifier pendingName;
    };

    [[noreturn]] static void fail (const char* message) { throw SyntaxError { message }; }

    void skipWhitespace()                 { location = location.findEndOfWhitespace(); }
    juce::juce_wchar readChar()           { return location.getAndAdvance(); }
    juce::juce_wchar peekChar() const     { return *location; }
    bool isEOF() const                    { return peekChar() == 0; }

    bool matchIf (char c)
    {
        if (peekChar() != (juce::juce_wchar) c)
            return false;

        ++location;
        return true;
    }

    bool matchString (const char* text)
    {
        while (*text != 0)
            if (! matchIf (*text++))
                return false;

        return true;
    }

    void open (bool isObject)
    {
        if ((int) levels.size() >= maxDocumentDepth)
            fail ("Nested too deeply");

        Level level;
        level.container = isObject ? juce::var (new juce::DynamicObject()) : juce::var (juce::Array<juce::var>());
        level.isObject = isObject;
        levels.push_back (std::move (level));
    }

    juce::var run()
    {
        juce::var result;

        for (;;)
        {
            // The top of a level: a member or element, or the closing bracket (also after a comma).
            auto& level = levels.back();
            skipWhitespace();

            if (level.isObject)
            {
                const auto c = readChar();

                if (c == '}')
                {
                    if (closeLevel (result))
                        return result;

                    continue;
                }

                if (c == 0)
                    fail ("Unexpected EOF in object declaration");

                if (c != '"')
                    fail ("Expected a property name in double-quotes");

                const auto name = parseString ('"');

                if (name.isEmpty())
                    fail ("Invalid property name");

                skipWhitespace();

                if (readChar() != ':')
                    fail ("Expected ':'");

                level.pendingName = juce::Identifier (name);
            }
            else
            {
                if (matchIf (']'))
                {
                    if (closeLevel (result))
                        return result;

                    continue;
                }

                if (isEOF())
                    fail ("Unexpected EOF in array declaration");
            }

            juce::var scalar;

            if (startValue (scalar) && deliver (std::move (scalar), result))
                return result;
        }
    }

    /** Reads one value. An array or object opens a level and returns false; anything else lands in
        scalar. */
    bool startValue (juce::var& scalar)
    {
        skipWhitespace();
        const auto start = location;

        switch (readChar())
        {
            case '{':   open (true);  return false;
            case '[':   open (false); return false;
            case '"':   scalar = parseString ('"');  return true;
            case '\'':  scalar = parseString ('\''); return true;

            case '-':
                skipWhitespace();
                scalar = parseNumber (true);
                return true;

            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                location = start;
                scalar = parseNumber (false);
                return true;

            case 't':
                if (matchString ("rue")) { scalar = true; return true; }
                break;

            case 'f':
                if (matchString ("alse")) { scalar = false; return true; }
                break;

            case 'n':
                if (matchString ("ull")) { scalar = juce::var(); return true; }
                break;

            default:
                break;
        }

        fail ("Syntax error");
    }

    /** Pops the innermost level and hands it to its parent. True when that was the outermost one. */
    bool closeLevel (juce::var& result)
    {
        auto value = std::move (levels.back().container);
        levels.pop_back();

        if (levels.empty())
        {
            result = std::move (value);
            return true;
        }

        return deliver (std::move (value), result);
    }

    /** Adds a finished value to the innermost level and reads what follows it, closing levels as their
        brackets come. True when the outermost level closed. */
    bool deliver (juce::var value, juce::var& result)
    {
        for (;;)
        {
            auto& level = levels.back();

            if (level.isObject)
                level.container.getDynamicObject()->getProperties().set (level.pendingName, std::move (value));
            else
                level.container.getArray()->add (std::move (value));

            skipWhitespace();

            if (matchIf (','))
                return false;

            if (! matchIf (level.isObject ? '}' : ']'))
                fail (level.isObject ? "Expected ',' or '}'" : "Expected ',' or ']'");

            value = std::move (level.container);
            levels.pop_back();

            if (levels.empty())
            {
                result = std::move (value);
                return true;
            }
        }
    }

    juce::String parseString (juce::juce_wchar quote)
    {
        juce::MemoryOutputStream buffer (256);

        for (;;)
        {
            auto c = readChar();

            if (c == quote)
                break;

            if (c == '\\')
            {
                c = readChar();

                switch (c)
                {
                    case 'a':  c = '\a'; break;
                    case 'b':  c = '\b'; break;
                    case 'f':  c = '\f'; break;
                    case 'n':  c = '\n'; break;
                    case 'r':  c = '\r'; break;
                    case 't':  c = '\t'; break;

                    case 'u':
                        c = 0;

                        for (int i = 0; i < 4; ++i)
                        {
                            const auto digit = juce::CharacterFunctions::getHexDigitValue (readChar());

                            if (digit < 0)
                                fail ("Syntax error in unicode escape sequence");

                            c = (juce::juce_wchar) ((c << 4) + (juce::juce_wchar) digit);
                        }

                        break;

                    default:
                        // Quotes, backslash, slash and any other character stand for themselves.
                        break;
                }
            }

            if (c == 0)
                fail ("Unexpected EOF in string constant");

            buffer.appendUTF8Char (c);
        }

        return buffer.toUTF8();
    }

    juce::var parseNumber (bool isNegative)
    {
        const auto originalPosition = location;
        const auto first = readChar();

        // JUCE takes any character here for a digit (and asserts); a minus sign needs a number.
        if (! juce::CharacterFunctions::isDigit (first))
            fail ("Syntax error in number");

        // Unsigned, so that too many digits wrap as JUCE's result does, without signed overflow.
        auto magnitude = (juce::uint64) (first - '0');

        for (;;)
        {
            const auto lastPosition = location;
            const auto c = readChar();
            const auto digit = (int) c - '0';

            if (juce::isPositiveAndBelow (digit, 10))
            {
                magnitude = magnitude * 10 + (juce::uint64) digit;
                continue;
            }

            if (c == 'e' || c == 'E' || c == '.')
            {
                location = originalPosition;
                const auto asDouble = readDecimal (location);
                return isNegative ? -asDouble : asDouble;
            }

            if (juce::CharacterFunctions::isWhitespace (c) || c == ',' || c == '}' || c == ']' || c == 0)
            {
                location = lastPosition;
                break;
            }

            fail ("Syntax error in number");
        }

        const auto value = (juce::int64) magnitude;
        const auto corrected = (juce::int64) (isNegative ? (juce::uint64) 0 - magnitude : magnitude);
        return (value >> 31) != 0 ? juce::var (corrected) : juce::var ((int) corrected);
    }

    juce::String::CharPointerType location;
    std::vector<Level> levels;
};
}

juce::Result parse (const juce::String& text, juce::var& result)
{
    try
    {
        result = Parser (text.getCharPointer()).parseDocument();
    }
    catch (const SyntaxError& error)
    {
        result = juce::var();
        return juce::Result::fail (error.message);
    }

    return juce::Result::ok();
}

double readDecimal (juce::String::CharPointerType& text)
{
    // Where JUCE's reader would find the exponent digits: after blanks, a sign, digits and one point.
    auto p = text.findEndOfWhitespace();

    if (*p == '+' || *p == '-')
        ++p;

    bool point = false;

    while (p.isDigit() || (*p == '.' && ! point))
    {
        if (p.getAndAdvance() == '.')
            point = true;
    }

    if (*p != 'e' && *p != 'E')
        return juce::CharacterFunctions::readDoubleValue (text);

    auto exponentDigits = p + 1;

    if (*exponentDigits == '+' || *exponentDigits == '-')
        ++exponentDigits;

    auto significant = exponentDigits;

    while (*significant == '0')
        ++significant;

    auto end = significant;

    while (end.isDigit())
        ++end;

    if (end.getAddress() - significant.getAddress() <= 9)
        return juce::CharacterFunctions::readDoubleValue (text);

    // JUCE sums the exponent in an int: more than nine digits overflow it, and a huge exponent would
    // read as a small one. Nine nines give the same infinity or zero as the real exponent.
    const auto capped = juce::String (text, exponentDigits) + "999999999";
    auto reading = capped.getCharPointer();
    const auto value = juce::CharacterFunctions::readDoubleValue (reading);
    const auto consumed = (size_t) (reading.getAddress() - capped.getCharPointer().getAddress());

    // The copy's bytes are the text's up to the exponent digits.
    text = consumed >= capped.getNumBytesAsUTF8() ? end : juce::String::CharPointerType (text.getAddress() + consumed);
    return value;
}

double toDouble (const juce::var& value)
{
    if (! value.isString())
        return (double) value;

    const auto string = value.toString();
    auto text = string.getCharPointer();
    return readDecimal (text);
}
}
