#include "host/MainComponent.h"

// Deferred start-up and audio device restore.

namespace tavolin
{
void MainComponent::performDeferredStartup()
{
    if (deferredStartupDone)
        return;

    deferredStartupDone = true;
    audioStepDone = true;
}

void MainComponent::restoreAudioSettings() {}
void MainComponent::startRackLoadingIfReady() {}
void MainComponent::loadNextStartupRack() {}
}
