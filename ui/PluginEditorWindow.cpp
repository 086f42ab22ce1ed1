#include "ui/PluginEditorWindow.h"

#include "ui/Palette.h"
#include "ui/Texts.h"

namespace tavolin
{
juce::String pluginEditorWindowTitle (const juce::String& pluginName, int rack, bool slotB)
{
    return pluginName + " / " + juce::String (rack + 1) + slotLetter (slotB ? 1 : 0);
}

PluginEditorWindow::PluginEditorWindow (juce::AudioPluginInstance& instance, int rack, bool slotB,
                                        std::function<void()> onCloseToUse)
    : DocumentWindow (pluginEditorWindowTitle (instance.getName(), rack, slotB), palette::surface,
                      DocumentWindow::closeButton, false),
      onClose (std::move (onCloseToUse))
{
    // Each style change of a window on the desktop makes a new one and shows it: the window reaches
    // the desktop only once it is whole, and is shown by its owner.
    setUsingNativeTitleBar (true);

    // createEditorIfNeeded checks and creates under the instance's editor lock; when an editor of this
    // instance is already active elsewhere it hands that one back, and this window must not own it.
    auto* const activeBefore = instance.getActiveEditor();
    auto* editor = instance.createEditorIfNeeded();

    if (editor != nullptr && editor != activeBefore)
    {
        const auto resizable = editor->isResizable();
        setContentOwned (editor, true);
        setResizable (resizable, false);
    }
    else
    {
        setContentOwned (new juce::GenericAudioProcessorEditor (instance), true);
        setResizable (true, false);
    }

    centreWithSize (getWidth(), getHeight());
    addToDesktop();
}

PluginEditorWindow::~PluginEditorWindow()
{
    clearContentComponent();
    onClose = nullptr;
}

void PluginEditorWindow::closeButtonPressed()
{
    if (onClose)
        onClose();

    setVisible (false);
}
}
