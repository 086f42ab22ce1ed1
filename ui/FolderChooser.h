#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace tavolin
{
/** What the folder chooser offers inside one folder. The listing is our own: JUCE's file browser
    copies a name that is not UTF-8 into a String unchecked and overruns its buffer. */
struct FolderChoices
{
    /** False when the folder could not be opened. */
    bool readable = false;
    /** The sub-folders (links to folders too), by name, ignoring case. */
    juce::Array<juce::File> folders;
    /** Sub-folders whose names are not UTF-8, as shown (bad bytes as U+FFFD): they cannot be added. */
    juce::StringArray foldersNotUtf8;
};

FolderChoices listFolderChoices (const juce::File& folder);

/** The content of the folder chooser: the folder shown, its sub-folders and a line that says which
    folder "Добавить" adds, or why it cannot. A double click (or Return) opens a sub-folder; "Вверх"
    (or Backspace) its parent. The file system is read on a thread of its own, so that a folder on a
    mount that does not answer never holds the message thread; the panel waits for it and stays
    usable meanwhile. Message thread only. */
class FolderChooserPanel final : public juce::Component, private juce::ListBoxModel, private juce::Timer
{
public:
    /** onFinished gets the folder to add, or nothing when the chooser was cancelled. */
    FolderChooserPanel (const juce::File& start, std::function<void (std::optional<juce::File>)> onFinished);
    ~FolderChooserPanel() override;

    /** Shows the folder once it has been listed. */
    void showFolder (const juce::File& folder);
    const juce::File& getShownFolder() const { return shown; }
    const FolderChoices& getChoices() const { return choices; }

    /** True while the folder shown is being listed, or the folder to add being checked. */
    bool isReading() const { return reading != nullptr; }

    /** The folder "Добавить" adds: the selected sub-folder, else the folder shown; nothing when the
        selected row cannot be added or the folder shown cannot be read. */
    std::optional<juce::File> folderToAdd() const;

    /** "Добавить": hands over folderToAdd once it has been found to be still a folder that can be
        read; otherwise the line below the list says why and the listing is read again. */
    void addSelected();
    void cancel();

    juce::ListBox& getList() { return list; }
    juce::Label& getFolderLabel() { return folderLabel; }
    juce::Label& getNoteLabel() { return noteLabel; }
    juce::TextButton& getUpButton() { return upButton; }
    juce::TextButton& getAddButton() { return addButton; }
    juce::TextButton& getCancelButton() { return cancelButton; }

    void paint (juce::Graphics&) override;
    void resized() override;
    bool keyPressed (const juce::KeyPress&) override;

private:
    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics&, int width, int height, bool selected) override;
    void listBoxItemDoubleClicked (int row, const juce::MouseEvent&) override;
    void returnKeyPressed (int lastRowSelected) override;
    void selectedRowsChanged (int lastRowSelected) override;

    void timerCallback() override;

    void openRow (int row);
    void updateNote();

    /** One read of the file system on its own thread: a listing, or only whether a folder can be listed. */
    struct Reading
    {
        juce::File folder;
        bool wholeListing = true;
        FolderChoices choices;
        std::atomic<bool> done { false };
    };

    void startReading (const juce::File& folder, bool wholeListing);

    juce::File shown;
    FolderChoices choices;
    std::shared_ptr<Reading> reading;
    juce::String problem;
    std::function<void (std::optional<juce::File>)> onFinished;
    bool finished = false;

    juce::Label folderLabel, noteLabel;
    juce::TextButton upButton, addButton, cancelButton;
    juce::ListBox list;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FolderChooserPanel)
};

/** The modal window "Выберите папку с VST3-плагинами" around a FolderChooserPanel; its close button
    and Escape cancel. It answers once, then hides; its owner deletes it. */
class FolderChooserWindow final : public juce::DialogWindow
{
public:
    FolderChooserWindow (const juce::File& start, juce::LookAndFeel& look, juce::Component* centreAround,
                         std::function<void (std::optional<juce::File>)> onFinished);
    ~FolderChooserWindow() override;

    FolderChooserPanel& getPanel() { return *panel; }

    void closeButtonPressed() override;

protected:
    bool escapeKeyPressed() override;

private:
    FolderChooserPanel* panel = nullptr;
};
}
