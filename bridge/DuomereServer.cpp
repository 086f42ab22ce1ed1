#include "bridge/DuomereServer.h"

#include "bridge/BridgeProtocol.h"
#include "bridge/MessageThreadHandOver.h"
#include "platform/LocalSocket.h"

#include <juce_events/juce_events.h>


using namespace tavolin;

//==============================================================================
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

//==============================================================================
namespace
{
juce::String exceptionText (const std::exception& e)
{
    return bridge::decodeUtf8 (e.what());
}
}

//==============================================================================
DuomereServer::DuomereServer (BridgeRequestHandler rh, BridgeWaitHandler wh)
    : DuomereServer (std::move (rh), std::move (wh), Options())
{
}

DuomereServer::DuomereServer (BridgeRequestHandler rh, BridgeWaitHandler wh, Options opts)
    : juce::Thread ("Quorvane bridge"),
      serverToken (juce::Uuid().toString()),
      port (opts.port),
      requestHandler (std::move (rh)),
      waitHandler (std::move (wh)),
      options (std::move (opts)),
      boundPort (port)
{
    startThread();
}

DuomereServer::~DuomereServer()
{
    // Cooperative stop: every wait in the thread polls threadShouldExit at least every 250 ms, accepting
    // and reading poll too, writes give up on the exit request, and a request that the message thread (busy
    // here) has not taken yet is given up within 10 ms. The thread is joined, never killed: killing it
    // mid-request could leave the engine's locks held or a reply half written. The listener is the thread's alone until then: closing it
    // here raced the thread's own close after a failed bind and freed its state twice.
    signalThreadShouldExit();
    notify();

    if (! waitForThreadToExit (1500))
    {
        juce::Logger::writeToLog ("Bridge error: the bridge thread is slow to stop");
        waitForThreadToExit (-1);
    }

    // The accept loop cancels and joins them after every connection; doing it here too means no preparation
    // thread can outlive the server it calls into, however the loop ended.
    cancelAllPreparations();
}

//==============================================================================
void DuomereServer::run()
{
    if (! listener.createListener (port, "127.0.0.1"))
        return;

    platform::setCloseOnExec (listener.getRawSocketHandle());
    boundPort = listener.getBoundPort();
    listening = true;

    int failures = 0;

    while (! threadShouldExit())
    {
        // Polling first, rather than blocking in accept, so that a stop is seen within 250 ms even when
        // the listener was closed before the accept began.
        const auto readiness = listener.waitUntilReady (true, 250);

        if (readiness == 0)
            continue;

        std::unique_ptr<juce::StreamingSocket> client (readiness > 0 ? listener.waitForNextConnection() : nullptr);

        if (client == nullptr)
        {
            if (! threadShouldExit())
                waitBeforeNextAccept (failures);

            continue;
        }

        failures = 0;
        platform::setCloseOnExec (client->getRawSocketHandle());

        const auto peerAllowed = options.peerCheck != nullptr
                                     ? options.peerCheck (client->getRawSocketHandle())
                                     : peerOwners.isSameUser (client->getRawSocketHandle());

        if (peerAllowed)
        {
            handleConnection (*client);
            cancelAllPreparations();
        }

        client->close();
        client.reset();
        clientConnected = false;
    }

    listener.close();

    listening = false;
}

void DuomereServer::waitBeforeNextAccept (int& failures)
{
    // accept() failing at once (no file descriptors left, for example) must not turn into a busy loop;
    // the connection stays queued and is tried again after a pause that grows to one second.
    failures = juce::jmin (failures + 1, 7);
    wait (juce::jmin (1000, 10 << failures));
}

void DuomereServer::handleConnection (juce::StreamingSocket& client)
{
    clientConnected = true;

    bridge::LineFramer framer;
    auto idleStart = juce::Time::getMillisecondCounterHiRes();
    char chunk[1024];

    while (! threadShouldExit() && client.isConnected())
    {
        if (juce::Time::getMillisecondCounterHiRes() - idleStart > options.idleLimitMs)
            return;

        const auto readiness = client.waitUntilReady (true, 250);

        if (readiness < 0)
            return;

        if (readiness == 0)
            continue;

        if (! client.isConnected())
            return;

        const auto bytesRead = client.read (chunk, (int) sizeof (chunk), false);

        if (bytesRead <= 0)
            return;

        framer.append (chunk, (size_t) bytesRead);

        for (;;)
        {
            auto event = framer.next();

            if (event.kind == bridge::LineFramer::Kind::needMore)
                break;

            if (event.kind == bridge::LineFramer::Kind::lineTooLong)
                return;

            if (event.kind == bridge::LineFramer::Kind::unterminatedTooLarge)
            {
                sendJsonLine (client, bridge::makeBridgeError ("request is too large"));
                return;
            }

            const auto line = bridge::classifyLine (event.bytes);

            if (line.action == bridge::LineAction::ignore)
                continue;

            if (line.action == bridge::LineAction::close)
                return;

            if (line.action == bridge::LineAction::invalidJson)
            {
                if (! sendJsonLine (client, bridge::makeBridgeError ("invalid JSON request")))
                    return;

                continue;
            }

            idleStart = juce::Time::getMillisecondCounterHiRes();
            juce::var reply;

            try
            {
                reply = handleRequest (line.request);
            }
            catch (const std::exception& e)
            {
                reply = bridge::makeBridgeError (exceptionText (e));
            }
            catch (...)
            {
                reply = bridge::makeBridgeError ("unknown host error");
            }

            if (! sendJsonLine (client, reply))
                return;
        }
    }
}

juce::var DuomereServer::handleRequest (const juce::var& request)
{
    const auto command = request["command"].toString();

    if (command == "finishPreparation")
        return bridge::makeBridgeError ("internal command");

    const auto asynchronous = (bool) request["async"]
                              && (command == "prepare" || command == "loadBank" || command == "stageBank");

    if (asynchronous)
        evictFinishedPreparations();

    if (command == "preparationStatus" || command == "cancelPreparation")
        return handlePreparationRequest (request);

    if (asynchronous && countUnfinishedPreparations() >= maxUnfinishedPreparations)
        return bridge::makeBridgeError ("too many pending preparations");

    auto reply = dispatchToMessageThread (request);

    if ((bool) reply["pending"] && waitHandler != nullptr)
    {
        if (asynchronous)
        {
            startPreparation (reply, command);
            return reply;
        }

        const auto ready = waitHandler (reply, [this] { return threadShouldExit(); });
        return completePreparation (reply, command, ready);
    }

    return reply;
}

juce::var DuomereServer::dispatchToMessageThread (const juce::var& request)
{
    if (requestHandler == nullptr)
        return bridge::makeBridgeError ("host is shutting down");

    // The handler runs on the message thread itself: JUCE 7's MessageManagerLock signals its event from
    // the message thread after the waiting thread may already have destroyed it. The hand-over is owned
    // by both sides, so the posted call can outlive this wait, and the server too once it has given up.
    auto handOver = std::make_shared<bridge::MessageThreadHandOver>();

    const auto posted = juce::MessageManager::callAsync ([this, handOver, request]
    {
        if (! handOver->start())
            return;

        juce::var reply;
        std::exception_ptr failure;

        try
        {
            reply = requestHandler (request);
        }
        catch (...)
        {
            failure = std::current_exception();
        }

        handOver->finish (std::move (reply), std::move (failure));
    });

    // Not posted: the message loop has stopped for good.
    if (! posted || ! handOver->waitUntilFinished ([this] { return threadShouldExit(); }))
        return bridge::makeBridgeError ("host is shutting down");

    return handOver->takeReply();
}

juce::var DuomereServer::completePreparation (const juce::var& firstReply, const juce::String& kind, bool ready)
{
    return dispatchToMessageThread (bridge::makeFinishPreparationRequest (firstReply, kind, ready));
}

bool DuomereServer::sendJsonLine (juce::StreamingSocket& client, const juce::var& reply)
{
    if (! client.isConnected())
        return false;

    const auto line = bridge::toReplyLine (reply);

    // A client that went away or stopped reading ends the connection instead of the process (SIGPIPE)
    // or the bridge thread (a blocking write that never returns).
    return platform::sendAll (client.getRawSocketHandle(), line.data(), line.size(), options.writeTimeoutMs,
                              [this] { return threadShouldExit(); })
           == platform::SendResult::sent;
}
