#pragma once

#include <juce_core/juce_core.h>

#include <string>

/** The bridge's line protocol without any socket: framing, line checks, request parsing and the server's
    own replies. Pure functions, safe on any thread but the audio thread. */
namespace tavolin::bridge
{
/** Longest request line, line feed not counted. */
constexpr size_t maxLineBytes = 262144;

/** Splits received bytes into lines. */
class LineFramer
{
public:
    enum class Kind
    {
        needMore,             // no complete line yet
        line,                 // a complete line (its bytes, without the line feed)
        lineTooLong,          // a complete line longer than the limit: close without a reply
        unterminatedTooLarge  // more than the limit buffered without a line feed
    };

    struct Event
    {
        Kind kind = Kind::needMore;
        std::string bytes;
    };

    void append (const void* data, size_t size);

    /** Takes the next event off the front of the buffer. After lineTooLong the buffer is dropped. */
    Event next();

    size_t bufferedBytes() const noexcept { return buffer.size(); }

private:
    std::string buffer;
    size_t scanned = 0; // bytes known to hold no line feed
};

/** What to do with one received line. */
enum class LineAction
{
    ignore,       // blank
    close,        // looks like HTTP: close without a reply
    invalidJson,  // reply "invalid JSON request"
    request       // a JSON object
};

struct ClassifiedLine
{
    LineAction action = LineAction::ignore;
    juce::var request;
};

/** Bytes up to a first zero byte, decoded as UTF-8 with every invalid sequence replaced by U+FFFD, so
    nothing a client sends can put malformed UTF-8 into a reply. */
juce::String decodeUtf8 (const std::string& bytes);

/** "GET ", "POST ", "PUT " or "OPTIONS " at the start (exact case), or "HTTP/" anywhere in any case. */
bool looksLikeHttp (const juce::String& text);

/** The request members whose text names a file: "path". */
const juce::Array<juce::Identifier>& fileNamingKeys();

/** Trims, checks and parses one received line (depth-limited, see DocumentReader.h). Every value holds
    text, bytes that are not UTF-8 replaced by U+FFFD, except the value of a file-naming member that held
    such bytes or a lone surrogate escape: that is binary data (see json::parse), for the command to
    refuse. */
ClassifiedLine classifyLine (const std::string& lineBytes);

/** The server's own error reply {"ok": false, "error": text}; also writes "Bridge error: " to the log. */
juce::var makeBridgeError (const juce::String& text);

/** The internal "finishPreparation" request built from a pending first reply. */
juce::var makeFinishPreparationRequest (const juce::var& firstReply, const juce::String& kind, bool ready);

/** A reply in the single-line JSON form followed by one line feed, as UTF-8 bytes. */
std::string toReplyLine (const juce::var& reply);
}
