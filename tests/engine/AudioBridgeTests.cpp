/*
 * Checks how the host reads stereo float audio that a writer leaves in a channel file, a 128-byte
 * header followed by a ring of frames. ChannelFile plays the writer, which fills the ring and sets
 * the flags; the reader adds frames to an output buffer and writes its read position and counters
 * back to the same file. Positions count frames on without wrapping, so write minus read is the
 * audio still waiting, and the capacity matters only for the ring index. The first tests drive the
 * reader directly, the last two go through the engine with a plug-in sounding beside the channel.
 * Frames and the playing flag must be in place before a block can be heard.
 */
#include <gtest/gtest.h>

#include "FakePlugins.h"
#include "ChannelFile.h"
#include "engine/AudioBridgeReader.h"

#include <unistd.h>

namespace tavolin::test
{
namespace
{
using namespace AudioBridgeHeader;

// The check is an EXPECT because gtest's fatal assertions need a function returning void; after a
// failure the caller therefore still receives the null reader.
std::unique_ptr<AudioBridgeReader> openOrFail (const ChannelFile& channel)
{
    juce::String error;
    auto reader = openAudioBridge (channel.file, error);
    EXPECT_NE (reader, nullptr) << error;
    return reader;
}

// The reader adds to what the buffer holds, so the buffer is cleared first and the result is the
// channel's contribution alone.
juce::AudioBuffer<float> mix (AudioBridgeReader& reader, int n, int channels = 2)
{
    juce::AudioBuffer<float> out (channels, n);
    out.clear();
    reader.mixAudioBridge (out, n);
    return out;
}

// Expected gain at frame i after a start or a gap: 0 at frame 0, 0.5 at frame 32, and full from
// frame 64 on.
float fadeInGain (int i) { return i < 64 ? (float) i / 64.0f : 1.0f; }

constexpr std::uint32_t activePlaying = flagActive | flagPlaying;
}

TEST (AudioBridge, OpeningRefusesWhatItCannotReadSafely)
{
    const juce::String notFound = juce::String::fromUTF8 ("Аудиоканал Quorvane не найден");
    const juce::String cannotOpen = juce::String::fromUTF8 ("Не удалось открыть аудиоканал Quorvane");
    const juce::String unsupported = juce::String::fromUTF8 ("Версия аудиоканала Quorvane не поддерживается");

    // The expected text separates two stages: a file too short for the 128-byte header cannot be
    // opened, while a complete header with unusable values, or a ring shorter than it promises, is
    // unsupported.
    struct Case { const char* name; ChannelFile::Header header; std::int64_t size; juce::String error; };
    // Starts from a default header and changes one field, so a refused row points at that field.
    const auto with = [] (auto change) { ChannelFile::Header h; change (h); return h; };
    const Case cases[] = {
        { "100-byte file", {}, 100, cannotOpen },
        { "truncated header", {}, 127, cannotOpen },
        { "wrong magic", with ([] (auto& h) { h.magic = 0x48434452; }), -1, unsupported },
        { "version 3", with ([] (auto& h) { h.version = 3; }), -1, unsupported },
        { "version 0", with ([] (auto& h) { h.version = 0; }), -1, unsupported },
        { "header size 64", with ([] (auto& h) { h.headerSize = 64; }), -1, unsupported },
        { "one channel", with ([] (auto& h) { h.channels = 1; }), -1, unsupported },
        { "capacity 0", with ([] (auto& h) { h.capacity = 0; }), -1, unsupported },
        { "ring one byte short", {}, 128 + 8 * 1024 - 1, unsupported },
        // 2 × 4 × 0x20000000 is 2^32: in 32-bit arithmetic it wraps to 0 and would pass.
        { "capacity that wraps a 32-bit size", with ([] (auto& h) { h.capacity = 0x20000000u; }), 4096, unsupported },
        { "huge capacity", with ([] (auto& h) { h.capacity = 0xffffffffu; }), 4096, unsupported },
    };

    for (const auto& c : cases)
    {
        ChannelFile channel (c.header, c.size);
        juce::String error;
        EXPECT_EQ (openAudioBridge (channel.file, error), nullptr) << c.name;
        EXPECT_EQ (error, c.error) << c.name;
    }

    ChannelFile channel ({});
    juce::String error;
    EXPECT_EQ (openAudioBridge (channel.folder.getChildFile ("missing.bin"), error), nullptr);
    EXPECT_EQ (error, notFound);
    EXPECT_EQ (openAudioBridge (channel.folder, error), nullptr) << "a directory is no channel";
    EXPECT_EQ (openAudioBridge (juce::File(), error), nullptr);
    EXPECT_EQ (error, notFound);

    for (const std::uint32_t version : { 1u, 2u })
    {
        ChannelFile good (with ([version] (auto& h) { h.version = version; }));
        auto reader = openOrFail (good);
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->getVersion(), version);
        EXPECT_EQ (reader->getCapacity(), 1024u);
    }
}

TEST (AudioBridge, ActiveButNotPlayingAddsNothingAndFollowsTheWriter)
{
    ChannelFile channel ({});
    auto reader = openOrFail (channel);
    channel.setFlags (flagActive);

    // The second round writes 400 to 700 and leaves 300 to 400 unwritten. That does not matter
    // here: without the playing flag the read position jumps straight to the writer.
    for (std::uint64_t write : { 300u, 700u })
    {
        channel.writeFrames (write - 300, write);
        EXPECT_EQ (mix (*reader, 256).getMagnitude (0, 256), 0.0f);
        EXPECT_EQ (channel.readPosition(), write);
    }

    // Suspended wins over playing: the writer moves on to 900, yet the read position must stay at
    // 700.
    channel.setFlags (flagActive | flagPlaying | flagSuspended);
    channel.writeFrames (700, 900);
    EXPECT_EQ (mix (*reader, 256).getMagnitude (0, 256), 0.0f);
    EXPECT_EQ (channel.readPosition(), 700u) << "a suspended channel is left alone";
}

TEST (AudioBridge, PlayingAudioFadesInAndMovesTheReadPosition)
{
    ChannelFile channel ({});
    auto reader = openOrFail (channel);
    // By default the writer puts 0.5 on the left and -0.5 on the right, so swapped or merged
    // channels would show.
    channel.writeFrames (0, 1000);
    channel.setFlags (activePlaying);

    const auto first = mix (*reader, 512);
    for (int i = 0; i < 512; ++i)
    {
        ASSERT_FLOAT_EQ (first.getSample (0, i), 0.5f * fadeInGain (i)) << i;
        ASSERT_FLOAT_EQ (first.getSample (1, i), -0.5f * fadeInGain (i)) << i;
    }

    EXPECT_EQ (channel.readPosition(), 512u);
    EXPECT_EQ (channel.consumed(), 512u);
    // 1000 written less 512 read leaves 488 frames waiting in a ring of 1024.
    EXPECT_DOUBLE_EQ (reader->getFill(), 488.0 / 1024.0);
    EXPECT_EQ (channel.underruns(), 0u);

    // The rest of the ring runs short: the last 64 frames before the gap fade out.
    const auto second = mix (*reader, 512);
    // Only 488 of the 512 frames exist. The fade-out gain is (488 - i) / 64: still 1 at frame 424,
    // 1/64 at frame 487, then silence from 488.
    EXPECT_FLOAT_EQ (second.getSample (0, 0), 0.5f) << "no second fade-in without a gap";
    EXPECT_FLOAT_EQ (second.getSample (0, 423), 0.5f);
    EXPECT_FLOAT_EQ (second.getSample (0, 424), 0.5f * 64.0f / 64.0f);
    EXPECT_FLOAT_EQ (second.getSample (0, 487), 0.5f * 1.0f / 64.0f);
    EXPECT_EQ (second.getSample (0, 488), 0.0f);
    EXPECT_TRUE (channel.writerFieldsUntouched());
}

TEST (AudioBridge, AnUnderrunCountsFadesAndMovesTheClockByVersion)
{
    for (const std::uint32_t version : { 1u, 2u })
    {
        ChannelFile::Header header;
        header.version = version;
        ChannelFile channel (header);
        auto reader = openOrFail (channel);
        channel.writeFrames (0, 100);
        channel.setFlags (activePlaying);

        const auto out = mix (*reader, 512);

        for (int i = 0; i < 100; ++i)
        {
            // With only 100 frames the two ramps overlap from frame 36 to 63 and their gains
            // multiply: frame 50 gets 50/64 twice, about 0.61 of full level.
            const float fadeOut = i >= 36 ? (float) (100 - i) / 64.0f : 1.0f;
            ASSERT_FLOAT_EQ (out.getSample (0, i), 0.5f * fadeInGain (i) * fadeOut) << "version " << version << " frame " << i;
        }
        EXPECT_EQ (out.getMagnitude (0, 100, 412), 0.0f);
        EXPECT_EQ (channel.underruns(), 1u);

        if (version == 2)
        {
            EXPECT_EQ (channel.readPosition(), 512u) << "version 2 reads on as the host's clock";
            EXPECT_EQ (channel.flags(), activePlaying);
            // The read position is already at 512, ahead of the writer's 100, so the writer has to
            // get past 512 before anything is heard. Ending at 1000 leaves 488 frames, enough for
            // the next 128.
            channel.writeFrames (100, 1000);
        }
        else
        {
            EXPECT_EQ (channel.readPosition(), 100u);
            EXPECT_EQ (channel.flags(), flagActive | flagUnderrun) << "version 1 stops playing";
            // This silent block runs before new frames are written, so it cannot skip any of them.
            EXPECT_EQ (mix (*reader, 512).getMagnitude (0, 512), 0.0f);
            channel.writeFrames (100, 1000);
            // Version 1 cleared the playing flag at the underrun, so the writer must set it again
            // to be heard.
            channel.setFlags (activePlaying);
        }

        const auto resumed = mix (*reader, 128);
        EXPECT_FLOAT_EQ (resumed.getSample (0, 0), 0.0f) << "the audio fades in again after the gap";
        EXPECT_FLOAT_EQ (resumed.getSample (0, 32), 0.25f) << "version " << version << " read " << channel.readPosition();
        EXPECT_FLOAT_EQ (resumed.getSample (0, 100), 0.5f);
        EXPECT_TRUE (channel.writerFieldsUntouched());
    }
}

TEST (AudioBridge, TheRingWrapsAndAWriterALapAheadIsSkipped)
{
    ChannelFile::Header header;
    header.capacity = 256;
    ChannelFile channel (header);
    auto reader = openOrFail (channel);
    channel.setFlags (activePlaying);
    channel.set<std::uint64_t> (readPositionOffset, 200);
    // Each sample encodes its own position, so a wrong ring index shows up as a wrong value. The
    // 256 frames fill the ring exactly, without overtaking the reader at 200.
    channel.writeFrames (200, 456, [] (std::uint64_t p) { return (float) p / 1000.0f; });
    mix (*reader, 64); // past the fade-in
    const auto out = mix (*reader, 128);

    // Positions 264 .. 391 sit at ring indices 8 .. 135.
    EXPECT_FLOAT_EQ (out.getSample (0, 0), 0.264f);
    EXPECT_FLOAT_EQ (out.getSample (0, 127), 0.391f);

    for (const std::uint32_t version : { 1u, 2u })
    {
        ChannelFile::Header h;
        h.capacity = 256;
        h.version = version;
        ChannelFile lapped (h);
        auto lappedReader = openOrFail (lapped);
        lapped.setFlags (activePlaying);
        // The writer is 1000 frames ahead in a ring of 256, so the frames at the read position 0
        // have been overwritten. The block stays silent and counts as one underrun.
        lapped.writeFrames (0, 1000);

        EXPECT_EQ (mix (*lappedReader, 128).getMagnitude (0, 128), 0.0f) << version;
        EXPECT_EQ (lapped.underruns(), 1u);
        // The read position jumps to the writer; version 2 then moves on by the chunk.
        EXPECT_EQ (lapped.readPosition(), version == 2 ? 1128u : 1000u);
    }
}

TEST (AudioBridge, AMonoOutputGetsTheLeftChannel)
{
    ChannelFile channel ({});
    auto reader = openOrFail (channel);
    channel.writeFrames (0, 512);
    channel.setFlags (activePlaying);

    const auto out = mix (*reader, 256, 1);
    // The average of 0.5 and -0.5 would be 0, so 0.5 proves that the left side is taken alone.
    // Frame 200 is past the fade-in.
    EXPECT_FLOAT_EQ (out.getSample (0, 200), 0.5f);
}

TEST (AudioBridge, TheEngineAddsTheChannelAfterTheGuitarGainAndClosesItOnARateChange)
{
    ChannelFile channel ({});
    channel.writeFrames (0, 1024);
    channel.setFlags (activePlaying);

    auto engine = makePreparedEngine (48000.0, 256);
    install (*engine, 0, 0, std::make_unique<FakePlugin> (FakePlugin::Output::constant, 0.25f));
    engine->setGuitarGainDb (-60.0f);
    engine->prepareToPlay (48000.0, 256); // the guitar gain jumps to its value

    juce::String error;
    ASSERT_TRUE (engine->connectAudioBridge (channel.file, error)) << error;
    EXPECT_TRUE (engine->isAudioBridgeActive());
    EXPECT_TRUE (engine->isAudioBridgePlaying());
    EXPECT_DOUBLE_EQ (engine->getAudioBridgeFill(), 1.0);

    // The first block takes the channel's fade-in, so the second is measured at full level.
    runBlock (*engine, 256);
    const auto out = runBlock (*engine, 256);
    // -60 dB is a factor of 0.001 and shrinks the plug-in's 0.25 to 0.00025. The channel keeps its
    // full 0.5, which shows that it is added after that gain.
    EXPECT_NEAR (out.getSample (0, 10), 0.5f + 0.25f * 0.001f, 1e-5f);
    EXPECT_NEAR (out.getSample (1, 10), -0.5f + 0.25f * 0.001f, 1e-5f);
    EXPECT_DOUBLE_EQ (engine->getAudioBridgeFill(), 0.5);

    ASSERT_FALSE (engine->connectAudioBridge (channel.folder.getChildFile ("missing"), error));
    EXPECT_TRUE (engine->isAudioBridgeConnected()) << "a failed connect keeps the open channel";

    // A difference of 0.4 Hz counts as the same rate and keeps the channel; 44100 closes it, and
    // the getters then report zero or false.
    engine->prepareToPlay (48000.4, 256);
    EXPECT_TRUE (engine->isAudioBridgeConnected());
    engine->prepareToPlay (44100.0, 256);
    EXPECT_FALSE (engine->isAudioBridgeConnected());
    EXPECT_FALSE (engine->isAudioBridgeActive());
    EXPECT_EQ (engine->getAudioBridgeUnderruns(), 0u);
    EXPECT_EQ (engine->getAudioBridgeFill(), 0.0);

    ASSERT_TRUE (engine->connectAudioBridge (channel.file, error));
    engine->disconnectAudioBridge();
    EXPECT_FALSE (engine->isAudioBridgePlaying());
}

// A writer that shortens the channel file under the host (re-creating it, say) must not end the
// host: what lies past the new end falls silent, and a channel opened again is heard again.
TEST (AudioBridge, AChannelFileCutShortUnderTheEngineFallsSilent)
{
    // keep is the file's new length in bytes. 4096 leaves the header and (4096 - 128) / 8 = 496
    // frames, so the header still reads as active although the engine, at frame 512 by then, is
    // past the end.
    struct Case { const char* name; off_t keep; bool headerReadable; };
    const Case cases[] = {
        { "cut to nothing", 0, false },
        { "header and the ring's first frames kept", 4096, true },
    };

    // A playing channel, connected and heard over the plug-in's 0.25.
    const auto connectAndHear = [] (DuomereAudioProcessor& engine, ChannelFile& channel, const char* what)
    {
        channel.writeFrames (0, 1024);
        channel.setFlags (activePlaying);
        juce::String error;
        // A fatal assertion inside a lambda leaves only the lambda; the test itself goes on.
        ASSERT_TRUE (engine.connectAudioBridge (channel.file, error)) << error;
        runBlock (engine, 256);
        // 0.25 from the plug-in plus 0.5 from the channel, in the second block because the first
        // one fades in.
        EXPECT_NEAR (runBlock (engine, 256).getSample (0, 10), 0.75f, 1e-6f) << what;
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto engine = makePreparedEngine (48000.0, 256);
        install (*engine, 0, 0, std::make_unique<FakePlugin> (FakePlugin::Output::constant, 0.25f));

        {
            ChannelFile channel ({});
            connectAndHear (*engine, channel, "the channel is heard");

            // From here the writer's own mapping is past the end too: the test leaves it alone.
            ASSERT_EQ (truncate (channel.file.getFullPathName().toRawUTF8(), c.keep), 0);

            for (int b = 0; b < 4; ++b)
            {
                const auto out = runBlock (*engine, 256);
                // Exactly the plug-in's 0.25: a channel still heard would give 0.75 on the left
                // and -0.25 on the right.
                EXPECT_EQ (out.getSample (0, 10), 0.25f) << b;
                EXPECT_EQ (out.getSample (1, 200), 0.25f) << b;
            }

            EXPECT_TRUE (engine->isAudioBridgeConnected());
            EXPECT_EQ (engine->isAudioBridgeActive(), c.headerReadable);
        }

        ChannelFile again ({});
        // The engine was never disconnected from the shortened file, so this connect also has to
        // replace a channel that is still open.
        connectAndHear (*engine, again, "a channel opened again is heard");
        engine->disconnectAudioBridge();
    }
}
}
