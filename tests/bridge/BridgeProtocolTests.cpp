/*
 * Checks how raw request bytes become requests and how a follow-up request is built, calling the
 * protocol functions directly without a socket or running program. The path covered runs from
 * cutting bytes into lines, through UTF-8 repair and JSON classification, to the text of an
 * outgoing line. Expected values are spelled out as bytes, so a change in replacement or key order
 * shows up. The framer checks share one object, so each step relies on what the previous one left
 * buffered.
 */
#include <gtest/gtest.h>

#include "bridge/BridgeProtocol.h"

namespace tavolin::bridge
{
TEST (LineFramer, SplitsLinesAndReportsOversizeEitherWay)
{
    LineFramer framer;
    framer.append ("ab", 2);
    EXPECT_EQ (framer.next().kind, LineFramer::Kind::needMore);
    // The unfinished "ab" stays buffered, so this append completes it to "abc" and yields a second
    // line as well.
    framer.append ("c\nde\n", 5);
    EXPECT_EQ (framer.next().bytes, "abc");
    EXPECT_EQ (framer.next().bytes, "de");
    EXPECT_EQ (framer.next().kind, LineFramer::Kind::needMore);

    // The limit counts the bytes before the line feed: exactly maxLineBytes is merely incomplete,
    // and becomes a line once the feed arrives.
    const std::string atLimit (maxLineBytes, 'x');
    framer.append (atLimit.data(), atLimit.size());
    EXPECT_EQ (framer.next().kind, LineFramer::Kind::needMore);
    framer.append ("\n", 1);
    EXPECT_EQ (framer.next().bytes.size(), maxLineBytes);

    // One byte over the limit fails even a terminated line, and the complete "next" line behind it
    // is dropped too.
    framer.append (atLimit.data(), atLimit.size());
    framer.append ("y\nnext\n", 7);
    EXPECT_EQ (framer.next().kind, LineFramer::Kind::lineTooLong);
    EXPECT_EQ (framer.bufferedBytes(), 0u);

    // Without a line feed the same excess gets its own kind at once, rather than needMore.
    framer.append (atLimit.data(), atLimit.size());
    framer.append ("y", 1);
    EXPECT_EQ (framer.next().kind, LineFramer::Kind::unterminatedTooLarge);
}

TEST (BridgeProtocol, DecodingReplacesEveryMalformedSequence)
{
    EXPECT_EQ (decodeUtf8 ("Стойка").toStdString(), "Стойка");
    // The literal is split because a hex escape would otherwise take the b as another digit.
    EXPECT_EQ (decodeUtf8 ("a\xff" "b").toStdString(), "a\xef\xbf\xbd" "b");
    EXPECT_EQ (decodeUtf8 ("\xc0\xaf").toStdString(), "\xef\xbf\xbd\xef\xbf\xbd");   // overlong slash
    EXPECT_EQ (decodeUtf8 ("\xed\xa0\x80").toStdString(), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"); // surrogate
    // Each of the four bytes becomes a three-byte U+FFFD, hence 4 * 3 = 12.
    EXPECT_EQ (decodeUtf8 ("\xf4\x90\x80\x80").toStdString().size(), 12u);              // above U+10FFFF
    EXPECT_EQ (decodeUtf8 (std::string ("ok\0rest", 7)).toStdString(), "ok");
}

// A file-naming value that was not UTF-8 arrives as its bytes, for the command to refuse; every other
// value, and every file name that really holds U+FFFD, arrives as text.
TEST (BridgeProtocol, FileNamingValuesThatAreNotUtf8ArriveAsBytes)
{
    struct Case
    {
        std::string line;
        const char* key;
        std::string bytes; // empty: the value is text
        const char* text;
    };

    const Case cases[] = {
        { "{\"path\": \"/a\x80/b\"}", "path", "/a\x80/b", nullptr },
        { "{\"path\": \"/a\xed\xa0\x80\"}", "path", "/a\xed\xa0\x80", nullptr },
        { R"({"path": "/a\ud800"})", "path", "/a\xed\xa0\x80", nullptr },
        { R"({"path": "/a\udc80\u00e9"})", "path", "/a\xed\xb2\x80\xc3\xa9", nullptr },
        { R"({"deep": {"path": "\ud83d"}})", "deep", {}, nullptr },
        { R"({"path": "/a\ud83d\ude00"})", "path", {}, "/a\xf0\x9f\x98\x80" },
        { "{\"path\": \"/a\xef\xbf\xbd\"}", "path", {}, "/a\xef\xbf\xbd" },
        { R"({"path": "/a\ufffd"})", "path", {}, "/a\xef\xbf\xbd" },
        { "{\"targetId\": \"rack-1\x80\"}", "targetId", {}, "rack-1\xef\xbf\xbd" },
        { R"({"bankId": "b\ud800"})", "bankId", {}, "b\xef\xbf\xbd" },
        { "{\"pa\x80th\": \"x\"}", "pa\xef\xbf\xbdth", {}, "x" },
    };

    for (const auto& c : cases)
    {
        const auto line = classifyLine (c.line);
        ASSERT_EQ (line.action, LineAction::request) << c.line;
        const auto value = line.request[juce::Identifier (juce::String::fromUTF8 (c.key))];

        if (! c.bytes.empty())
        {
            ASSERT_TRUE (value.isBinaryData()) << c.line;
            const auto* block = value.getBinaryData();
            EXPECT_EQ (std::string (static_cast<const char*> (block->getData()), block->getSize()), c.bytes) << c.line;
        }
        else if (c.text != nullptr)
        {
            EXPECT_TRUE (value.isString()) << c.line;
            EXPECT_EQ (value.toString().toStdString(), c.text) << c.line;
        }
        else
        {
            // Neither bytes nor text was given, so the value is an object and its own "path" must
            // be binary.
            EXPECT_TRUE (value["path"].isBinaryData()) << c.line;
        }
    }

    // Outside strings, a byte that is not UTF-8 is a syntax error as before.
    EXPECT_EQ (classifyLine ("{\"a\": 1\x80}").action, LineAction::invalidJson);
}

TEST (BridgeProtocol, HttpLooks)
{
    EXPECT_TRUE (looksLikeHttp ("GET /"));
    EXPECT_TRUE (looksLikeHttp ("OPTIONS *"));
    // The protocol name counts anywhere in the line and in any case, whereas a method must be
    // upper case and followed by a space.
    EXPECT_TRUE (looksLikeHttp (R"({"x": "Http/1.0"})"));
    EXPECT_FALSE (looksLikeHttp ("GETX /"));
    EXPECT_FALSE (looksLikeHttp ("get /"));
}

TEST (BridgeProtocol, FinishRequestCopiesTheFirstReplysKeys)
{
    auto* first = new juce::DynamicObject();
    first->setProperty ("generation", (juce::int64) 9);
    first->setProperty ("waitRack", 2);
    const auto request = makeFinishPreparationRequest (juce::var (first), "prepare", false);

    // Comparing the whole line also fixes the key order and the line feed. The reply's waitRack 2
    // comes out as rack, and keys the reply lacked become null.
    EXPECT_EQ (toReplyLine (request),
               R"({"command": "finishPreparation", "kind": "prepare", "ready": false, "waitSlots": null, )"
               R"("bankId": null, "bankRevision": null, "generation": 9, "requestedCount": null, )"
               R"("stagedBankRevision": null, "leaseId": null, "rack": 2})" "\n");
    // Unlike the other keys, a missing rack falls back to 0.
    EXPECT_EQ (makeFinishPreparationRequest (juce::var (new juce::DynamicObject()), "x", true)["rack"], juce::var (0));
}
}
