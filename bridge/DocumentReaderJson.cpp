#include "bridge/DocumentReader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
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
    Parser (juce::String::CharPointerType text, const juce::Array<juce::Identifier>& byteKeysIn)
        : location (text), byteKeys (byteKeysIn)
    {
    }

    juce::var parseDocument()
    {
        skipWhitespace();
        countValue();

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
        int memberCount = 0;
        juce::Identifier pendingName;
    };

    struct StringHash
    {
        size_t operator() (const juce::String& s) const noexcept { return (size_t) s.hashCode64(); }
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

    void countValue()
    {
        if (++valueCount > maxDocumentValues)
            fail ("Too many values");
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

                if (++level.memberCount > maxObjectMembers)
                    fail ("Too many members in an object");

                level.pendingName = identifierFor (name);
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
        countValue();
        const auto start = location;

        switch (readChar())
        {
            case '{':   open (true);  return false;
            case '[':   open (false); return false;
            case '"':   scalar = parseStringValue ('"');  return true;
            case '\'':  scalar = parseStringValue ('\''); return true;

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

    /** The finished container of a level. An array gives back what its growth reserved: a document of
        many small arrays would otherwise take many times its size in memory. */
    static juce::var finish (Level& level)
    {
        if (auto* array = level.container.getArray())
            array->minimiseStorageOverheads();

        return std::move (level.container);
    }

    /** Every member name becomes a juce::Identifier, which JUCE keeps in one pool for the whole
        program and inserts into a sorted array: each new name costs the pool's size. Names are
        looked up here first, and a document may bring only so many different ones. */
    juce::Identifier identifierFor (const juce::String& name)
    {
        if (const auto known = names.find (name); known != names.end())
            return known->second;

        if ((int) names.size() >= maxDocumentNames)
            fail ("Too many different member names");

        return names.emplace (name, juce::Identifier (name)).first->second;
    }

    /** Pops the innermost level and hands it to its parent. True when that was the outermost one. */
    bool closeLevel (juce::var& result)
    {
        auto value = finish (levels.back());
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

            value = finish (level);
            levels.pop_back();

            if (levels.empty())
            {
                result = std::move (value);
                return true;
            }
        }
    }

    juce::juce_wchar readHexQuad()
    {
        juce::juce_wchar c = 0;

        for (int i = 0; i < 4; ++i)
        {
            const auto digit = juce::CharacterFunctions::getHexDigitValue (readChar());

            if (digit < 0)
                fail ("Syntax error in unicode escape sequence");

            c = (juce::juce_wchar) ((c << 4) + (juce::juce_wchar) digit);
        }

        return c;
    }

    /** The character of a "\u" escape (its four digits next). A surrogate pair written as two escapes is
        one character, as the writer writes it back; a surrogate without its partner is returned as it
        is (parseString makes it U+FFFD, as the writer would write it). JUCE keeps each half as a code
        point of its own, so "\ud83d\ude00" and the raw character were two different member names that
        the writer then made one. */
    juce::juce_wchar readEscapedCodePoint()
    {
        const auto c = readHexQuad();

        if (c >= 0xdc00 && c <= 0xdfff)
            return c;

        if (c < 0xd800 || c > 0xdbff)
            return c;

        auto afterHigh = location;

        if (afterHigh.getAndAdvance() == '\\' && afterHigh.getAndAdvance() == 'u')
        {
            const auto resume = location;
            location = afterHigh;
            const auto low = readHexQuad();

            if (low >= 0xdc00 && low <= 0xdfff)
                return (juce::juce_wchar) (0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00));

            // Not a low half: the escape after the lone high half is read on its own.
            location = resume;
        }

        return c;
    }

    static bool isSurrogate (juce::juce_wchar c) { return c >= 0xd800 && c <= 0xdfff; }

    /** A string in a value's place: binary data instead of text when it held what is not text and its
        member is one of the byte keys. */
    juce::var parseStringValue (juce::juce_wchar quote)
    {
        const auto start = location;
        auto text = parseString (quote);

        if (! heldNonText || levels.empty() || ! levels.back().isObject || ! byteKeys.contains (levels.back().pendingName))
            return text;

        location = start;
        parseString (quote, true);
        return juce::var (buffer.getData(), buffer.getDataSize());
    }

    /** Reads a string after its opening quote into buffer and returns it as text. What is not text (a
        lone surrogate, written as a "\u" escape or standing for a byte that was not UTF-8, see
        json::byteStandIn) becomes U+FFFD and sets heldNonText; with asBytes it is written instead as
        the byte it stands for, or as the three bytes UTF-8 would make of an escaped one. */
    juce::String parseString (juce::juce_wchar quote, bool asBytes = false)
    {
        buffer.reset();
        heldNonText = false;

        // Plain characters are copied in runs of their bytes (when those are the character's own UTF-8
        // form): one stream write per character made long strings slow.
        auto runStart = location;

        for (;;)
        {
            // ASCII other than the quote and the backslash needs no decoding at all.
            auto* plain = location.getAddress();

            while (*plain > 0 && (juce::juce_wchar) *plain != quote && *plain != '\\')
                ++plain;

            location = juce::String::CharPointerType (plain);
            const auto here = location;
            auto c = readChar();

            if (c != quote && c != '\\' && c != 0 && ! isSurrogate (c)
                && (size_t) (location.getAddress() - here.getAddress()) == juce::CharPointer_UTF8::getBytesRequiredFor (c))
                continue;

            buffer.write (runStart.getAddress(), (size_t) (here.getAddress() - runStart.getAddress()));
            runStart = location;

            if (c == quote)
                break;

            bool escaped = false;

            if (c == '\\')
            {
                escaped = true;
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
                        c = readEscapedCodePoint();
                        break;

                    default:
                        // Quotes, backslash, slash and any other character stand for themselves.
                        break;
                }
            }

            if (c == 0)
                fail ("Unexpected EOF in string constant");

            if (isSurrogate (c))
            {
                heldNonText = true;

                if (asBytes && ! escaped && c >= byteStandIn + 0x80 && c <= byteStandIn + 0xff)
                    buffer.writeByte ((char) (c - byteStandIn));
                else if (asBytes)
                    buffer.appendUTF8Char (c);
                else
                    buffer.appendUTF8Char (0xfffd);
            }
            else
            {
                buffer.appendUTF8Char (c);
            }

            runStart = location;
        }

        return asBytes ? juce::String() : buffer.toUTF8();
    }

    juce::var parseNumber (bool isNegative)
    {
        const auto originalPosition = location;
        const auto first = readChar();

        // JUCE takes any character here for a digit (and asserts); a minus sign needs a number.
        if (! juce::CharacterFunctions::isDigit (first))
            fail ("Syntax error in number");

        auto magnitude = (juce::uint64) (first - '0');
        bool beyondInt64 = false;

        for (;;)
        {
            const auto lastPosition = location;
            const auto c = readChar();
            const auto digit = (int) c - '0';

            if (juce::isPositiveAndBelow (digit, 10))
            {
                // JUCE wraps an integer beyond 64 bits, so 2^64 + 1 read as 1; such a number is read as
                // the double it is, and a reader that wants an integer refuses it like any fraction.
                constexpr auto limit = (juce::uint64) std::numeric_limits<juce::int64>::max();
                const auto largest = isNegative ? limit + 1 : limit;

                if (magnitude > (largest - (juce::uint64) digit) / 10)
                    beyondInt64 = true;
                else
                    magnitude = magnitude * 10 + (juce::uint64) digit;

                continue;
            }

            if (c == 'e' || c == 'E' || c == '.' || (beyondInt64 && isNumberEnd (c)))
            {
                location = originalPosition;
                const auto asDouble = readDecimal (location);
                return isNegative ? -asDouble : asDouble;
            }

            if (isNumberEnd (c))
            {
                location = lastPosition;
                break;
            }

            fail ("Syntax error in number");
        }

        // As JUCE does, the magnitude decides between int and int64 (-2^31 is an int64).
        const auto value = (juce::int64) (isNegative ? (juce::uint64) 0 - magnitude : magnitude);
        return (magnitude >> 31) != 0 ? juce::var (value) : juce::var ((int) value);
    }

    static bool isNumberEnd (juce::juce_wchar c)
    {
        return juce::CharacterFunctions::isWhitespace (c) || c == ',' || c == '}' || c == ']' || c == 0;
    }

    juce::String::CharPointerType location;
    std::vector<Level> levels;
    int valueCount = 0;
    std::unordered_map<juce::String, juce::Identifier, StringHash> names;
    juce::MemoryOutputStream buffer { 256 };
    bool heldNonText = false;
    const juce::Array<juce::Identifier>& byteKeys;
};
}

juce::Result parse (const juce::String& text, juce::var& result)
{
    return parse (text, result, {});
}

juce::Result parse (const juce::String& text, juce::var& result, const juce::Array<juce::Identifier>& byteKeys)
{
    try
    {
        result = Parser (text.getCharPointer(), byteKeys).parseDocument();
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
    // The characters JUCE's reader takes: blanks, a sign, digits with at most one point, an exponent.
    // JUCE keeps only 18 digits (zeros after the point included), flushes exponents below -308 to zero
    // and sums long exponents into an int that overflows, so the number itself is read here.
    auto p = text.findEndOfWhitespace();
    const auto start = p;
    std::string number;

    if (*p == '+' || *p == '-')
    {
        if (*p == '-')
            number += '-';

        ++p;
    }

    if (*p == 'n' || *p == 'N' || *p == 'i' || *p == 'I')
        return juce::CharacterFunctions::readDoubleValue (text);

    bool point = false, digits = false, nonZero = false;
    juce::int64 order = 0; // the power of ten of the first non-zero digit, plus one

    for (;; ++p)
    {
        const auto c = *p;

        if (c >= '0' && c <= '9')
        {
            digits = true;
            nonZero = nonZero || c != '0';

            if (! point && nonZero)
                ++order;
            else if (point && ! nonZero)
                --order;
        }
        else if (c != '.' || point)
        {
            break;
        }

        point = point || c == '.';
        number += (char) c;
    }

    if (! digits)
    {
        text = start;
        return 0.0;
    }

    if (*p == 'e' || *p == 'E')
    {
        auto q = p + 1;
        const bool negativeExponent = *q == '-';

        if (*q == '+' || *q == '-')
            ++q;

        if (q.isDigit())
        {
            juce::int64 exponent = 0;
            number += negativeExponent ? "e-" : "e";

            for (; q.isDigit(); ++q)
            {
                exponent = juce::jmin ((juce::int64) 1 << 40, exponent * 10 + (*q - '0'));
                number += (char) *q;
            }

            order += negativeExponent ? -exponent : exponent;
            p = q;
        }
    }

    text = p;
    double value = 0.0;
    const auto [end, error] = std::from_chars (number.data(), number.data() + number.size(), value);
    juce::ignoreUnused (end);

    // Only a value beyond the doubles: infinity when it is large, zero when it is tiny.
    if (error == std::errc::result_out_of_range)
        value = order > 0 ? HUGE_VAL : 0.0;

    return number[0] == '-' && error != std::errc() ? -value : value;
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
