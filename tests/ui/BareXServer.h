#pragma once

namespace tavolin::test
{
/** Interns the window-manager atoms JUCE sets on its windows. JUCE 7 looks them up with "only if
    exists" and passes None on to XChangeProperty when no window manager has created them, which a
    bare Xvfb answers with BadAtom and the process dies. Runs before main in every test
    program that links BareXServer.cpp, because JUCE caches the atoms on first contact. */
void internWindowManagerAtoms();
}
