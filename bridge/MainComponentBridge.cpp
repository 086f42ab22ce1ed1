/*
 * Answers each bridge request with ok false and an error text, reports slot waits as unsuccessful,
 * gives an empty object as status reply and leaves the bank state as it is.
 */
#include "host/MainComponent.h"

// Bridge commands, status reply, slot waiter and bank state. Compiled into tavolin_host.

namespace tavolin
{
juce::var MainComponent::handleBridgeRequest (const juce::var&)
{
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("ok", false);
    reply->setProperty ("error", "not implemented");
    return juce::var (reply);
}

bool MainComponent::waitForSlots (const juce::var&, const std::function<bool()>&) { return false; }

juce::var MainComponent::buildStatusReply (bool, int, const juce::String&) { return juce::var (new juce::DynamicObject()); }

void MainComponent::clearLoadedBank() {}
void MainComponent::resetStagedBank() {}
}
