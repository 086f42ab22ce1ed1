#include "ui/PluginEditorWindow.h"

#include "ui/DesktopScale.h"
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

    // JUCE's editor has just asked the plug-in its size, and nothing has handed it another yet.
    notePluginViewSize (*this);
    centreWithSize (getWidth(), getHeight());
    addToDesktop();
}

PluginEditorWindow::~PluginEditorWindow()
{
    clearContentComponent();
    onClose = nullptr;
}

void PluginEditorWindow::setVisible (bool shouldBeVisible)
{
    if (shouldBeVisible == isVisible())
        return;

    // Each time the window is shown or hidden, JUCE's editor fits itself to the plug-in's size divided
    // by the scale and rounded up, and hands the plug-in's view that size in whole pixels, a pixel or
    // two more than it had at a scale other than 100 %: the plug-in would take it as its own and grow
    // with every opening. The size noted before is given back at once.
    notePluginViewSize (*this);
    DocumentWindow::setVisible (shouldBeVisible);
    fitWindowToPluginView (*this, false);

    // Once the window has reached the desktop, JUCE's editor fits itself again on a call it has posted;
    // this one comes after it.
    juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<PluginEditorWindow> (this)]
    {
        if (safeThis != nullptr)
        {
            notePluginViewSize (*safeThis);
            fitWindowToPluginView (*safeThis, false);
        }
    });
}

void PluginEditorWindow::closeButtonPressed()
{
    if (onClose)
        onClose();

    setVisible (false);
}
}
