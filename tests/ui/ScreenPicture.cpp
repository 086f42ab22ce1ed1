// Saves the whole screen of $DISPLAY as a PNG file, without grabbing the X server as ImageMagick's
// import does: while a grab lasts every other client waits, and a program whose message thread waits
// on the server for over three seconds has JUCE drop its window's buffer and close its open menus.
//   ScreenPicture <output.png>

#include <juce_graphics/juce_graphics.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <iostream>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: ScreenPicture <output.png>" << std::endl;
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
    auto* picture = XGetImage (display, root, 0, 0, (unsigned int) attributes.width, (unsigned int) attributes.height,
                               AllPlanes, ZPixmap);

    if (picture == nullptr)
    {
        XCloseDisplay (display);
        std::cerr << "ScreenPicture: the screen could not be read" << std::endl;
        return 1;
    }

    juce::Image image (juce::Image::RGB, attributes.width, attributes.height, false);
    {
        const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);

        for (int y = 0; y < attributes.height; ++y)
            for (int x = 0; x < attributes.width; ++x)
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
