#pragma once

#include "bridge/BankState.h"
#include "bridge/DuomereServer.h"
#include "engine/DuomereAudioProcessor.h"
#include "host/AudioDeviceRestore.h"
#include "host/JackDeviceGuard.h"
#include "host/PendingProgramChange.h"
#include "host/PluginScanJob.h"
#include "host/SettingsValues.h"
#include "host/MidiRouting.h"
#include "host/StagePowerProtection.h"
#include "platform/MidiDeviceListConnection.h"
#include "ui/PluginEditorWindow.h"
#include "ui/RackRowControls.h"
#include "ui/StatusMeaning.h"
#include "ui/TavolinLookAndFeel.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace tavolin
{
/** The host's central object and the main window's content: owns the device manager, the player,
    the engine, the catalogue, the controls, the editor windows, the bridge server and all per-rack
    and per-slot state. Message thread, except where a method says otherwise (the MIDI callback runs
    on the MIDI input thread, the bridge's wait handler on the bridge threads).

    The public part is what the application, the bridge and the controls call; all state is private.
    The declarations are grouped by the file that defines them. */
class MainComponent final : public juce::Component,
                            private juce::Timer,
                            private juce::ChangeListener,
                            private juce::MidiInputCallback
{
public:
    using PluginEditorWindow = tavolin::PluginEditorWindow;

    /** What the MIDI thread needs of the routing, published whole and never changed afterwards. */
    using MidiRoutingSnapshot = midi::RoutingSnapshot;

    static constexpr int numRacks = 3;
    static constexpr int numSlots = numRacks * 2;
    static constexpr bool isRackIndex (int rack) noexcept { return rack >= 0 && rack < numRacks; }

    //==============================================================================
    // MainComponent.cpp: construction, destruction, timer, status line
    /** The bridge listens on bridgePort; only tests, which run hosts side by side, pass another. */
    /** `settingsReadAtStart`: the settings object the program already read for its interface scale, so the
        file is not read twice at start-up; without one the settings are read here. */
    explicit MainComponent (int bridgePort = DuomereServer::defaultPort, const juce::var& settingsReadAtStart = {});
    ~MainComponent() override;

    /** Shows a status message at once. Message thread only. */
    void showStatus (const juce::String& text, juce::Colour colour);
    /** Shows a status message later on the message thread; dropped while a scan runs. Any thread. */
    void postStatus (const juce::String& text, juce::Colour colour);
    /** The same, in the status line's colour for the meaning. */
    void showStatus (const juce::String& text, StatusMeaning meaning);
    void postStatus (const juce::String& text, StatusMeaning meaning);

    /** Remembers a dialog or call-out opened for this component, so that the destructor can close it
        before the members it reaches are gone. A modal one is dismissed (and deleted when it was
        launched to delete itself); any other is deleted. Call-outs launched on the main window are
        found without this. */
    void trackDialog (juce::Component* dialog);

    const juce::String& getInstanceId() const noexcept { return instanceId; }

    /** The device manager's current device while it is open, else nullptr. A device that closed by
        itself (its JACK server went away) counts as none, also before the timer has dropped it. */
    juce::AudioIODevice* getOpenAudioDevice() const;
    /** An open device with both a guitar input and an output: what "ready" means to the status line,
        the hint and the bridge. */
    bool isAudioReady() const;

    //==============================================================================
    // MainComponentSettings.cpp: settings file, autosave, preset gains
    static juce::File getSettingsFile();
    static juce::File getVst3CacheFile();
    static juce::File getLegacySettingsFile();
    juce::StringArray getPluginSearchFolders() const;
    void saveSettings (bool shuttingDown);
    /** Says in the log, and on the status line once the deferred start-up has shown its own text, that
        the settings folder cannot be written and why (`cause`, as the system words it). A save that
        then fails with that same text says nothing more, nor does any save failing again as the one
        before it did: a read-only or full folder fails every save, retried every 2 s. */
    void reportSettingsCannotBeSaved (const juce::String& cause);
    /** The save of a quit, slot states included, also while a device restore is under way (which the
        end abandons). For the destructor, and for an end that cannot wait for it. */
    void saveSettingsAsAtQuit();
    /** Leaves out of a settings object (and forgets) what would make the file too large to read back,
        and logs once each text in it that is not UTF-8 (written with U+FFFD for its bad bytes). */
    void dropUnreadableSettings (juce::var& root);
    /** Logs once that the text at `where` is not UTF-8 and what became of it. */
    void reportTextNotUtf8 (const juce::String& where, const juce::String& text, const char* outcome);
    void loadSettings (const juce::var& settingsReadAtStart = {});
    bool storeSlotState (int rack, int slot);
    void saveSettingsIfDue();
    void setRackPresetGainDb (int rack, int program, float gainDb);
    float getRackPresetGainDb (int rack, int program) const;
    void applyPresetGainsToEngine();

    //==============================================================================
    // MainComponentCatalogue.cpp: plug-in catalogue and VST3 cache
    /** Walks the plug-in folders on a job thread, then scans what it found there. */
    void scanForPlugins (bool startupScan);
    void scanCollectedFiles (juce::StringArray files, bool startupScan);
    void endScanWithoutResults (const juce::String& text);
    /** A folder left out of a scan for not answering answers now: a scan runs (after the one under way). */
    void rescanOnceAFolderAnswers();
    void rescanIfAFolderAnsweredMeanwhile();
    void loadRacksWaitingForTheirPlugin();
    juce::AudioPluginFormat& vst3Format();
    void showSettingsFolderNotice();
    void applyScanResults (juce::Array<juce::PluginDescription> found, bool startupScan, int failedCount,
                           int instrumentCount, const juce::String& firstFailedFile,
                           const juce::String& firstFailedError);
    void saveVst3Cache();
    /** Reads the cache and asks for the paths it names on a job thread, then applies what exists, or
        scans when nothing does. Entries whose path does not answer join the catalogue once it does. */
    void loadVst3Cache();
    void applyVst3Cache (std::optional<juce::Array<juce::PluginDescription>> taken,
                         const juce::Array<juce::PluginDescription>& unanswered);
    void awaitPlugin (const juce::PluginDescription& description);
    void pluginAnswered (const juce::String& fileOrIdentifier, bool exists);

    //==============================================================================
    // MainComponentRacks.cpp: racks and slot loading
    void addRack();
    void removeRack (int rack);
    void unloadRack (int rack);
    void loadSelectedPluginIntoRack (int rack);
    /** Slot A's creation, once the plug-in's path has answered (JUCE loads a VST3 on the message thread). */
    void beginRackLoad (int rack, std::uint64_t loadToken, std::optional<bool> pathAnswer);
    void instantiateSlot (const juce::PluginDescription& description, int rack, int slot,
                          std::function<void (bool)> onDone);
    void continueRackLoad (const juce::PluginDescription& description, int rack, bool slotALoaded);
    void completeRackLoad (int rack, bool slotBLoaded);
    void completeSlotInstantiation (std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& error,
                                    const juce::PluginDescription& description, int rack, int slot,
                                    std::uint64_t loadToken, const std::function<void (bool)>& onDone);
    void resetRackValues (int rack);
    void resizeForRackCount();
    bool isRackFullyLoaded (int rack) const;
    void updateManualSwitchButtons();

    //==============================================================================
    // MainComponentMidi.cpp: MIDI input routing
    void rebuildMidiRouting();
    /** What the MIDI callback does for a message from the input with this identifier. MIDI thread. */
    void handleIncomingMidiFrom (const juce::String& sourceIdentifier, const juce::MidiMessage& message);
    /** Where the list of MIDI inputs comes from; none means the system's list. */
    void setMidiInputDeviceSource (midi::DeviceSource source);
    /** The MIDI inputs from the injected source, or the system's list. */
    juce::Array<juce::MidiDeviceInfo> currentMidiInputDevices() const;

    //==============================================================================
    // MainComponentStartup.cpp: deferred start-up and audio device restore
    void performDeferredStartup();
    void restoreAudioSettings();
    void startRackLoadingIfReady();
    void loadNextStartupRack();
    /** Starts a new series of attempts at the saved device (the start-up's, or after a loss). */
    void beginAudioRestore();
    void scheduleAudioRestore (int delayMs);
    /** Asks on a thread of its own whether a JACK server answers, then goes on with the attempt. */
    void askForJackServer();
    void scheduleStartupRackPoll();
    void finishAudioDeviceStepLater (bool saveSettingsAfterwards, bool startRackLoading);

    //==============================================================================
    // MainComponentPower.cpp: stage power protection
    void updateStagePowerProtection();
    bool isLiveAudioRunning();
    /** The power calls to use; none means the system's. */
    void setPowerManagement (const platform::PowerManagementApi* api);

    //==============================================================================
    // MainComponentBridge.cpp: bridge commands, status reply, slot waiter, bank state
    juce::var handleBridgeRequest (const juce::var& request);
    bool waitForSlots (const juce::var& firstReply, const std::function<bool()>& shouldStop);
    juce::var buildStatusReply (bool ok, int rack, const juce::String& error);
    void clearLoadedBank();
    void resetStagedBank();

    //==============================================================================
    // MainComponentLayout.cpp: layout and painting
    void paint (juce::Graphics&) override;
    void resized() override;
    void updateLayout();

    //==============================================================================
    // MainComponentControls.cpp: controls, rack rows, editor windows, dialogs
    void buildControls();
    void updateRackControls();
    void startSlotCrossfade();
    void sendProgramToInactiveSlot();
    void pluginSelectionChanged (int rack);
    void midiInputSelectionChanged (int rack);

    //==============================================================================
    // MainComponentDialogs.cpp: editor windows, settings dialog, rack call-out
    /** Opens (or shows again) the slot's editor window; nothing for an empty slot. */
    void openPluginEditor (int rack, int slot);
    void openAudioSettings();
    void openRackSettings (int rack);
    /** The interface size chosen in the settings dialog: global scale, window size, settings, status. */
    void applyInterfaceScale (float scale);
    /** The user's VST3 folders chosen in the settings dialog; the cache goes so that the next start scans. */
    void applyPluginFolders (const juce::StringArray& folders);

private:
    /** Reaches the state below for the tests, which set it up and check it where no operation
        shows it; defined in tests/fixtures/MainComponentTestAccess.h. Nothing else uses it. */
    friend struct MainComponentTestAccess;

    /** What the bridge commands see of this component; MainComponentBridge.cpp. */
    class BridgeCommandHost;

    //==============================================================================
    // MainComponent.cpp
    void timerCallback() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    /** The current device has closed by itself and has not been dropped yet. */
    bool isCurrentAudioDeviceLost() const;
    /** A device change the user made (not a loss, not a restore): ends the attempts at the saved
        device, and notes whether the user took the input away. False when the choice is unchanged. */
    bool noteUsersDeviceChoice();
    bool noteUsersDeviceChoice (const audiorestore::DeviceChoice& choice);
    /** A JACK device the user chose that did not open only because its server did not answer becomes
        the device looked for; false when there is none. */
    bool takeDeviceItsServerDidNotOpen();
    /** Records the device choice now in force (or `choice`) and whether an input is open. */
    void rememberDeviceChoice();
    void rememberDeviceChoice (const audiorestore::DeviceChoice& choice);
    void closeTrackedDialogs();

    //==============================================================================
    // MainComponentMidi.cpp
    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;

    //==============================================================================
    // Members, in construction order (destruction runs the other way, and the destructor relies on it).

    // Declared ahead of the numbered members: built before them and destroyed after them.
    /** Shared with running scan jobs and cleared when this component goes, so that a job stops
        before its next file and delivers nothing. */
    ScanJobLifetime scanJobLifetime;
    /** Grows whenever a rack is loaded anew, unloaded, added or removed: an instance creation that
        completes under an older token belongs to a load that is over and is deleted. */
    std::uint64_t rackLoadTokens[numRacks] {};
    midi::DeviceSource midiDeviceSource;
    const platform::PowerManagementApi* powerManagement = &platform::systemPowerManagement();

    // 1-3: stage power protection (the assertion, its last error and the retry time)
    std::unique_ptr<power::Protection> stagePowerProtection = std::make_unique<power::Protection>();

    // 4-9: audio, engine, catalogue
    jackguard::GuardedAudioDeviceManager deviceManager;
    platform::MidiDeviceListConnection midiDeviceListConnection;
    juce::AudioProcessorPlayer player;
    DuomereAudioProcessor engine;
    juce::AudioPluginFormatManager formatManager;
    juce::Array<juce::PluginDescription> knownPlugins;

    // 10-11
    TavolinLookAndFeel lookAndFeel;
    juce::TooltipWindow tooltipWindow { this };

    // 12: main-window controls
    juce::Label familyCaptionLabel;
    juce::Label titleLabel;
    juce::Label spareLabel;
    juce::Label bridgeCaptionLabel;
    juce::Label bridgeStateLabel;
    juce::Label hintLabel;
    juce::TextButton rescanButton { "Scan VST3" };
    juce::TextButton addRackButton { "+ Add plugin" };
    juce::TextButton audioSettingsButton { "Audio settings" };
    juce::Label statusMessageLabel;
    juce::Label statusPrefixLabel;
    juce::Label manualTestLabel;
    juce::ComboBox programChooser;
    juce::TextButton sendProgramButton { "Send PC to inactive slot" };
    juce::TextButton programDownButton { "PC -" };
    juce::TextButton programUpButton { "PC +" };
    juce::TextButton crossfadeButton { "A > B" };
    juce::Label guitarLevelLabel;
    juce::Slider guitarLevelSlider;
    juce::Label inputLabel;
    juce::ComboBox inputModeBox;
    juce::ToggleButton testToneToggle { "220 Hz test tone" };
    juce::Label pluginsCaptionLabel;
    juce::Label diagnosticsLabel;
    juce::TextButton pluginSetupButton { "Plug-in setup" };
    juce::TextButton diagnosticsButton { "Technical information" };
    juce::TextButton resetDiagnosticsButton { "Reset diagnostics" };
    juce::Label deviceLevelLabel;
    std::array<std::unique_ptr<RackRowControls>, numRacks> rackRows;
    /** Gain in dB of programs 1..128 per plug-in identifier, ordered by identifier. */
    settings::PresetGainMap presetGainsDb;

    // 13-15
    std::array<std::unique_ptr<PluginEditorWindow>, numSlots> editorWindows;
    std::unique_ptr<DuomereServer> bridgeServer;
    juce::String instanceId;

    // 16-19: crossfade times and banks
    std::atomic<double> crossfadeMs { 60.0 };
    std::atomic<double> bankCrossfadeMs { 6.0 };
    LoadedBankState loadedBank;
    StagedBankState stagedBank;

    // 20: layout areas
    juce::Rectangle<int> contentArea, leftRail, rightRail, inputBand, statusBand;
    juce::Rectangle<int> columnCaptions[5];
    juce::Rectangle<int> rackRowAreas[numRacks];
    juce::Rectangle<int> slotAreas[numSlots];

    // 21-29: settings and slot state
    juce::String audioState;
    juce::StringArray pluginFolders;
    juce::String rackPluginIdentifiers[numRacks];
    juce::String slotStates[numSlots];
    juce::var slotParameterSnapshots[numSlots];
    std::int64_t savedSnapshotRevisions[numSlots] {};
    double nextAutosaveCheckMs = 0.0;
    bool settingsSaveFailed = false;
    juce::String settingsSaveError;
    juce::String settingsSaveProblemShown;       // the failure last told to the user, until a save succeeds
    juce::String settingsFolderNotice;           // for the status line at the end of the deferred start-up
    std::set<std::string> textsReportedNotUtf8; // place and bytes of each text logged as not UTF-8

    // 30-35: MIDI routing and rack loading
    juce::String rackMidiInputs[numRacks];
    std::shared_ptr<const MidiRoutingSnapshot> midiRouting;
    PendingProgramChange pendingProgramChanges[numRacks];
    bool rackLoaded[numRacks] {};
    bool rackLoading[numRacks] {};
    juce::PluginDescription rackLoadDescriptions[numRacks]; // what each rack's load under way creates
    juce::StringArray enabledMidiInputs;

    // 36-38
    float inputLevel = 0.0f, outputLevel = 0.0f;
    float interfaceScale = 1.0f;
    bool diagnosticsExpanded = false;

    // 39: start-up state
    bool deferredStartupDone = false;
    bool catalogueApplied = false;
    bool startupCatalogueApplied = false;
    bool startupRackLoadingStarted = false;
    int nextStartupRack = 0;
    bool audioStepDone = false;
    bool audioRestoreRunning = false;
    int audioRestoreAttempts = 0;
    bool restoringAudioDevice = false;

    // Attempts at the saved device belong to one series; a newer series or the user's choice ends it.
    int audioRestoreSeries = 0;
    bool audioRestorePending = false;
    // A JACK server answered the question asked for the attempt now due; the question still open.
    bool jackServerAnswered = false;
    std::shared_ptr<std::atomic<bool>> jackServerQuestion = std::make_shared<std::atomic<bool>> (false);
    // The device choice last seen, whether it had an input open, and whether the user took it away.
    audiorestore::DeviceChoice lastDeviceChoice;
    bool inputWasOpen = false;
    bool noInputChosen = false;

    // 40-41
    bool scanInProgress = false;
    // Cached entries whose path has not answered yet (kept in the cache file), and those that have
    // answered and wait for the end of a scan under way.
    juce::Array<juce::PluginDescription> pluginsAwaitingAnswer;
    juce::Array<juce::PluginDescription> pluginsAnsweredLate;
    bool rescanForAnsweredFolder = false;
    bool loadWaitingRacksAfterScan = false;
    int rackCount = 1;

    // Dialogs and call-outs opened for this component (settings dialog, rack call-outs).
    juce::Array<juce::Component::SafePointer<juce::Component>> trackedDialogs;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
}
