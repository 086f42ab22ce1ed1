/*
 * Builds the settings dialog: audio device, interface size, switching behaviour and the folders
 * searched for VST3 plug-ins. The panel fills its controls from the values given to the
 * constructor, without notifying, and from then on reports the user's changes through callbacks.
 * Of those values, the list of added folders alone is kept up to date here; it feeds the folder
 * box, whose item IDs lead back to positions in the list. Adding and removing a folder both end by
 * rebuilding the box and then reporting the list. launchSettingsDialog shows the finished panel in
 * a modal window.
 */
#include "ui/TavolinSettingsPanel.h"

#include "platform/Folders.h"
#include "platform/Utf8.h"
#include "ui/Fonts.h"
#include "ui/MainWindowPainter.h"
#include "ui/Palette.h"
#include "ui/Texts.h"

namespace tavolin
{
namespace
{
// An unset callback is skipped, so the panel also works for a caller that fills in just some of
// them.
template <typename Function, typename... Args>
void callIfSet (const Function& fn, Args&&... args)
{
    if (fn)
        fn (std::forward<Args> (args)...);
}

// The range has to be set before the value, which JUCE clamps to it and rounds to the step: with
// 10 to 500 in steps of 1, a stored 700 shows as 500. That correction isn't reported, as the value
// is set without notification.
void configureSlider (juce::Slider& slider, double minimum, double maximum, double step, const char* suffix,
                      double value)
{
    slider.setSliderStyle (juce::Slider::LinearHorizontal);
    slider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 72, 28);
    slider.setRange (minimum, maximum, step);
    slider.setTextValueSuffix (utf8 (suffix));
    slider.setValue (value, juce::dontSendNotification);
}

void configureMutedLabel (juce::Label& label, const char* text)
{
    label.setText (utf8 (text), juce::dontSendNotification);
    label.setColour (juce::Label::textColourId, palette::muted);
}
}

//==============================================================================
int interfaceSizeItemForScale (float scale)
{
    // The limits lie close to midway between the three sizes, 0.85, 1 and 1.15, so a scale gets
    // the nearest one: 0.9 gives item 1, 1.05 item 2 and 1.1 item 3.
    if (scale < 0.93f)
        return 1;

    return scale > 1.07f ? 3 : 2;
}

// The item numbers are those the constructor gives the box. Another ID, such as 0 for no
// selection, falls back to the normal size.
float interfaceScaleForItem (int itemId)
{
    if (itemId == 1)
        return 0.85f;

    return itemId == 3 ? 1.15f : 1.0f;
}

juce::String interfaceScaleStatusText (float scale)
{
    switch (interfaceSizeItemForScale (scale))
    {
        case 1:  return utf8 ("Компактный интерфейс, 85%");
        case 3:  return utf8 ("Крупный интерфейс, 115%");
        default: return utf8 ("Обычный интерфейс, 100%");
    }
}

bool sameFolderPath (const juce::String& a, const juce::String& b)
{
    // An absolute path is normalised by File (a trailing separator goes); a relative one, which only a
    // hand-edited settings file holds, is compared as it stands.
    const auto normalise = [] (const juce::String& path)
    { return juce::File::isAbsolutePath (path) ? juce::File (path).getFullPathName() : path; };

    // Paths are compared as text and nothing is looked up on disk, so two routes to one folder
    // through a link count as different. "/a/VST3/" and "/a/VST3" match; "/a/vst3" joins them just
    // where file names ignore case.
    return juce::File::areFileNamesCaseSensitive() ? normalise (a) == normalise (b)
                                                   : normalise (a).equalsIgnoreCase (normalise (b));
}

// An item's ID encodes its position: i + 1 for a default folder, firstAddedFolderId + i for an
// added one. Empty names are left out but keep their number, so the defaults A, empty, B get the
// IDs 1 and 3. The added range must start above the last default ID, or the two would collide.
FolderList buildFolderList (const juce::StringArray& defaultFolders, const juce::StringArray& addedFolders,
                            const juce::String& pathToSelect)
{
    FolderList list;
    using Kind = FolderListEntry::Kind;

    if (! defaultFolders.isEmpty())
    {
        list.entries.push_back ({ Kind::heading, utf8 ("Стандартные папки"), 0 });

        for (int i = 0; i < defaultFolders.size(); ++i)
            if (defaultFolders[i].isNotEmpty())
                list.entries.push_back ({ Kind::folder, defaultFolders[i], i + 1 });

        list.selectedId = 1;
    }

    if (! addedFolders.isEmpty())
    {
        list.entries.push_back ({ Kind::separator, {}, 0 });
        list.entries.push_back ({ Kind::heading, utf8 ("Добавленные папки"), 0 });

        for (int i = 0; i < addedFolders.size(); ++i)
            if (addedFolders[i].isNotEmpty())
                list.entries.push_back ({ Kind::folder, addedFolders[i], firstAddedFolderId + i });
    }

    if (pathToSelect.isNotEmpty())
        for (int i = 0; i < addedFolders.size(); ++i)
            if (sameFolderPath (addedFolders[i], pathToSelect))
            {
                list.selectedId = firstAddedFolderId + i;
                break;
            }

    return list;
}

// Cuts the rows off the top of one shrinking area, so the order of the statements is the order on
// screen. At 700 by 780 the area is 644 by 724, starting at 28; the last row ends at 746, with 6
// pixels to spare. In a shorter panel the lower rows come out squashed or empty, because
// removeFromTop takes no more than there is.
SettingsPanelLayout computeSettingsPanelLayout (juce::Rectangle<int> bounds)
{
    SettingsPanelLayout l;
    auto area = bounds.reduced (28);
    const auto labelWidth = juce::jmin (300, area.getWidth());

    // Captures area by reference, so each call uses up its row. The control gets what the label
    // leaves, 344 pixels at the panel's own width.
    const auto labelledRow = [&] (int height, juce::Rectangle<int>& label, juce::Rectangle<int>& control)
    {
        auto row = area.removeFromTop (height);
        label = row.removeFromLeft (labelWidth);
        control = row;
    };

    l.deviceSelector = area.removeFromTop (300);
    area.removeFromTop (12);
    labelledRow (40, l.interfaceSizeLabel, l.interfaceSizeBox);
    area.removeFromTop (12);
    l.muteInactiveToggle = area.removeFromTop (44);
    l.preserveTailsToggle = area.removeFromTop (44);
    area.removeFromTop (4);
    labelledRow (40, l.maxTailLabel, l.maxTailSlider);
    area.removeFromTop (8);
    labelledRow (40, l.crossfadeLabel, l.crossfadeSlider);
    area.removeFromTop (8);
    labelledRow (40, l.bankCrossfadeLabel, l.bankCrossfadeSlider);
    area.removeFromTop (14);
    l.foldersLabel = area.removeFromTop (24);
    l.foldersBox = area.removeFromTop (40);
    area.removeFromTop (8);

    auto buttons = area.removeFromTop (40);
    l.addFolderButton = buttons.removeFromLeft (160);
    buttons.removeFromLeft (8);
    l.removeFolderButton = buttons.removeFromLeft (85);
    buttons.removeFromLeft (8);
    l.rescanButton = buttons.removeFromLeft (220);
    return l;
}

//==============================================================================
TavolinSettingsPanel::TavolinSettingsPanel (juce::AudioDeviceManager& deviceManager, SettingsPanelValues initial,
                                            SettingsPanelCallbacks toCall)
    : deviceSelector (deviceManager, 1, 2, 1, 2, false, false, true, false),
      values (std::move (initial)),
      callbacks (std::move (toCall))
{
    for (auto* c : std::initializer_list<juce::Component*> {
             &deviceSelector, &muteInactiveToggle, &preserveTailsToggle, &maxTailLabel, &maxTailSlider,
             &crossfadeLabel, &crossfadeSlider, &bankCrossfadeLabel, &bankCrossfadeSlider, &interfaceSizeLabel,
             &interfaceSizeBox, &foldersLabel, &foldersBox, &addFolderButton, &removeFolderButton, &rescanButton })
        addAndMakeVisible (c);

    muteInactiveToggle.setButtonText (utf8 ("Звук только у активного плагина"));
    muteInactiveToggle.setToggleState (values.muteInactiveRacks, juce::dontSendNotification);
    muteInactiveToggle.setTitle (utf8 ("Неактивные плагины остаются загруженными, их громкость устанавливается в ноль"));
    muteInactiveToggle.onClick = [this]
    { callIfSet (callbacks.onMuteInactiveRacksChanged, muteInactiveToggle.getToggleState()); };

    preserveTailsToggle.setButtonText (utf8 ("Сохранять хвосты delay/reverb"));
    preserveTailsToggle.setToggleState (values.preserveTails, juce::dontSendNotification);
    preserveTailsToggle.setTitle (
        utf8 ("После переключения предыдущий слот продолжает обрабатывать тишину до затухания эффектов"));
    // Setting the toggle's starting state doesn't run this handler, so the constructor also sets
    // the enabled state of the length row itself, further down.
    preserveTailsToggle.onClick = [this]
    {
        const auto on = preserveTailsToggle.getToggleState();
        maxTailLabel.setEnabled (on);
        maxTailSlider.setEnabled (on);
        callIfSet (callbacks.onPreserveTailsChanged, on);
    };

    configureMutedLabel (maxTailLabel, "Максимальная длительность хвоста");
    configureSlider (maxTailSlider, 0.5, 10.0, 0.5, " с", values.maxTailSeconds);
    // Runs for the values the thumb passes during a drag, not just at its end, so the callback has
    // to cope with a quick series of calls. The two crossfade sliders behave the same way.
    maxTailSlider.onValueChange = [this] { callIfSet (callbacks.onMaxTailChanged, maxTailSlider.getValue()); };
    maxTailLabel.setEnabled (values.preserveTails);
    maxTailSlider.setEnabled (values.preserveTails);

    configureMutedLabel (crossfadeLabel, "Время плавного переключения A/B");
    configureSlider (crossfadeSlider, 10.0, 500.0, 1.0, " мс", values.crossfadeMs);
    crossfadeSlider.setTitle (utf8 ("Плавное A/B-перетекание при обычной смене пресета"));
    crossfadeSlider.onValueChange = [this] { callIfSet (callbacks.onCrossfadeChanged, crossfadeSlider.getValue()); };

    configureMutedLabel (bankCrossfadeLabel, "Защита от щелчка в загруженном банке");
    configureSlider (bankCrossfadeSlider, 2.0, 30.0, 1.0, " мс", values.bankCrossfadeMs);
    bankCrossfadeSlider.setTitle (utf8 ("Короткий anti-click переход для заранее загруженных слотов банка"));
    bankCrossfadeSlider.onValueChange = [this]
    { callIfSet (callbacks.onBankCrossfadeChanged, bankCrossfadeSlider.getValue()); };

    configureMutedLabel (interfaceSizeLabel, "Размер интерфейса");
    interfaceSizeBox.addItem (utf8 ("Компактный, 85%"), 1);
    interfaceSizeBox.addItem (utf8 ("Обычный, 100%"), 2);
    interfaceSizeBox.addItem (utf8 ("Крупный, 115%"), 3);
    interfaceSizeBox.setSelectedId (interfaceSizeItemForScale (values.interfaceScale), juce::dontSendNotification);
    interfaceSizeBox.onChange = [this]
    { callIfSet (callbacks.onInterfaceScaleChanged, interfaceScaleForItem (interfaceSizeBox.getSelectedId())); };

    configureMutedLabel (foldersLabel, "ПАПКИ ДЛЯ ПОИСКА VST3");
    foldersLabel.setFont (getUiFont (13.0f, true));
    foldersBox.setTextWhenNothingSelected (utf8 ("Выберите папку"));
    foldersBox.setTitle (utf8 ("Папки, которые Tavolin проверяет при сканировании"));
    foldersBox.onChange = [this] { folderSelectionChanged(); };

    addFolderButton.setButtonText (utf8 ("Добавить папку…"));
    addFolderButton.setComponentID ("utility-button");
    addFolderButton.onClick = [this] { chooseFolder(); };

    removeFolderButton.setButtonText (utf8 ("Убрать"));
    removeFolderButton.setComponentID ("utility-button");
    removeFolderButton.onClick = [this] { removeSelectedFolder(); };

    refreshFolderList ({});

    rescanButton.setButtonText (utf8 ("Пересканировать VST3"));
    rescanButton.setComponentID ("utility-button");
    rescanButton.onClick = [this] { callIfSet (callbacks.onRescan); };

    setOpaque (true);
    // setSize calls resized, which places the children, and launchSettingsDialog later takes this
    // size for the window. The height has to hold the rows of computeSettingsPanelLayout.
    setSize (700, 780);
}

TavolinSettingsPanel::~TavolinSettingsPanel() = default;

void TavolinSettingsPanel::paint (juce::Graphics& g)
{
    paintDialogBackground (g, getLocalBounds().toFloat(), 10.0f);
}

void TavolinSettingsPanel::resized()
{
    const auto l = computeSettingsPanelLayout (getLocalBounds());
    deviceSelector.setBounds (l.deviceSelector);
    interfaceSizeLabel.setBounds (l.interfaceSizeLabel);
    interfaceSizeBox.setBounds (l.interfaceSizeBox);
    muteInactiveToggle.setBounds (l.muteInactiveToggle);
    preserveTailsToggle.setBounds (l.preserveTailsToggle);
    maxTailLabel.setBounds (l.maxTailLabel);
    maxTailSlider.setBounds (l.maxTailSlider);
    crossfadeLabel.setBounds (l.crossfadeLabel);
    crossfadeSlider.setBounds (l.crossfadeSlider);
    bankCrossfadeLabel.setBounds (l.bankCrossfadeLabel);
    bankCrossfadeSlider.setBounds (l.bankCrossfadeSlider);
    foldersLabel.setBounds (l.foldersLabel);
    foldersBox.setBounds (l.foldersBox);
    addFolderButton.setBounds (l.addFolderButton);
    removeFolderButton.setBounds (l.removeFolderButton);
    rescanButton.setBounds (l.rescanButton);
}

// Rebuilds the whole box, since a change in the list shifts the IDs after it. An empty path leaves
// the selection on the first default folder, if there are defaults.
void TavolinSettingsPanel::refreshFolderList (const juce::String& pathToSelect)
{
    foldersBox.clear (juce::dontSendNotification);
    const auto list = buildFolderList (values.defaultFolders, values.addedFolders, pathToSelect);

    for (const auto& entry : list.entries)
    {
        switch (entry.kind)
        {
            case FolderListEntry::Kind::heading:   foldersBox.addSectionHeading (entry.text); break;
            case FolderListEntry::Kind::separator: foldersBox.addSeparator(); break;
            case FolderListEntry::Kind::folder:
                // A folder kept for the run whose name is not UTF-8 is shown with stand-ins for its bad bytes.
                foldersBox.addItem (platform::isValidUtf8 (entry.text)
                                        ? entry.text
                                        : withDrawnStandIns (platform::utf8WithReplacements (entry.text.toRawUTF8())),
                                    entry.itemId);
                break;
        }
    }

    // The selection goes by ID, as the text shown can differ from the stored path. Because it is
    // set without notification, onChange doesn't run, and the button and tooltip have to be
    // updated by a direct call.
    foldersBox.setSelectedId (list.selectedId, juce::dontSendNotification);
    folderSelectionChanged();
}

void TavolinSettingsPanel::folderSelectionChanged()
{
    removeFolderButton.setEnabled (foldersBox.getSelectedId() >= firstAddedFolderId);
    foldersBox.setTooltip (foldersBox.getSelectedId() != 0 ? foldersBox.getText() : juce::String());
}

void TavolinSettingsPanel::chooseFolder()
{
    // Nothing is read here: the chooser reads the file system on a thread of its own.
    juce::File start;

    // The chooser starts in the folder added last, then falls back to the home folder and at last
    // to the root. A relative path is passed over because File expects an absolute one.
    if (! values.addedFolders.isEmpty())
    {
        const auto& last = values.addedFolders[values.addedFolders.size() - 1];

        if (platform::isValidUtf8 (last) && juce::File::isAbsolutePath (last))
            start = juce::File (last);
    }

    if (start == juce::File())
        start = platform::homeFolder();

    if (start == juce::File())
        start = juce::File ("/");

    // Our own chooser: JUCE's file browser overruns a String's buffer on a name that is not UTF-8.
    folderChooser.reset();
    // Becomes null when the panel is deleted, which can happen between the answer and the queued
    // call if the dialog is closed; a plain this would then dangle.
    juce::Component::SafePointer<TavolinSettingsPanel> safeThis (this);

    folderChooser = std::make_unique<FolderChooserWindow> (
        start, getLookAndFeel(), this,
        [safeThis] (std::optional<juce::File> chosen)
        {
            // Taken after the chooser's own click has returned, as the window goes with the answer.
            juce::MessageManager::callAsync ([safeThis, chosen]
            {
                if (safeThis == nullptr)
                    return;

                // A chooser opened since then is still showing and stays.
                if (safeThis->folderChooser != nullptr && ! safeThis->folderChooser->isVisible())
                    safeThis->folderChooser.reset();

                if (chosen.has_value())
                    safeThis->addChosenFolder (*chosen);
            });
        });
}

void TavolinSettingsPanel::addChosenFolder (const juce::File& chosen)
{
    const auto path = chosen.getFullPathName();

    // Nothing on the file system is asked here: a folder on a mount that stops answering would hold
    // the dialog. The chooser has just read the folder on a thread of its own.
    if (chosen == juce::File() || ! platform::isValidUtf8 (path))
        return;

    auto known = false;

    for (const auto& folder : values.addedFolders)
        known = known || sameFolderPath (folder, path);

    // A folder already listed isn't added twice, but it is still selected and the callback still
    // runs. With /a/VST3 in the list, choosing it again leaves one entry.
    if (! known)
        values.addedFolders.add (path);

    refreshFolderList (path);
    callIfSet (callbacks.onFoldersChanged, values.addedFolders);
}

void TavolinSettingsPanel::removeSelectedFolder()
{
    // Turns the ID back into a list position; with nothing selected it is negative and turned away
    // below. After a removal the later folders move up: with A, B and C, removing B gives C the
    // offset 1 in place of 2, so the box is rebuilt before the callback runs.
    const auto index = foldersBox.getSelectedId() - firstAddedFolderId;

    if (! juce::isPositiveAndBelow (index, values.addedFolders.size()))
        return;

    values.addedFolders.remove (index);
    refreshFolderList ({});
    callIfSet (callbacks.onFoldersChanged, values.addedFolders);
}

// Returns at once, while the dialog stays open. The window owns the panel and deletes itself with
// it when dismissed, so the caller must not delete the returned pointer or use it after that.
juce::DialogWindow* launchSettingsDialog (std::unique_ptr<TavolinSettingsPanel> panel, juce::Component& centreAround)
{
    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = utf8 ("Настройки Tavolin");
    options.dialogBackgroundColour = palette::surface;
    options.content.setOwned (panel.release());
    options.componentToCentreAround = &centreAround;
    options.escapeKeyTriggersCloseButton = true;
    options.resizable = false;
    options.useBottomRightCornerResizer = false;

    // JUCE 7 puts the dialog on the desktop at once, sized around the panel with its own title bar. A
    // switch to the native title bar there makes the window again and shows it at that size: a window
    // manager could keep that size, and the panel would be laid out in it. So the dialog is made with
    // JUCE's title bar (which shows nothing yet), taken off the desktop, switched to the native title
    // bar, given the panel's size and put back on the desktop, to be shown once, whole, by the modal
    // state.
    options.useNativeTitleBar = false;
    // Read before create, which moves the panel out of options into the window and leaves content
    // empty.
    const auto panelSize = options.content->getBounds();
    auto* dialog = options.create();
    dialog->removeFromDesktop();
    dialog->setUsingNativeTitleBar (true);
    // Has to follow the switch of title bar, as the window's size is the panel's plus its borders.
    // Centring needs the final size, so it comes next.
    dialog->setContentComponentSize (panelSize.getWidth(), panelSize.getHeight());
    dialog->centreAroundComponent (&centreAround, dialog->getWidth(), dialog->getHeight());
    dialog->addToDesktop();
    dialog->enterModalState (true, nullptr, true);
    return dialog;
}
}
