/*
 * Hands MIDI messages to the host together with a source port, then runs the message loop until
 * the host has acted on them. A program change first becomes a pending record for the slot that is
 * not heard, and the crossfade to that slot follows later; a controller changes the slot that is
 * heard. The tests with sound rely on the routing, the JACK device and the loaded rack being set
 * up in that order, while the last test needs only a replaceable device list.
 */
#include "HostTestSupport.h"

using namespace tavolin;
using namespace tavolin::test;

namespace
{
juce::Array<juce::MidiDeviceInfo> pedalAndKeys()
{
    return { juce::MidiDeviceInfo ("Pedal", "pedal-1"), juce::MidiDeviceInfo ("Keys", "keys-1") };
}

/** Rack 1 holds TavolinTestGain in both slots, listens to "pedal-1" and plays through JACK. */
struct MidiFixture : HostWithJackFixture
{
    void SetUp() override
    {
        HostWithJackFixture::SetUp();
        if (HasFatalFailure())
            return;
        // The source reads the member list at each call instead of keeping a copy of it.
        host->setMidiInputDeviceSource ([this] { return devices; });
        testAccess (*host).rackMidiInputs[0] = "pedal-1";
        // Writing the port straight into the array goes past the chooser, so the routing is
        // rebuilt here before a message can find its rack.
        host->rebuildMidiRouting();
        openJackDevice();
        choose (0, addToCatalogue (testGainBundle()));
        loadRack (0);
        ASSERT_TRUE (isRackLoaded (0));
    }

    float level (int slot)
    {
        // Parameter values lie between 0 and 1, so a result of -1 means that the slot gave no
        // instance to read.
        float value = -1.0f;
        testAccess (*host).engine.withSlotInstance (0, slot, [&] (juce::AudioPluginInstance& instance)
        {
            value = findParameter (instance, "Level")->getValue();
        });
        return value;
    }

    juce::Array<juce::MidiDeviceInfo> devices = pedalAndKeys();
};
}

TEST_F (MidiFixture, ProgramChangesPrepareTheInactiveSlotAndTheTimerCrossfadesAfterItWasApplied)
{
    auto internals = testAccess (*host);
    const auto sentAt = juce::Time::getMillisecondCounterHiRes();
    host->handleIncomingMidiFrom ("pedal-1", juce::MidiMessage::programChange (5, 16));

    // These checks run before the message loop does: the record is made inside the call itself.
    // Data byte 16 is program 17, and slot 1 is chosen because A is heard; generation 0 stands for
    // nothing pending.
    EXPECT_NE (internals.pendingProgramChanges[0].generation.load(), 0u);
    EXPECT_EQ (internals.pendingProgramChanges[0].slot.load(), 1);
    EXPECT_EQ (internals.pendingProgramChanges[0].program.load(), 17);

    ASSERT_TRUE (runUntil ([&] { return internals.engine.isSlotBSelected (0); }, hangGuardMs));
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - sentAt, 250.0) << "crossfaded before the settle time";
    EXPECT_EQ (internals.engine.getSlotProgram (0, 1), 17);
    EXPECT_EQ (internals.pendingProgramChanges[0].generation.load(), 0u);
    EXPECT_EQ (internals.statusPrefixLabel.getText(), "MIDI:");
    EXPECT_EQ (statusText(), juce::String::fromUTF8 ("плагин 1 PC 17"));

    // Now B is heard: the next program change goes to A; data byte 127 is program 128.
    host->handleIncomingMidiFrom ("pedal-1", juce::MidiMessage::programChange (1, 127));
    EXPECT_EQ (internals.pendingProgramChanges[0].slot.load(), 0);
    ASSERT_TRUE (runUntil ([&] { return internals.engine.isSlotASelected (0); }, hangGuardMs));
    EXPECT_EQ (internals.engine.getSlotProgram (0, 0), 128);
    EXPECT_EQ (statusText(), juce::String::fromUTF8 ("плагин 1 PC 128"));
}

TEST_F (MidiFixture, ControllersReachTheActiveSlotOnly)
{
    const auto levelB = level (1);
    host->handleIncomingMidiFrom ("pedal-1", juce::MidiMessage::controllerEvent (3, testGainLevelController, 0));

    ASSERT_TRUE (runUntil ([&] { return level (0) < 0.01f; }, hangGuardMs));
    // The extra time lets a change that reached B late still show up in the comparison.
    runFor (100);
    EXPECT_FLOAT_EQ (level (1), levelB);
}

TEST_F (MidiFixture, MessagesFromAPortNoRackUsesDoNothing)
{
    const auto levelA = level (0);

    // The names cover another port that exists, the rack's own port in different case, and no port
    // name.
    for (auto source : { "keys-1", "PEDAL-1", "" })
    {
        host->handleIncomingMidiFrom (source, juce::MidiMessage::programChange (1, 3));
        host->handleIncomingMidiFrom (source, juce::MidiMessage::controllerEvent (1, testGainLevelController, 0));
    }

    // 400 ms is longer than the 250 ms settle time, so a program change taken by mistake would
    // have been applied by now.
    runFor (400);
    EXPECT_EQ (testAccess (*host).pendingProgramChanges[0].generation.load(), 0u);
    EXPECT_EQ (testAccess (*host).engine.getSlotGeneration (0, 1), 0u);
    EXPECT_FALSE (testAccess (*host).engine.isSlotBSelected (0));
    EXPECT_FLOAT_EQ (level (0), levelA);
}

TEST_F (MidiFixture, ARackWithAnEmptySlotIgnoresProgramChanges)
{
    juce::MemoryBlock state;
    testAccess (*host).engine.unloadSlot (0, 1, state);

    host->handleIncomingMidiFrom ("pedal-1", juce::MidiMessage::programChange (1, 3));
    EXPECT_EQ (testAccess (*host).pendingProgramChanges[0].generation.load(), 0u);
}

TEST_F (MidiFixture, ARemovedRackNoLongerListens)
{
    auto internals = testAccess (*host);
    host->addRack();
    internals.rackMidiInputs[1] = "keys-1";
    host->rebuildMidiRouting();
    EXPECT_TRUE (internals.enabledMidiInputs.contains ("keys-1"));

    // No rebuild is called after this: removing the rack must itself stop listening to its port.
    host->removeRack (1);
    EXPECT_FALSE (internals.enabledMidiInputs.contains ("keys-1"));
    EXPECT_TRUE (internals.enabledMidiInputs.contains ("pedal-1"));
}

TEST_F (HostFixture, TheChoosersFollowTheDeviceListAndKeepAnUnpluggedPort)
{
    auto internals = testAccess (*host);
    juce::Array<juce::MidiDeviceInfo> devices = pedalAndKeys();
    host->setMidiInputDeviceSource ([&] { return devices; });
    internals.rackMidiInputs[0] = "keys-1";
    host->rebuildMidiRouting();

    auto& box = internals.rackRows[0]->midiInputBox;
    // Two ports and the entry for no port make three; that entry has id 1, which a rack without a
    // port shows.
    EXPECT_EQ (box.getNumItems(), 3);
    EXPECT_EQ (box.getText(), "Keys");
    EXPECT_EQ (internals.rackRows[1]->midiInputBox.getSelectedId(), 1);

    // Index 1 is "Keys". Its loss changes what the chooser shows and what is listened to, but the
    // rack's stored choice stays, so the port is picked up again once it returns.
    devices.remove (1);
    host->rebuildMidiRouting();
    EXPECT_EQ (box.getSelectedId(), 1);
    EXPECT_EQ (box.getText(), juce::String::fromUTF8 ("Без MIDI-порта"));
    EXPECT_EQ (internals.rackMidiInputs[0], "keys-1");
    EXPECT_TRUE (internals.enabledMidiInputs.isEmpty());

    devices = pedalAndKeys();
    host->rebuildMidiRouting();
    EXPECT_EQ (box.getText(), "Keys");
    EXPECT_EQ (internals.enabledMidiInputs, juce::StringArray ("keys-1"));
}
