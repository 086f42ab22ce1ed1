// Prints what a bridge request with a long controller list costs from its line to its first reply:
// parsing, the command with a real engine queuing the controllers, and the reply line. The bridge runs
// commands on the message thread, so this is how long the window and every other client wait.
// Not a test: run by hand, in a Release build.
#include <juce_events/juce_events.h>

#include "bridge/BridgeCommands.h"
#include "bridge/BridgeProtocol.h"
#include "engine/DuomereAudioProcessor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace
{
using namespace tavolin;

/** The host side of the commands over a real engine; three racks of one plug-in, all slots filled. */
class EngineHost final : public bridge::BridgeHost
{
public:
    // These answers are constants whatever rack or slot is asked for, so each round meets the same
    // host. Generations and programs come from the engine instead and follow what was sent to it.
    int getRackCount() override { return 3; }
    bool hasAudioDevice() override { return true; }
    double getCrossfadeMs() override { return 20.0; }
    double getBankCrossfadeMs() override { return 20.0; }
    juce::String getRackPluginIdentifier (int) override { return "/usr/lib/vst3/Bench.vst3"; }
    bool isRackLoading (int) override { return false; }
    bool isSlotLoaded (int, int) override { return true; }
    int getActiveSlot (int) override { return 0; }
    int getInactiveSlot (int) override { return 1; }
    int getSlotSettleMs() override { return 250; }
    int getActiveRack() override { return 0; }
    uint64_t getSlotGeneration (int rack, int slot) override { return engine.getSlotGeneration (rack, slot); }
    int getSlotProgram (int rack, int slot) override { return engine.getSlotProgram (rack, slot); }
    uint64_t getSlotRequestedGeneration (int rack, int slot) override { return engine.getSlotRequestedGeneration (rack, slot); }

    // Hands the whole list to the engine, which puts the cost of queuing it inside the measured
    // time.
    uint64_t sendProgramChange (int rack, int slot, int program, const bridge::ControllerList& controllers, bool settle) override
    {
        return engine.sendProgramChange (rack, slot, program, controllers, settle);
    }

    void sendControlChange (int rack, int slot, int controller, int value) override
    {
        engine.sendControlChange (rack, slot, controller, value);
    }

    // Selecting does nothing here, so slot 0 of rack 0 stays the active one whatever a command
    // asks for.
    void selectSlot (int, int, double) override {}
    void selectRack (int, double) override {}
    void setInactiveRacksMuted (bool) override {}
    bool areInactiveRacksMuted() override { return true; }
    juce::String getRackPluginName (int) override { return "Bench"; }
    float getRackOutputGain (int) override { return 0.0f; }
    bool isSlotInTail (int, int) override { return false; }
    bool connectAudioBridge (const juce::File&, juce::String&) override { return false; }
    void disconnectAudioBridge() override {}
    LoadedBankState& getLoadedBank() override { return loaded; }
    StagedBankState& getStagedBank() override { return staged; }
    void clearLoadedBank() override { bridge::clearLoadedBank (loaded, staged); }
    void resetStagedBank() override { bridge::resetStagedBank (staged); }
    void postStatus (const juce::String&, bridge::StatusMeaning) override {}
    void applyMuteInactiveRacksLater (bool) override {}

    // The returned var shares ownership of the reference-counted object, so nothing has to delete
    // it. The bank fields are read from the same two states that the commands change through the
    // getters above.
    juce::var buildStatusReply (bool ok, int rack, const juce::String& error) override
    {
        auto* reply = new juce::DynamicObject();
        reply->setProperty ("ok", ok);
        reply->setProperty ("rack", rack);
        reply->setProperty ("error", error);
        reply->setProperty ("bankId", loaded.bankId);
        reply->setProperty ("bankRevision", loaded.bankRevision);
        reply->setProperty ("stagedBankRevision", staged.stagedBankRevision);
        return reply;
    }

    // No audio callback runs in this program, so no block is processed while a command is being
    // timed.
    DuomereAudioProcessor engine;
    LoadedBankState loaded;
    StagedBankState staged;
};

// Controller numbers repeat after 100 entries and values after 10: entry 123 is cc 23 with value
// 3. A list of 1500 therefore names each controller 15 times, with the same value each time. A
// count of 0 gives "[]".
std::string controllerList (int count)
{
    std::string list = "[";

    for (int i = 0; i < count; ++i)
        list += (i > 0 ? "," : "") + std::string (R"({"cc":)") + std::to_string (i % 100) + R"(,"value":)"
              + std::to_string (i % 10) + "}";

    return list + "]";
}

// Builds the same list for each command, so rows differ by command and not by payload. loadBank
// carries it inside the single slot of its bank, the others at the top level of the request.
std::string requestLine (const char* command, int controllers)
{
    const auto ccs = controllerList (controllers);

    // Compared as a std::string because == on two char pointers would compare addresses.
    if (std::string (command) == "loadBank")
        return R"({"command":"loadBank","bankId":"b","slots":[{"slot":0,"program":3,"targetId":"rack-1","ccs":)" + ccs + "}]}";

    return std::string (R"({"command":")") + command + R"(","targetId":"rack-1","program":3,"ccs":)" + ccs + "}";
}

/** Median milliseconds from the line to the reply line, each round on a fresh engine. */
double medianMs (const std::string& line)
{
    std::vector<double> times;

    // An odd number of rounds leaves one middle value: index 7 of 15 after sorting.
    for (int round = 0; round < 15; ++round)
    {
        // Built before the clock starts and destroyed after it has been read, so the engine's
        // construction and destruction are not counted.
        EngineHost host;
        const auto start = std::chrono::steady_clock::now();
        const auto classified = bridge::classifyLine (line);
        const auto reply = bridge::toReplyLine (bridge::executeBridgeCommand (host, classified.request));
        // The time is taken before the reply is searched, which keeps the check out of the figure.
        times.push_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count());

        // The space after the colon is part of the match, so it depends on how toReplyLine formats
        // its JSON. An unexpected reply is reported with its first 120 characters, but its time
        // stays in the median, so a row printed after such a message does not show the cost of a
        // successful command.
        if (reply.find (R"("ok": true)") == std::string::npos)
            std::printf ("  unexpected reply: %.120s\n", reply.c_str());
    }

    std::sort (times.begin(), times.end());
    return times[times.size() / 2];
}
}

int main()
{
    const juce::ScopedJuceInitialiser_GUI juce;
    // Each size doubles the one before. The column titles and the row indices below are written
    // for exactly these four, so change them together.
    const int counts[] = { 1500, 3000, 6000, 12000 };

    std::printf ("Line to first reply with N controllers, median of 15, ms (linear: x8 from 1500 to 12000; square: x64)\n");
    std::printf ("The loadBank line with 12000 is %zu bytes (a line may have %zu)\n", requestLine ("loadBank", 12000).size(),
                 bridge::maxLineBytes);
    std::printf ("%-10s %10s %10s %10s %10s %12s\n", "command", "1500", "3000", "6000", "12000", "12000/1500");

    for (const auto* command : { "loadBank", "prepare", "control" })
    {
        std::vector<double> row;

        for (const auto count : counts)
            row.push_back (medianMs (requestLine (command, count)));

        // Fixed cost pulls the last column below the linear 8: with 1 ms fixed and 0.001 ms per
        // controller, 1500 take 2.5 ms and 12000 take 13 ms, a ratio of 5.2. Compare neighbouring
        // columns too before calling a command linear.
        std::printf ("%-10s %10.2f %10.2f %10.2f %10.2f %12.1f\n", command, row[0], row[1], row[2], row[3], row[3] / row[0]);
    }

    return 0;
}
