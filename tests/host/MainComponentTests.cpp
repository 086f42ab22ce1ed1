/*
 * Drives a real MainComponent through start-up, loading and saving of settings, status texts and
 * destruction, then checks its labels, its fields and the files it leaves. Each test first makes a
 * TempSettings, because the component looks for its settings and plug-in cache below the folder
 * that object puts into the environment. HostWindow then builds the component, and testAccess
 * opens its internals to the test. Timer ticks and posted texts arrive while a test runs the
 * message loop, so where that loop runs decides what a label may show. Tests of failing saves also
 * install a CapturingLogger and compare its lines with the status line.
 */
#include <gtest/gtest.h>

#include "fixtures/MainComponentTestAccess.h"
#include "host/PluginCatalogue.h"

#include "fixtures/Patience.h"
#include "fixtures/SmallFileSystem.h"
#include "fixtures/TestPlugins.h"

#include <cmath>
#include <cstdlib>

using tavolin::MainComponent;

namespace
{
/** Points the settings at a fresh folder for the life of one test. */
struct TempSettings
{
    // Part of a random UUID goes into the name, so tests running side by side do not share
    // settings. As a member initialiser it is ready before the constructor body uses it.
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("tavolin-mc-" + juce::Uuid().toString().substring (0, 12));

    TempSettings()
    {
        // The last argument of setenv replaces a value that is already there, such as the user's
        // own or the one from the test before.
        folder.createDirectory();
        ::setenv ("XDG_CONFIG_HOME", folder.getFullPathName().toRawUTF8(), 1);

        // A cached catalogue, so that the first timer tick starts no scan whose texts cover the status line.
        juce::PluginDescription cached;
        cached.name = "TavolinTestGain";
        cached.pluginFormatName = "VST3";
        // This must name a bundle that exists: the cache reader drops entries whose file is gone,
        // and a catalogue left empty makes the host scan at start-up.
        cached.fileOrIdentifier = tavolin::test::testGainBundle().getFullPathName();
        // Comes after setenv, since the cache path is worked out from the variable.
        tavolin::catalogue::writeCacheFile (MainComponent::getVst3CacheFile(), { cached });
    }

    // A test declares this object before its window, so C++ destroys it after the window and the
    // component never loses its folder while alive.
    ~TempSettings() { folder.deleteRecursively(); }
};

/** Records, when it goes, whether the MainComponent it was opened for still existed. */
struct DialogContent final : public juce::Component
{
    // The two flags are held by reference and written in the destructor, so they have to outlive
    // this component.
    DialogContent (MainComponent& owner, bool& ownerAliveWhenClosed, bool& closed)
        : host (&owner), alive (ownerAliveWhenClosed), closedFlag (closed)
    {
        setSize (200, 100);
    }

    ~DialogContent() override
    {
        // A SafePointer turns null once its component has been deleted. A pointer that is still
        // set here proves that the dialog went before its host.
        alive = host != nullptr;
        closedFlag = true;
    }

    juce::Component::SafePointer<MainComponent> host;
    bool& alive;
    bool& closedFlag;
};

/** The main component inside a plain parent, as in the main window but off the desktop (no window
    manager runs under the test display). */
struct HostWindow final : public juce::Component
{
    HostWindow()
    {
        // Nothing here sets the bounds of the content, so a test that reads the size of the
        // MainComponent sees the size it gave itself.
        setSize (1180, 384);
        content = std::make_unique<MainComponent>();
        addAndMakeVisible (*content);
    }

    MainComponent& host() { return *content; }
    // Held by pointer so that a test can delete the host alone, while this parent and its other
    // children stay.
    std::unique_ptr<MainComponent> content;
};
}

// Each panel is watched in two ways: its flags tell whether the host still existed when the panel
// was deleted, and a SafePointer tells whether the panel is gone at all. Both are needed, as a
// panel that was never deleted would leave its flags untouched.
TEST (MainComponent, DestructorClosesItsDialogsBeforeItsMembersGo)
{
    TempSettings settings;
    auto window = std::make_unique<HostWindow>();
    auto& host = window->host();

    bool dialogSawHost = false, dialogClosed = false, callOutSawHost = false, callOutClosed = false;

    // A modal panel opened for the host, as the settings dialog is.
    auto* panel = new DialogContent (host, dialogSawHost, dialogClosed);
    window->addAndMakeVisible (panel);
    // The arguments ask for no keyboard focus, no callback, and deletion by the modal manager once
    // the panel is dismissed.
    panel->enterModalState (false, nullptr, true);
    juce::Component::SafePointer<juce::Component> dialog (panel);
    host.trackDialog (panel);

    // A modal panel that deletes itself when dismissed, as a launched dialog window or call-out does;
    // left to the modal manager it would go on a later message, after the host.
    auto* selfDeleting = new DialogContent (host, callOutSawHost, callOutClosed);
    window->addAndMakeVisible (selfDeleting);
    selfDeleting->enterModalState (false, nullptr, true);
    juce::Component::SafePointer<juce::Component> callOut (selfDeleting);
    host.trackDialog (selfDeleting);

    // Running the loop first shows that ordinary messages do not close the dialog, so its end
    // below has to come from deleting the host.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    ASSERT_FALSE (dialogClosed);

    // Only the host goes; the parent of both panels stays. No messages run between this line and
    // the checks, so the host's destructor must have deleted the panels itself instead of posting
    // their removal.
    window->content.reset();

    EXPECT_TRUE (dialogClosed);
    EXPECT_TRUE (dialogSawHost) << "the dialog outlived the host it calls into";
    EXPECT_EQ (dialog, nullptr);
    EXPECT_TRUE (callOutClosed);
    EXPECT_TRUE (callOutSawHost);
    EXPECT_EQ (callOut, nullptr);

    // Delivers what the modal manager may still have queued for the panels, while the window
    // exists. A message that still reached into a deleted panel or host would show up here and not
    // in a later test.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
}

// Gains belong to a plug-in identifier and a program from 1 to 128, not to a rack. Limiting
// happens in the setter, so the getter and the saved file agree.
TEST (MainComponent, PresetGainsIgnoreNonFiniteValuesAndBadAddresses)
{
    TempSettings settings;
    HostWindow window;
    auto& host = window.host();

    host.setRackPresetGainDb (0, 5, 3.0f);
    EXPECT_FLOAT_EQ (host.getRackPresetGainDb (0, 5), 0.0f) << "a rack without a plug-in keeps nothing";

    // The identifiers are written straight into the racks and nothing is loaded, because the gain
    // table needs no more than the identifier as its key. Racks 0 and 2 get the same one to show
    // the sharing.
    testAccess (host).rackPluginIdentifiers[0] = "/plugins/P.vst3";
    testAccess (host).rackPluginIdentifiers[2] = "/plugins/P.vst3";

    struct Case { int rack, program; float gain, expected; };
    // Finite gains are held between -18 and 6 dB: 9 becomes 6, -40 becomes -18 and -2.5 stays. NaN
    // and both infinities become 0 dB instead of an end of the range, so a broken number cannot
    // turn into full boost.
    const Case cases[] = {
        { 0, 5, 9.0f, 6.0f },
        { 0, 6, -40.0f, -18.0f },
        { 0, 7, std::nanf (""), 0.0f },
        { 0, 8, std::numeric_limits<float>::infinity(), 0.0f },
        { 0, 9, -std::numeric_limits<float>::infinity(), 0.0f },
        { 0, 10, -2.5f, -2.5f },
    };

    for (const auto& c : cases)
    {
        host.setRackPresetGainDb (c.rack, c.program, c.gain);
        EXPECT_FLOAT_EQ (host.getRackPresetGainDb (c.rack, c.program), c.expected) << c.program;
        EXPECT_FLOAT_EQ (host.getRackPresetGainDb (2, c.program), c.expected) << "racks share a plug-in's gains";
    }

    // These are the numbers just outside 1 to 128. The setter drops them and the getter answers 0
    // dB, so neither reaches an array index of -1 or 128.
    for (int program : { 0, 129 })
    {
        host.setRackPresetGainDb (0, program, 3.0f);
        EXPECT_FLOAT_EQ (host.getRackPresetGainDb (0, program), 0.0f);
    }

    // There are three racks, 0 to 2, so 3 and -1 fall just past either end.
    EXPECT_FLOAT_EQ (host.getRackPresetGainDb (3, 5), 0.0f);
    EXPECT_FLOAT_EQ (host.getRackPresetGainDb (-1, 5), 0.0f);

    // The setter saved: the file holds the gains, finite.
    const auto saved = juce::JSON::parse (MainComponent::getSettingsFile());
    // Program p is stored at index p - 1. Index 4 is program 5, limited from 9 to 6 dB, and index
    // 6 is program 7, whose NaN was stored as 0; JSON has no way to write NaN.
    const auto gains = saved["presetGains"][0]["gainsDb"];
    ASSERT_EQ (gains.size(), 128);
    EXPECT_DOUBLE_EQ ((double) gains[4], 6.0);
    EXPECT_DOUBLE_EQ ((double) gains[6], 0.0);
    EXPECT_TRUE (testAccess (host).settingsSaveError.isEmpty());
}

TEST (MainComponent, ExtremeNumbersInTheSettingsMeetTheEndsOfTheirRanges)
{
    TempSettings settings;
    const auto file = MainComponent::getSettingsFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    // 1e400 is too large for a double, while 1e300 fits a double but neither an int nor a float.
    // Each must be limited before it is converted to the narrower type, since converting an
    // out-of-range double to int is undefined in C++.
    ASSERT_TRUE (file.replaceWithText (R"({"maximumTailSeconds": 1e400, "rackCount": 1e300, "inputMode": 1e300,
        "guitarGainDb": 1e300, "crossfadeMs": -1e400, "bankCrossfadeMs": 1e300, "interfaceScale": "nan",
        "racks": [{"pluginIdentifier": "/a.vst3", "loaded": false}, {"pluginIdentifier": "/b.vst3", "loaded": false},
                  {"pluginIdentifier": "/c.vst3", "loaded": false}]})"));

    HostWindow window;
    const auto internals = testAccess (window.host());
    // Huge values stop at the top of the range: a tail of 10 s, 3 racks, 6 dB, a bank crossfade of
    // 30 ms. The hugely negative crossfade stops at its lower end, 10 ms, and the scale given as
    // the text "nan" becomes 1.0.
    EXPECT_DOUBLE_EQ (internals.engine.getMaxTailSeconds(), 10.0);
    EXPECT_EQ (internals.rackCount, 3);
    EXPECT_EQ (internals.inputModeBox.getSelectedId(), 3);
    EXPECT_FLOAT_EQ (internals.engine.getGuitarGainDb(), 6.0f);
    EXPECT_DOUBLE_EQ (internals.crossfadeMs.load(), 10.0);
    EXPECT_DOUBLE_EQ (internals.bankCrossfadeMs.load(), 30.0);
    EXPECT_FLOAT_EQ (internals.interfaceScale, 1.0f);
}

TEST (MainComponent, StatusLineSplitsTheMidiPrefixAndPostedTextsWaitForTheMessageThread)
{
    TempSettings settings;
    HostWindow window;
    auto& host = window.host();

    // Let the first ticks' start-up texts go by.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (400);

    // A leading "MIDI:" moves to the prefix label, and the spaces after it are dropped from the
    // message, which otherwise would start with three blanks.
    host.showStatus ("MIDI:   " + juce::String::fromUTF8 ("плагин 2 PC 17"), juce::Colour (0xff86b58c));
    EXPECT_EQ (testAccess (host).statusPrefixLabel.getText(), "MIDI:");
    EXPECT_EQ (testAccess (host).statusMessageLabel.getText(), juce::String::fromUTF8 ("плагин 2 PC 17"));
    EXPECT_EQ (testAccess (host).statusMessageLabel.findColour (juce::Label::textColourId), juce::Colour (0xff86b58c));

    // A text without that prefix has to put the general one back, or "MIDI:" would stay beside an
    // unrelated message.
    host.showStatus ("Ready", juce::Colour (0xffc97870));
    EXPECT_EQ (testAccess (host).statusPrefixLabel.getText(), juce::String::fromUTF8 ("Статус:"));
    EXPECT_EQ (testAccess (host).statusMessageLabel.getText(), "Ready");

    // join returns once the text is posted, yet the loop has not run since, so the label must
    // still read "Ready". The 50 ms of messages afterwards deliver it.
    std::thread ([&host] { host.postStatus ("from another thread", juce::Colour (0xffd99b3e)); }).join();
    EXPECT_EQ (testAccess (host).statusMessageLabel.getText(), "Ready");
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (testAccess (host).statusMessageLabel.getText(), "from another thread");

    // The flag is set by hand and no scan runs. While it is set, a posted text does not reach the
    // label, so that scan progress is not overwritten.
    testAccess (host).scanInProgress = true;
    host.postStatus ("dropped", juce::Colour (0xffd99b3e));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (testAccess (host).statusMessageLabel.getText(), "from another thread");
    testAccess (host).scanInProgress = false;
}

TEST (MainComponent, InstanceIdIsFreshLowerCaseHexAndSizeFollowsTheRackCount)
{
    TempSettings settings;
    // Both hosts start from the same settings folder, so an id kept in the settings would come out
    // equal in the two.
    HostWindow first;
    HostWindow second;

    const auto id = first.host().getInstanceId();
    EXPECT_EQ (id.length(), 32);
    EXPECT_TRUE (id.containsOnly ("0123456789abcdef"));
    EXPECT_NE (id, second.host().getInstanceId());
    EXPECT_EQ (first.host().getWidth(), 1180);
    EXPECT_EQ (first.host().getHeight(), 384);
}

TEST (MainComponent, TimerReportsAMissingDeviceAndSilence)
{
    TempSettings settings;
    HostWindow window;
    auto& host = window.host();

    // A pending program change the engine has not applied stays pending.
    testAccess (host).pendingProgramChanges[0].slot = 1;
    testAccess (host).pendingProgramChanges[0].program = 17;
    // Dated one second back, so the request is already old at the first tick. Age alone must not
    // make the timer clear its generation.
    testAccess (host).pendingProgramChanges[0].requestTimeMs = juce::Time::getMillisecondCounterHiRes() - 1000.0;
    testAccess (host).pendingProgramChanges[0].generation = 5;

    // The timer fills the labels checked below, and it ticks only while the message loop runs.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (350);

    EXPECT_EQ (testAccess (host).pendingProgramChanges[0].generation.load(), 5u);
    // With no device there is no signal, and a level of zero has no finite value in decibels, so
    // both read minus infinity.
    EXPECT_EQ (testAccess (host).deviceLevelLabel.getText(),
               juce::String::fromUTF8 ("Устройство: не настроено, входной уровень: -∞ дБ, выходной уровень: -∞ дБ"));
    EXPECT_EQ (testAccess (host).hintLabel.getText(), juce::String::fromUTF8 ("Настройте аудио"));
    EXPECT_EQ (testAccess (host).bridgeStateLabel.getText(), juce::String::fromUTF8 ("не подключен"));

    const auto diagnostics = testAccess (host).diagnosticsLabel.getText();
    // The text is compared in two pieces, which leaves the part between them free. The second
    // piece also covers the late counter at 0 of 0, where the percentage must read 0.000 and not
    // the result of a division by zero.
    EXPECT_TRUE (diagnostics.startsWith (juce::String::fromUTF8 ("Аудиоустройство не настроено\nОбработка: 0.000 мс   /   ")))
        << diagnostics;
    EXPECT_TRUE (diagnostics.contains (juce::String::fromUTF8 ("Лимит: 11.610 мс\nОпоздания: 0 / 0 (0.000%)   /   Вход: -∞ дБ")))
        << diagnostics;
}

// The order of preference is the current file, then its backup, then the legacy file. Each source
// holds its own crossfade, so the value the host starts with tells which one was read.
TEST (MainComponent, LegacySettingsAreReadOnlyWhenTheCurrentFolderHasNeitherFileNorBackup)
{
    TempSettings settings;
    const auto legacy = settings.folder.getChildFile ("Quorvane/Duomere/settings.json");
    ASSERT_TRUE (legacy.getParentDirectory().createDirectory());
    ASSERT_TRUE (legacy.replaceWithText (R"({"crossfadeMs": 200, "rackCount": 1})"));

    {
        // The inner scope destroys this host before the files are moved about below, so it cannot
        // write to them any more.
        HostWindow window;
        EXPECT_DOUBLE_EQ (testAccess (window.host()).crossfadeMs.load(), 200.0);
        window.host().saveSettings (false);
    }

    const auto current = MainComponent::getSettingsFile();
    EXPECT_EQ (current, settings.folder.getChildFile ("Quorvane/Tavolin/settings.json"));
    EXPECT_DOUBLE_EQ ((double) juce::JSON::parse (current)["crossfadeMs"], 200.0);
    // The legacy file is compared as text, because taking over its values must leave it exactly as
    // it was.
    EXPECT_EQ (legacy.loadFileAsString(), R"({"crossfadeMs": 200, "rackCount": 1})");

    // Only a backup in the current folder: that wins over the legacy file.
    ASSERT_TRUE (current.moveFileTo (current.getSiblingFile ("settings.json.bak")));
    // The moved file still holds 200, the same as the legacy one. Writing 300 into it makes the
    // two tell apart.
    ASSERT_TRUE (current.getSiblingFile ("settings.json.bak").replaceWithText (R"({"crossfadeMs": 300})"));
    HostWindow window;
    EXPECT_DOUBLE_EQ (testAccess (window.host()).crossfadeMs.load(), 300.0);
}

TEST (MainComponent, SettingsReadAtStartAreNotReadAgain)
{
    // The program reads the file once for its interface scale and hands the object to the window; a
    // large file was read three times before the first status.
    TempSettings settings;
    const auto current = MainComponent::getSettingsFile();
    ASSERT_TRUE (current.getParentDirectory().createDirectory());
    ASSERT_TRUE (current.replaceWithText (R"({"crossfadeMs": 300})"));

    {
        // An empty var stands for no settings handed over, so the component reads the file itself
        // and finds 300.
        MainComponent withoutOne (DuomereServer::defaultPort, juce::var());
        EXPECT_DOUBLE_EQ (testAccess (withoutOne).crossfadeMs.load(), 300.0);
    }

    // The file says 300 and the object 250. Getting 250 shows that the object handed in is used in
    // place of the file.
    MainComponent host (DuomereServer::defaultPort, juce::JSON::parse (R"({"crossfadeMs": 250})"));
    EXPECT_DOUBLE_EQ (testAccess (host).crossfadeMs.load(), 250.0);
}

namespace
{
struct CapturingLogger final : public juce::Logger
{
    // A failed assertion returns before the test uninstalls it.
    ~CapturingLogger() override
    {
        // JUCE does not own the installed logger, so one that goes out of scope while current
        // would leave a dangling pointer. The check leaves a different logger, installed since, in
        // place.
        if (juce::Logger::getCurrentLogger() == this)
            juce::Logger::setCurrentLogger (nullptr);
    }

    void logMessage (const juce::String& message) override { lines.add (message); }
    juce::StringArray lines;
};
}

// The error text stays set through a run of failures, while the log line and the notice come once
// per run. A successful save ends the run.
TEST (MainComponent, FailedSaveIsLoggedShownOnceAndReportedUntilASaveSucceeds)
{
    TempSettings settings;
    HostWindow window;
    auto& host = window.host();
    auto& status = testAccess (host).statusMessageLabel;
    const auto other = juce::String::fromUTF8 ("другой текст");

    // A plain file where the settings folder belongs: the folder cannot be made.
    const auto blocker = settings.folder.getChildFile ("Quorvane/Tavolin");
    // TempSettings has already put the cache into this folder, so the folder is removed before a
    // plain file can take its name.
    blocker.deleteRecursively();
    ASSERT_TRUE (blocker.getParentDirectory().createDirectory());
    ASSERT_TRUE (blocker.replaceWithText ("in the way"));

    // Installed after the window is built, so the lines counted below come from the saves and not
    // from start-up.
    CapturingLogger logger;
    juce::Logger::setCurrentLogger (&logger);
    host.saveSettings (false);

    EXPECT_TRUE (testAccess (host).settingsSaveFailed);
    const auto error = testAccess (host).settingsSaveError;
    EXPECT_TRUE (error.isNotEmpty());
    ASSERT_EQ (logger.lines.size(), 1);
    EXPECT_EQ (logger.lines[0], "Settings checkpoint failed: " + error);
    EXPECT_EQ (status.getText(), juce::String::fromUTF8 ("Не удалось сохранить настройки Tavolin: ") + error);
    EXPECT_EQ (status.findColour (juce::Label::textColourId), juce::Colour (0xffc97870));

    // The autosave retries every 2 s: the same failure again says nothing more, but the bridge still
    // reports it.
    host.showStatus (other, tavolin::StatusMeaning::ready);
    // The line shows a different text by now, so a repeated notice would be caught overwriting it.
    host.saveSettings (false);
    EXPECT_EQ (logger.lines.size(), 1) << logger.lines.joinIntoString ("\n");
    EXPECT_EQ (status.getText(), other);
    EXPECT_EQ (testAccess (host).settingsSaveError, error);

    ASSERT_TRUE (blocker.deleteFile());
    host.saveSettings (false);
    EXPECT_FALSE (testAccess (host).settingsSaveFailed);
    EXPECT_TRUE (testAccess (host).settingsSaveError.isEmpty());
    EXPECT_TRUE (MainComponent::getSettingsFile().existsAsFile());

    // After a save that succeeded, a failure is news again.
    ASSERT_TRUE (blocker.deleteRecursively());
    // The successful save made a real folder here, which had to be deleted with its contents
    // before the file could return.
    ASSERT_TRUE (blocker.replaceWithText ("in the way"));
    host.saveSettings (false);
    // Failure, failure, success, failure make two runs of failures and therefore two lines.
    EXPECT_EQ (logger.lines.size(), 2);
    EXPECT_EQ (status.getText(), juce::String::fromUTF8 ("Не удалось сохранить настройки Tavolin: ") + error);
    juce::Logger::setCurrentLogger (nullptr);
}

TEST (MainComponent, ASettingsFolderThatCannotBeWrittenIsNamedOnceAfterTheStartUpsOwnStatus)
{
    TempSettings settings;
    const auto folder = MainComponent::getSettingsFile().getParentDirectory();
    // Read before the mount, which covers the folder and hides the files already in it.
    const auto cache = MainComponent::getVst3CacheFile().loadFileAsString();

    // A read-only folder that still holds the catalogue, so that no scan covers the status line.
    tavolin::test::SmallFileSystem readOnly (folder, "size=1m");
    ASSERT_TRUE (readOnly.mounted) << "the tests run as root in a mount namespace of their own";
    ASSERT_TRUE (MainComponent::getVst3CacheFile().replaceWithText (cache));
    // Follows the copying of the cache, which could not be written afterwards.
    ASSERT_TRUE (readOnly.makeReadOnly());
    const juce::String cause ("Read-only file system"); // as the application is told it at start

    HostWindow window;
    auto& host = window.host();
    auto& status = testAccess (host).statusMessageLabel;

    // The start-up logs other things meanwhile (the stage power protection, say).
    CapturingLogger logger;
    juce::Logger::setCurrentLogger (&logger);
    // Start-up may log other things too, so only the lines that begin with "Settings" are counted.
    // The list is built anew at each call and so includes lines logged since.
    const auto settingsLines = [&logger]
    {
        juce::StringArray lines;
        for (const auto& line : logger.lines)
            if (line.startsWith ("Settings"))
                lines.add (line);
        return lines;
    };
    // The loop has not run since the window was built, so the first timer tick is still to come.
    // The log line is expected at once, the notice only after the tick.
    host.reportSettingsCannotBeSaved (cause);

    ASSERT_EQ (settingsLines().size(), 1);
    EXPECT_EQ (settingsLines()[0], "Settings cannot be saved in " + folder.getFullPathName() + ": " + cause);

    // Shown once the deferred start-up (the first timer tick) has shown its own text.
    const auto notice = juce::String::fromUTF8 ("Настройки Tavolin нельзя сохранить в их папке: ") + cause;
    // Waits in steps of 10 ms and stops when the notice appears. The time limit keeps a missing
    // notice from hanging the run, and the check after the loop then prints the text that was
    // there instead.
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) tavolin::test::hangGuardMs;
    while (status.getText() != notice && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    EXPECT_EQ (status.getText(), notice);
    EXPECT_EQ (status.findColour (juce::Label::textColourId), juce::Colour (0xffc97870));

    // Saves failing for that reason add nothing.
    host.saveSettings (false);
    host.saveSettings (false);
    juce::Logger::setCurrentLogger (nullptr);
    EXPECT_EQ (settingsLines().size(), 1) << logger.lines.joinIntoString ("\n");
    EXPECT_EQ (status.getText(), notice);
    // The failing save ends up with the very text reported at start, which is how it counts as the
    // same failure and stays quiet.
    EXPECT_EQ (testAccess (host).settingsSaveError, cause) << "the bridge still hears of it";
}

TEST (MainComponent, SettingsFilesNeitherOfWhichCanBeReadAreNamedWhereTheyWereKeptAsideInOneLogLine)
{
    TempSettings settings;
    const auto file = MainComponent::getSettingsFile();
    const auto backup = file.getSiblingFile ("settings.json.bak");
    ASSERT_TRUE (file.getParentDirectory().createDirectory());

    // One byte that is not UTF-8 in each: both unreadable, everything else of the user's still in there.
    const std::string damaged = "{\"crossfadeMs\": 120, \"x\": \"\xe9\"}";
    const std::string damagedBackup = "{\"crossfadeMs\": 90, \"x\": \"\xa9\"}";
    // Written as raw bytes, because going through a String could change the damaged one. 0xE9
    // opens a three-byte sequence that the closing quote breaks off, and 0xA9 is a continuation
    // byte with nothing before it.
    ASSERT_TRUE (file.replaceWithData (damaged.data(), damaged.size()));
    ASSERT_TRUE (backup.replaceWithData (damagedBackup.data(), damagedBackup.size()));

    HostWindow window;
    auto& host = window.host();
    const auto status = testAccess (host).statusMessageLabel.getText();

    // The second save meets the backup the first one wrote: nothing more is kept, nothing more said.
    CapturingLogger logger;
    juce::Logger::setCurrentLogger (&logger);
    host.saveSettings (false);
    host.saveSettings (false);
    juce::Logger::setCurrentLogger (nullptr);

    const auto folder = file.getParentDirectory();
    // This pattern does not match the copy of the backup, where "bak" follows "settings.json.", so
    // the two kinds are counted apart.
    const auto fileCopies = folder.findChildFiles (juce::File::findFiles, false, "settings.json.damaged-*");
    const auto backupCopies = folder.findChildFiles (juce::File::findFiles, false, "settings.json.bak.damaged-*");
    ASSERT_EQ (fileCopies.size(), 1);
    ASSERT_EQ (backupCopies.size(), 1);

    ASSERT_EQ (logger.lines.size(), 1) << logger.lines.joinIntoString ("\n");
    EXPECT_EQ (logger.lines[0], "Settings: neither the settings file nor its backup could be read, kept aside as "
                                    + fileCopies[0].getFullPathName() + " and " + backupCopies[0].getFullPathName());
    EXPECT_EQ (testAccess (host).statusMessageLabel.getText(), status);
    EXPECT_FALSE (testAccess (host).settingsSaveFailed) << testAccess (host).settingsSaveError;
}

#include "host/Checkpoint.h"

#include <sys/stat.h>

TEST (MainComponent, FolderNamesThatAreNotUtf8NeverMakeASaveFailOrTheFileUnreadable)
{
    TempSettings settings;
    const auto base = settings.folder.getChildFile ("vst3");
    const auto good = base.getChildFile (juce::String::fromUTF8 ("Плагины.vst3"));
    ASSERT_TRUE (good.createDirectory());

    // Real folders named in Latin-1 and in other bytes that are no UTF-8, reached as JUCE's directory
    // listing reaches them: a String that holds each name's bytes as they are.
    const char* names[] = { "Caf\xe9.vst3", "A\x80" "B.vst3", "x\xa9y.vst3" };
    juce::StringArray folders { good.getFullPathName() };

    // The good folder is already at index 0, so these three take indices 1 to 3, the numbers the
    // log lines carry further down.
    for (auto* name : names)
    {
        const auto path = base.getFullPathName().toStdString() + "/" + name;
        // Calls the system directly, so the bytes of the name reach the disk unchanged.
        ASSERT_EQ (::mkdir (path.c_str(), 0700), 0) << path;
        // A String made from a pair of pointers takes the bytes as they stand, and this File
        // function skips the usual tidying of the path.
        const auto folder = juce::File::createFileWithoutCheckingPath (
            juce::String (juce::CharPointer_UTF8 (path.data()), juce::CharPointer_UTF8 (path.data() + path.size())));
        ASSERT_TRUE (folder.isDirectory());
        folders.add (folder.getFullPathName());
    }

    HostWindow window;
    auto& host = window.host();
    testAccess (host).pluginFolders = folders;
    testAccess (host).crossfadeMs = 123.0;
    // Index 3 is the folder with the byte 0xA9 in its name. An identifier is saved with a
    // replacement character for that byte, whereas a folder is left out of the list.
    testAccess (host).rackMidiInputs[1] = folders[3] + "-midi";

    CapturingLogger logger;
    juce::Logger::setCurrentLogger (&logger);

    // More than one save is needed for the backup to come from a save with these folders too, and
    // repeated saves show that each log line is written once.
    for (int save = 0; save < 3; ++save)
    {
        host.saveSettings (false);
        EXPECT_FALSE (testAccess (host).settingsSaveFailed) << testAccess (host).settingsSaveError;
    }

    juce::Logger::setCurrentLogger (nullptr);

    // The file and its backup both read as the next start reads them, with the folders that can be
    // named; the others are searched while the program runs.
    const auto file = MainComponent::getSettingsFile();

    for (const auto& saved : { file, tavolin::checkpoint::checkpointBackupFile (file) })
    {
        SCOPED_TRACE (saved.getFileName());
        const auto read = tavolin::checkpoint::readCheckpoint (saved);
        ASSERT_NE (read.getDynamicObject(), nullptr);
        EXPECT_DOUBLE_EQ ((double) read["crossfadeMs"], 123.0);
        ASSERT_EQ (read["pluginFolders"].size(), 1);
        EXPECT_EQ (read["pluginFolders"][0].toString(), good.getFullPathName());
        EXPECT_EQ (read["racks"][1]["midiIdentifier"].toString(),
                   base.getFullPathName() + juce::String::fromUTF8 ("/x\xef\xbf\xbdy.vst3-midi"));
    }

    // Leaving folders out concerns the file alone; the list in memory keeps all four for the
    // running program.
    EXPECT_EQ (testAccess (host).pluginFolders, folders);

    // Each said once, however many saves meet it.
    ASSERT_EQ (logger.lines.size(), 4) << logger.lines.joinIntoString ("\n");

    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE (logger.lines[i - 1].startsWith ("Settings: pluginFolders[" + juce::String (i) + "] ")
                     && logger.lines[i - 1].endsWith (" is not UTF-8 text, left out of the save")) << logger.lines[i - 1];

    EXPECT_TRUE (logger.lines[3].startsWith ("Settings: racks[1].midiIdentifier ")) << logger.lines[3];
}
