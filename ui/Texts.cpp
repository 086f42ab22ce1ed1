/*
 * Loads the embedded Russian table into JUCE's process-wide string mapping, and prepares text and
 * gain values for display.
 */
#include "ui/Texts.h"

#include "ui/EmbeddedResources.h"

#include <cmath>

namespace tavolin
{
juce::String getTranslationTableText()
{
    const auto data = getEmbeddedResource ("russian-translations.txt");
    return juce::String::fromUTF8 (static_cast<const char*> (data.getData()), (int) data.getSize());
}

void installTranslations()
{
    // JUCE takes ownership of the raw pointer; false keeps key lookup case-sensitive.
    juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings (getTranslationTableText(), false));
}

void removeTranslations()
{
    juce::LocalisedStrings::setCurrentMappings (nullptr);
}

juce::String withDrawnStandIns (const juce::String& text)
{
    return text.replaceCharacter ((juce::juce_wchar) 0xfffd, '?');
}

juce::String formatGainDb (float linearGain)
{
    // The negated test also catches NaN, along with zero and negative gains, before the logarithm.
    if (! (linearGain >= 0.00001f))
        return juce::String::fromUTF8 ("-∞ дБ");

    auto db = 20.0f * std::log10 (linearGain);
    // Rounding at the threshold could land just under -100.
    if (! (db >= -100.0f))
        db = -100.0f;

    return juce::String (db, 1) + juce::String::fromUTF8 (" дБ");
}
}
