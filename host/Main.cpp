#include "host/MainWindow.h"

namespace tavolin
{
class DuomereApplication final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Tavolin"; }
    const juce::String getApplicationVersion() override { return JUCE_APPLICATION_VERSION_STRING; }

    void initialise (const juce::String&) override
    {
        mainWindow = std::make_unique<MainWindow> ("Quorvane: Tavolin");
    }

    void shutdown() override { mainWindow = nullptr; }

private:
    std::unique_ptr<MainWindow> mainWindow;
};
}

START_JUCE_APPLICATION (tavolin::DuomereApplication)
