#include "host/DuomereApplication.h"

// Tavolin with its bridge on the port named by TAVOLIN_TEST_BRIDGE_PORT, so that end-to-end tests can
// run it beside other hosts. Built for the tests only: the program users run has no such knob.
namespace
{
int portFromEnvironment()
{
    const auto text = juce::SystemStats::getEnvironmentVariable ("TAVOLIN_TEST_BRIDGE_PORT", {});
    const auto port = text.getIntValue();
    return text.containsOnly ("0123456789") && port > 0 && port < 65536 ? port : DuomereServer::defaultPort;
}

class TavolinOnTestPort final : public tavolin::DuomereApplication
{
public:
    TavolinOnTestPort() : DuomereApplication (portFromEnvironment()) {}
};
}

START_JUCE_APPLICATION (TavolinOnTestPort)
