#include <gtest/gtest.h>

#include "RunningTavolin.h"

#include <csignal>
#include <string>
#include <sys/wait.h>

// The program built with ThreadSanitizer (TavolinOnTestPortTsan): every request the bridge takes in is
// handed to the message thread and its reply handed back, while the window's timer runs and the racks
// play. Any report of the sanitizer, written to the program's output, fails the test.
namespace tavolin::test
{
namespace
{
std::string withGeneration (const char* command, const juce::String& targetId, const juce::var& generation)
{
    return std::string (R"({"command": ")") + command + R"(", "targetId": ")" + targetId.toStdString()
           + R"(", "generation": )" + juce::JSON::toString (generation).toStdString() + "}";
}
}

TEST_F (RunningTavolin, BridgeTrafficProgramChangesAndAQuitUnderThreadSanitizerLeaveNoReport)
{
    program = "TavolinOnTestPortTsan";
    writeSettings (2);
    startTavolin();

    {
        BridgeTestClient client (port, false);
        const auto ready = waitForStatus (client, racksReady (2, true), hangGuardMs);
        ASSERT_TRUE (racksReady (2, true) (ready)) << juce::JSON::toString (ready, true);

        for (int round = 0; round < 40; ++round)
        {
            const juce::String target = round % 2 == 0 ? "rack-1" : "rack-2";
            const auto programNumber = 1 + round % 128;

            // Synchronous: the first reply waits for the slot, the second goes through the handler again.
            const auto prepared = client.request (R"({"command": "prepare", "targetId": ")" + target.toStdString()
                                                      + R"(", "program": )" + std::to_string (programNumber) + "}",
                                                  hangGuardMs);
            ASSERT_EQ (prepared["prepared"], juce::var (true)) << juce::JSON::toString (prepared, true);

            const auto activated = client.request (withGeneration ("activate", target, prepared["generation"]));
            ASSERT_EQ (activated["activated"], juce::var (true)) << juce::JSON::toString (activated, true);

            // Asynchronous: its own thread waits, the status requests finish it through the handler.
            const auto pending = client.request (R"({"command": "prepare", "async": true, "targetId": ")"
                                                 + target.toStdString() + R"(", "program": )"
                                                 + std::to_string (129 - programNumber) + "}");
            const auto requestId = pending["requestId"].toString();
            ASSERT_TRUE (requestId.isNotEmpty()) << juce::JSON::toString (pending, true);
            const auto statusLine = R"({"command": "preparationStatus", "requestId": )"
                                    + juce::JSON::toString (requestId).toStdString() + "}";

            juce::var final;
            const auto deadline = juce::Time::getMillisecondCounterHiRes() + hangGuardMs;

            while (juce::Time::getMillisecondCounterHiRes() < deadline)
            {
                final = client.request (statusLine);

                if (final["pending"] == juce::var (false) || ! final.isObject())
                    break;

                EXPECT_TRUE ((bool) client.request (R"({"command": "status"})")["ok"]);
            }

            EXPECT_EQ (final["prepared"], juce::var (true)) << juce::JSON::toString (final, true);
            EXPECT_TRUE ((bool) client.request (R"({"command": "control", "targetId": ")" + target.toStdString()
                                                + R"(", "ccs": [{"cc": 7, "value": 100}]})")["ok"]);
        }

        // Lines sent ahead of their replies: each is handed over the moment the previous reply is out,
        // while the message thread is idle and takes it at once.
        for (int burst = 0; burst < 20; ++burst)
        {
            std::string lines;
            for (int i = 0; i < 100; ++i)
                lines += R"({"command": "ping"})" "\n";
            ASSERT_TRUE (client.sendRaw (lines));

            for (int i = 0; i < 100; ++i)
                ASSERT_TRUE ((bool) client.readReply()["ok"]) << "ping " << burst * 100 + i;
        }
    }

    ASSERT_EQ (kill (pid, SIGTERM), 0);
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + hangGuardMs;

    while (isAlive() && juce::Time::getMillisecondCounterHiRes() < deadline)
        juce::Thread::sleep (10);

    ASSERT_FALSE (isAlive()) << "no quit after SIGTERM";
    const auto output = outputFile().loadFileAsString();
    EXPECT_TRUE (WIFEXITED (exitStatus) && WEXITSTATUS (exitStatus) == 0) << "status " << exitStatus << "\n" << output;
    EXPECT_FALSE (output.contains ("ThreadSanitizer")) << output;
}
}
