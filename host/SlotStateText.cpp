/*
 * Converts plug-in state to and from text, with the checks on the reading side. Decoding validates
 * the count, then the length and alphabet of the rest, and only then lets JUCE allocate and
 * decode.
 */
#include "host/SlotStateText.h"

namespace tavolin::slotstate
{
namespace
{
    bool isAlphabetCharacter (juce::juce_wchar c) noexcept
    {
        return c == '.' || c == '+' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    }
}

juce::String encode (const juce::MemoryBlock& state)
{
    return state.toBase64Encoding();
}

bool decode (const juce::String& text, juce::MemoryBlock& out)
{
    const auto dot = text.indexOfChar ('.');

    // At most ten digits keep the 64-bit sum below far from overflowing.
    if (dot <= 0 || dot > 10)
        return false;

    std::uint64_t declared = 0;

    for (int i = 0; i < dot; ++i)
    {
        const auto c = text[i];

        if (c < '0' || c > '9')
            return false;

        declared = declared * 10 + (std::uint64_t) (c - '0');
    }

    if (declared > maximumStateBytes)
        return false;

    // Rounds the bits up to whole characters: 3 bytes need 29 / 6 = 4, 4 bytes need 37 / 6 = 6,
    // and 0 bytes need none.
    const auto expectedCharacters = (declared * 8 + 5) / 6;
    const auto payload = text.getCharPointer() + (dot + 1);

    std::uint64_t count = 0;

    for (auto p = payload; ! p.isEmpty(); ++p)
    {
        if (! isAlphabetCharacter (*p) || ++count > expectedCharacters)
            return false;
    }

    if (count != expectedCharacters)
        return false;

    // Decoding goes into a local block so that a late failure leaves the caller's block unchanged.
    juce::MemoryBlock decoded;

    if (! decoded.fromBase64Encoding (text) || decoded.getSize() != declared)
        return false;

    out = std::move (decoded);
    return true;
}
}
