#include <gtest/gtest.h>

#include "bridge/BridgeProtocol.h"

namespace tavolin::bridge
{
TEST (LineFramer, SplitsLinesAndReportsOversizeEitherWay)
{
    LineFramer framer;
    framer.append ("ab", 2);
    EXPECT_EQ (framer.next().kind, LineFramer::Kind::needMore);
    framer.append ("c\nde\n", 5);
    EXPECT_EQ (framer.next().bytes, "abc");
    EXPECT_EQ (framer.next().bytes, "de");
    EXPECT_EQ (framer.next().kind, LineFramer::Kind::needMore);

    const std::string atLimit (maxLineBytes, 'x');
    framer.append (atLimit.data(), atLimit.size());
    EXPECT_EQ (framer.next().kind, LineFramer::Kind::needMore);
    framer.append ("\n", 1);
    EXPECT_EQ (framer.next().bytes.size(), maxLineBytes);

    framer.append (atLimit.data(), atLimit.size());
    framer.append ("y\nnext\n", 7);
    EXPECT_EQ (framer.next().kind, LineFramer::Kind::lineTooLong);
    EXPECT_EQ (framer.bufferedBytes(), 0u);

    framer.append (atLimit.data(), atLimit.size());
    framer.append ("y", 1);
    EXPECT_EQ (framer.next().kind, LineFramer::Kind::unterminatedTooLarge);
}

TEST (BridgeProtocol, DecodingReplacesEveryMalformedSequence)
{
    EXPECT_EQ (decodeUtf8 ("Стойка").toStdString(), "Стойка");
    EXPECT_EQ (decodeUtf8 ("a\xff" "b").toStdString(), "a\xef\xbf\xbd" "b");
    EXPECT_EQ (decodeUtf8 ("\xc0\xaf").toStdString(), "\xef\xbf\xbd\xef\xbf\xbd");   // overlong slash
    EXPECT_EQ (decodeUtf8 ("\xed\xa0\x80").toStdString(), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"); // surrogate
    EXPECT_EQ (decodeUtf8 ("\xf4\x90\x80\x80").toStdString().size(), 12u);              // above U+10FFFF
    EXPECT_EQ (decodeUtf8 (std::string ("ok\0rest", 7)).toStdString(), "ok");
}

TEST (BridgeProtocol, HttpLooks)
{
    EXPECT_TRUE (looksLikeHttp ("GET /"));
    EXPECT_TRUE (looksLikeHttp ("OPTIONS *"));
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

    EXPECT_EQ (toReplyLine (request),
               R"({"command": "finishPreparation", "kind": "prepare", "ready": false, "waitSlots": null, )"
               R"("bankId": null, "bankRevision": null, "generation": 9, "requestedCount": null, )"
               R"("stagedBankRevision": null, "leaseId": null, "rack": 2})" "\n");
    EXPECT_EQ (makeFinishPreparationRequest (juce::var (new juce::DynamicObject()), "x", true)["rack"], juce::var (0));
}
}
