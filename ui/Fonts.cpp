#include "ui/Fonts.h"

#include "ui/EmbeddedResources.h"

namespace tavolin
{
namespace
{
juce::Typeface::Ptr loadTypeface (const char* fileName)
{
    const auto data = getEmbeddedResource (fileName);
    if (data.isEmpty())
        return {};

    return juce::Typeface::createSystemTypefaceFor (data.getData(), data.getSize());
}

struct FacePair
{
    juce::Typeface::Ptr regular, bold;
};
}

juce::Font createEmbeddedFont (const juce::Typeface::Ptr& typeface, float height, bool bold)
{
    // JUCE 7 has no FontOptions; a Font made on the face and then resized is the same thing.
    if (typeface != nullptr)
        return juce::Font (typeface).withHeight (height);

    return juce::Font (height, bold ? juce::Font::bold : juce::Font::plain);
}

juce::Font getUiFont (float height, bool bold)
{
    static const FacePair faces { loadTypeface ("Onest-Medium.ttf"), loadTypeface ("Onest-Bold.ttf") };
    return createEmbeddedFont (bold ? faces.bold : faces.regular, height, bold);
}

juce::Font getMonoFont (float height, bool bold)
{
    static const FacePair faces { loadTypeface ("JetBrainsMono-Medium.ttf"), loadTypeface ("JetBrainsMono-Bold.ttf") };
    return createEmbeddedFont (bold ? faces.bold : faces.regular, height, bold);
}

juce::Font getCondensedFont (float height, bool)
{
    static const FacePair faces { loadTypeface ("RobotoCondensed-Medium.ttf"), loadTypeface ("RobotoCondensed-Bold.ttf") };
    return createEmbeddedFont (faces.bold, height, true);
}
}
