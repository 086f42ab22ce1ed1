#include "bridge/BridgeProtocol.h"

#include "bridge/DocumentReader.h"
#include "bridge/JsonWriter.h"
#include "bridge/RequestValues.h"

namespace tavolin::bridge
{
//==============================================================================
void LineFramer::append (const void* data, size_t size)
{
    buffer.append (static_cast<const char*> (data), size);
}

LineFramer::Event LineFramer::next()
{
    const auto lineFeed = buffer.find ('\n', scanned);

    if (lineFeed == std::string::npos)
    {
        scanned = buffer.size();

        if (buffer.size() > maxLineBytes)
            return { Kind::unterminatedTooLarge, {} };

        return { Kind::needMore, {} };
    }

    if (lineFeed > maxLineBytes)
    {
        buffer.clear();
        scanned = 0;
        return { Kind::lineTooLong, {} };
    }

    Event event { Kind::line, buffer.substr (0, lineFeed) };
    buffer.erase (0, lineFeed + 1);
    scanned = 0;
    return event;
}

//==============================================================================
namespace
{
void appendReplacement (std::string& out) { out.append ("\xef\xbf\xbd"); }

// The UTF-8 form of the lone surrogate that stands for a byte (always 0x80 or above here).
void appendStandIn (std::string& out, unsigned char byte)
{
    const auto c = (juce::uint32) (json::byteStandIn + byte);
    out.push_back ((char) (0xe0 | (c >> 12)));
    out.push_back ((char) (0x80 | ((c >> 6) & 0x3f)));
    out.push_back ((char) (0x80 | (c & 0x3f)));
}

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong forms, no surrogates, at most
// U+10FFFF), or 0 when the bytes there are not one.
size_t wellFormedLength (const unsigned char* p, size_t available)
{
    const auto b0 = p[0];

    if (b0 < 0x80)
        return 1;

    auto isTail = [&] (size_t i, unsigned char low = 0x80, unsigned char high = 0xbf)
    { return i < available && p[i] >= low && p[i] <= high; };

    if (b0 >= 0xc2 && b0 <= 0xdf)
        return isTail (1) ? 2 : 0;

    if (b0 >= 0xe0 && b0 <= 0xef)
    {
        const unsigned char low = b0 == 0xe0 ? 0xa0 : 0x80;
        const unsigned char high = b0 == 0xed ? 0x9f : 0xbf;
        return isTail (1, low, high) && isTail (2) ? 3 : 0;
    }

    if (b0 >= 0xf0 && b0 <= 0xf4)
    {
        const unsigned char low = b0 == 0xf0 ? 0x90 : 0x80;
        const unsigned char high = b0 == 0xf4 ? 0x8f : 0xbf;
        return isTail (1, low, high) && isTail (2) && isTail (3) ? 4 : 0;
    }

    return 0;
}

// Bytes up to a first zero byte as text, each byte that is not part of well-formed UTF-8 written as
// the replacement character or as its stand-in for the JSON reader.
juce::String decode (const std::string& bytes, bool standIns)
{
    const auto end = bytes.find ('\0');
    const auto size = end == std::string::npos ? bytes.size() : end;
    const auto* data = reinterpret_cast<const unsigned char*> (bytes.data());

    std::string clean;
    clean.reserve (size);

    for (size_t i = 0; i < size;)
    {
        if (const auto length = wellFormedLength (data + i, size - i))
        {
            clean.append (bytes, i, length);
            i += length;
        }
        else
        {
            if (standIns)
                appendStandIn (clean, data[i]);
            else
                appendReplacement (clean);

            ++i;
        }
    }

    return juce::String::fromUTF8 (clean.data(), (int) clean.size());
}
}

juce::String decodeUtf8 (const std::string& bytes)
{
    return decode (bytes, false);
}

const juce::Array<juce::Identifier>& fileNamingKeys()
{
    static const juce::Array<juce::Identifier> keys { "path" };
    return keys;
}

bool looksLikeHttp (const juce::String& text)
{
    for (auto* method : { "GET ", "POST ", "PUT ", "OPTIONS " })
        if (text.startsWith (method))
            return true;

    return text.containsIgnoreCase ("HTTP/");
}

ClassifiedLine classifyLine (const std::string& lineBytes)
{
    // Bytes that are not UTF-8 become U+FFFD in every value but those that name files, which refuse them.
    const auto text = decode (lineBytes, true).trim();

    if (text.isEmpty())
        return { LineAction::ignore, {} };

    if (looksLikeHttp (text))
        return { LineAction::close, {} };

    juce::var parsed;

    if (json::parse (text, parsed, fileNamingKeys()).failed() || ! isJsonObject (parsed))
        return { LineAction::invalidJson, {} };

    return { LineAction::request, parsed };
}

juce::var makeBridgeError (const juce::String& text)
{
    // One log line per error, whatever an exception's text holds.
    juce::Logger::writeToLog ("Bridge error: " + text.replaceCharacters ("\r\n", "  "));

    auto* object = new juce::DynamicObject();
    object->setProperty ("ok", false);
    object->setProperty ("error", text);
    return juce::var (object);
}

juce::var makeFinishPreparationRequest (const juce::var& firstReply, const juce::String& kind, bool ready)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("command", "finishPreparation");
    object->setProperty ("kind", kind);
    object->setProperty ("ready", ready);

    for (auto* key : { "waitSlots", "bankId", "bankRevision", "generation", "requestedCount",
                       "stagedBankRevision", "leaseId" })
        object->setProperty (key, firstReply.getProperty (key, {}));

    object->setProperty ("rack", firstReply.hasProperty ("waitRack") ? firstReply["waitRack"] : juce::var (0));
    return juce::var (object);
}

std::string toReplyLine (const juce::var& reply)
{
    auto line = json::toString (reply, json::Spacing::singleLine).toStdString();
    line.push_back ('\n');
    return line;
}
}
