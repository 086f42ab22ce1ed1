/*
 * Turns byte blocks into text and back, and checks which texts the decoder refuses. A text is a
 * decimal byte count, a dot and the encoded characters, and the count must match the characters
 * exactly. The decoder answers with a bool and fills the caller's block.
 */
#include <gtest/gtest.h>

#include "host/SlotStateText.h"

namespace
{
// Because 37 is odd, the bytes run through all 256 values before they repeat.
juce::MemoryBlock sampleState (size_t size)
{
    juce::MemoryBlock block (size);
    for (size_t i = 0; i < size; ++i)
        block[i] = (char) (i * 37 + 11);
    return block;
}
}

TEST (SlotStateText, RoundTripsStatesOfEveryLengthRemainder)
{
    // Sizes 1 to 6 cover each remainder of the three-byte groups twice.
    for (size_t size : { 1u, 2u, 3u, 4u, 5u, 6u, 100u, 4099u })
    {
        const auto state = sampleState (size);
        juce::MemoryBlock decoded;
        ASSERT_TRUE (tavolin::slotstate::decode (tavolin::slotstate::encode (state), decoded)) << size;
        EXPECT_EQ (decoded, state) << size;
    }
}

TEST (SlotStateText, MalformedTextsCountAsNoSavedState)
{
    const auto valid = tavolin::slotstate::encode (sampleState (10));
    // Each character carries 6 bits, so 4 bytes need exactly 6 characters.
    const char* cases[] = {
        "3000000000.AAAA",                 // a count JUCE's reader would try to allocate
        "99999999999999999999.AAAA",       // overflows any integer
        "-4.AAAA",
        "+4.AAAA",
        " 4.AAAAAA",
        "4.AAAA",                           // too few characters for four bytes
        "4.AAAAAAA",                        // too many
        "4.AA AAA",
        "4.AA*AAA",
        "4AAAAAA",
        ".AAAAAA",
        "",
        "not base64 at all",
        "{\"json\": true}",
    };

    for (auto* text : cases)
    {
        // A refusal must leave the caller's block as it was.
        juce::MemoryBlock out ("untouched", 9);
        EXPECT_FALSE (tavolin::slotstate::decode (juce::String (text), out)) << text;
        EXPECT_EQ (out, juce::MemoryBlock ("untouched", 9)) << text;
    }

    juce::MemoryBlock out;
    // Ten bytes take 14 characters; 15 and 13 are both refused.
    EXPECT_FALSE (tavolin::slotstate::decode (valid + "A", out));
    EXPECT_FALSE (tavolin::slotstate::decode (valid.dropLastCharacters (1), out));
    EXPECT_TRUE (tavolin::slotstate::decode (valid, out));
}

TEST (SlotStateText, ADeclaredCountAboveTheBoundIsRefusedWithoutAllocating)
{
    const auto declared = juce::String ((juce::int64) tavolin::slotstate::maximumStateBytes + 1);
    juce::MemoryBlock out;
    EXPECT_FALSE (tavolin::slotstate::decode (declared + ".AAAA", out));
    EXPECT_EQ (out.getSize(), 0u);
}
