#pragma once

#include "bridge/BridgeCommands.h"

/** The bank commands of the executor: loaded banks ("loadBank", "activateBankSlot") and staging
    ("stageBank", "adoptStagedBank", "discardStagedBank"), with their kinds of "finishPreparation".
    Same threading as executeBridgeCommand. */
namespace tavolin::bridge
{
juce::var loadBank (BridgeHost& host, const juce::var& request);
juce::var finishLoadBank (BridgeHost& host, const juce::var& request, bool ready);
juce::var activateBankSlot (BridgeHost& host, const juce::var& request);

juce::var stageBank (BridgeHost& host, const juce::var& request);
juce::var finishStageBank (BridgeHost& host, const juce::var& request, bool ready);
juce::var adoptStagedBank (BridgeHost& host, const juce::var& request);
juce::var discardStagedBank (BridgeHost& host, const juce::var& request);
}
