#include "ui/DesktopScale.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace tavolin
{
void setDesktopScale (float scale)
{
    auto& desktop = juce::Desktop::getInstance();
    const auto oldScale = desktop.getGlobalScaleFactor();

    struct Kept
    {
        juce::Component::SafePointer<juce::ResizableWindow> window;
        juce::Component::SafePointer<juce::Component> content;
        int width, height;
        bool keepsScreenSize;
    };

    std::vector<Kept> kept;

    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = dynamic_cast<juce::ResizableWindow*> (desktop.getComponent (i)))
            if (auto* content = window->getContentComponent(); content != nullptr && ! content->getBounds().isEmpty())
            {
                // A hosted plug-in draws its own view in screen pixels, whatever the scale: its window
                // keeps its size on the screen. Left to JUCE, the view would be handed sizes rounded
                // at the new scale and could come back a pixel larger than it was.
                const auto pluginView = dynamic_cast<juce::AudioProcessorEditor*> (content) != nullptr
                                     && dynamic_cast<juce::GenericAudioProcessorEditor*> (content) == nullptr;
                kept.push_back ({ window, content, content->getWidth(), content->getHeight(), pluginView });
            }

    desktop.setGlobalScaleFactor (scale);

    for (const auto& k : kept)
    {
        if (k.window == nullptr || k.content == nullptr || k.window->getContentComponent() != k.content.getComponent())
            continue;

        // The screen size is remembered on the window: at 115 % a whole number of units is up to a
        // pixel off, and taken from there, each round trip could add that pixel again.
        auto& properties = k.window->getProperties();
        const auto screenSize = [&] (const char* key, int units)
        {
            const auto onScreen = juce::roundToInt ((float) units * oldScale);
            const auto remembered = (int) properties.getWithDefault (key, onScreen);
            const auto size = std::abs (remembered - onScreen) <= 1 ? remembered : onScreen;
            properties.set (key, size);
            return size;
        };

        const auto units = [&] (const char* key, int size)
        { return k.keepsScreenSize ? juce::roundToInt ((float) screenSize (key, size) / scale) : size; };

        const auto border = k.window->getContentComponentBorder();
        k.window->setBounds (k.window->getBounds().withSizeKeepingCentre (units ("screenWidth", k.width) + border.getLeftAndRight(),
                                                                          units ("screenHeight", k.height) + border.getTopAndBottom()));
    }
}
}
