#pragma once

// Test programs that link BareXServer.cpp create the window-manager names JUCE sets on its windows
// before main (platform/WindowManagerAtoms.h): without them a bare Xvfb answers BadAtom, and the
// process dies, since a test program has no JUCE error handler installed yet.
