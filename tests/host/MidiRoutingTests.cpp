/*
 * Checks the functions that decide which racks hear a MIDI port, which program a data byte selects
 * and what the port chooser offers. A snapshot is made from the racks' port identifiers and the
 * rack count, then asked about one port at a time.
 */
#include <gtest/gtest.h>

#include "host/MidiRouting.h"

using namespace tavolin::midi;

namespace
{
// Pairs are given as name, then identifier, the order in which MidiDeviceInfo takes them.
juce::Array<juce::MidiDeviceInfo> devices (std::initializer_list<std::pair<const char*, const char*>> list)
{
    juce::Array<juce::MidiDeviceInfo> result;
    for (auto& [name, identifier] : list)
        result.add ({ name, identifier });
    return result;
}
}

TEST (MidiRouting, OnlyRacksBelowTheRackCountListenAndIdentifiersMatchExactly)
{
    const juce::String inputs[3] = { "port-a", "", "port-a" };

    const auto two = makeSnapshot (inputs, 2);
    EXPECT_EQ (racksListeningTo (two, "port-a"), std::vector<int> { 0 });
    EXPECT_TRUE (racksListeningTo (two, "PORT-A").empty());
    // Rack 1 holds an empty identifier, yet an empty one matches no rack, because it means no
    // port.
    EXPECT_TRUE (racksListeningTo (two, "").empty());
    EXPECT_TRUE (racksListeningTo (two, "port-b").empty());

    const auto three = makeSnapshot (inputs, 3);
    EXPECT_EQ (racksListeningTo (three, "port-a"), (std::vector<int> { 0, 2 }));
    EXPECT_TRUE (isDeviceUsed (three, "port-a"));
    EXPECT_FALSE (isDeviceUsed (three, "port-b"));
}

TEST (MidiRouting, ARemovedRackLeavesItsPortToNoRack)
{
    const juce::String inputs[3] = { "", "", "port-c" };
    EXPECT_TRUE (isDeviceUsed (makeSnapshot (inputs, 3), "port-c"));
    EXPECT_FALSE (isDeviceUsed (makeSnapshot (inputs, 2), "port-c"));
}

TEST (MidiRouting, ProgramNumbersAreTheDataBytePlusOne)
{
    EXPECT_EQ (programForDataByte (0), 1);
    EXPECT_EQ (programForDataByte (16), 17);
    EXPECT_EQ (programForDataByte (127), 128);
}

TEST (MidiRouting, ChooserListsNamedDevicesAndSelectsTheRacksPort)
{
    const auto list = devices ({ { "Pedal", "id-1" }, { "", "id-2" }, { "Keys", "id-3" } });

    // A device's id is its index plus 2, as 1 is "no port". The nameless device is skipped but
    // keeps its number, so "Keys" at index 2 gets 4.
    const auto contents = chooserFor (list, "id-3");
    ASSERT_EQ (contents.items.size(), 3u);
    EXPECT_EQ (contents.items[0].itemId, 1);
    EXPECT_EQ (contents.items[0].name, juce::String::fromUTF8 ("Без MIDI-порта"));
    EXPECT_EQ (contents.items[1].itemId, 2);
    EXPECT_EQ (contents.items[1].name, "Pedal");
    EXPECT_EQ (contents.items[2].itemId, 4);
    EXPECT_EQ (contents.selectedId, 4);

    // An unplugged port keeps the rack's text but shows "no port" until it returns.
    EXPECT_EQ (chooserFor (list, "id-9").selectedId, 1);
    EXPECT_EQ (chooserFor (list, "").selectedId, 1);

    // With equal identifiers the later device wins: index 1 gives id 3.
    const auto twins = devices ({ { "Pedal", "same" }, { "Pedal 2", "same" } });
    EXPECT_EQ (chooserFor (twins, "same").selectedId, 3);
}
