#include "ui/Fonts.h"

#include "ui/EmbeddedResources.h"
#include "ui/EmbeddedTypeface.h"

#include <optional>

namespace tavolin
{
namespace
{
juce::Typeface::Ptr loadTypeface (const char* fileName)
{
    const auto data = getEmbeddedResource (fileName);
    if (data.isEmpty())
        return {};

    return createTypefaceFromMemory (data.getData(), data.getSize());
}

struct FacePair
{
    juce::Typeface::Ptr regular, bold;
};

// The parsed faces, each family on first use. Held until JUCE shuts down rather than until static
// destruction: the faces own glyphs that JUCE's leak detector counts, and its counters are statics
// that would otherwise be destroyed first and report every glyph as leaked.
class EmbeddedTypefaces final : public juce::DeletedAtShutdown
{
public:
    ~EmbeddedTypefaces() override
    {
        // Reverse order of creation.
        condensed.reset();
        mono.reset();
        ui.reset();
        clearSingletonInstance();
    }

    const FacePair& uiFaces() { return get (ui, "Onest-Medium.ttf", "Onest-Bold.ttf"); }
    const FacePair& monoFaces() { return get (mono, "JetBrainsMono-Medium.ttf", "JetBrainsMono-Bold.ttf"); }
    const FacePair& condensedFaces() { return get (condensed, "RobotoCondensed-Medium.ttf", "RobotoCondensed-Bold.ttf"); }

    JUCE_DECLARE_SINGLETON (EmbeddedTypefaces, false)

private:
    const FacePair& get (std::optional<FacePair>& faces, const char* regular, const char* bold)
    {
        const juce::ScopedLock sl (lock);
        if (! faces)
            faces = FacePair { loadTypeface (regular), loadTypeface (bold) };
        return *faces;
    }

    juce::CriticalSection lock;
    std::optional<FacePair> ui, mono, condensed;
};

JUCE_IMPLEMENT_SINGLETON (EmbeddedTypefaces)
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
    const auto& faces = EmbeddedTypefaces::getInstance()->uiFaces();
    return createEmbeddedFont (bold ? faces.bold : faces.regular, height, bold);
}

juce::Font getMonoFont (float height, bool bold)
{
    const auto& faces = EmbeddedTypefaces::getInstance()->monoFaces();
    return createEmbeddedFont (bold ? faces.bold : faces.regular, height, bold);
}

juce::Font getCondensedFont (float height, bool)
{
    // The Medium face is parsed too but never used.
    return createEmbeddedFont (EmbeddedTypefaces::getInstance()->condensedFaces().bold, height, true);
}

juce::Typeface::Ptr getEmbeddedTypefaceFor (const juce::Font& font)
{
    auto& typefaces = *EmbeddedTypefaces::getInstance();
    const auto& name = font.getTypefaceName();
    const auto& faces = name == "JetBrains Mono" || name == juce::Font::getDefaultMonospacedFontName() ? typefaces.monoFaces()
                      : name == "Roboto Condensed" ? typefaces.condensedFaces()
                      : typefaces.uiFaces();
    return font.isBold() ? faces.bold : faces.regular;
}
}
