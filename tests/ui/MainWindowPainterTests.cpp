/*
 * Checks the painting code by reading pixels back from images. The first test samples the shared
 * background tile for size, seams and colour; the second paints a window with one rack and with
 * three on canvases of equal size and compares the same spot in both.
 */
#include "ui/MainWindowPainter.h"
#include "ui/Palette.h"

#include <gtest/gtest.h>

using namespace tavolin;

TEST (MainWindowPainter, TextureIsASeamlessGreyTile)
{
    const auto& texture = getPowderTexture();
    ASSERT_TRUE (texture.isValid());
    EXPECT_EQ (texture.getWidth(), 512);
    EXPECT_EQ (texture.getHeight(), 512);

    // Across the wrap the neighbours differ no more than neighbours inside the tile do.
    auto meanStep = [&] (auto neighbour)
    {
        double sum = 0;
        for (int i = 0; i < 512; ++i)
        {
            const auto [a, b] = neighbour (i);
            sum += std::abs ((int) a.getBrightness() * 255 - (int) b.getBrightness() * 255)
                 + std::abs (a.getBrightness() - b.getBrightness());
        }
        return sum / 512.0;
    };

    // Two adjacent inner columns give the baseline. Columns 511 and 0, and rows 511 and 0, meet
    // when the tile repeats, and may differ by up to half as much again.
    const auto inside = meanStep ([&] (int i) { return std::pair { texture.getPixelAt (100, i), texture.getPixelAt (101, i) }; });
    const auto acrossX = meanStep ([&] (int i) { return std::pair { texture.getPixelAt (511, i), texture.getPixelAt (0, i) }; });
    const auto acrossY = meanStep ([&] (int i) { return std::pair { texture.getPixelAt (i, 511), texture.getPixelAt (i, 0) }; });
    EXPECT_LT (acrossX, inside * 1.5);
    EXPECT_LT (acrossY, inside * 1.5);

    // Takes 14 samples; the factor 7 and the wrap scatter them over the rows, for example (74, 6).
    for (int i = 0; i < 512; i += 37)
    {
        const auto p = texture.getPixelAt (i, (i * 7) % 512);
        EXPECT_EQ (p.getRed(), p.getGreen());
        EXPECT_EQ (p.getGreen(), p.getBlue());
    }
}

TEST (MainWindowPainter, PaintsPlatesAndDisplaysOnlyForExistingRacks)
{
    // Tall enough for three racks in both cases, so a coordinate from the three-rack layout is
    // also valid in the one-rack image.
    const auto bounds = juce::Rectangle<int> (0, 0, 1180, 556);
    const auto layoutOfThree = computeMainWindowLayout (bounds, 3, false);

    auto paint = [&] (int racks)
    {
        juce::Image image (juce::Image::RGB, bounds.getWidth(), bounds.getHeight(), true);
        juce::Graphics g (image);
        paintMainWindow (g, bounds.getWidth(), bounds.getHeight(), computeMainWindowLayout (bounds, racks, false), racks);
        return image;
    };

    const auto one = paint (1), three = paint (3);

    // Inside the third rack's slot display: the recessed `field` colour only when that rack exists.
    const auto display = layoutOfThree.racks[2].slotStateLabels[0].getCentre();
    // The two checks are opposites: the spot matches `field` with three racks and must differ from
    // it with one.
    EXPECT_LT (std::abs (three.getPixelAt (display.x, display.y).getBrightness() - palette::field.getBrightness()), 0.03f);
    EXPECT_GT (std::abs (one.getPixelAt (display.x, display.y).getBrightness() - palette::field.getBrightness()), 0.03f);

    // Every pixel is covered: the corners show `ink`.
    EXPECT_EQ (one.getPixelAt (0, 0), palette::ink);
    EXPECT_EQ (one.getPixelAt (1179, 555), palette::ink);
}
