#include "ui/FolderChooser.h"

#include "platform/FolderListing.h"
#include "ui/Fonts.h"
#include "ui/MainWindowPainter.h"
#include "ui/Palette.h"
#include "ui/Texts.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace tavolin
{
FolderChoices listFolderChoices (const juce::File& folder)
{
    FolderChoices choices;
    choices.readable = platform::canListFolder (folder);

    if (! choices.readable)
        return choices;

    for (const auto& entry : platform::listFolder (folder, &choices.foldersNotUtf8))
        if (entry.isFolder)
            choices.folders.add (entry.file);

    std::sort (choices.folders.begin(), choices.folders.end(), [] (const juce::File& a, const juce::File& b)
               { return a.getFileName().compareNatural (b.getFileName()) < 0; });
    choices.foldersNotUtf8.sortNatural();
    return choices;
}

//==============================================================================
FolderChooserPanel::FolderChooserPanel (const juce::File& start, std::function<void (std::optional<juce::File>)> toCall)
    : onFinished (std::move (toCall))
{
    for (auto* c : std::initializer_list<juce::Component*> { &folderLabel, &upButton, &list, &noteLabel, &addButton,
                                                             &cancelButton })
        addAndMakeVisible (c);

    folderLabel.setColour (juce::Label::textColourId, palette::text);
    folderLabel.setFont (getUiFont (15.0f, true));
    folderLabel.setMinimumHorizontalScale (1.0f);
    noteLabel.setColour (juce::Label::textColourId, palette::muted);
    noteLabel.setJustificationType (juce::Justification::topLeft);
    noteLabel.setMinimumHorizontalScale (1.0f);

    upButton.setButtonText (utf8 ("Вверх"));
    upButton.setComponentID ("utility-button");
    upButton.onClick = [this] { showFolder (shown.getParentDirectory()); };

    addButton.setButtonText (utf8 ("Добавить"));
    addButton.onClick = [this] { addSelected(); };

    cancelButton.setButtonText (utf8 ("Отмена"));
    cancelButton.setComponentID ("utility-button");
    cancelButton.onClick = [this] { cancel(); };

    list.setModel (this);
    list.setRowHeight (28);
    list.setColour (juce::ListBox::backgroundColourId, palette::field);
    list.setColour (juce::ListBox::outlineColourId, palette::outline);
    list.setOutlineThickness (1);
    list.setTitle (utf8 ("Папки"));

    setWantsKeyboardFocus (true);
    setSize (600, 480);
    showFolder (start);
}

FolderChooserPanel::~FolderChooserPanel()
{
    stopTimer();
    list.setModel (nullptr);
}

void FolderChooserPanel::startReading (const juce::File& folder, bool wholeListing)
{
    auto next = std::make_shared<Reading>();
    next->folder = folder;
    next->wholeListing = wholeListing;

    // Detached: a read stuck on a mount that does not answer keeps only its own thread and data.
    try
    {
        std::thread ([next]
        {
            if (next->wholeListing)
                next->choices = listFolderChoices (next->folder);
            else
                next->choices.readable = platform::canListFolder (next->folder);

            next->done.store (true);
        }).detach();
    }
    catch (const std::system_error&)
    {
        // No thread to be had: the folder counts as one that cannot be read.
        next->done.store (true);
    }

    reading = std::move (next);
    startTimer (10);
}

void FolderChooserPanel::showFolder (const juce::File& folder)
{
    shown = folder;
    choices = {};
    choices.readable = true;
    problem.clear();
    folderLabel.setText (shown.getFullPathName(), juce::dontSendNotification);
    folderLabel.setTooltip (shown.getFullPathName());
    list.deselectAllRows();
    list.updateContent();
    startReading (folder, true);
    updateNote();
}

void FolderChooserPanel::timerCallback()
{
    if (reading == nullptr || ! reading->done.load())
        return;

    stopTimer();
    const auto finishedReading = std::move (reading);
    reading = nullptr;

    if (finishedReading->wholeListing)
    {
        choices = finishedReading->choices;
        list.updateContent();
        list.scrollToEnsureRowIsOnscreen (0);
        list.repaint();
        updateNote();
        return;
    }

    if (finishedReading->choices.readable)
    {
        finished = true;

        if (onFinished)
            onFinished (finishedReading->folder);

        return;
    }

    const auto name = finishedReading->folder.getFullPathName();
    showFolder (shown);
    problem = utf8 ("Папка недоступна, её нельзя добавить: ") + name;
    updateNote();
}

std::optional<juce::File> FolderChooserPanel::folderToAdd() const
{
    const auto row = list.getSelectedRow();

    if (reading != nullptr)
        return std::nullopt;

    if (juce::isPositiveAndBelow (row, choices.folders.size()))
        return choices.folders[row];

    if (row >= 0 || ! choices.readable)
        return std::nullopt;

    return shown;
}

void FolderChooserPanel::addSelected()
{
    const auto chosen = folderToAdd();

    if (! chosen.has_value() || finished)
        return;

    // Checked again on its own thread: it may have gone since it was listed.
    startReading (*chosen, false);
    updateNote();
}

void FolderChooserPanel::cancel()
{
    if (finished)
        return;

    finished = true;
    stopTimer();
    reading = nullptr;

    if (onFinished)
        onFinished (std::nullopt);
}

void FolderChooserPanel::updateNote()
{
    const auto row = list.getSelectedRow();
    auto colour = palette::muted;
    juce::String text;

    upButton.setEnabled (reading == nullptr && shown.getParentDirectory() != shown);

    if (problem.isNotEmpty())
    {
        text = problem;
        colour = palette::failure;
    }
    else if (reading != nullptr)
    {
        text = utf8 ("Чтение папки…");
    }
    else if (! choices.readable)
    {
        text = utf8 ("Папку не удалось открыть");
        colour = palette::failure;
    }
    else if (row >= choices.folders.size())
    {
        text = utf8 ("Имя этой папки не в UTF-8: Tavolin не может её добавить");
        colour = palette::failure;
    }
    else if (const auto chosen = folderToAdd())
    {
        text = utf8 ("Будет добавлена папка: ") + chosen->getFullPathName();
    }

    noteLabel.setText (text, juce::dontSendNotification);
    noteLabel.setColour (juce::Label::textColourId, colour);
    addButton.setEnabled (folderToAdd().has_value());
}

void FolderChooserPanel::paint (juce::Graphics& g)
{
    paintDialogBackground (g, getLocalBounds().toFloat(), 10.0f);
}

void FolderChooserPanel::resized()
{
    auto area = getLocalBounds().reduced (24);
    auto top = area.removeFromTop (36);
    upButton.setBounds (top.removeFromRight (100));
    top.removeFromRight (8);
    folderLabel.setBounds (top);
    area.removeFromTop (8);

    auto bottom = area.removeFromBottom (40);
    cancelButton.setBounds (bottom.removeFromRight (110));
    bottom.removeFromRight (8);
    addButton.setBounds (bottom.removeFromRight (130));
    area.removeFromBottom (8);
    noteLabel.setBounds (area.removeFromBottom (44));
    area.removeFromBottom (4);
    list.setBounds (area);
}

bool FolderChooserPanel::keyPressed (const juce::KeyPress& key)
{
    if (key == juce::KeyPress::backspaceKey)
    {
        upButton.triggerClick();
        return true;
    }

    return false;
}

int FolderChooserPanel::getNumRows()
{
    return choices.folders.size() + choices.foldersNotUtf8.size();
}

void FolderChooserPanel::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected)
{
    const bool choosable = juce::isPositiveAndBelow (row, choices.folders.size());
    juce::String text;

    if (choosable)
        text = choices.folders[row].getFileName();
    else if (juce::isPositiveAndBelow (row - choices.folders.size(), choices.foldersNotUtf8.size()))
        text = choices.foldersNotUtf8[row - choices.folders.size()] + utf8 ("  (имя не в UTF-8)");
    else
        return;

    if (selected)
        g.fillAll (palette::hover);

    g.setColour (choosable ? palette::text : palette::muted);
    g.setFont (getUiFont (15.0f));
    g.drawText (text, 12, 0, width - 24, height, juce::Justification::centredLeft, true);
}

void FolderChooserPanel::listBoxItemDoubleClicked (int row, const juce::MouseEvent&)
{
    openRow (row);
}

void FolderChooserPanel::returnKeyPressed (int lastRowSelected)
{
    openRow (lastRowSelected);
}

void FolderChooserPanel::selectedRowsChanged (int)
{
    problem.clear();
    updateNote();
}

void FolderChooserPanel::openRow (int row)
{
    if (reading == nullptr && juce::isPositiveAndBelow (row, choices.folders.size()))
        showFolder (choices.folders[row]);
}

//==============================================================================
FolderChooserWindow::FolderChooserWindow (const juce::File& start, juce::LookAndFeel& look,
                                          juce::Component* centreAround,
                                          std::function<void (std::optional<juce::File>)> onFinished)
    : juce::DialogWindow (utf8 ("Выберите папку с VST3-плагинами"), palette::surface, true, true)
{
    setLookAndFeel (&look);
    setUsingNativeTitleBar (true);
    setResizable (true, false);

    auto answer = [this, onFinished = std::move (onFinished)] (std::optional<juce::File> chosen)
    {
        // Hidden at once; the owner deletes the window later, outside this call.
        exitModalState (0);
        setVisible (false);

        if (onFinished)
            onFinished (std::move (chosen));
    };

    panel = new FolderChooserPanel (start, std::move (answer));
    setContentOwned (panel, true);
    setResizeLimits (420, 320, 10000, 10000);
    centreAroundComponent (centreAround, getWidth(), getHeight());
    setVisible (true);
    enterModalState (true, nullptr, false);
}

FolderChooserWindow::~FolderChooserWindow()
{
    clearContentComponent();
    setLookAndFeel (nullptr);
}

void FolderChooserWindow::closeButtonPressed()
{
    panel->cancel();
}

bool FolderChooserWindow::escapeKeyPressed()
{
    panel->cancel();
    return true;
}
}
