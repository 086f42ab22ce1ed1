#pragma once

#include "ui/FolderRead.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <optional>

namespace tavolin
{
/** The content of the folder chooser: a field with the folder shown (a path typed or pasted there
    opens on Return), "Вверх", "Домой", the sub-folders and a line that says which folder "Добавить"
    adds, or why it cannot. A double click (or Return) opens a sub-folder; Backspace goes up. Every
    folder is read by a FolderRead: one that has not answered within answerBoundMs is said not to
    answer, and the user can still go elsewhere. Message thread only. */
class FolderChooserPanel final : public juce::Component, private juce::ListBoxModel, private juce::Timer
{
public:
    /** onFinished gets the folder to add, or nothing when the chooser was cancelled. */
    FolderChooserPanel (const juce::File& start, std::function<void (std::optional<juce::File>)> onFinished);
    ~FolderChooserPanel() override;

    /** How long a folder may take to be read before the chooser says that it does not answer. */
    static constexpr juce::uint32 answerBoundMs = 2000;

    /** Goes to the folder; its sub-folders are listed once it has been read. */
    void showFolder (const juce::File& folder);

    /** Goes to the folder the path field names: "~" is the home folder, and a relative path is taken
        from the folder shown. */
    void goToTypedPath();

    void goHome();

    const juce::File& getShownFolder() const { return shown; }
    const FolderChoices& getChoices() const { return choices; }

    /** True while the folder shown has not been read, or the folder to add is being checked. */
    bool isReading() const;

    /** The folder "Добавить" adds: the selected sub-folder, else the folder shown; nothing while the
        folder shown has not been read or cannot be, when the selected row cannot be added, and after
        a refusal until the user chooses again. */
    std::optional<juce::File> folderToAdd() const;

    /** "Добавить": hands over folderToAdd once it has been found to be still a folder that can be
        read; otherwise the line below the list says why, and the listing is read again. */
    void addSelected();
    void cancel();

    juce::ListBox& getList() { return list; }
    juce::TextEditor& getPathField() { return pathField; }
    juce::Label& getNoteLabel() { return noteLabel; }
    juce::TextButton& getUpButton() { return upButton; }
    juce::TextButton& getHomeButton() { return homeButton; }
    juce::TextButton& getAddButton() { return addButton; }
    juce::TextButton& getCancelButton() { return cancelButton; }

    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;
    bool keyPressed (const juce::KeyPress&) override;
    void focusOfChildComponentChanged (FocusChangeType) override;

private:
    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics&, int width, int height, bool selected) override;
    void listBoxItemDoubleClicked (int row, const juce::MouseEvent&) override;
    void returnKeyPressed (int lastRowSelected) override;
    void selectedRowsChanged (int lastRowSelected) override;

    void timerCallback() override;

    void readShownFolder();
    void takeListing();
    void takeCheck();
    void openRow (int row);
    void updateNote();

    juce::File shown;
    FolderChoices choices;
    std::shared_ptr<FolderRead> listing, check;
    juce::uint32 listingStarted = 0, checkStarted = 0;
    bool listed = false;
    bool refused = false;
    juce::String problem;
    std::function<void (std::optional<juce::File>)> onFinished;
    bool finished = false;

    juce::TextEditor pathField;
    juce::Label noteLabel;
    juce::TextButton upButton, homeButton, addButton, cancelButton;
    juce::ListBox list;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FolderChooserPanel)
};

/** The modal window "Выберите папку с VST3-плагинами" around a FolderChooserPanel, a dialog of the
    window of `centreAround` and centred on it; its close button and Escape cancel. It answers once,
    then hides; its owner deletes it. */
class FolderChooserWindow final : public juce::DialogWindow,
                                  private juce::Timer
{
public:
    FolderChooserWindow (const juce::File& start, juce::LookAndFeel& look, juce::Component* centreAround,
                         std::function<void (std::optional<juce::File>)> onFinished);
    ~FolderChooserWindow() override;

    FolderChooserPanel& getPanel() { return *panel; }

    void closeButtonPressed() override;

    /** The keys go on to the list, where arrows, Return and Backspace act at once. */
    void focusGained (FocusChangeType) override;

protected:
    bool escapeKeyPressed() override;

private:
    void timerCallback() override;

    FolderChooserPanel* panel = nullptr;
    juce::Point<int> placedAt;      // the window's own top left, inside its frame, centred on the dialog
    juce::Point<int> requestedAt;   // what was asked for it, its frame's size taken off
    int placementChecksLeft = 0;
};
}
