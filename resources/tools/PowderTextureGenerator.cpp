// Writes the powder-coat texture: a 512 x 512 grey-with-alpha grain that tiles without seams.
// The result is committed as resources/images/powder-coat-texture.png; rerun with the
// `regenerate-powder-texture` target after changing anything here.

#include <juce_graphics/juce_graphics.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace
{
constexpr int size = 512;

struct Random32
{
    std::uint32_t state;
    float next()   // uniform in [-1, 1)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return (float) (state >> 8) / (float) (1u << 23) - 1.0f;
    }
};

// Box blur with wrap-around, so the blurred layer tiles like the noise under it.
std::vector<float> blurWrapped (const std::vector<float>& in, int radius)
{
    std::vector<float> horizontal (in.size()), out (in.size());
    const float norm = 1.0f / (float) (2 * radius + 1);

    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
        {
            float sum = 0.0f;
            for (int k = -radius; k <= radius; ++k)
                sum += in[(size_t) (y * size + ((x + k + size) % size))];
            horizontal[(size_t) (y * size + x)] = sum * norm;
        }

    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
        {
            float sum = 0.0f;
            for (int k = -radius; k <= radius; ++k)
                sum += horizontal[(size_t) (((y + k + size) % size) * size + x)];
            out[(size_t) (y * size + x)] = sum * norm;
        }

    return out;
}

std::vector<float> noise (Random32& random)
{
    std::vector<float> values ((size_t) (size * size));
    for (auto& v : values)
        v = random.next();
    return values;
}
}

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: PowderTextureGenerator <output.png>\n");
        return 2;
    }

    Random32 random { 0x7a501u };   // fixed seed: the same texture on every run
    const auto fine = noise (random);
    const auto clumps = blurWrapped (noise (random), 2);
    const auto mottling = blurWrapped (blurWrapped (noise (random), 6), 6);

    juce::Image image (juce::Image::ARGB, size, size, true);

    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
        {
            const auto i = (size_t) (y * size + x);
            // Box blurs shrink the spread of the noise; scale the layers back to a similar range.
            const float grain = 0.55f * fine[i] + 1.6f * clumps[i] + 5.0f * mottling[i];
            // Coarse steps keep the PNG small; at the drawn opacity of 0.13 they cannot be seen.
            const auto grey = (juce::uint8) juce::jlimit (0, 255, 8 * (int) std::lround (16.0f + 8.75f * grain));
            const auto alpha = (juce::uint8) juce::jlimit (0, 255, 16 * (int) std::lround (9.5f + 5.6f * std::abs (grain)));
            image.setPixelAt (x, y, juce::Colour (grey, grey, grey, alpha));
        }

    juce::File output (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[1])));
    output.deleteFile();
    juce::FileOutputStream stream (output);
    juce::PNGImageFormat png;

    if (! stream.openedOk() || ! png.writeImageToStream (image, stream))
    {
        std::fprintf (stderr, "PowderTextureGenerator: cannot write %s\n", argv[1]);
        return 1;
    }

    return 0;
}
