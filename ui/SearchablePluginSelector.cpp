#include "ui/SearchablePluginSelector.h"

#include "ui/Fonts.h"
#include "ui/Palette.h"
#include "ui/SearchablePluginPopup.h"

namespace tavolin
{
namespace
{
constexpr int rowHeight = 38;

// The margin JUCE's look-and-feels leave around a call-out's content for its outline and arrow.
constexpr int callOutBorder = 20;
}

void SearchablePluginSelector::mouseDown (const juce::MouseEvent&)
{
    showSearchPopup();
}

bool SearchablePluginSelector::keyPressed (const juce::KeyPress& key)
{
    const auto modifiers = key.getModifiers();
    const auto plain = ! (modifiers.isShiftDown() || modifiers.isCtrlDown() || modifiers.isAltDown());
    const auto code = key.getKeyCode();

    if (plain && (code == juce::KeyPress::returnKey || code == juce::KeyPress::spaceKey
                  || code == juce::KeyPress::downKey))
    {
        showSearchPopup();
        return true;
    }

    // JUCE's combo box would open its menu on Down; only Up, Left and Right reach it here as steps.
    return juce::ComboBox::keyPressed (key);
}

void SearchablePluginSelector::showSearchPopup()
{
    if (! isEnabled() || getNumItems() == 0)
        return;

    // Inside the window: a long list shows fewer rows (and scrolls) in a low window, such as the 384
    // of one rack. Only a window too low for the smallest chooser puts it on the desktop, where a
    // display without a compositor shows its transparent margin as a black box.
    auto* top = getTopLevelComponent();
    const auto area = top->getLocalArea (this, getLocalBounds());
    auto popup = std::make_unique<SearchablePluginPopup> (*this, top->getHeight() - 2 * callOutBorder);
    juce::Component::SafePointer<SearchablePluginPopup> safePopup (popup.get());

    if (callOutFitsInside (top->getLocalBounds(), popup->getBounds(), callOutBorder))
    {
        juce::CallOutBox::launchAsynchronously (std::move (popup), area, top);
    }
    else
    {
        // A window regaining the keys gives them to the component it had focused when it lost them,
        // but JUCE notes that component only if it still has the keys when the window hears of the
        // loss, which is after the call-out has taken them. So the selector is noted as that now.
        grabKeyboardFocus();

        if (auto* peer = getPeer(); peer != nullptr && hasKeyboardFocus (false))
            peer->handleFocusLoss();

        juce::CallOutBox::launchAsynchronously (std::move (popup), getScreenBounds(), nullptr);
    }

    // The box appears asynchronously; focus can only move once it is there.
    juce::MessageManager::callAsync ([safePopup]
    {
        if (safePopup != nullptr && safePopup->isShowing())
            safePopup->getSearchField().grabKeyboardFocus();
    });
}

bool callOutFitsInside (juce::Rectangle<int> parentArea, juce::Rectangle<int> content, int border)
{
    return content.getWidth() + 2 * border <= parentArea.getWidth()
        && content.getHeight() + 2 * border <= parentArea.getHeight();
}

bool PluginSearchField::keyPressed (const juce::KeyPress& key)
{
    const auto plain = key.getModifiers().withoutMouseButtons() == juce::ModifierKeys();

    if (plain && (key.isKeyCode (juce::KeyPress::upKey) || key.isKeyCode (juce::KeyPress::downKey)))
    {
        if (onStep)
            onStep (key.isKeyCode (juce::KeyPress::upKey) ? -1 : 1);

        return true;
    }

    return juce::TextEditor::keyPressed (key);
}

void PluginSearchField::paintOverChildren (juce::Graphics& g)
{
    // JUCE itself draws the hint only while the field is not focused.
    if (isEmpty() && hasKeyboardFocus (false))
    {
        g.setColour (palette::muted);
        g.setFont (getFont());
        g.drawText (getTextToShowWhenEmpty(),
                    juce::Rectangle<int> (getLeftIndent(), getTopIndent(), getWidth() - getLeftIndent(),
                                          getHeight() - getTopIndent()),
                    getJustificationType(), true);
    }

    juce::TextEditor::paintOverChildren (g);
}

std::vector<PluginChoice> filterPluginChoices (const std::vector<PluginChoice>& allItems, const juce::String& searchText)
{
    const auto search = searchText.trim();
    std::vector<PluginChoice> visible;

    for (const auto& item : allItems)
        if (search.isEmpty() || item.itemText.containsIgnoreCase (search))
            visible.push_back (item);

    return visible;
}

int searchPopupHeight (int visibleItemCount, int availableHeight)
{
    constexpr int chrome = 62, smallest = 150;
    const auto height = juce::jlimit (smallest, 430, juce::jmax (visibleItemCount, 2) * rowHeight + chrome);

    if (height <= availableHeight)
        return height;

    return juce::jmax (smallest, (availableHeight - chrome) / rowHeight * rowHeight + chrome);
}

SearchablePluginPopup::SearchablePluginPopup (SearchablePluginSelector& opener, int availableHeight)
    : selector (&opener)
{
    for (int i = 0; i < opener.getNumItems(); ++i)
        allItems.push_back ({ opener.getItemId (i), opener.getItemText (i) });

    addAndMakeVisible (searchField);
    addAndMakeVisible (pluginList);
    addAndMakeVisible (nothingFoundLabel);

    searchField.setTextToShowWhenEmpty (juce::String::fromUTF8 ("Поиск плагина..."), palette::muted);
    searchField.setTitle (juce::String::fromUTF8 ("Поиск по списку VST3-плагинов"));
    searchField.setInputRestrictions (100);
    searchField.onTextChange = [this] { applyPluginFilter(); };
    searchField.onStep = [this] (int step) { stepSelection (step); };
    searchField.onReturnKey = [this] { choosePluginRow (pluginList.getSelectedRow()); };
    searchField.onEscapeKey = [this]
    {
        if (searchField.getText().isEmpty())
            dismissCallOut();
        else
        {
            // JUCE 7's clear() sends no text-change notification, so list everything again here.
            searchField.clear();
            applyPluginFilter();
        }
    };

    pluginList.setModel (this);
    pluginList.setRowHeight (rowHeight);
    pluginList.setOutlineThickness (0);
    pluginList.setColour (juce::ListBox::backgroundColourId, palette::surface);
    pluginList.setColour (juce::ListBox::outlineColourId, juce::Colour (0x00000000));

    nothingFoundLabel.setText (juce::String::fromUTF8 ("Ничего не найдено"), juce::dontSendNotification);
    nothingFoundLabel.setJustificationType (juce::Justification::centred);
    nothingFoundLabel.setColour (juce::Label::textColourId, palette::muted);

    // Sized first: selecting a row scrolls the list to show it, which needs the list's final height.
    setSize (420, searchPopupHeight ((int) allItems.size(), availableHeight));
    applyPluginFilter();
}

SearchablePluginPopup::~SearchablePluginPopup()
{
    pluginList.setModel (nullptr);

    // However the call-out closes, the keys go back to the selector that opened it (once the box is gone).
    juce::MessageManager::callAsync ([opener = selector]
    {
        if (opener != nullptr && opener->isShowing())
            opener->grabKeyboardFocus();
    });
}

void SearchablePluginPopup::resized()
{
    auto area = getLocalBounds().reduced (12);
    searchField.setBounds (area.removeFromTop (42));
    area.removeFromTop (8);
    pluginList.setBounds (area);
    nothingFoundLabel.setBounds (area);
}

int SearchablePluginPopup::getNumRows()
{
    return (int) visibleItems.size();
}

void SearchablePluginPopup::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected)
{
    if (! juce::isPositiveAndBelow (row, (int) visibleItems.size()))
        return;

    if (selected)
    {
        g.setColour (palette::accent.withAlpha (0.2f));
        g.fillRoundedRectangle (4.0f, 2.0f, (float) width - 8.0f, (float) height - 4.0f, 8.0f);
    }

    g.setColour (palette::text);
    g.setFont (getUiFont (14.0f, false));
    g.drawFittedText (visibleItems[(size_t) row].itemText, 12, 0, width - 24, height, juce::Justification::centredLeft, 1);
}

void SearchablePluginPopup::listBoxItemClicked (int row, const juce::MouseEvent&)
{
    choosePluginRow (row);
}

void SearchablePluginPopup::applyPluginFilter()
{
    const auto search = searchField.getText().trim();
    visibleItems = filterPluginChoices (allItems, search);
    pluginList.updateContent();

    nothingFoundLabel.setVisible (visibleItems.empty());
    pluginList.setVisible (! visibleItems.empty());

    auto row = visibleItems.empty() ? -1 : 0;
    if (! visibleItems.empty() && search.isEmpty() && selector != nullptr)
        for (int i = 0; i < (int) visibleItems.size(); ++i)
            if (visibleItems[(size_t) i].itemId == selector->getSelectedId())
                row = i;

    pluginList.selectRow (row);
}

void SearchablePluginPopup::choosePluginRow (int row)
{
    if (selector != nullptr && juce::isPositiveAndBelow (row, (int) visibleItems.size()))
        selector->setSelectedId (visibleItems[(size_t) row].itemId, juce::sendNotificationAsync);

    dismissCallOut();
}

void SearchablePluginPopup::stepSelection (int step)
{
    if (visibleItems.empty())
        return;

    pluginList.selectRow (juce::jlimit (0, (int) visibleItems.size() - 1, pluginList.getSelectedRow() + step));
}

void SearchablePluginPopup::dismissCallOut()
{
    if (auto* box = findParentComponentOfClass<juce::CallOutBox>())
        box->dismiss();
}
}
