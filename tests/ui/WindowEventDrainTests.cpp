#include "BareXServer.h"
#include "fixtures/MessageLoop.h"
#include "UiTestSupport.h"
#include "ui/WindowEventDrain.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Bool
#undef None
#undef Status

#include <memory>

using namespace tavolin;

namespace
{
struct SolidWindow final : juce::Component
{
    explicit SolidWindow (juce::Colour colourToUse) : colour (colourToUse) { setOpaque (true); }
    void paint (juce::Graphics& g) override { g.fillAll (colour); }
    const juce::Colour colour;
};

/** The colour the X server shows at a point of the screen, read over a connection of its own (which
    sends JUCE's connection nothing); transparent black when it cannot be read. */
juce::Colour screenColourAt (juce::Point<int> point)
{
    auto* display = XOpenDisplay (nullptr);

    if (display == nullptr)
        return {};

    juce::Colour colour;

    if (auto* picture = XGetImage (display, DefaultRootWindow (display), point.x, point.y, 1, 1, AllPlanes, ZPixmap))
    {
        const auto value = XGetPixel (picture, 0, 0);
        colour = juce::Colour ((juce::uint8) ((value & picture->red_mask) >> 16),
                               (juce::uint8) ((value & picture->green_mask) >> 8),
                               (juce::uint8) (value & picture->blue_mask));
        XDestroyImage (picture);
    }

    XCloseDisplay (display);
    return colour;
}

/** Runs the message loop until the screen shows the colour at the point; true when it did. */
bool screenShows (juce::Point<int> point, juce::Colour colour)
{
    return test::runUntil ([&] { return screenColourAt (point) == colour; });
}
}

// A closed menu's window is destroyed while JUCE waits for the server, so the repaint request of the
// window beneath reaches Xlib's queue, not the socket JUCE watches; nothing else happens on this bare
// server, so only the drain can have it handled.
TEST (WindowEventDrain, WindowBeneathAClosedMenuShowsItselfAgainWithoutAnyOtherEvent)
{
    WindowEventDrain drain;

    SolidWindow beneath (juce::Colours::red);
    beneath.setBounds (100, 100, 300, 200);
    beneath.addToDesktop (0);
    beneath.setVisible (true);
    const juce::Point<int> underMenu { 200, 170 };
    ASSERT_TRUE (screenShows (underMenu, juce::Colours::red));

    auto menu = std::make_unique<SolidWindow> (juce::Colours::lime);
    menu->setBounds (150, 150, 120, 60);
    menu->addToDesktop (juce::ComponentPeer::windowIsTemporary);
    menu->setVisible (true);
    ASSERT_TRUE (screenShows (underMenu, juce::Colours::lime));

    menu.reset();

    EXPECT_TRUE (screenShows (underMenu, juce::Colours::red)) << "the closed menu still covers the window beneath";
}
