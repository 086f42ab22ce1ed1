/*
 * Mirrors a plug-in's parameter values through listener callbacks, so that a snapshot can be made
 * without calling the plug-in. Each recorded change raises a revision counter, which
 * createSnapshot uses to notice changes during its pass. Changes that parameter values cannot
 * express set fullStatePending, and resynchronise clears it once the owner has captured the
 * complete state. applySnapshot is the reverse path and works directly on a processor, before a
 * journal exists for it.
 */
#include "engine/PluginParameterJournal.h"

namespace tavolin
{
namespace
{
// Values read from the plug-in are clamped like notified ones: a plug-in that reports a
// normalised value outside 0..1 must not put it into a snapshot that applySnapshot refuses.
float clampedValue (float value) noexcept
{
    return std::isfinite (value) ? juce::jlimit (0.0f, 1.0f, value) : 0.0f;
}

// Strings and booleans are refused, because juce::var would otherwise convert them to a number
// without complaint.
bool isNumber (const juce::var& value)
{
    return value.isInt() || value.isInt64() || value.isDouble();
}
}

// The processor must stay alive until detach has run. Keys and the parameter count are fixed here;
// resynchronise later checks the plug-in against them.
PluginParameterJournal::PluginParameterJournal (juce::AudioProcessor& processorToWatch, const juce::String& identifier,
                                                bool fullStatePendingAtStart, bool recoveryRejected)
    : processor (&processorToWatch),
      pluginIdentifier (identifier),
      parameterCount (processorToWatch.getParameters().size()),
      values (new std::atomic<float>[(size_t) juce::jmax (1, parameterCount)])
{
    const auto& parameters = processorToWatch.getParameters();

    for (int i = 0; i < parameterCount; ++i)
    {
        parameterKeys.add (parameterKey (parameters[i], i));
        values[(size_t) i].store (clampedValue (parameters[i]->getValue()));
    }

    // A rejected recovery also counts as pending, since the values held here are not the ones the
    // snapshot asked for.
    fullStatePending.store (fullStatePendingAtStart || recoveryRejected);
    parameterRecoveryRejected.store (recoveryRejected);
    // Registered last, so a callback finds the value array already filled.
    processorToWatch.addListener (this);
}

PluginParameterJournal::~PluginParameterJournal()
{
    detach();
}

// Indices outside the range known at construction and non-finite values are dropped without
// raising the revision; finite ones are clamped, so 1.2 is stored as 1.
void PluginParameterJournal::audioProcessorParameterChanged (juce::AudioProcessor*, int parameterIndex, float newValue)
{
    if (parameterIndex < 0 || parameterIndex >= parameterCount || ! std::isfinite (newValue))
        return;

    values[(size_t) parameterIndex].store (juce::jlimit (0.0f, 1.0f, newValue));
    revision.fetch_add (1);
}

void PluginParameterJournal::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details)
{
    if (details.parameterInfoChanged || details.programChanged || details.nonParameterStateChanged)
    {
        fullStatePending.store (true);
        revision.fetch_add (1);
    }
}

// Returns a void var after a rejected recovery or when the revision moved during the pass, for
// example from 7 to 8. Callers must treat that as no snapshot, not as an empty one.
juce::var PluginParameterJournal::createSnapshot() const
{
    if (parameterRecoveryRejected.load())
        return {};

    const auto startRevision = revision.load();

    auto* object = new juce::DynamicObject();
    juce::var snapshot (object);
    object->setProperty ("schema", 1);
    object->setProperty ("pluginIdentifier", pluginIdentifier);
    object->setProperty ("revision", startRevision);
    object->setProperty ("fullStatePending", fullStatePending.load());

    juce::Array<juce::var> parameters;
    parameters.ensureStorageAllocated (parameterCount);

    for (int i = 0; i < parameterCount; ++i)
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("id", parameterKeys[i]);
        entry->setProperty ("value", (double) values[(size_t) i].load());
        parameters.add (juce::var (entry));
    }

    object->setProperty ("parameters", parameters);

    if (revision.load() != startRevision)
        return {};

    return snapshot;
}

// Checks every entry before writing any, so a refused snapshot leaves the target's parameters as
// they were.
bool PluginParameterJournal::applySnapshot (juce::AudioProcessor& target, const juce::var& snapshot,
                                            const juce::String& identifier)
{
    if (snapshot.getDynamicObject() == nullptr)
        return false;

    if ((int) snapshot.getProperty ("schema", {}) != 1)
        return false;

    if (snapshot.getProperty ("pluginIdentifier", {}).toString() != identifier)
        return false;

    const auto* entries = snapshot.getProperty ("parameters", {}).getArray();

    if (entries == nullptr)
        return false;

    const auto& parameters = target.getParameters();

    if (entries->size() != parameters.size())
        return false;

    for (int i = 0; i < entries->size(); ++i)
    {
        const auto& entry = entries->getReference (i);

        if (entry.getDynamicObject() == nullptr)
            return false;

        // Keys are compared position by position, so the same parameters in a different order are
        // refused too.
        if (entry.getProperty ("id", {}).toString() != parameterKey (parameters[i], i))
            return false;

        const auto value = entry.getProperty ("value", {});

        if (! isNumber (value))
            return false;

        const auto number = (double) value;

        if (! std::isfinite (number) || number < 0.0 || number > 1.0)
            return false;
    }

    for (int i = 0; i < entries->size(); ++i)
    {
        const auto value = (float) (double) entries->getReference (i).getProperty ("value", {});
        auto* parameter = parameters[i];

        // Unchanged parameters are skipped to spare the plug-in needless notifications. A float
        // widened to double and narrowed again keeps its value, so exact comparison works.
        if (parameter->getValue() != value)
        {
            // setValue alone does not inform listeners, hence the separate call after it.
            parameter->setValue (value);
            parameter->sendValueChangedMessageToListeners (value);
        }
    }

    return true;
}

// Prefers the hosted parameter's own ID. Without one, position and name form the key, so a
// parameter at index 3 named Cutoff gives "index:3:Cutoff".
juce::String PluginParameterJournal::parameterKey (juce::AudioProcessorParameter* parameter, int index)
{
    if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter))
        if (const auto id = hosted->getParameterID(); id.isNotEmpty())
            return id;

    return "index:" + juce::String (index) + ":" + (parameter != nullptr ? parameter->getName (256) : juce::String());
}

// Can be called repeatedly: the null pointer makes later calls, including the destructor's, do
// nothing. Stored values stay readable, but resynchronise fails from then on.
void PluginParameterJournal::detach()
{
    if (processor != nullptr)
    {
        processor->removeListener (this);
        processor = nullptr;
    }
}

// Returns false without changing anything if the instance, parameter count or any key differs;
// captureSlotState then installs a new journal.
bool PluginParameterJournal::resynchronise (juce::AudioProcessor& instance)
{
    if (processor != &instance)
        return false;

    const auto& parameters = instance.getParameters();

    if (parameters.size() != parameterCount)
        return false;

    for (int i = 0; i < parameterCount; ++i)
        if (parameterKeys[i] != parameterKey (parameters[i], i))
            return false;

    for (int i = 0; i < parameterCount; ++i)
        values[(size_t) i].store (clampedValue (parameters[i]->getValue()));

    fullStatePending.store (false);
    parameterRecoveryRejected.store (false);
    // Raised after the values are replaced, so a snapshot that began before this point and ends
    // after it is discarded.
    revision.fetch_add (1);
    return true;
}
}
