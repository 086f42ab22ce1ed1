#include "host/MainComponent.h"

// Stage power protection.

namespace tavolin
{
void MainComponent::updateStagePowerProtection() {}
}
