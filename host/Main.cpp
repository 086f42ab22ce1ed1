#include "host/MainComponent.h"
#include "platform/CharacterLocale.h"

namespace tavolin
{
class DuomereApplication final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Quorvane: Tavolin"; }
    const juce::String getApplicationVersion() override { return JUCE_APPLICATION_VERSION_STRING; }
    bool moreThanOneInstanceAllowed() override { return false; }

    void initialise (const juce::String&) override
    {
        platform::useUtf8CharacterLocale();
        mainWindow = std::make_unique<MainWindow> ("Quorvane: Tavolin");
    }

    void shutdown() override { mainWindow = nullptr; }

    class MainWindow final : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (const juce::String& title)
            : DocumentWindow (title, juce::Colour (0xff0d0f12), DocumentWindow::allButtons)
        {
            setUsingNativeTitleBar (true);
            setContentOwned (new MainComponent(), true);
            setResizable (true, false);
            setResizeLimits (1120, 384, 1680, 900);
            centreWithSize (getWidth(), getHeight());
            setVisible (true);
        }

        void closeButtonPressed() override { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }
    };

private:
    std::unique_ptr<MainWindow> mainWindow;
};
}

START_JUCE_APPLICATION (tavolin::DuomereApplication)
