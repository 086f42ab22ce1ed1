#include "BareXServer.h"
#include "fixtures/StubPluginInstance.h"
#include "fixtures/TestPlugins.h"
#include "UiTestSupport.h"
#include "ui/DesktopScale.h"
#include "ui/PluginEditorWindow.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Bool
#undef None
#undef Status

#include <optional>

using namespace tavolin;
using namespace tavolin::test;

namespace
{
/** A plug-in instance whose editor (if any) has a fixed size; counts the editors it creates. */
class EditorPlugin final : public StubPluginInstance
{
public:
    EditorPlugin (bool withEditorToUse, bool resizableToUse)
        : StubPluginInstance ("Echo Box"), withEditor (withEditorToUse), resizable (resizableToUse) {}

    struct Editor final : juce::AudioProcessorEditor
    {
        Editor (juce::AudioProcessor& p, bool canResize) : AudioProcessorEditor (p)
        {
            setResizable (canResize, false);
            setSize (320, 210);
        }
    };

    juce::AudioProcessorEditor* createEditor() override
    {
        ++editorsCreated;
        return withEditor ? new Editor (*this, resizable) : nullptr;
    }
    bool hasEditor() const override { return withEditor; }

    const bool withEditor, resizable;
    int editorsCreated = 0;
};

/** Screen sizes of the native windows of a plug-in's editor: JUCE embeds the plug-in's own window (the
    view) in a holder window, a child of the editor window's. */
struct NativeView
{
    juce::Point<int> holder, view;
};

std::optional<NativeView> nativeView (juce::Component& window)
{
    auto* peer = window.getPeer();
    auto* display = XOpenDisplay (nullptr);

    if (display == nullptr)
        return {};

    const auto children = [display] (::Window parent)
    {
        std::vector<::Window> found;
        ::Window root, parentOfParent, *list = nullptr;
        unsigned int count = 0;

        if (XQueryTree (display, parent, &root, &parentOfParent, &list, &count) != 0 && list != nullptr)
        {
            found.assign (list, list + count);
            XFree (list);
        }

        return found;
    };

    const auto size = [display] (::Window w)
    {
        XWindowAttributes attributes {};
        XGetWindowAttributes (display, w, &attributes);
        return juce::Point<int> (attributes.width, attributes.height);
    };

    std::optional<NativeView> found;

    if (peer != nullptr)
        for (const auto holder : children ((::Window) peer->getNativeHandle()))
            for (const auto view : children (holder))
                found = NativeView { size (holder), size (view) };

    XCloseDisplay (display);
    return found;
}

/** Whether the native window of `window`'s peer is mapped, as the X server has it. */
bool isMapped (juce::Component& window)
{
    auto* peer = window.getPeer();
    auto* display = XOpenDisplay (nullptr);

    if (peer == nullptr || display == nullptr)
    {
        if (display != nullptr)
            XCloseDisplay (display);

        return false;
    }

    XWindowAttributes attributes {};
    const auto known = XGetWindowAttributes (display, (::Window) peer->getNativeHandle(), &attributes) != 0;
    XCloseDisplay (display);
    return known && attributes.map_state != IsUnmapped;
}

/** The plug-in's view, its holder and the editor window as the X server has them, once the window is
    shown and they have settled: the view has followed its holder and two reads in a row agree. Xlib
    keeps events it read during a round trip until its connection next has data, which on a desktop
    always comes soon; here a property set on the window stands in for that traffic, so that JUCE learns
    of the plug-in's window. Empty when they do not settle within a generous bound. */
struct ShownEditor
{
    juce::Point<int> view, holder, window;
    bool operator== (const ShownEditor& other) const
    { return view == other.view && holder == other.holder && window == other.window; }
};

std::optional<ShownEditor> settledEditor (juce::Component& window)
{
    auto* display = XOpenDisplay (nullptr);

    if (display == nullptr || window.getPeer() == nullptr)
    {
        if (display != nullptr)
            XCloseDisplay (display);

        return {};
    }

    const auto handle = (::Window) window.getPeer()->getNativeHandle();
    const auto wake = XInternAtom (display, "_TAVOLIN_TEST_WAKE", False);
    std::optional<ShownEditor> last, settled;

    // What the window posted as it was shown runs first.
    pumpPostedCalls();

    for (long i = 0; i < 600 && ! settled.has_value(); ++i)
    {
        XChangeProperty (display, handle, wake, XA_CARDINAL, 32, PropModeReplace, (unsigned char*) &i, 1);
        XFlush (display);
        pumpMessages (50);

        XWindowAttributes attributes {};
        XGetWindowAttributes (display, handle, &attributes);
        const auto native = nativeView (window);

        if (attributes.map_state != IsViewable || ! native.has_value() || native->view != native->holder)
        {
            last.reset();
            continue;
        }

        const ShownEditor now { native->view, native->holder, { attributes.width, attributes.height } };

        if (last == now)
            settled = now;

        last = now;
    }

    XCloseDisplay (display);
    return settled;
}

/** Puts the interface scale back to 100 % when a test ends, also after a failed assertion. */
struct ScaleRestorer
{
    ~ScaleRestorer() { setDesktopScale (1.0f); }
};
}

TEST (PluginEditorWindow, TitleNamesThePluginRackAndSlot)
{
    EXPECT_EQ (pluginEditorWindowTitle ("X", 1, true), "X / 2B");
    EXPECT_EQ (pluginEditorWindowTitle ("ZamDelay", 0, false), "ZamDelay / 1A");
    EXPECT_EQ (pluginEditorWindowTitle (utf8 ("Делей"), 2, true), utf8 ("Делей / 3B"));
}

TEST (PluginEditorWindow, ShowsThePluginsOwnEditorAndFollowsItsResizability)
{
    for (const auto resizable : { false, true })
    {
        EditorPlugin plugin (true, resizable);
        {
            PluginEditorWindow window (plugin, 1, true, {});
            EXPECT_EQ (window.getName(), "Echo Box / 2B");
            EXPECT_TRUE (window.isUsingNativeTitleBar());
            EXPECT_TRUE (window.isOnDesktop());
            EXPECT_EQ (window.getBackgroundColour(), juce::Colour (0xff202225));

            auto* editor = dynamic_cast<EditorPlugin::Editor*> (window.getContentComponent());
            ASSERT_NE (editor, nullptr);
            EXPECT_EQ (plugin.getActiveEditor(), editor);
            EXPECT_EQ (editor->getWidth(), 320);
            EXPECT_EQ (editor->getHeight(), 210);
            EXPECT_EQ (window.isResizable(), resizable);

            // Whole before it reaches the screen, and shown once, by its owner: a window made again
            // for a style change would flash up empty and then again.
            ASSERT_TRUE (pumpPostedCalls());
            EXPECT_FALSE (isMapped (window)) << "shown before its owner showed it";
            const auto* const native = window.getPeer()->getNativeHandle();
            window.setVisible (true);
            EXPECT_TRUE (pumpUntil ([&] { return isMapped (window); }));
            EXPECT_EQ (window.getPeer()->getNativeHandle(), native);
        }

        EXPECT_EQ (plugin.getActiveEditor(), nullptr) << "the window deletes its editor";
        EXPECT_EQ (plugin.editorsCreated, 1);
    }
}

TEST (PluginEditorWindow, PluginWithoutEditorOrWithOneShownElsewhereGetsTheGenericEditor)
{
    EditorPlugin bare (false, false);
    PluginEditorWindow window (bare, 0, false, {});
    auto* generic = dynamic_cast<juce::GenericAudioProcessorEditor*> (window.getContentComponent());
    ASSERT_NE (generic, nullptr);
    EXPECT_GE (generic->getHeight(), 125);
    EXPECT_LE (generic->getHeight(), 400);
    EXPECT_TRUE (window.isResizable());

    EditorPlugin shared (true, false);
    PluginEditorWindow first (shared, 0, false, {});
    PluginEditorWindow second (shared, 0, true, {});
    EXPECT_NE (dynamic_cast<EditorPlugin::Editor*> (first.getContentComponent()), nullptr);
    EXPECT_NE (dynamic_cast<juce::GenericAudioProcessorEditor*> (second.getContentComponent()), nullptr)
        << "the plug-in's editor stays with the window that owns it";
    EXPECT_EQ (shared.getActiveEditor(), first.getContentComponent());
    EXPECT_EQ (shared.editorsCreated, 1);
}

TEST (PluginEditorWindow, CloseButtonCallsBackThenOnlyHides)
{
    EditorPlugin plugin (true, false);
    int closes = 0;
    bool visibleDuringCallback = false;
    PluginEditorWindow window (plugin, 0, false, {});
    window.onClose = [&]
    {
        ++closes;
        visibleDuringCallback = window.isVisible();
    };
    window.setVisible (true);
    auto* editor = window.getContentComponent();

    window.closeButtonPressed();
    EXPECT_EQ (closes, 1);
    EXPECT_TRUE (visibleDuringCallback);
    EXPECT_FALSE (window.isVisible());
    EXPECT_EQ (window.getContentComponent(), editor) << "the editor stays while hidden";

    window.setVisible (true);
    window.closeButtonPressed();
    EXPECT_EQ (closes, 2);

    window.onClose = nullptr;
    window.closeButtonPressed();
    EXPECT_FALSE (window.isVisible());
}

TEST (PluginEditorWindow, PluginViewKeepsItsOwnSizeThroughScaleRoundTrips)
{
    // Real plug-ins that take whatever size their native window is given and report it back as theirs.
    // At 115 % a size the plug-in asks for itself is rounded to whole units (a pixel at most); at 100 %
    // the view is the plug-in's own size again.
    const ScaleRestorer restorer;

    for (const auto* name : { "ZaMultiCompX2", "ZamDelay" })
    {
        SCOPED_TRACE (name);
        auto instance = instantiate (zamBundle (name));
        ASSERT_NE (instance, nullptr);
        PluginEditorWindow window (*instance, 0, false, {});
        window.setVisible (true);

        // JUCE's editor fits itself to the plug-in once more on calls it posts as the window opens.
        ASSERT_TRUE (pumpPostedCalls());
        const auto settled = [&]
        {
            const auto native = nativeView (window);
            return native.has_value() && native->holder == native->view;
        };
        ASSERT_TRUE (pumpUntil (settled)) << "the plug-in's view is embedded";

        const auto own = nativeView (window)->view;
        ASSERT_EQ (window.getContentComponent()->getBounds().getBottomRight(), own);

        for (int trip = 1; trip <= 3; ++trip)
            for (const auto scale : { 1.15f, 1.0f })
            {
                setDesktopScale (scale);
                // JUCE puts the view to its holder's size; the plug-in takes that size as its own on a
                // timer of its own, which the next step would find.
                ASSERT_TRUE (pumpPostedCalls());
                pumpUntil (settled);
                pumpMessages (100);
                const auto native = nativeView (window).value_or (NativeView());
                const auto off = native.view - own;
                const auto allowed = scale == 1.0f ? 0 : 1;
                EXPECT_TRUE (std::abs (off.x) <= allowed && std::abs (off.y) <= allowed && native.holder == native.view)
                    << "trip " << trip << " at " << scale << ": the view is " << native.view.toString() << " in a holder of "
                    << native.holder.toString() << ", its own size " << own.toString();
            }

        EXPECT_EQ (window.getContentComponent()->getBounds().getBottomRight(), own);
        const auto onScreen = window.getPeer()->getBounds();
        EXPECT_EQ (juce::Point<int> (onScreen.getWidth(), onScreen.getHeight()), own);
    }
}

TEST (PluginEditorWindow, EditorOpenedAtAnyScaleShowsThePluginsOwnSizeEveryTime)
{
    // JUCE's editor fits itself to the plug-in each time its window is shown or hidden and hands the
    // plug-in's view the plug-in's size divided by the scale, rounded up and multiplied again; the
    // plug-in takes that as its own. Every opening, at any scale, must show the plug-in at its own size
    // (a pixel off at most, where no whole number of units makes it), in a window that is at most a
    // pixel larger than the view; back at 100 % the window fits the view again.
    const ScaleRestorer restorer;

    for (const auto* name : { "ZamDelay", "ZaMultiCompX2" })
    {
        SCOPED_TRACE (name);
        auto instance = instantiate (zamBundle (name));
        ASSERT_NE (instance, nullptr);

        juce::Point<int> own;
        {
            PluginEditorWindow window (*instance, 0, false, {});
            window.setVisible (true);
            const auto shown = settledEditor (window);
            ASSERT_TRUE (shown.has_value()) << "the editor did not settle at 100 %";
            own = shown->view;
            EXPECT_EQ (shown->window, own);
        }

        for (const auto scale : { 1.15f, 0.85f })
        {
            SCOPED_TRACE (scale);
            setDesktopScale (scale);
            PluginEditorWindow window (*instance, 0, false, {});

            for (int opening = 1; opening <= 4; ++opening)
            {
                window.setVisible (true);
                const auto shown = settledEditor (window);
                ASSERT_TRUE (shown.has_value()) << "opening " << opening << ": the editor did not settle";
                const auto off = shown->view - own;
                const auto strip = shown->window - shown->view;
                EXPECT_TRUE (std::abs (off.x) <= 1 && std::abs (off.y) <= 1 && strip.x >= 0 && strip.y >= 0
                             && strip.x <= 1 && strip.y <= 1)
                    << "opening " << opening << ": the view is " << shown->view.toString() << " in a window of "
                    << shown->window.toString() << ", the plug-in's own size " << own.toString();

                window.closeButtonPressed();
                ASSERT_TRUE (pumpUntil ([&] { return ! isMapped (window); }));
            }

            setDesktopScale (1.0f);
            window.setVisible (true);
            const auto shown = settledEditor (window);
            ASSERT_TRUE (shown.has_value()) << "the editor did not settle back at 100 %";
            const auto off = shown->view - own;
            EXPECT_TRUE (std::abs (off.x) <= 1 && std::abs (off.y) <= 1 && shown->window == shown->view)
                << "back at 100 %: the view is " << shown->view.toString() << " in a window of "
                << shown->window.toString() << ", the plug-in's own size " << own.toString();
        }
    }
}
