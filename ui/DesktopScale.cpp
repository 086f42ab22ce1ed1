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

/** A hosted VST3 plug-in's own editor: on Linux JUCE embeds the plug-in's native window in it. */
juce::AudioProcessorEditor* nativePluginEditor (juce::Component* content)
{
    auto* editor = dynamic_cast<juce::AudioProcessorEditor*> (content);

    if (editor == nullptr || dynamic_cast<juce::GenericAudioProcessorEditor*> (editor) != nullptr)
        return nullptr;

    auto* instance = dynamic_cast<juce::AudioPluginInstance*> (editor->getAudioProcessor());
    return instance != nullptr && instance->getPluginDescription().pluginFormatName == "VST3" ? editor : nullptr;
}

float platformScale (juce::Component& component)
{
    auto* peer = component.getPeer();
    return peer != nullptr ? (float) peer->getPlatformScaleFactor() : 1.0f;
}

/** The plug-in's size in screen pixels that JUCE's editor turned into `units`: it divides the plug-in's
    size by the scale and rounds up, so several sizes give the same units; the largest of them, found
    with JUCE's own sums on a component off the desktop, as the editor is when it is made. */
int pluginSizeForUnits (int units, float scale)
{
    const juce::Component probe;
    const auto unitsFor = [&] (int size)
    { return probe.getLocalArea (nullptr, juce::Rectangle<int> (size, size) / scale).getWidth(); };

    for (auto size = (int) std::ceil ((double) (units + 2) * scale); size > 0 && size >= (int) ((units - 2) * scale); --size)
        if (unitsFor (size) == units)
            return size;

    return juce::jmax (1, juce::roundToInt ((float) units * scale));
}

constexpr const char* screenWidthKey = "pluginScreenWidth";
constexpr const char* screenHeightKey = "pluginScreenHeight";

struct PluginViewUnits
{
    juce::Point<int> view, window;
};

/** The sizes in interface units of a plug-in's view and of its window's content that show the plug-in's
    noted size on the screen. JUCE rounds the view's native holder up to whole pixels and hands the
    plug-in its holder's size: the view is given the largest size that stays within the plug-in's own
    (a pixel below it where no whole number of units makes it exactly). The window, whose size JUCE
    rounds to the nearest pixel, is made at least as large as the view, so that none of it is cut. */
PluginViewUnits unitsShowingPluginSize (juce::ResizableWindow& window, juce::Component& editor)
{
    auto* view = findEmbeddedView (editor);
    auto& reference = view != nullptr ? *view : editor;
    const auto& properties = window.getProperties();
    const juce::Point<int> screen ((int) properties[screenWidthKey], (int) properties[screenHeightKey]);

    // The same sums JUCE's embedding does to size the native window.
    const auto desktopScale = window.getDesktopScaleFactor();
    const auto scale = (double) desktopScale * platformScale (window);
    const auto viewOnScreen = [&] (int width, int height)
    {
        return window.getLocalArea (&reference, juce::Rectangle<int> (width, height)) * platformScale (window)
             * desktopScale;
    };

    // And those of the window's native peer.
    const auto windowOnScreen = [&] (int units)
    { return (int) std::ceil (juce::roundToInt ((float) units * desktopScale) * platformScale (window)); };

    const auto fit = [&] (int pixels, auto extent)
    {
        auto size = juce::jmax (1, (int) std::floor ((double) pixels / scale) - 1);

        while (extent (size + 1) <= pixels)
            ++size;

        auto windowSize = size;

        while (windowOnScreen (windowSize) < extent (size))
            ++windowSize;

        return std::pair { size, windowSize };
    };

    const auto [viewWidth, windowWidth] = fit (screen.x, [&] (int w) { return viewOnScreen (w, 1).getWidth(); });
    const auto [viewHeight, windowHeight] = fit (screen.y, [&] (int h) { return viewOnScreen (1, h).getHeight(); });
    return { { viewWidth, viewHeight }, { windowWidth, windowHeight } };
}
}

void notePluginViewSize (juce::ResizableWindow& window)
{
    auto* editor = nativePluginEditor (window.getContentComponent());

    if (editor == nullptr || editor->getBounds().isEmpty())
        return;

    // JUCE's editor fits itself to the plug-in now and then (when shown or hidden, when its window
    // reaches the desktop, when the scale changes) and hands the plug-in's view its size rounded up: a
    // size within a few pixels of the one noted is that, read back. Anything else is the plug-in's own
    // new size.
    constexpr auto roundingSlack = 3;
    auto& properties = window.getProperties();
    const auto scale = window.getDesktopScaleFactor() * platformScale (window);

    for (const auto& [key, units] : { std::pair { screenWidthKey, editor->getWidth() },
                                      std::pair { screenHeightKey, editor->getHeight() } })
    {
        const auto size = pluginSizeForUnits (units, scale);

        if (! properties.contains (key) || std::abs ((int) properties[key] - size) > roundingSlack)
            properties.set (key, size);
    }
}

void fitWindowToPluginView (juce::ResizableWindow& window, bool keepCentre)
{
    auto* editor = nativePluginEditor (window.getContentComponent());
    auto& properties = window.getProperties();

    if (editor == nullptr || ! properties.contains (screenWidthKey))
        return;

    // The window first: resized, JUCE's editor fits its view to the plug-in's size rounded up again.
    const auto units = unitsShowingPluginSize (window, *editor);
    const auto border = window.getContentComponentBorder();
    const auto bounds = window.getBounds();
    const auto width = units.window.x + border.getLeftAndRight(), height = units.window.y + border.getTopAndBottom();
    window.setBounds (keepCentre ? bounds.withSizeKeepingCentre (width, height) : bounds.withSize (width, height));

    if (auto* view = findEmbeddedView (*editor))
    {
        view->setSize (units.view.x, units.view.y);
        // The plug-in's own window follows its holder only when the holder changes; one that has
        // taken another size meanwhile is given the holder's again.
       #if JUCE_LINUX || JUCE_BSD
        static_cast<juce::XEmbedComponent*> (view)->updateEmbeddedBounds();
       #endif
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
        bool keepsScreenSize, nativeView;
    };

    std::vector<Kept> kept;

    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = dynamic_cast<juce::ResizableWindow*> (desktop.getComponent (i)))
            if (auto* content = window->getContentComponent(); content != nullptr && ! content->getBounds().isEmpty())
            {
                // A plug-in draws its own editor in screen pixels, whatever the scale: its window keeps
                // its size on the screen. A hosted plug-in's native view is handed sizes rounded at the
                // new scale, which it takes as its own: its size is noted before the change.
                const auto nativeView = nativePluginEditor (content) != nullptr;
                const auto pluginView = dynamic_cast<juce::AudioProcessorEditor*> (content) != nullptr
                                     && dynamic_cast<juce::GenericAudioProcessorEditor*> (content) == nullptr;

                if (nativeView)
                    notePluginViewSize (*window);

                kept.push_back ({ window, content, content->getWidth(), content->getHeight(), pluginView, nativeView });
            }

    desktop.setGlobalScaleFactor (scale);

    for (const auto& k : kept)
    {
        if (k.window == nullptr || k.content == nullptr || k.window->getContentComponent() != k.content.getComponent())
            continue;

        if (k.nativeView)
        {
            fitWindowToPluginView (*k.window, true);
            continue;
        }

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
