#include "bridge/DuomereServer.h"

WaitSlot WaitSlot::fromVar (const juce::var& element)
{
    WaitSlot s;
    s.rack = element.getProperty ("rack", -1);
    s.slot = element.getProperty ("slot", -1);
    s.program = element.getProperty ("program", 0);
    s.generation = (juce::int64) element.getProperty ("generation", (juce::int64) 0);
    return s;
}

juce::var WaitSlot::toVar() const
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("rack", rack);
    object->setProperty ("slot", slot);
    object->setProperty ("program", program);
    object->setProperty ("generation", generation);
    return juce::var (object);
}

DuomereServer::DuomereServer (BridgeRequestHandler rh, BridgeWaitHandler wh)
    : DuomereServer (std::move (rh), std::move (wh), Options {})
{
}

DuomereServer::DuomereServer (BridgeRequestHandler rh, BridgeWaitHandler wh, Options opts)
    : juce::Thread ("Quorvane bridge"),
      serverToken (juce::Uuid().toDashedString().removeCharacters ("-").toLowerCase()),
      port (opts.port),
      requestHandler (std::move (rh)),
      waitHandler (std::move (wh)),
      options (opts),
      boundPort (opts.port)
{
    startThread();
}

DuomereServer::~DuomereServer()
{
    signalThreadShouldExit();
    listener.close();
    stopThread (1500);
}

void DuomereServer::run() {}
void DuomereServer::handleConnection (juce::StreamingSocket&) {}
juce::var DuomereServer::handleRequest (const juce::var&) { return {}; }
juce::var DuomereServer::dispatchToMessageThread (const juce::var&) { return {}; }
juce::var DuomereServer::completePreparation (const juce::var&, const juce::String&, bool) { return {}; }
void DuomereServer::cancelAllPreparations() {}
void DuomereServer::waitBeforeNextAccept (int&) {}
