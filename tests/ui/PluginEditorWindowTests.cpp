#include "BareXServer.h"
#include "fixtures/StubPluginInstance.h"
#include "UiTestSupport.h"
#include "ui/PluginEditorWindow.h"

#include <gtest/gtest.h>

using namespace tavolin;
using namespace tavolin::test;

namespace
{
/** A plug-in instance whose editor (if any) has a fixed size; counts the editors it creates. */
class EditorPlugin final : public StubPluginInstance
{
public:
    EditorPlugin (bool withEditorToUse, bool resizableToUse)
        : StubPluginInstance ("Echo Box"), withEditor (withEditorToUse), resizable (resizableToUse) {}

    struct Editor final : juce::AudioProcessorEditor
    {
        Editor (juce::AudioProcessor& p, bool canResize) : AudioProcessorEditor (p)
        {
            setResizable (canResize, false);
            setSize (320, 210);
        }
    };

    juce::AudioProcessorEditor* createEditor() override
    {
        ++editorsCreated;
        return withEditor ? new Editor (*this, resizable) : nullptr;
    }
    bool hasEditor() const override { return withEditor; }

    const bool withEditor, resizable;
    int editorsCreated = 0;
};
}

TEST (PluginEditorWindow, TitleNamesThePluginRackAndSlot)
{
    EXPECT_EQ (pluginEditorWindowTitle ("X", 1, true), "X / 2B");
    EXPECT_EQ (pluginEditorWindowTitle ("ZamDelay", 0, false), "ZamDelay / 1A");
    EXPECT_EQ (pluginEditorWindowTitle (utf8 ("Делей"), 2, true), utf8 ("Делей / 3B"));
}

TEST (PluginEditorWindow, ShowsThePluginsOwnEditorAndFollowsItsResizability)
{
    for (const auto resizable : { false, true })
    {
        EditorPlugin plugin (true, resizable);
        {
            PluginEditorWindow window (plugin, 1, true, {});
            EXPECT_EQ (window.getName(), "Echo Box / 2B");
            EXPECT_TRUE (window.isUsingNativeTitleBar());
            EXPECT_TRUE (window.isOnDesktop());
            EXPECT_EQ (window.getBackgroundColour(), juce::Colour (0xff202225));

            auto* editor = dynamic_cast<EditorPlugin::Editor*> (window.getContentComponent());
            ASSERT_NE (editor, nullptr);
            EXPECT_EQ (plugin.getActiveEditor(), editor);
            EXPECT_EQ (editor->getWidth(), 320);
            EXPECT_EQ (editor->getHeight(), 210);
            EXPECT_EQ (window.isResizable(), resizable);
        }

        EXPECT_EQ (plugin.getActiveEditor(), nullptr) << "the window deletes its editor";
        EXPECT_EQ (plugin.editorsCreated, 1);
    }
}

TEST (PluginEditorWindow, PluginWithoutEditorOrWithOneShownElsewhereGetsTheGenericEditor)
{
    EditorPlugin bare (false, false);
    PluginEditorWindow window (bare, 0, false, {});
    auto* generic = dynamic_cast<juce::GenericAudioProcessorEditor*> (window.getContentComponent());
    ASSERT_NE (generic, nullptr);
    EXPECT_GE (generic->getHeight(), 125);
    EXPECT_LE (generic->getHeight(), 400);
    EXPECT_TRUE (window.isResizable());

    EditorPlugin shared (true, false);
    PluginEditorWindow first (shared, 0, false, {});
    PluginEditorWindow second (shared, 0, true, {});
    EXPECT_NE (dynamic_cast<EditorPlugin::Editor*> (first.getContentComponent()), nullptr);
    EXPECT_NE (dynamic_cast<juce::GenericAudioProcessorEditor*> (second.getContentComponent()), nullptr)
        << "the plug-in's editor stays with the window that owns it";
    EXPECT_EQ (shared.getActiveEditor(), first.getContentComponent());
    EXPECT_EQ (shared.editorsCreated, 1);
}

TEST (PluginEditorWindow, CloseButtonCallsBackThenOnlyHides)
{
    EditorPlugin plugin (true, false);
    int closes = 0;
    bool visibleDuringCallback = false;
    PluginEditorWindow window (plugin, 0, false, {});
    window.onClose = [&]
    {
        ++closes;
        visibleDuringCallback = window.isVisible();
    };
    window.setVisible (true);
    auto* editor = window.getContentComponent();

    window.closeButtonPressed();
    EXPECT_EQ (closes, 1);
    EXPECT_TRUE (visibleDuringCallback);
    EXPECT_FALSE (window.isVisible());
    EXPECT_EQ (window.getContentComponent(), editor) << "the editor stays while hidden";

    window.setVisible (true);
    window.closeButtonPressed();
    EXPECT_EQ (closes, 2);

    window.onClose = nullptr;
    window.closeButtonPressed();
    EXPECT_FALSE (window.isVisible());
}
