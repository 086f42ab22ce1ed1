#pragma once

#include <juce_core/juce_core.h>

#include "platform/LocalSocket.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>

/** One request line of the bridge: a JSON object. */
using BridgeRequest = juce::var;

/** One reply line of the bridge: a JSON object. */
using BridgeReply = juce::var;

/** Executes one request and returns its reply. Called on the message thread, where the server posts each
    request while its own thread waits, so it may touch message-thread state. */
using BridgeRequestHandler = std::function<juce::var (const juce::var& request)>;

/** Waits, on a bridge thread, until the slots named in a pending first reply are ready.
    Returns false when they are not, or as soon as shouldStop returns true. */
using BridgeWaitHandler = std::function<bool (const juce::var& firstReply, const std::function<bool()>& shouldStop)>;

/** One element of a first reply's "waitSlots": a slot that must report a program at a generation. */
struct WaitSlot
{
    int rack = -1;              // rack index 0..2
    int slot = -1;              // 0 = A, 1 = B
    int program = 0;            // 1..128
    juce::int64 generation = 0; // as handed out by the engine for that program change

    /** Reads the four keys, with the defaults above for missing ones. */
    static WaitSlot fromVar (const juce::var& element);

    /** The JSON object {"rack", "slot", "program", "generation"} in this key order. */
    juce::var toVar() const;
};

/** The loopback bridge server: a thread of its own ("Quorvane bridge") that serves one client at a time on
    127.0.0.1, reads newline-terminated JSON objects and answers each with one JSON line. Requests are
    handed to the request handler on the message thread; pending replies are waited for with the wait
    handler on a bridge thread. Constructed and destroyed on the message thread, which besides the handler
    only reads the two flags. */
class DuomereServer : public juce::Thread
{
public:
    static constexpr int defaultPort = 47621;
    static constexpr int defaultIdleLimitMs = 60000;
    static constexpr int defaultWriteTimeoutMs = 5000;

    /** Knobs that tests turn; the program runs with the defaults, the port aside (see MainComponent). */
    struct Options
    {
        /** 0 picks a free port (see getPort). */
        int port = defaultPort;
        int idleLimitMs = defaultIdleLimitMs;
        /** A reply not taken by the client within this time closes the connection. */
        int writeTimeoutMs = defaultWriteTimeoutMs;
        /** Decides whether an accepted connection may be served; empty means "same user as this process".
            A refused peer is closed without a reply. */
        std::function<bool (int socketHandle)> peerCheck;
    };

    /** Starts the thread at once; a port that cannot be opened only shows as isListening() staying false. */
    DuomereServer (BridgeRequestHandler requestHandler, BridgeWaitHandler waitHandler);
    DuomereServer (BridgeRequestHandler requestHandler, BridgeWaitHandler waitHandler, Options options);

    /** Tells the thread to exit and joins it; the thread closes its listener on the way out. */
    ~DuomereServer() override;

    bool isListening() const noexcept { return listening.load(); }
    bool isClientConnected() const noexcept { return clientConnected.load(); }

    /** The port actually listened on once isListening() is true; the asked-for port before. */
    int getPort() const noexcept { return boundPort.load(); }

    void run() override;

    /** An asynchronous preparation of the current connection, shared with its own thread. */
    struct Preparation
    {
        juce::var firstReply;
        juce::var finalReply;
        juce::String kind;
        std::atomic<bool> cancelled { false };
        std::atomic<bool> finished { false };
        std::atomic<bool> ready { false };
        std::thread worker;
        bool finalReplyStored = false;
        juce::int64 sequence = 0;
    };

    /** Unfinished preparations a connection may have; more asynchronous requests are refused. */
    static constexpr int maxUnfinishedPreparations = 8;
    /** Preparations a connection keeps for status requests; finished ones are evicted beyond this. */
    static constexpr size_t maxStoredPreparations = 64;

private:
    void handleConnection (juce::StreamingSocket& client);
    juce::var handleRequest (const juce::var& request);
    juce::var dispatchToMessageThread (const juce::var& request);
    juce::var completePreparation (const juce::var& firstReply, const juce::String& kind, bool ready);

    // DuomereServerPreparations.cpp: asynchronous preparations of the current connection
    juce::var handlePreparationRequest (const juce::var& request);
    void startPreparation (juce::var& firstReply, const juce::String& kind);
    void runPreparation (const std::shared_ptr<Preparation>& preparation);
    void evictFinishedPreparations();
    int countUnfinishedPreparations() const;
    void cancelAllPreparations();
    void waitBeforeNextAccept (int& failures);
    bool sendJsonLine (juce::StreamingSocket& client, const juce::var& reply);

    std::map<juce::String, std::shared_ptr<Preparation>> preparations;
    juce::String serverToken;
    juce::int64 nextPreparationId = 0;
    int port = defaultPort;
    BridgeRequestHandler requestHandler;
    BridgeWaitHandler waitHandler;
    juce::StreamingSocket listener;
    std::atomic<bool> listening { false };
    std::atomic<bool> clientConnected { false };

    Options options;
    std::atomic<int> boundPort { defaultPort };
    /** Used by the server thread alone, once the constructor has opened it. */
    tavolin::platform::PeerOwnerLookup peerOwners;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DuomereServer)
};
