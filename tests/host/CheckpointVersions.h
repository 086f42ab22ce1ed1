#pragma once

#include <juce_core/juce_core.h>

/** The documents that the checkpoint kill test writes: version n always gives the same object, of a
    size that varies with n, so a document read back can be checked against the version it names. */
inline juce::var makeCheckpointVersion (juce::int64 version)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("version", version);
    object->setProperty ("payload", juce::String::repeatedString (juce::String::fromUTF8 ("Стойка-"),
                                                                  (int) ((version * 7919) % 3000)));
    juce::Array<juce::var> numbers;
    for (int i = 0; i < (int) (version % 64); ++i)
        numbers.add ((double) version / (i + 1));
    object->setProperty ("numbers", numbers);
    return juce::var (object);
}
