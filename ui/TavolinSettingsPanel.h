#pragma once

#include "ui/FolderChooser.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <functional>
#include <vector>

namespace tavolin
{
/** The host-wide settings the dialog shows, as they were when it opened. */
struct SettingsPanelValues
{
    bool muteInactiveRacks = true;
    bool preserveTails = false;
    double maxTailSeconds = 3.0;
    double crossfadeMs = 60.0;
    double bankCrossfadeMs = 6.0;
    float interfaceScale = 1.0f;
    juce::StringArray defaultFolders;   // the standard VST3 folders, shown read-only
    juce::StringArray addedFolders;     // the folders the user added; the panel edits its own copy
};

/** What the dialog asks of its owner. Any of them may be empty; an empty one is not called. */
struct SettingsPanelCallbacks
{
    std::function<void (bool)> onMuteInactiveRacksChanged;
    std::function<void (bool)> onPreserveTailsChanged;
    std::function<void (double seconds)> onMaxTailChanged;
    std::function<void (double ms)> onCrossfadeChanged;
    std::function<void (double ms)> onBankCrossfadeChanged;
    std::function<void (float scale)> onInterfaceScaleChanged;
    std::function<void (const juce::StringArray& addedFolders)> onFoldersChanged;
    std::function<void()> onRescan;
};

//==============================================================================
// The dialog's rules, kept apart from the component so that they can be checked without a window.

/** Interface size item (1 compact, 2 normal, 3 large) for a scale. Compared in single precision, so a
    saved 1.07 is "normal" as it reads. */
int interfaceSizeItemForScale (float scale);

/** 0.85 for item 1, 1.15 for item 3, 1.0 for anything else. */
float interfaceScaleForItem (int itemId);

/** "Компактный интерфейс, 85%", "Обычный интерфейс, 100%" or "Крупный интерфейс, 115%". */
juce::String interfaceScaleStatusText (float scale);

/** Folder paths are compared as the file system compares them (case-sensitive on Linux). */
bool sameFolderPath (const juce::String& a, const juce::String& b);

/** The entries of the folder box: standard folders with ids 1, 2, 3 …, added folders with 1000 + index. */
struct FolderListEntry
{
    enum class Kind { heading, separator, folder };

    Kind kind = Kind::folder;
    juce::String text;
    int itemId = 0;   // folders only
};

struct FolderList
{
    std::vector<FolderListEntry> entries;
    int selectedId = 0;   // 0: nothing selected
};

/** What the folder box lists, and which entry it selects: the added folder equal to `pathToSelect`, else
    the first standard folder. Empty folder texts are skipped but use up their ids. */
FolderList buildFolderList (const juce::StringArray& defaultFolders, const juce::StringArray& addedFolders,
                            const juce::String& pathToSelect);

constexpr int firstAddedFolderId = 1000;

/** Where the panel's controls go inside a panel of that size; every take is clamped to what is left. */
struct SettingsPanelLayout
{
    juce::Rectangle<int> deviceSelector, interfaceSizeLabel, interfaceSizeBox, muteInactiveToggle,
        preserveTailsToggle, maxTailLabel, maxTailSlider, crossfadeLabel, crossfadeSlider, bankCrossfadeLabel,
        bankCrossfadeSlider, foldersLabel, foldersBox, addFolderButton, removeFolderButton, rescanButton;
};

SettingsPanelLayout computeSettingsPanelLayout (juce::Rectangle<int> bounds);

//==============================================================================
/** Content of the settings dialog: the audio device selector and the host-wide settings. Every change
    is handed to its callback at once; there is no OK or Cancel. Keeps no reference to its owner.
    Message thread only. */
class TavolinSettingsPanel final : public juce::Component
{
public:
    TavolinSettingsPanel (juce::AudioDeviceManager&, SettingsPanelValues, SettingsPanelCallbacks);
    ~TavolinSettingsPanel() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** Rebuilds the folder box and selects the added folder equal to `pathToSelect` (or the first standard one). */
    void refreshFolderList (const juce::String& pathToSelect);

    /** Opens the folder chooser (a previous one goes) at the last added folder, else the home folder,
        else the root (names that are not UTF-8 are passed over); its answer goes to addChosenFolder
        while this panel exists. */
    void chooseFolder();

    /** The folder chooser last opened, until its answer has been taken; nullptr otherwise. */
    FolderChooserWindow* getFolderChooser() const { return folderChooser.get(); }

    /** Adds a folder the chooser has found to be one that can be read to the added folders (once) and
        selects it; nothing on the file system is asked again. No folder (File()) or a path that is not
        strict UTF-8 is ignored. */
    void addChosenFolder (const juce::File& chosen);

    void removeSelectedFolder();

    juce::AudioDeviceSelectorComponent& getDeviceSelector() { return deviceSelector; }
    juce::ToggleButton& getMuteInactiveToggle() { return muteInactiveToggle; }
    juce::ToggleButton& getPreserveTailsToggle() { return preserveTailsToggle; }
    juce::Label& getMaxTailLabel() { return maxTailLabel; }
    juce::Slider& getMaxTailSlider() { return maxTailSlider; }
    juce::Slider& getCrossfadeSlider() { return crossfadeSlider; }
    juce::Slider& getBankCrossfadeSlider() { return bankCrossfadeSlider; }
    juce::ComboBox& getInterfaceSizeBox() { return interfaceSizeBox; }
    juce::ComboBox& getFoldersBox() { return foldersBox; }
    juce::TextButton& getAddFolderButton() { return addFolderButton; }
    juce::TextButton& getRemoveFolderButton() { return removeFolderButton; }
    juce::TextButton& getRescanButton() { return rescanButton; }
    const juce::StringArray& getAddedFolders() const { return values.addedFolders; }

private:
    void folderSelectionChanged();

    juce::AudioDeviceSelectorComponent deviceSelector;
    juce::ToggleButton muteInactiveToggle, preserveTailsToggle;
    juce::Label maxTailLabel;
    juce::Slider maxTailSlider;
    juce::Label crossfadeLabel;
    juce::Slider crossfadeSlider;
    juce::Label bankCrossfadeLabel;
    juce::Slider bankCrossfadeSlider;
    juce::Label interfaceSizeLabel;
    juce::ComboBox interfaceSizeBox;
    juce::Label foldersLabel;
    juce::ComboBox foldersBox;
    juce::TextButton addFolderButton, removeFolderButton, rescanButton;
    std::unique_ptr<FolderChooserWindow> folderChooser;
    SettingsPanelValues values;
    SettingsPanelCallbacks callbacks;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TavolinSettingsPanel)
};

/** Shows the panel in the modal, fixed-size dialog "Настройки Tavolin", centred on `centreAround`, closed
    by its close button or Escape; the dialog owns the panel and deletes itself when closed. Returns at
    once with the dialog window. */
juce::DialogWindow* launchSettingsDialog (std::unique_ptr<TavolinSettingsPanel> panel, juce::Component& centreAround);
}
