// Saves the screen of $DISPLAY, or the rectangle WxH+X+Y of it, as a PNG file, without grabbing the X
// server as ImageMagick's import does: while a grab lasts every other client waits, and a program whose
// message thread waits on the server for over three seconds has JUCE drop its window's buffer and
// close its open menus and call-outs.
//   ScreenPicture <output.png> [WxH+X+Y]

#include <juce_graphics/juce_graphics.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <iostream>

int main (int argc, char** argv)
{
    int width = 0, height = 0, left = 0, top = 0;
    const auto hasRectangle = argc == 3;

    if ((argc != 2 && ! hasRectangle)
        || (hasRectangle && (std::sscanf (argv[2], "%dx%d+%d+%d", &width, &height, &left, &top) != 4 || width <= 0 || height <= 0)))
    {
        std::cerr << "usage: ScreenPicture <output.png> [WxH+X+Y]" << std::endl;
        return 2;
    }

    auto* display = XOpenDisplay (nullptr);

    if (display == nullptr)
    {
        std::cerr << "ScreenPicture: no X display" << std::endl;
        return 1;
    }

    const auto root = DefaultRootWindow (display);
    XWindowAttributes attributes {};
    XGetWindowAttributes (display, root, &attributes);

    if (! hasRectangle)
    {
        width = attributes.width;
        height = attributes.height;
    }

    // The part of the rectangle on the screen: X refuses a rectangle that reaches beyond it.
    const auto area = juce::Rectangle<int> (left, top, width, height).getIntersection ({ attributes.width, attributes.height });
    auto* picture = area.isEmpty() ? nullptr
                                   : XGetImage (display, root, area.getX(), area.getY(), (unsigned int) area.getWidth(),
                                                (unsigned int) area.getHeight(), AllPlanes, ZPixmap);

    if (picture == nullptr)
    {
        XCloseDisplay (display);
        std::cerr << "ScreenPicture: the screen could not be read" << std::endl;
        return 1;
    }

    juce::Image image (juce::Image::RGB, area.getWidth(), area.getHeight(), false);
    {
        const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);

        for (int y = 0; y < area.getHeight(); ++y)
            for (int x = 0; x < area.getWidth(); ++x)
            {
                const auto value = XGetPixel (picture, x, y);
                pixels.setPixelColour (x, y, juce::Colour ((juce::uint8) ((value & picture->red_mask) >> 16),
                                                           (juce::uint8) ((value & picture->green_mask) >> 8),
                                                           (juce::uint8) (value & picture->blue_mask)));
            }
    }

    XDestroyImage (picture);
    XCloseDisplay (display);

    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    file.deleteFile();
    juce::FileOutputStream stream (file);
    juce::PNGImageFormat png;

    if (! stream.openedOk() || ! png.writeImageToStream (image, stream))
    {
        std::cerr << "ScreenPicture: " << file.getFullPathName() << " could not be written" << std::endl;
        return 1;
    }

    return 0;
}
