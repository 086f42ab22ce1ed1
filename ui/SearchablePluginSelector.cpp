#include "ui/SearchablePluginSelector.h"

namespace tavolin
{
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

    return juce::ComboBox::keyPressed (key);
}

void SearchablePluginSelector::showSearchPopup()
{
    if (! isEnabled() || getNumItems() == 0)
        return;

    showPopup();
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

int searchPopupHeight (int visibleItemCount)
{
    return juce::jlimit (150, 430, juce::jmax (visibleItemCount, 2) * 38 + 62);
}
}
