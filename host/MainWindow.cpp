/*
 * Opens centred at its minimum height of 384, already visible, and turns the close button into a
 * quit request to the application.
 */
#include "host/MainWindow.h"

namespace tavolin
{
MainWindow::MainWindow (const juce::String& title)
    : DocumentWindow (title, juce::Colour (0xff0d0f12), DocumentWindow::allButtons)
{
    setUsingNativeTitleBar (true);
    setResizable (true, false);
    setResizeLimits (1120, 384, 1680, 900);
    centreWithSize (1180, 384);
    setVisible (true);
}

void MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}
}
