#include "HostTestSupport.h"
#include "fixtures/SlowJackAnswer.h"
#include "ui/TavolinSettingsPanel.h"

using namespace tavolin;
using namespace tavolin::test;

namespace
{
/** Collects every text the status line is given, in order, as it is given: a look between turns of the
    message loop would miss a text that stood for less than one turn, as it can on a busy machine. */
class StatusRecorder
{
public:
    explicit StatusRecorder (juce::Label& label) : source (new RecordingSource (label.getText()))
    {
        label.getTextValue().referTo (juce::Value (source.get()));
    }

    const juce::StringArray& texts() const noexcept { return source->texts; }

private:
    // The label keeps its text in this source from now on: each text it is set to passes through here.
    struct RecordingSource : juce::Value::ValueSource
    {
        explicit RecordingSource (const juce::String& current) : value (current) { texts.add (current); }

        juce::var getValue() const override { return value; }

        void setValue (const juce::var& newValue) override
        {
            if (newValue.toString() == value.toString())
                return;

            value = newValue;
            texts.add (newValue.toString());
            sendChangeMessage (false);
        }

        juce::var value;
        juce::StringArray texts;
    };

    juce::ReferenceCountedObjectPtr<RecordingSource> source;
};

void markCatalogueApplied (MainComponent& host)
{
    testAccess (host).catalogueApplied = true;
    testAccess (host).startupCatalogueApplied = true;
}
}

TEST_F (HostWithJackFixture, ASavedDeviceIsRestoredWithoutTheChangeListenerTakingOver)
{
    auto internals = testAccess (*host);
    internals.audioState = jackAudioState();
    StatusRecorder recorder (internals.statusMessageLabel);

    // Retries as the start-up makes them, should a JACK client fail to connect at first.
    host->restoreAudioSettings();
    ASSERT_TRUE (runUntil ([&] { return internals.deviceManager.getCurrentAudioDevice() != nullptr
                                        && ! internals.restoringAudioDevice; }, hangGuardMs));

    EXPECT_TRUE (internals.audioStepDone);
    EXPECT_EQ (internals.audioRestoreAttempts, 0);
    EXPECT_EQ (internals.deviceManager.getCurrentAudioDevice()->getName(), "system");
    EXPECT_TRUE (activeChannelsBecome (*internals.deviceManager.getCurrentAudioDevice(), 2, 2));

    // The device manager's change message came in while the guard was still up: no
    // "Аудиовход и выход готовы" over the restore's own text.
    runFor (300);
    EXPECT_EQ (statusText(), juce::String::fromUTF8 ("Настройки звука восстановлены"));
    EXPECT_FALSE (recorder.texts().contains (juce::String::fromUTF8 ("Аудиовход и выход готовы")));
}

TEST_F (HostWithJackFixture, AJackServerKilledUnderTheHostIsLookedForAgainAndPickedUpWhenItComesBack)
{
    auto internals = testAccess (*host);
    internals.audioState = jackAudioState();
    host->restoreAudioSettings();
    ASSERT_TRUE (runUntil ([&] { return host->getOpenAudioDevice() != nullptr && ! internals.restoringAudioDevice; }, hangGuardMs));
    runFor (250);
    ASSERT_EQ (statusText(), juce::String::fromUTF8 ("Настройки звука восстановлены"));
    ASSERT_EQ (internals.hintLabel.getText(), juce::String::fromUTF8 ("Загрузите плагины"));
    const auto saved = internals.audioState;

    // Ended with SIGTERM, which reaches the host the way a crash does (JACK's shut-down callback); a
    // server killed outright would stay in JACK's small registry of servers and keep later ones out.
    StatusRecorder recorder (internals.statusMessageLabel);
    jack.stop();

    // The saved device is tried again the way the start-up tries it: five quick attempts, their texts.
    const auto notFound = juce::String::fromUTF8 ("Аудиоинтерфейс не найден. Откройте настройки звука");
    EXPECT_TRUE (runUntil ([&] { return statusText() == notFound; }, hangGuardMs)) << statusText();
    EXPECT_EQ (recorder.texts().joinIntoString (" | "),
               juce::String::fromUTF8 ("Настройки звука восстановлены | Восстановление настроек звука... | "
                                       "Аудиоинтерфейс ещё не готов. Повторяю подключение... | ") + notFound);
    EXPECT_EQ (internals.deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (internals.hintLabel.getText(), juce::String::fromUTF8 ("Настройте аудио"));
    EXPECT_TRUE (internals.diagnosticsLabel.getText().startsWith (juce::String::fromUTF8 ("Аудиоустройство не настроено")));
    EXPECT_FALSE ((bool) host->handleBridgeRequest (juce::JSON::parse (R"({"command": "status"})"))["audioReady"]);
    EXPECT_EQ (internals.audioState, saved) << "the device the user chose stays saved";

    // Then quietly, now and then, until the server is back: no click needed.
    ASSERT_TRUE (jack.start());
    ASSERT_TRUE (runUntil ([&] { return host->isAudioReady(); }, hangGuardMs)) << "the device never came back";
    runFor (300);
    EXPECT_EQ (statusText(), juce::String::fromUTF8 ("Настройки звука восстановлены"));
    EXPECT_EQ (recorder.texts().indexOf (notFound), recorder.texts().size() - 2) << recorder.texts().joinIntoString (" | ");

    const auto status = host->handleBridgeRequest (juce::JSON::parse (R"({"command": "status"})"));
    EXPECT_TRUE ((bool) status["audioReady"]);
    EXPECT_EQ ((double) status["sampleRate"], 48000.0);
    EXPECT_TRUE (activeChannelsBecome (*host->getOpenAudioDevice(), 2, 2));
    EXPECT_EQ (internals.audioState, saved);
}

/** The user's picks in the settings dialog's device lists, as the dialog makes them. */
juce::String chooseDevices (juce::AudioDeviceManager& manager, const juce::String& input, const juce::String& output)
{
    auto setup = manager.getAudioDeviceSetup();
    setup.inputDeviceName = input;
    setup.outputDeviceName = output;
    setup.useDefaultInputChannels = setup.useDefaultOutputChannels = true;
    return manager.setAudioDeviceSetup (setup, true);
}

juce::String savedInput (const juce::String& audioState)
{
    const auto xml = juce::parseXML (audioState);
    return xml != nullptr ? xml->getStringAttribute ("audioInputDeviceName") : "(none saved)";
}

/** Only an output open: picked alone after the device was lost (the dialog then shows no input), or
    with the input taken away by the user. Neither is "ready"; only the second forgets the input. */
struct OnlyAnOutput : HostWithJackFixture, testing::WithParamInterface<bool> {};

TEST_P (OnlyAnOutput, IsNeverCalledReadyAndTheSavedInputGoesOnlyWhenTheUserTookItAway)
{
    const bool userTookInputAway = GetParam();
    auto internals = testAccess (*host);
    ASSERT_TRUE (restoreJackDevice());

    if (! userTookInputAway)
    {
        // No device open, as after a loss: the dialog's input list shows none.
        internals.deviceManager.closeAudioDevice();
        runFor (200);
    }

    const auto ready = juce::String::fromUTF8 ("Аудиовход и выход готовы");
    StatusRecorder recorder (internals.statusMessageLabel);
    ASSERT_EQ (chooseDevices (internals.deviceManager, {}, "system"), "");
    ASSERT_TRUE (runUntil ([&] { return host->getOpenAudioDevice() != nullptr; }, hangGuardMs));
    runFor (500);

    EXPECT_FALSE (recorder.texts().contains (ready)) << recorder.texts().joinIntoString (" | ");
    EXPECT_EQ (statusText(), juce::String::fromUTF8 ("Выберите вход и выход в настройках звука"));
    EXPECT_EQ (internals.hintLabel.getText(), juce::String::fromUTF8 ("Настройте аудио"));
    EXPECT_FALSE (host->isAudioReady());

    const auto status = host->handleBridgeRequest (juce::JSON::parse (R"({"command": "status"})"));
    EXPECT_FALSE ((bool) status["audioReady"]) << juce::JSON::toString (status);
    EXPECT_FALSE ((bool) status["ready"]);

    host->saveSettings (false);
    EXPECT_EQ (savedInput (internals.audioState), userTookInputAway ? "" : "system");
    EXPECT_EQ (juce::parseXML (internals.audioState)->getStringAttribute ("audioOutputDeviceName"), "system");

    // Both chosen again: ready.
    ASSERT_EQ (chooseDevices (internals.deviceManager, "system", "system"), "");
    EXPECT_TRUE (runUntil ([&] { return statusText() == ready; }, hangGuardMs)) << statusText();
    EXPECT_TRUE ((bool) host->handleBridgeRequest (juce::JSON::parse (R"({"command": "status"})"))["audioReady"]);
}

INSTANTIATE_TEST_SUITE_P (Host, OnlyAnOutput, testing::Bool(),
                          [] (const testing::TestParamInfo<bool>& takenAway) { return takenAway.param ? "InputTakenAway" : "PickedAloneAfterALoss"; });

TEST_F (HostWithJackFixture, TheGuardIsStillUpWhenTheRestoreReturns)
{
    auto internals = testAccess (*host);
    internals.audioState = jackAudioState();
    host->restoreAudioSettings();

    EXPECT_TRUE (internals.restoringAudioDevice);
    EXPECT_TRUE (internals.audioStepDone);
    EXPECT_FALSE (internals.audioRestoreRunning);

    ASSERT_TRUE (runUntil ([&] { return ! internals.restoringAudioDevice; }, hangGuardMs));
}

TEST_F (HostFixture, AMissingDeviceIsTriedFiveTimesThenReportedAndTheSavedStateIsKept)
{
    auto internals = testAccess (*host);
    // A JACK server of that name never runs here.
    ::setenv ("JACK_DEFAULT_SERVER", JackDummyServer::uniqueName().toRawUTF8(), 1);
    ::setenv ("JACK_NO_START_SERVER", "1", 1);

    const auto saved = jackAudioState();
    internals.audioState = saved;
    StatusRecorder recorder (internals.statusMessageLabel);

    host->restoreAudioSettings();
    ASSERT_TRUE (runUntil ([&] { return internals.audioRestoreAttempts >= 5 && ! internals.restoringAudioDevice; },
                           hangGuardMs));
    runFor (1000);

    EXPECT_EQ (internals.audioRestoreAttempts, 5) << "no attempt after the fifth";
    EXPECT_EQ (internals.deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (statusText(), juce::String::fromUTF8 ("Аудиоинтерфейс не найден. Откройте настройки звука"));
    EXPECT_TRUE (recorder.texts().contains (juce::String::fromUTF8 ("Аудиоинтерфейс ещё не готов. Повторяю подключение...")));
    EXPECT_EQ (internals.audioState, saved);
}

TEST_F (HostWithJackFixture, SavedRacksLoadOneAfterAnotherOnceCatalogueAndDeviceStepAreDone)
{
    auto internals = testAccess (*host);
    const auto item = addToCatalogue (testGainBundle());
    host->addRack();
    host->addRack();

    for (int rack = 0; rack < 3; ++rack)
    {
        choose (rack, item);
        internals.rackLoaded[rack] = true;
        internals.rackPluginIdentifiers[rack] = rack == 1 ? juce::String() : internals.knownPlugins[0].fileOrIdentifier;
    }

    // Neither the device step nor the catalogue alone starts anything.
    internals.audioStepDone = true;
    host->startRackLoadingIfReady();
    EXPECT_FALSE (internals.startupRackLoadingStarted);
    internals.audioStepDone = false;
    markCatalogueApplied (*host);
    host->startRackLoadingIfReady();
    EXPECT_FALSE (internals.startupRackLoadingStarted);

    internals.audioState = jackAudioState();
    host->restoreAudioSettings();

    bool overlapped = false;
    ASSERT_TRUE (runUntil ([&]
    {
        overlapped = overlapped || (internals.rackLoading[0] && internals.rackLoading[2]);
        return isRackLoaded (0) && isRackLoaded (2) && ! internals.rackLoading[2];
    }, 10000));

    EXPECT_FALSE (overlapped) << "racks must load one after another";
    EXPECT_FALSE (isRackLoaded (1));
    EXPECT_NE (internals.deviceManager.getCurrentAudioDevice(), nullptr);
}

TEST_F (HostFixture, WithNothingSavedNoDeviceOpensButAPickedDeviceGetsTheGuitarInputs)
{
    JackDummyServer jack;
    jack.becomeDefaultForThisProcess();
    ASSERT_TRUE (jack.start());

    testAccess (*host).deferredStartupDone = false;
    host->performDeferredStartup();

    EXPECT_TRUE (testAccess (*host).audioStepDone);
    EXPECT_EQ (testAccess (*host).deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (statusText(), juce::String::fromUTF8 ("Выберите вход и выход в настройках звука"));
    ASSERT_TRUE (runUntil ([&] { return ! testAccess (*host).restoringAudioDevice; }, hangGuardMs));

    auto setup = testAccess (*host).deviceManager.getAudioDeviceSetup();
    testAccess (*host).deviceManager.setCurrentAudioDeviceType ("JACK", true);
    setup = testAccess (*host).deviceManager.getAudioDeviceSetup();
    setup.inputDeviceName = setup.outputDeviceName = "system";
    setup.useDefaultInputChannels = setup.useDefaultOutputChannels = true;

    juce::String error;
    // As the device selector would after a fresh scan; a JACK client can fail to connect under load.
    for (int attempt = 0; attempt < 10 && testAccess (*host).deviceManager.getCurrentAudioDevice() == nullptr; ++attempt)
    {
        for (auto* type : testAccess (*host).deviceManager.getAvailableDeviceTypes())
            type->scanForDevices();
        error = testAccess (*host).deviceManager.setAudioDeviceSetup (setup, true);
        if (testAccess (*host).deviceManager.getCurrentAudioDevice() == nullptr)
            juce::Thread::sleep (200);
    }

    ASSERT_NE (testAccess (*host).deviceManager.getCurrentAudioDevice(), nullptr) << error;
    EXPECT_TRUE (activeChannelsBecome (*testAccess (*host).deviceManager.getCurrentAudioDevice(), 2, 2));

    // The device goes before its server does.
    host.reset();
}

TEST_F (HostFixture, RestoringTheDeviceRebuildsTheMidiRouting)
{
    auto internals = testAccess (*host);
    juce::Array<juce::MidiDeviceInfo> devices;
    host->setMidiInputDeviceSource ([&] { return devices; });
    internals.rackMidiInputs[0] = "pedal-1";
    host->rebuildMidiRouting();
    EXPECT_TRUE (internals.enabledMidiInputs.isEmpty());

    // The pedal shows up; the restore must pick it up again even though the device XML names none.
    devices.add (juce::MidiDeviceInfo ("Pedal", "pedal-1"));
    ::setenv ("JACK_DEFAULT_SERVER", JackDummyServer::uniqueName().toRawUTF8(), 1);
    internals.audioState = jackAudioState();
    host->restoreAudioSettings();
    ASSERT_TRUE (runUntil ([&] { return ! internals.restoringAudioDevice; }, hangGuardMs));

    EXPECT_EQ (internals.enabledMidiInputs, juce::StringArray ("pedal-1"));
    EXPECT_EQ (internals.rackRows[0]->midiInputBox.getText(), "Pedal");
}

TEST_F (HostFixture, DeletingTheHostWhileARetryIsPendingIsHarmless)
{
    ::setenv ("JACK_DEFAULT_SERVER", JackDummyServer::uniqueName().toRawUTF8(), 1);
    testAccess (*host).audioState = jackAudioState();
    host->restoreAudioSettings();
    ASSERT_EQ (testAccess (*host).audioRestoreAttempts, 1);

    host.reset();
    runFor (1000);
}

TEST_F (HostWithJackFixture, WithNothingSavedADeviceAlreadyOpenStaysOpen)
{
    openJackDevice();
    testAccess (*host).deferredStartupDone = false;
    host->performDeferredStartup();
    runFor (200);

    ASSERT_NE (testAccess (*host).deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE (testAccess (*host).deviceManager.getCurrentAudioDevice()->isPlaying());
}

TEST_F (HostWithJackFixture, TheSettingsDialogOpenedOnAStoppedJackServerOpensTheDeviceIsReportedLostAndComesBackAsTavolin)
{
    auto internals = testAccess (*host);
    ASSERT_TRUE (restoreJackDevice());

    const auto notFound = juce::String::fromUTF8 ("Аудиоинтерфейс не найден. Откройте настройки звука");
    EXPECT_TRUE (endsWhileTheServerIsStopped (jack, [&]
    {
        // What "Настройки" shows: its device selector lists the devices of every type.
        auto dialog = std::make_unique<TavolinSettingsPanel> (internals.deviceManager, SettingsPanelValues(), SettingsPanelCallbacks());

        // The device whose server does not answer is lost and looked for as after any loss.
        EXPECT_TRUE (runUntil ([&] { return statusText() == notFound; }, hangGuardMs)) << statusText();
        EXPECT_FALSE ((bool) host->handleBridgeRequest (juce::JSON::parse (R"({"command": "status"})"))["audioReady"]);
        dialog.reset();
    })) << "the message thread waited for the stopped server";

    // Back by itself once the server answers, under its own name: the client given up on has gone.
    jack.holdClock (false);
    EXPECT_TRUE (runUntil ([&] { return host->isAudioReady(); }, hangGuardMs)) << "the device never came back";
    EXPECT_TRUE (runUntil ([&] { return clientsOn (jack) == juce::StringArray ("Tavolin"); }, hangGuardMs))
        << clientsOn (jack).joinIntoString (", ");
    EXPECT_TRUE ((bool) host->handleBridgeRequest (juce::JSON::parse (R"({"command": "status"})"))["audioReady"]);
}

TEST_F (HostWithJackFixture, DevicesChosenOnAStoppedJackServerAndTheQuitAfterThemEndWithTheSettingsSaved)
{
    auto internals = testAccess (*host);
    ASSERT_TRUE (restoreJackDevice());
    const auto saved = internals.audioState;
    const auto settingsFile = configHome.getFile().getChildFile ("Quorvane").getChildFile ("Tavolin").getChildFile ("settings.json");

    StatusRecorder recorder (internals.statusMessageLabel);

    EXPECT_TRUE (endsWhileTheServerIsStopped (jack, [&]
    {
        for (int choice = 0; choice < 4; ++choice)
            chooseDevices (internals.deviceManager, choice % 2 == 0 ? juce::String() : juce::String ("system"), "system");

        // The last choice is looked for until its server answers.
        EXPECT_TRUE (runUntil ([&] { return recorder.texts().contains (juce::String::fromUTF8 ("Восстановление настроек звука...")); },
                               hangGuardMs)) << recorder.texts().joinIntoString (" | ");
        EXPECT_FALSE (host->isAudioReady());

        // The quit, while the server still does not answer.
        ASSERT_TRUE (settingsFile.deleteFile());
        host.reset();
    })) << "the message thread waited for the stopped server";

    jack.holdClock (false);
    const auto settings = juce::JSON::parse (settingsFile);
    EXPECT_EQ (juce::parseXML (settings["audioState"].toString())->getStringAttribute ("deviceType"), "JACK")
        << settingsFile.loadFileAsString();
    EXPECT_EQ (settings["audioState"].toString(), saved);
}

TEST_F (HostWithJackFixture, ADeviceChosenOnAStoppedJackServerIsLookedForAndOpensAsTavolinWhenTheServerAnswers)
{
    auto internals = testAccess (*host);
    ASSERT_TRUE (restoreJackDevice());

    const auto notFound = juce::String::fromUTF8 ("Аудиоинтерфейс не найден. Откройте настройки звука");
    EXPECT_TRUE (endsWhileTheServerIsStopped (jack, [&]
    {
        // The output alone, picked in the dialog's list; the dialog shows what the device manager says.
        EXPECT_EQ (chooseDevices (internals.deviceManager, {}, "system"), jackguard::serverDoesNotAnswerText());
        EXPECT_TRUE (runUntil ([&] { return statusText() == notFound; }, hangGuardMs)) << statusText();
    })) << "the message thread waited for the stopped server";

    const auto state = juce::parseXML (internals.audioState);
    ASSERT_NE (state, nullptr);
    EXPECT_EQ (state->getStringAttribute ("audioOutputDeviceName"), "system");
    EXPECT_TRUE (state->getStringAttribute ("audioInputDeviceName").isEmpty()) << "the user took the open input away";

    const auto continued = juce::Time::getMillisecondCounterHiRes();
    jack.holdClock (false);
    EXPECT_TRUE (runUntil ([&] { return host->getOpenAudioDevice() != nullptr && clientsOn (jack) == juce::StringArray ("Tavolin"); },
                           hangGuardMs)) << "the chosen device never opened: " << clientsOn (jack).joinIntoString (", ");
    std::printf ("the chosen device opened as \"Tavolin\" %.0f ms after the server went on\n",
                 juce::Time::getMillisecondCounterHiRes() - continued);

    ASSERT_NE (host->getOpenAudioDevice(), nullptr);
    EXPECT_EQ (host->getOpenAudioDevice()->getName(), "system");
    EXPECT_TRUE (activeChannelsBecome (*host->getOpenAudioDevice(), 0, 2));
}

/** A question that takes long while the server cycles on, as the device list does on a server that
    gets too little processor time: the JACK thread is held by a slow answer. */
TEST_F (HostWithJackFixture, TheSettingsDialogOpenedWhileAnotherJackCallIsSlowLeavesThePlayingDeviceOpen)
{
    auto internals = testAccess (*host);
    ASSERT_TRUE (restoreJackDevice());

    SlowJackAnswer slowAnswer;
    ASSERT_TRUE (runUntil ([&] { return slowAnswer.isHolding(); }, hangGuardMs));

    // Its device list is not answered in time.
    auto dialog = std::make_unique<TavolinSettingsPanel> (internals.deviceManager, SettingsPanelValues(), SettingsPanelCallbacks());
    const auto callbacks = internals.engine.getCallbackCount();

    // Longer than the device's own silence would take to count (a second, then its question's two).
    EXPECT_FALSE (runUntil ([&] { return ! host->isAudioReady(); }, 4000)) << "the playing device was dropped: " << statusText();
    EXPECT_GT (internals.engine.getCallbackCount(), callbacks) << "the device stopped cycling";

    dialog.reset();
    slowAnswer.letGo();
    runFor (300);
    EXPECT_TRUE (host->isAudioReady());
    EXPECT_EQ (clientsOn (jack), juce::StringArray ("Tavolin"));
}
