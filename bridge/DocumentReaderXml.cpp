#include "bridge/DocumentReader.h"

#include <vector>

namespace tavolin::xml
{
namespace
{
struct Malformed
{
};

// More attributes than any element the host reads carries; JUCE's attribute list is searched on every
// addition, so an element with a hundred thousand of them would take minutes to build.
constexpr int maxAttributesPerElement = 256;

bool isNameStartCharacter (juce::juce_wchar c)
{
    return c == ':' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
        || (c >= 0xc0 && c <= 0xd6) || (c >= 0xd8 && c <= 0xf6) || (c >= 0xf8 && c <= 0x2ff)
        || (c >= 0x370 && c <= 0x37d) || (c >= 0x37f && c <= 0x1fff) || (c >= 0x200c && c <= 0x200d)
        || (c >= 0x2070 && c <= 0x218f) || (c >= 0x2c00 && c <= 0x2fef) || (c >= 0x3001 && c <= 0xd7ff)
        || (c >= 0xf900 && c <= 0xfdcf) || (c >= 0xfdf0 && c <= 0xfffd) || (c >= 0x10000 && c <= 0xeffff);
}

bool isNameCharacter (juce::juce_wchar c)
{
    return isNameStartCharacter (c) || c == '-' || c == '.' || c == 0xb7 || (c >= '0' && c <= '9')
        || (c >= 0x300 && c <= 0x36f) || (c >= 0x203f && c <= 0x2040);
}

/** XML read with a stack of open elements instead of recursion. Children are collected per open element
    and attached when it closes, each in constant time. */
class Parser
{
public:
    explicit Parser (juce::String::CharPointerType text) : p (text) {}

    std::unique_ptr<juce::XmlElement> parseDocument()
    {
        if (*p == 0xfeff)
            ++p;

        skipMarkupOutsideElements();

        if (*p != '<')
            throw Malformed();

        if (auto root = readStartTag())
            return root;

        return readContent();
    }

private:
    struct OpenElement
    {
        std::unique_ptr<juce::XmlElement> element;
        std::vector<std::unique_ptr<juce::XmlElement>> children;
    };

    bool startsWith (const char* text) const
    {
        auto q = p;

        for (; *text != 0; ++text, ++q)
            if (*q != (juce::juce_wchar) (unsigned char) *text)
                return false;

        return true;
    }

    /** Skips a comment or processing instruction, p at its opener. The end is looked for only after the
        opener, so "<!-->" or "<?>" does not close itself. */
    void skipPast (const char* opener, const char* terminator)
    {
        p += (int) std::strlen (opener);
        const auto at = p.indexOf (juce::CharPointer_ASCII (terminator));

        if (at < 0)
            throw Malformed();

        p += at + (int) std::strlen (terminator);
    }

    /** Skips a comment or processing instruction at p; false when there is none. */
    bool skipCommentOrInstruction()
    {
        if (startsWith ("<!--"))
            skipPast ("<!--", "-->");
        else if (startsWith ("<?"))
            skipPast ("<?", "?>");
        else
            return false;

        return true;
    }

    void skipWhitespace() { p.incrementToEndOfWhitespace(); }

    /** Declaration, comments and processing instructions before the document element. A document type
        declaration is refused: its entities could expand to anything. */
    void skipMarkupOutsideElements()
    {
        for (;;)
        {
            skipWhitespace();

            if (skipCommentOrInstruction())
                continue;

            if (startsWith ("<!"))
                throw Malformed();

            return;
        }
    }

    juce::String readName()
    {
        const auto start = p;

        if (! isNameStartCharacter (*p))
            throw Malformed();

        while (isNameCharacter (*p))
            ++p;

        return juce::String (start, p);
    }

    /** Reads "<name attributes>" or "<name attributes/>" with p at the '<'. Returns the element when it
        closed itself; otherwise opens it and returns nullptr. */
    std::unique_ptr<juce::XmlElement> readStartTag()
    {
        if ((int) open.size() >= maxDocumentDepth)
            throw Malformed();

        ++p;
        countNode();
        auto element = std::make_unique<juce::XmlElement> (readName());
        int attributeCount = 0;

        for (;;)
        {
            skipWhitespace();

            if (startsWith ("/>"))
            {
                p += 2;
                return element;
            }

            if (*p == '>')
            {
                ++p;
                open.push_back ({ std::move (element), {} });
                return nullptr;
            }

            const juce::Identifier name (readName());
            skipWhitespace();

            if (p.getAndAdvance() != '=')
                throw Malformed();

            skipWhitespace();
            const auto quote = p.getAndAdvance();

            if (quote != '"' && quote != '\'')
                throw Malformed();

            if (++attributeCount > maxAttributesPerElement || element->hasAttribute (name.toString()))
                throw Malformed();

            countNode();

            juce::MemoryOutputStream value;
            readText (quote, value);
            element->setAttribute (name, value.toUTF8());
            ++p;
        }
    }

    /** Characters and references up to `end` (a quote, or '<' in content) added to `text`, p left at `end`. */
    void readText (juce::juce_wchar end, juce::MemoryOutputStream& text)
    {
        for (;;)
        {
            auto c = *p;

            if (c == end)
                return;

            if (c == 0)
                throw Malformed();

            if (c == '&')
            {
                text.appendUTF8Char (readReference());
                continue;
            }

            ++p;

            // Line ends in content read as single line feeds, as JUCE's reader gives them.
            if (c == '\r' && end == '<')
            {
                c = '\n';

                if (*p == '\n')
                    ++p;
            }

            text.appendUTF8Char (c);
        }
    }

    juce::juce_wchar readReference()
    {
        ++p;

        for (const auto& [name, character] : { std::pair { "amp;", '&' }, std::pair { "lt;", '<' }, std::pair { "gt;", '>' },
                                                std::pair { "quot;", '"' }, std::pair { "apos;", '\'' } })
        {
            const auto length = (int) std::strlen (name);

            if (p.compareIgnoreCaseUpTo (juce::CharPointer_ASCII (name), length) == 0)
            {
                p += length;
                return (juce::juce_wchar) character;
            }
        }

        if (p.getAndAdvance() != '#')
            throw Malformed();

        const bool hex = *p == 'x' || *p == 'X';

        if (hex)
            ++p;

        // Any number of digits (leading zeros are allowed); a value past the Unicode range stays just
        // above it instead of wrapping round to a small one.
        constexpr juce::uint32 pastUnicode = 0x110000;
        juce::uint32 code = 0;
        int digits = 0;

        for (; *p != ';'; ++p, ++digits)
        {
            const auto value = hex ? juce::CharacterFunctions::getHexDigitValue (*p)
                                   : (juce::CharacterFunctions::isDigit (*p) ? (int) (*p - '0') : -1);

            if (value < 0)
                throw Malformed();

            code = juce::jmin (pastUnicode, code * (hex ? 16u : 10u) + (juce::uint32) value);
        }

        ++p;

        if (digits == 0)
            throw Malformed();

        // JUCE's writer turns every character it holds into a reference, also ones that are no Unicode
        // scalar value (decoded from malformed UTF-8); those read as the replacement character.
        const bool scalarValue = code != 0 && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
        return scalarValue ? (juce::juce_wchar) code : (juce::juce_wchar) 0xfffd;
    }

    void addTextElement (OpenElement& parent, const juce::String& text)
    {
        countNode();
        parent.children.emplace_back (juce::XmlElement::createTextElement (text));
    }

    void countNode()
    {
        if (++nodeCount > maxDocumentNodes)
            throw Malformed();
    }

    /** Everything inside the document element, until its end tag. */
    std::unique_ptr<juce::XmlElement> readContent()
    {
        for (;;)
        {
            auto& current = open.back();

            if (*p != '<' || startsWith ("<!--") || startsWith ("<?"))
            {
                // Comments and processing instructions inside text do not split it, and the blanks
                // before them stay, as JUCE's reader gives such text.
                juce::MemoryOutputStream text;

                do
                {
                    readText ('<', text);
                } while (skipCommentOrInstruction());

                if (const auto content = text.toUTF8(); content.containsNonWhitespaceChars())
                    addTextElement (current, content);

                continue;
            }

            if (startsWith ("<![CDATA["))
            {
                const auto start = p + 9;
                skipPast ("<![CDATA[", "]]>");
                addTextElement (current, juce::String (start, p - 3));
            }
            else if (startsWith ("</"))
            {
                p += 2;

                if (readName() != current.element->getTagName())
                    throw Malformed();

                skipWhitespace();

                if (p.getAndAdvance() != '>')
                    throw Malformed();

                auto closed = close();

                if (open.empty())
                    return closed;

                open.back().children.push_back (std::move (closed));
            }
            else if (startsWith ("<!"))
            {
                throw Malformed();
            }
            else if (auto element = readStartTag())
            {
                current.children.push_back (std::move (element));
            }
        }
    }

    std::unique_ptr<juce::XmlElement> close()
    {
        auto closing = std::move (open.back());
        open.pop_back();

        for (auto child = closing.children.rbegin(); child != closing.children.rend(); ++child)
            closing.element->prependChildElement (child->release());

        return std::move (closing.element);
    }

    juce::String::CharPointerType p;
    std::vector<OpenElement> open;
    int nodeCount = 0;
};
}

std::unique_ptr<juce::XmlElement> parse (const juce::String& text)
{
    // JUCE's character pointer steps over the terminator of a sequence cut short ("\xed" at the end),
    // so every sequence must be whole before the parser walks the text.
    if (! juce::CharPointer_UTF8::isValidString (text.toRawUTF8(), (int) text.getNumBytesAsUTF8()))
        return nullptr;

    try
    {
        return Parser (text.getCharPointer()).parseDocument();
    }
    catch (const Malformed&)
    {
        return nullptr;
    }
}

std::unique_ptr<juce::XmlElement> parse (const juce::File& file)
{
    juce::String text;
    return readDocumentFile (file, text) ? parse (text) : nullptr;
}
}
