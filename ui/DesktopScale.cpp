#include "ui/DesktopScale.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <cmath>
#include <vector>

namespace tavolin
{
namespace
{
/** The native view JUCE's VST3 editor embeds: its X window holder, a child of the editor. */
juce::Component* findEmbeddedView (juce::Component& editor)
{
   #if JUCE_LINUX || JUCE_BSD
    for (auto* child : editor.getChildren())
        if (auto* holder = dynamic_cast<juce::XEmbedComponent*> (child))
            return holder;
   #else
    juce::ignoreUnused (editor);
   #endif
    return nullptr;
}

/** JUCE's VST3 editor sizes the plug-in's native view from the plug-in's size divided by the scale and
    rounded up, then multiplied and rounded up again: at 115 % the view is handed a pixel more than it
    had, keeps it, and every round trip adds another. The view's holder is given the size in units that
    shows the plug-in's own size in screen pixels (or the nearest below it, where no whole number of
    units does); at 100 % that is the plug-in's size exactly. */
void givePluginViewItsSize (juce::Component& editor, juce::Point<int> screenSize)
{
    auto* view = findEmbeddedView (editor);
    auto* top = editor.getTopLevelComponent();
    auto* peer = top != nullptr ? top->getPeer() : nullptr;

    if (view == nullptr || peer == nullptr || screenSize.x <= 0 || screenSize.y <= 0)
        return;

    // The same sums JUCE's embedding does to size the native window.
    const auto onScreen = [&] (int width, int height)
    {
        return top->getLocalArea (view, juce::Rectangle<int> (width, height)) * peer->getPlatformScaleFactor()
             * top->getDesktopScaleFactor();
    };

    const auto scale = (double) top->getDesktopScaleFactor() * peer->getPlatformScaleFactor();
    const auto fit = [&] (int screen, auto extent)
    {
        auto size = juce::jmax (1, (int) std::floor ((double) screen / scale) - 1);

        while (extent (size + 1) <= screen)
            ++size;

        return size;
    };

    const auto width = fit (screenSize.x, [&] (int w) { return onScreen (w, 1).getWidth(); });
    const auto height = fit (screenSize.y, [&] (int h) { return onScreen (1, h).getHeight(); });
    view->setSize (width, height);
}
}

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

        if (k.keepsScreenSize)
            givePluginViewItsSize (*k.content, { (int) properties["screenWidth"], (int) properties["screenHeight"] });
    }
}
}
