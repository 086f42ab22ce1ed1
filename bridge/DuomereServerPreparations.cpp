#include "bridge/DuomereServer.h"

#include "bridge/BridgeProtocol.h"

// Asynchronous preparations: a pending first reply is answered at once with a "requestId" while a thread of
// its own waits for the slots; the client polls "preparationStatus" or sends "cancelPreparation". Everything
// here runs on the server thread except runPreparation.

using namespace tavolin;

void DuomereServer::startPreparation (juce::var& firstReply, const juce::String& kind)
{
    const auto sequence = ++nextPreparationId;
    const auto requestId = serverToken + ":" + juce::String (sequence);
    firstReply.getDynamicObject()->setProperty ("requestId", requestId);

    auto preparation = std::make_shared<Preparation>();
    preparation->firstReply = firstReply;
    preparation->kind = kind;
    preparation->sequence = sequence;
    preparations[requestId] = preparation;

    try
    {
        preparation->worker = std::thread ([this, preparation] { runPreparation (preparation); });
    }
    catch (...)
    {
        // Never started, so it never finishes: left in the table it would count against the limit of
        // unfinished preparations for the rest of the connection.
        preparations.erase (requestId);
        throw;
    }
}

void DuomereServer::runPreparation (const std::shared_ptr<Preparation>& preparation)
{
    bool ready = false;

    try
    {
        ready = waitHandler (preparation->firstReply,
                             [this, preparation] { return threadShouldExit() || preparation->cancelled.load(); });
    }
    catch (...)
    {
        ready = false;
    }

    preparation->ready = ready;
    preparation->finished = true; // last: whoever sees it also sees ready
}

juce::var DuomereServer::handlePreparationRequest (const juce::var& request)
{
    const auto found = preparations.find (request["requestId"].toString());

    if (found == preparations.end())
        return bridge::makeBridgeError ("preparation expired or connection changed");

    auto& preparation = *found->second;

    if (request["command"].toString() == "cancelPreparation")
    {
        preparation.cancelled = true;

        auto* answer = new juce::DynamicObject();
        answer->setProperty ("ok", true);
        answer->setProperty ("requestId", found->first);
        answer->setProperty ("cancelled", true);
        return juce::var (answer);
    }

    if (preparation.cancelled)
        return bridge::makeBridgeError ("preparation cancelled");

    if (! preparation.finished)
        return preparation.firstReply;

    // Its thread has nothing left to do; joined now rather than when it is evicted, so finished
    // threads do not pile up with their stacks.
    if (preparation.worker.joinable())
        preparation.worker.join();

    if (! preparation.finalReplyStored)
    {
        // The handler re-checks the slots now, so the answer reflects the engine at this moment.
        auto finalReply = completePreparation (preparation.firstReply, preparation.kind, preparation.ready);

        if (auto* o = finalReply.getDynamicObject())
        {
            o->setProperty ("requestId", found->first);
            o->setProperty ("pending", false);
        }

        preparation.finalReply = finalReply;
        preparation.finalReplyStored = true;
    }

    return preparation.finalReply;
}

void DuomereServer::evictFinishedPreparations()
{
    while (preparations.size() >= maxStoredPreparations)
    {
        auto oldest = preparations.end();

        for (auto entry = preparations.begin(); entry != preparations.end(); ++entry)
            if (entry->second->finished && (oldest == preparations.end() || entry->second->sequence < oldest->second->sequence))
                oldest = entry;

        if (oldest == preparations.end())
            return;

        if (oldest->second->worker.joinable())
            oldest->second->worker.join();

        preparations.erase (oldest);
    }
}

int DuomereServer::countUnfinishedPreparations() const
{
    int unfinished = 0;

    for (const auto& entry : preparations)
        if (! entry.second->finished)
            ++unfinished;

    return unfinished;
}

void DuomereServer::cancelAllPreparations()
{
    for (auto& entry : preparations)
        entry.second->cancelled = true;

    for (auto& entry : preparations)
        if (entry.second->worker.joinable())
            entry.second->worker.join();

    preparations.clear();
}
