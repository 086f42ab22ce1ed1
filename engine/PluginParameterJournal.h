#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>

namespace tavolin
{
/** Mirrors the normalised value of every parameter of one plug-in instance and counts a
    revision for every recorded change, so the host can save parameters without asking the
    plug-in for its state. Plug-ins report on any thread (the audio thread, their editor,
    a thread of their own): the listener callbacks touch atomics only. Snapshots are made on
    the message thread; resynchronisation runs on the message thread while the slot's gate is
    held. */
class PluginParameterJournal final : public juce::AudioProcessorListener
{
public:
    /** Message thread: reads every parameter's value and starts listening. */
    PluginParameterJournal (juce::AudioProcessor& processor, const juce::String& pluginIdentifier,
                            bool fullStatePending, bool parameterRecoveryRejected);
    ~PluginParameterJournal() override;

    /** Any thread: lock-free and allocation-free. */
    void audioProcessorParameterChanged (juce::AudioProcessor*, int parameterIndex, float newValue) override;
    /** Any thread: lock-free and allocation-free. */
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override;

    /** Message thread: a ParameterSnapshot object, or void while recovery is rejected or when a
        change was recorded while the snapshot was being built. */
    juce::var createSnapshot() const;

    /** Message thread: checks the snapshot against the processor and, only when every check
        passes, sets the parameters whose value differs. False leaves the processor untouched. */
    static bool applySnapshot (juce::AudioProcessor& processor, const juce::var& snapshot,
                               const juce::String& pluginIdentifier);

    /** The parameter's ID when it is a hosted parameter with one, else "index:<i>:<name>". */
    static juce::String parameterKey (juce::AudioProcessorParameter* parameter, int index);

    /** Message thread: stops listening and forgets the processor; does nothing when detached. */
    void detach();

    /** Message thread, holding the slot's gate: when this journal is attached to `instance` and
        its parameter keys still match, stores every current value, clears both flags, advances
        the revision and returns true; otherwise returns false and changes nothing. */
    bool resynchronise (juce::AudioProcessor& instance);

    juce::int64 getRevision() const noexcept { return revision.load(); }
    bool isFullStatePending() const noexcept { return fullStatePending.load(); }
    bool isParameterRecoveryRejected() const noexcept { return parameterRecoveryRejected.load(); }

    const juce::String& getPluginIdentifier() const noexcept { return pluginIdentifier; }
    juce::AudioProcessor* getProcessor() const noexcept { return processor; }
    int getParameterCount() const noexcept { return parameterCount; }

private:
    juce::AudioProcessor* processor = nullptr;
    const juce::String pluginIdentifier;
    const int parameterCount;
    juce::StringArray parameterKeys;
    std::unique_ptr<std::atomic<float>[]> values;
    std::atomic<juce::int64> revision { 1 };
    std::atomic<bool> fullStatePending { false };
    std::atomic<bool> parameterRecoveryRejected { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginParameterJournal)
};
}
