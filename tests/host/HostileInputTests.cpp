/*
 * Sends overdeep documents and odd files to the bridge server, the settings, the plug-in cache and
 * the scan results, and checks what each falls back to. The expected outcome is worked out from
 * the reader's limits, so a test counts the levels its own text adds around the nest. Tests that
 * touch files first create a SettingsFolder, which redirects XDG_CONFIG_HOME before any path is
 * asked for. The settings tests then use different numbers in the checkpoint, the backup and the
 * defaults, so the value that arrives names its source.
 */
#include <gtest/gtest.h>

#include "bridge/BridgeProtocol.h"
#include "bridge/BridgeTestClient.h"
#include "bridge/DocumentReader.h"
#include "bridge/DuomereServer.h"
#include "fixtures/JsonObjects.h"
#include "fixtures/MainComponentTestAccess.h"
#include "fixtures/TestPlugins.h"
#include "host/Checkpoint.h"
#include "host/MainComponent.h"
#include "host/PluginCatalogue.h"
#include "host/PluginScanRunner.h"
#include "host/SettingsValues.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

// Hostile input through every door that reads JSON or XML from outside: documents nested from 10 to a
// million levels, and files that are no documents at all. The host never dies or hangs, and what it
// cannot read counts as unreadable.
namespace tavolin::test
{
namespace
{
// Counts the repeated part alone. A depth of 10 makes 12 levels in a bridge line and 11 in a
// settings or XML file, and those sums are compared with maxDocumentDepth.
constexpr int depths[] = { 10, 100, 1000, 10000, 100000, 1000000 };

juce::String repeated (const char* text, int times) { return juce::String::repeatedString (text, times); }

/** A settings folder of its own for one test. */
struct SettingsFolder
{
    // Used just for its unique name: the constructor makes a folder of it, not a file.
    juce::TemporaryFile home;

    SettingsFolder()
    {
        home.getFile().createDirectory();
        ::setenv ("XDG_CONFIG_HOME", home.getFile().getFullPathName().toRawUTF8(), 1);
        // Asked for after setenv, so the path lies in the new home. The folder must exist because
        // the tests put files there before any host has run.
        MainComponent::getSettingsFile().getParentDirectory().createDirectory();
    }

    // Runs before home's own destructor, which would not remove a folder with files in it. The
    // environment variable keeps pointing here until the next SettingsFolder overwrites it.
    ~SettingsFolder() { home.getFile().deleteRecursively(); }
};

/** A PLUGIN element naming a bundle that exists, so a readable cache or result lists one effect. */
juce::String pluginElement()
{
    juce::PluginDescription description;
    description.name = "TavolinTestGain";
    description.pluginFormatName = "VST3";
    description.fileOrIdentifier = testGainBundle().getFullPathName();
    // The element is pasted into a larger document, where a second XML header would be a syntax
    // error and make even the shallow cases unreadable.
    return description.createXml()->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
}

/** Puts something that is no document file where a document is read from. */
struct OddFile
{
    const char* what;
    // Returns false when the file could not be set up, so a test stops there instead of checking
    // the wrong thing. The two kinds without content of their own ignore goodText.
    std::function<bool (const juce::File&, const juce::String& goodText)> make;
};

// Opening a pipe for reading normally waits for a writer, and /dev/zero has no end. A reader that
// just opened and read them would hang, so finishing the test is part of the check.
const OddFile oddFiles[] = {
    { "a pipe nobody writes to", [] (const juce::File& file, const juce::String&)
      { return ::mkfifo (file.getFullPathName().toRawUTF8(), 0600) == 0; } },
    { "a link to an endless device", [] (const juce::File& file, const juce::String&)
      { return juce::File ("/dev/zero").createSymbolicLink (file, true); } },
    // A good document followed by zeros: read whole, it would count as readable.
    { "a good document grown past the size limit", [] (const juce::File& file, const juce::String& goodText)
      {
          // Growing a file fills it with zeros, and one byte over the limit is enough. The comma
          // runs the resize first and then tests its error.
          std::error_code error;
          return file.replaceWithText (goodText)
                 && (std::filesystem::resize_file (file.getFullPathName().toStdString(), maxDocumentFileBytes + 1, error), ! error);
      } },
};
}

TEST (NestedInput, BridgeLinesWithEitherQuoteNeverStopTheServer)
{
    DuomereServer::Options options;
    // Port 0 lets the system pick a free port; the clients ask getPort for the real one once the
    // server listens.
    options.port = 0;
    // "handled" is set by this callback, so finding it in a reply proves that the line got through
    // the parser.
    DuomereServer server ([] (const juce::var&) { return object ({ { "ok", true }, { "handled", true } }); },
                          [] (const juce::var&, const std::function<bool()>&) { return false; },
                          std::move (options));
    ASSERT_TRUE (pumpUntil ([&] { return server.isListening(); }));

    // A string of one quote kind holding the other used to hide every bracket behind it from the check.
    for (const auto* prefix : { R"({"command": "status", "a": ['"', )", R"({"command": "status", "a": ["'", )" })
        for (const auto depth : depths)
        {
            // The root object and the array in "a" add two levels to the brackets.
            const auto levels = depth + 2;
            const auto line = juce::String (prefix) + repeated ("[", depth) + repeated ("]", depth) + "]}";
            SCOPED_TRACE (std::string (prefix) + " nested " + std::to_string (depth));

            BridgeTestClient client (server.getPort());
            ASSERT_TRUE (client.sendLine (line.toStdString()));

            // Length is judged before depth. A line over the limit, as two million brackets may
            // be, gets no reply at all: the server closes the connection.
            if ((size_t) line.getNumBytesAsUTF8() > bridge::maxLineBytes)
            {
                EXPECT_TRUE (client.closedByServer (hangGuardMs, true));
            }
            else if (levels <= maxDocumentDepth)
            {
                EXPECT_EQ (client.readReply (hangGuardMs)["handled"], juce::var (true));
            }
            else
            {
                EXPECT_EQ (client.readReply (hangGuardMs)["error"], juce::var ("invalid JSON request"));
            }

            // One client at a time: the server takes the next one once this one has gone.
            client.close();
            BridgeTestClient next (server.getPort());
            // A plain request from a new client shows that the server is still running after the
            // line before.
            EXPECT_EQ (next.request (R"({"command": "status"})")["handled"], juce::var (true));
        }
}

TEST (NestedInput, SettingsTooDeepToReadFallBackToTheBackupOrToDefaults)
{
    // One level is open + close, with inner once in the middle. An array may be empty, but {"a": }
    // needs a value to be valid JSON.
    struct Nest { const char* open; const char* inner; const char* close; };

    for (const auto& nest : { Nest { "[", "", "]" }, Nest { "{\"a\": ", "1", "}" } })
        for (const bool withBackup : { true, false })
            for (const auto depth : depths)
            {
                SCOPED_TRACE (juce::String (nest.open) + (withBackup ? " with" : " without") + " backup, nested "
                              + juce::String (depth));
                // A new folder for each combination, so no backup or settings saved by the
                // previous host can leak into this one.
                SettingsFolder folder;
                const auto file = MainComponent::getSettingsFile();
                const auto backup = checkpoint::checkpointBackupFile (file);

                // The two readable values come before the nest. They must not be picked up from a
                // file whose later part is too deep.
                ASSERT_TRUE (file.replaceWithText (R"({"crossfadeMs": 250, "interfaceScale": 0.9, "deep": )"
                                                   + repeated (nest.open, depth) + nest.inner + repeated (nest.close, depth) + "}"));

                if (withBackup)
                {
                    ASSERT_TRUE (backup.replaceWithText (R"({"crossfadeMs": 300, "interfaceScale": 1.1})"));
                }

                // One level more for the root object that holds "deep".
                const bool readable = depth + 1 <= maxDocumentDepth;
                // 250 can only come from the file and 300 from the backup; 60 is the default when
                // neither can be read.
                const double expectedCrossfade = readable ? 250.0 : (withBackup ? 300.0 : 60.0);
                const float expectedScale = readable ? 0.9f : (withBackup ? 1.1f : 1.0f);

                // The start-up reads the interface scale before the window opens, then the host reads the rest.
                EXPECT_FLOAT_EQ (settings::interfaceScaleFromSettings (checkpoint::readCheckpointWithFallback (file)),
                                 expectedScale);

                // Declared after folder, so it is destroyed first and its folder still exists
                // while it shuts down.
                MainComponent host;
                EXPECT_DOUBLE_EQ (testAccess (host).crossfadeMs.load(), expectedCrossfade);
            }
}

TEST (OddFiles, SettingsTheWriterWouldMakeTooLargeAreStillSaved)
{
    // A control character is one byte in a file written by hand and six ("\u0001") in the writer's text:
    // the settings were read, and then no save could ever be read back, so none replaced the file.
    SettingsFolder folder;
    const auto file = MainComponent::getSettingsFile();
    // Raw, this is about a sixth of the limit and can be read. Escaped to six bytes each, it is at
    // least 5995 bytes over.
    const auto state = std::string (maxDocumentFileBytes / 6 + 1000, '\x01');
    const auto text = R"({"crossfadeMs": 250, "racks": [{"pluginIdentifier": "", "pluginStateA": ")" + state + R"("}]})";
    ASSERT_TRUE (file.replaceWithData (text.data(), text.size()));

    struct Lines : juce::Logger
    {
        juce::StringArray lines;
        void logMessage (const juce::String& message) override { lines.add (message); }
    } log;

    // The logger is set without passing ownership. The checks up to the reset are all EXPECTs: an
    // ASSERT would return early and leave JUCE with a pointer to a destroyed object.
    juce::Logger::setCurrentLogger (&log);

    {
        MainComponent host;
        EXPECT_DOUBLE_EQ (testAccess (host).crossfadeMs.load(), 250.0);
        // A value other than the file's 250, so finding 300 on disk proves that the save replaced
        // the file.
        testAccess (host).crossfadeMs.store (300.0);
        host.saveSettings (false);

        EXPECT_FALSE (testAccess (host).settingsSaveFailed) << testAccess (host).settingsSaveError;
        EXPECT_TRUE (testAccess (host).slotStates[0].isEmpty());
        const auto saved = checkpoint::readCheckpoint (file);
        EXPECT_DOUBLE_EQ ((double) saved["crossfadeMs"], 300.0);
        // The rack itself stays; just its oversized member is given up.
        EXPECT_TRUE (saved["racks"][0].isObject());
        // A missing member and an empty one both read as an empty string, so either form passes.
        EXPECT_TRUE (saved["racks"][0]["pluginStateA"].toString().isEmpty());
    }

    // Comes after the host's scope, so messages from its shutdown are still collected, and before
    // log is destroyed.
    juce::Logger::setCurrentLogger (nullptr);
    // The message names the array, the element and the member, so the user can see which rack lost
    // its state.
    EXPECT_TRUE (log.lines.joinIntoString ("\n").contains ("Settings: racks[0].pluginStateA left out of the save"))
        << log.lines.joinIntoString ("\n");
}

TEST (NestedInput, CacheAndScanResultsTooDeepToReadAreUnreadable)
{
    SettingsFolder folder;
    const auto cache = MainComponent::getVst3CacheFile();
    const auto result = folder.home.getFile().getChildFile ("result.xml");

    for (const auto depth : depths)
    {
        SCOPED_TRACE ("nested " + juce::String (depth));
        const auto nest = repeated ("<e>", depth) + repeated ("</e>", depth);
        // The root element adds one level. The PLUGIN element is a sibling of the nest and does
        // not deepen it.
        const bool readable = depth + 1 <= maxDocumentDepth;

        ASSERT_TRUE (cache.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<VST3_CACHE version=\"1\">"
                                            + pluginElement() + nest + "</VST3_CACHE>"));
        const auto cached = catalogue::readCacheFile (cache);
        EXPECT_EQ (cached.has_value(), readable) << "an unreadable cache makes the start-up scan";

        if (cached)
        {
            // The nest's unknown elements are skipped: one plug-in is listed, however many <e>
            // stand beside it.
            EXPECT_EQ (cached->size(), 1);
        }

        // The same without closing tags, as a damaged file may end.
        ASSERT_TRUE (cache.replaceWithText ("<VST3_CACHE version=\"1\">" + pluginElement() + repeated ("<e>", depth)));
        // Unreadable at every depth, even 10, because the root is never closed.
        EXPECT_FALSE (catalogue::readCacheFile (cache).has_value());

        ASSERT_TRUE (result.replaceWithText ("<PLUGIN_SCAN_RESULTS>" + pluginElement() + nest + "</PLUGIN_SCAN_RESULTS>"));
        const auto scanned = readScanResultFile (result);
        EXPECT_EQ (scanned.ok, readable);
        // The PLUGIN element stands before the nest, yet nothing is returned when the rest is too
        // deep: a result counts whole or not at all.
        EXPECT_EQ (scanned.descriptions.size(), readable ? 1 : 0);

        if (! readable)
        {
            EXPECT_EQ (scanned.error, juce::String::fromUTF8 ("сканер записал повреждённый результат"));
        }
    }
}

TEST (OddFiles, PipesDevicesAndGiantFilesAreUnreadableDocuments)
{
    for (const auto& odd : oddFiles)
    {
        SCOPED_TRACE (odd.what);
        SettingsFolder folder;

        const auto settings = MainComponent::getSettingsFile();
        ASSERT_TRUE (odd.make (settings, R"({"crossfadeMs": 250, "interfaceScale": 0.9})"));
        // The backup is an ordinary file with other values, so 1.1 and 300 below show that the odd
        // file was passed over.
        ASSERT_TRUE (checkpoint::checkpointBackupFile (settings).replaceWithText (R"({"crossfadeMs": 300, "interfaceScale": 1.1})"));
        EXPECT_FLOAT_EQ (settings::interfaceScaleFromSettings (checkpoint::readCheckpointWithFallback (settings)), 1.1f);

        {
            MainComponent host;
            EXPECT_DOUBLE_EQ (testAccess (host).crossfadeMs.load(), 300.0);
        }

        const auto cache = MainComponent::getVst3CacheFile();
        // The grown file starts with a complete, valid cache. Reading up to the limit and ignoring
        // the rest would accept it.
        ASSERT_TRUE (odd.make (cache, "<VST3_CACHE version=\"1\">" + pluginElement() + "</VST3_CACHE>"));
        EXPECT_FALSE (catalogue::readCacheFile (cache).has_value()) << "an unreadable cache makes the start-up scan";

        const auto result = folder.home.getFile().getChildFile ("result.xml");
        ASSERT_TRUE (odd.make (result, "<PLUGIN_SCAN_RESULTS>" + pluginElement() + "</PLUGIN_SCAN_RESULTS>"));
        const auto scanned = readScanResultFile (result);
        // Failure has to be reported through ok as well: an empty list alone could also mean a
        // scan that found nothing.
        EXPECT_FALSE (scanned.ok);
        EXPECT_TRUE (scanned.descriptions.isEmpty());
    }
}
}
