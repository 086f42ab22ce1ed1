#include "BareXServer.h"

#include "platform/WindowManagerAtoms.h"

namespace
{
// JUCE looks the names up when it first talks to the X server, so this must exist before main.
const tavolin::platform::WindowManagerAtoms windowManagerAtoms;
}
