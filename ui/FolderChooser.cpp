#include "ui/FolderChooser.h"

#include "platform/DialogWindows.h"
#include "platform/Folders.h"
#include "ui/Fonts.h"
#include "ui/MainWindowPainter.h"
#include "ui/Palette.h"
#include "ui/Texts.h"

#include <cerrno>
#include <cmath>

namespace tavolin
{
namespace
{
juce::uint32 now() { return juce::Time::getMillisecondCounter(); }

/** Why a folder the user went to shows nothing. */
juce::String unreadableText (int error)
{
    switch (error)
    {
        case ENOENT:  return utf8 ("Такой папки нет");
        case ENOTDIR: return utf8 ("Это не папка");
        default:      return utf8 ("Папку не удалось открыть");
    }
}
}

FolderChooserPanel::FolderChooserPanel (const juce::File& start, std::function<void (std::optional<juce::File>)> toCall)
    : onFinished (std::move (toCall))
{
    for (auto* c : std::initializer_list<juce::Component*> { &pathField, &upButton, &homeButton, &list, &noteLabel,
                                                             &addButton, &cancelButton })
        addAndMakeVisible (c);

    pathField.setFont (getUiFont (15.0f, true));
    pathField.setIndents (8, 9);
    pathField.setTitle (utf8 ("Путь к папке"));
    pathField.setEscapeAndReturnKeysConsumed (false);
    pathField.onReturnKey = [this] { goToTypedPath(); };
    noteLabel.setColour (juce::Label::textColourId, palette::muted);
    noteLabel.setJustificationType (juce::Justification::topLeft);
    noteLabel.setMinimumHorizontalScale (1.0f);

    upButton.setButtonText (utf8 ("Вверх"));
    upButton.setComponentID ("utility-button");
    upButton.onClick = [this] { showFolder (shown.getParentDirectory()); };

    homeButton.setButtonText (utf8 ("Домой"));
    homeButton.setComponentID ("utility-button");
    homeButton.onClick = [this] { goHome(); };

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

    // The list has the keys first; Tab goes on in the order of reading.
    int order = 0;

    for (auto* c : std::initializer_list<juce::Component*> { &list, &pathField, &upButton, &homeButton, &addButton,
                                                             &cancelButton })
        c->setExplicitFocusOrder (++order);

    setSize (600, 480);
    showFolder (start);
}

FolderChooserPanel::~FolderChooserPanel()
{
    stopTimer();
    list.setModel (nullptr);
}

void FolderChooserPanel::showFolder (const juce::File& folder)
{
    shown = folder;
    refused = false;
    problem.clear();
    check = nullptr;
    pathField.setText (shown.getFullPathName(), false);
    pathField.setTooltip (shown.getFullPathName());
    readShownFolder();
}

void FolderChooserPanel::goToTypedPath()
{
    const auto typed = pathField.getText().trim();

    if (typed.isEmpty())
        return;

    const auto target = typed.startsWithChar ('~') ? platform::expandHomeFolder (typed)
                                                  : shown.getChildFile (typed);

    if (target != juce::File())
        showFolder (target);
}

void FolderChooserPanel::goHome()
{
    const auto home = platform::homeFolder();
    showFolder (home != juce::File() ? home : juce::File ("/"));
}

void FolderChooserPanel::readShownFolder()
{
    choices = {};
    listed = false;
    list.deselectAllRows();
    list.updateContent();
    listing = FolderRead::of (shown);
    listingStarted = now();
    takeListing();
    startTimer (20);
    updateNote();
}

bool FolderChooserPanel::isReading() const
{
    return ! listed || check != nullptr;
}

void FolderChooserPanel::timerCallback()
{
    takeListing();
    takeCheck();

    if (listing == nullptr && check == nullptr)
        stopTimer();

    updateNote();
}

void FolderChooserPanel::takeListing()
{
    if (listing == nullptr || ! listing->hasNames())
        return;

    // Links found to be folders after the names come in one by one; the row chosen stays chosen.
    const auto selected = juce::isPositiveAndBelow (list.getSelectedRow(), choices.folders.size())
                              ? choices.folders[list.getSelectedRow()]
                              : juce::File();
    const auto firstTake = ! listed;
    choices = listing->getChoices();
    listed = true;

    if (choices.complete)
        listing = nullptr;

    list.updateContent();

    if (selected != juce::File())
        list.selectRow (choices.folders.indexOf (selected), true, true);

    if (firstTake)
        list.scrollToEnsureRowIsOnscreen (0);

    list.repaint();
}

void FolderChooserPanel::takeCheck()
{
    if (check == nullptr)
        return;

    const auto name = check->getFolder().getFullPathName();

    if (check->hasNames())
    {
        const auto chosen = check->getChoices();
        const auto folder = check->getFolder();
        check = nullptr;

        if (chosen.readable())
        {
            finished = true;
            stopTimer();

            if (onFinished)
                onFinished (folder);

            return;
        }

        // It went since it was listed: the listing is read again, and nothing is added until the
        // user chooses again.
        readShownFolder();
        refused = true;
        problem = utf8 ("Папка недоступна, её нельзя добавить: ") + name;
    }
    else if (now() - checkStarted >= answerBoundMs)
    {
        check = nullptr;
        list.deselectAllRows();
        refused = true;
        problem = utf8 ("Папка не отвечает, её нельзя добавить: ") + name;
    }
}

std::optional<juce::File> FolderChooserPanel::folderToAdd() const
{
    const auto row = list.getSelectedRow();

    if (! listed || check != nullptr || refused || ! choices.readable())
        return std::nullopt;

    if (juce::isPositiveAndBelow (row, choices.folders.size()))
        return choices.folders[row];

    if (row >= 0)
        return std::nullopt;

    return shown;
}

void FolderChooserPanel::addSelected()
{
    const auto chosen = folderToAdd();

    if (! chosen.has_value() || finished)
        return;

    // Looked at again on a thread of its own: it may have gone since it was listed, or not answer.
    check = FolderRead::of (*chosen);
    checkStarted = now();
    takeCheck();

    if (! finished)
    {
        startTimer (20);
        updateNote();
    }
}

void FolderChooserPanel::cancel()
{
    if (finished)
        return;

    finished = true;
    stopTimer();
    listing = nullptr;
    check = nullptr;

    if (onFinished)
        onFinished (std::nullopt);
}

void FolderChooserPanel::updateNote()
{
    const auto row = list.getSelectedRow();
    auto colour = palette::muted;
    juce::String text;

    upButton.setEnabled (shown.getParentDirectory() != shown);

    if (problem.isNotEmpty())
    {
        text = problem;
        colour = palette::failure;
    }
    else if (check != nullptr || ! listed)
    {
        const auto waited = now() - (check != nullptr ? checkStarted : listingStarted);

        if (! listed && waited >= answerBoundMs)
        {
            text = utf8 ("Папка не отвечает. Можно перейти вверх, домой или ввести путь.");
            colour = palette::failure;
        }
        else
        {
            text = utf8 ("Чтение папки…");
        }
    }
    else if (! choices.readable())
    {
        text = unreadableText (choices.error) + ": " + shown.getFullPathName();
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

void FolderChooserPanel::paintOverChildren (juce::Graphics& g)
{
    // JUCE's buttons and list show no keyboard focus of their own: Tab would move it unseen.
    for (auto* child : getChildren())
    {
        if (child != &noteLabel && child->isShowing() && child->hasKeyboardFocus (true))
        {
            g.setColour (palette::accent);
            g.drawRoundedRectangle (child->getBounds().toFloat().expanded (2.5f), 6.0f, 1.5f);
        }
    }
}

void FolderChooserPanel::focusOfChildComponentChanged (FocusChangeType)
{
    repaint();
}

void FolderChooserPanel::resized()
{
    auto area = getLocalBounds().reduced (24);
    auto top = area.removeFromTop (36);
    homeButton.setBounds (top.removeFromRight (90));
    top.removeFromRight (8);
    upButton.setBounds (top.removeFromRight (90));
    top.removeFromRight (8);
    pathField.setBounds (top);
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
        if (shown.getParentDirectory() != shown)
            showFolder (shown.getParentDirectory());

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
    const auto notUtf8 = row - choices.folders.size();

    if (! choosable && ! juce::isPositiveAndBelow (notUtf8, choices.foldersNotUtf8.size()))
        return;

    if (selected)
        g.fillAll (palette::hover);

    const auto font = getUiFont (15.0f);
    auto area = juce::Rectangle<int> (12, 0, width - 24, height);
    g.setColour (choosable ? palette::text : palette::muted);
    g.setFont (font);

    if (choosable)
    {
        g.drawText (choices.folders[row].getFileName(), area, juce::Justification::centredLeft, true);
        return;
    }

    // The remark stays whole; a long name gives way before it.
    const auto remark = utf8 ("(имя не в UTF-8)");
    const auto remarkWidth = juce::jmin (area.getWidth(), (int) std::ceil (font.getStringWidthFloat (remark)) + 2);
    g.drawText (remark, area.removeFromRight (remarkWidth), juce::Justification::centredRight, false);
    area.removeFromRight (12);
    g.drawText (withDrawnStandIns (choices.foldersNotUtf8[notUtf8]), area, juce::Justification::centredLeft, true);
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
    refused = false;
    problem.clear();
    updateNote();
}

void FolderChooserPanel::openRow (int row)
{
    if (juce::isPositiveAndBelow (row, choices.folders.size()))
        showFolder (choices.folders[row]);
}

//==============================================================================
FolderChooserWindow::FolderChooserWindow (const juce::File& start, juce::LookAndFeel& look,
                                          juce::Component* centreAround,
                                          std::function<void (std::optional<juce::File>)> onFinished)
    : juce::DialogWindow (utf8 ("Выберите папку с VST3-плагинами"), palette::surface, true, false)
{
    // Off the desktop until it is whole: a style change on the desktop makes the window again and
    // shows it at the size it had, which a window manager can keep.
    setLookAndFeel (&look);
    setUsingNativeTitleBar (true);

    // Of a fixed size: JUCE rewrites the size hints of a resizable window, without its position, when
    // it hears of its own placing, and a window manager that reads them as it takes the window over
    // then places the window itself (openbox: in a corner of the screen).
    setResizable (false, false);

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
    addToDesktop();
    centreAroundComponent (centreAround, getWidth(), getHeight());
    placedAt = getPosition();

    // A window manager puts its frame where a new window is and the window inside it, below the title
    // bar. JUCE takes a window's own frame off where it asks for it once it knows that frame, which a
    // window manager may already have told it by now (a busy one may not); until then the frame of
    // the dialog it belongs to stands in, which that dialog's peer gives in units of the interface
    // scale. Taking both off would put it a title bar too high.
    if (auto* owner = centreAround != nullptr ? centreAround->getTopLevelComponent()->getPeer() : nullptr)
    {
        if (const auto frame = owner->getFrameSizeIfPresent(); frame && ! getPeer()->getFrameSizeIfPresent())
        {
            const auto scale = getDesktopScaleFactor();
            setTopLeftPosition (getX() - juce::roundToInt (frame->getLeft() / scale),
                                getY() - juce::roundToInt (frame->getTop() / scale));
        }

        platform::markAsModalDialogOf (getPeer()->getNativeHandle(), owner->getNativeHandle());
    }

    requestedAt = getPosition();

    setVisible (true);
    enterModalState (true, nullptr, false);
    panel->getList().grabKeyboardFocus();

    // Watched until the window manager has framed it where it belongs, three seconds at most.
    placementChecksLeft = 60;
    startTimer (50);
}

void FolderChooserWindow::timerCallback()
{
    // JUCE rewrites a window's size hints without its position when it hears of its own placing. A
    // window manager that reads them only then, as a busy one can, places the window itself (openbox:
    // in the top left corner of the screen), so it is asked again for the place it was asked for.
    if (getPeer() == nullptr || ! isVisible() || --placementChecksLeft < 0)
    {
        stopTimer();
        return;
    }

    const auto position = getPosition();

    // Not taken over yet, or placed where it belongs.
    if (position.getDistanceFrom (requestedAt) <= 2)
        return;

    if (position.getDistanceFrom (placedAt) <= 2)
    {
        stopTimer();
        return;
    }

    // Once it knows the window's frame, JUCE takes it off itself.
    setTopLeftPosition (getPeer()->getFrameSizeIfPresent() ? placedAt : requestedAt);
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

void FolderChooserWindow::focusGained (FocusChangeType)
{
    panel->getList().grabKeyboardFocus();
}

bool FolderChooserWindow::escapeKeyPressed()
{
    panel->cancel();
    return true;
}
}
