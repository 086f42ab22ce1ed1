/*
 * Keeps the host's settings in one JSON tree that is always written whole. loadSettings fills the
 * member arrays, the controls and the engine from it; saveSettings gathers the same values back
 * from the engine, the device manager and the slot journals, cleans the tree and hands it to the
 * checkpoint writer. Loading has to come first, since a save writes whatever the members hold.
 * Per-slot arrays share the index rack * 2 + slot, with slot A at 0 and slot B at 1.
 * savedSnapshotRevisions records what the last successful save contained, and saveSettingsIfDue
 * compares the journals with it. Preset gains are kept per plugin identifier, not per rack.
 */
#include "host/MainComponent.h"

#include "bridge/DocumentReader.h"
#include "bridge/JsonWriter.h"
#include "host/Checkpoint.h"
#include "host/SettingsValues.h"
#include "platform/ApplicationDataFolder.h"
#include "host/PluginCatalogue.h"
#include "ui/Palette.h"

// The settings file, slot state capture, the autosave check and the preset gains.

namespace tavolin
{
namespace
{
// The shortest time between two checks in saveSettingsIfDue. Other callers of saveSettings are not
// held back by it.
constexpr double autosaveIntervalMs = 2000.0;

juce::File settingsFolderBelow (const juce::File& roaming, const char* productFolder)
{
    // An empty File means there is no application-data folder. The callers pass it on, and
    // saveSettings turns it into an error text.
    if (roaming == juce::File())
        return {};

    return roaming.getChildFile ("Quorvane").getChildFile (productFolder);
}

juce::String rackTargetId (int rack)
{
    // Counts from one, so rack 0 is written as "rack-1". loadSettings goes by the position in the
    // array and does not read this id back.
    return "rack-" + juce::String (rack + 1);
}

/** Where in `value` a text (or a member name) is not UTF-8, and that text. */
void findTextsNotUtf8 (const juce::var& value, const juce::String& where,
                       std::vector<std::pair<juce::String, juce::String>>& found)
{
    if (value.isString())
    {
        if (! isValidUtf8 (value.toString()))
            found.emplace_back (where, value.toString());
    }
    else if (const auto* array = value.getArray())
    {
        // Builds the place as it descends, so a bad text in the third rack is found as
        // "racks[2].midiIdentifier".
        for (int i = 0; i < array->size(); ++i)
            findTextsNotUtf8 (array->getReference (i), where + "[" + juce::String (i) + "]", found);
    }
    else if (auto* object = value.getDynamicObject())
    {
        for (const auto& property : object->getProperties())
        {
            const auto name = property.name.toString();
            // Members of the root get no leading dot, because the search starts with an empty
            // place.
            const auto inner = where.isEmpty() ? name : where + "." + name;

            if (! isValidUtf8 (name))
                found.emplace_back (inner + " (the name)", name);

            // The value is searched even when its name was already reported, so one property can
            // give two entries.
            findTextsNotUtf8 (property.value, inner, found);
        }
    }
}
}

//==============================================================================
juce::File MainComponent::getSettingsFile()
{
    const auto folder = settingsFolderBelow (platform::roamingApplicationDataFolder(), "Tavolin");
    return folder == juce::File() ? juce::File() : folder.getChildFile ("settings.json");
}

juce::File MainComponent::getVst3CacheFile()
{
    // Follows getSettingsFile, so the cache has no location either when the settings have none.
    const auto settings = getSettingsFile();
    return settings == juce::File() ? juce::File() : settings.getSiblingFile ("vst3-cache.xml");
}

// Only loadSettings reads this file, and only while the current one and its backup are both
// absent. Saves go to getSettingsFile, so the first successful one ends the use of the old
// location.
juce::File MainComponent::getLegacySettingsFile()
{
    const auto folder = settingsFolderBelow (platform::roamingApplicationDataFolder(), "Duomere");
    return folder == juce::File() ? juce::File() : folder.getChildFile ("settings.json");
}

juce::StringArray MainComponent::getPluginSearchFolders() const
{
    juce::StringArray folders;

    for (auto* format : formatManager.getFormats())
        if (format->getName() == "VST3")
        {
            const auto path = catalogue::getVst3SearchPath (*format, {});

            // Keeps the order of the search path and drops repeats. Names that differ only in case
            // count as one folder where the file system ignores case.
            for (int i = 0; i < path.getNumPaths(); ++i)
                if (! folders.contains (path[i].getFullPathName(), ! juce::File::areFileNamesCaseSensitive()))
                    folders.add (path[i].getFullPathName());
        }

    return folders;
}

//==============================================================================
void MainComponent::saveSettings (bool shuttingDown)
{
    // A save asked for during a device restore is dropped, not queued. finishAudioDeviceStepLater
    // lowers the guard and saves by itself if the restore succeeded.
    if (restoringAudioDevice)
        return;

    // Each captured state is written to disk before the next plugin is asked for its own, so
    // trouble in a later capture cannot cost the earlier ones. The inner call passes false, which
    // keeps the recursion one level deep.
    if (shuttingDown)
        for (int rack = 0; rack < numRacks; ++rack)
            for (int slot = 0; slot < 2; ++slot)
                if (storeSlotState (rack, slot))
                    saveSettings (false);

    // Without an open device, or before the start-up audio step is done, the loaded audioState
    // stays as it is. Otherwise starting with the interface unplugged would erase the saved
    // device.
    if (audioStepDone && deviceManager.getCurrentAudioDevice() != nullptr)
        if (auto xml = deviceManager.createStateXml())
            audioState = noInputChosen ? xml->toString() : audiorestore::withSavedInput (*xml, audioState);

    applyPresetGainsToEngine();

    auto* root = new juce::DynamicObject();
    // The var takes shared ownership of the object; the raw pointer is valid only as long as
    // rootVar holds it.
    juce::var rootVar (root);

    root->setProperty ("guitarGainDb", (double) engine.getGuitarGainDb());
    root->setProperty ("presetGains", settings::writePresetGains (presetGainsDb));
    // Combo box ids start at 1 and 0 means nothing is selected: id 3 is saved as mode 2, and id 0
    // gives -1, which is raised to 0.
    root->setProperty ("inputMode", juce::jmax (0, inputModeBox.getSelectedId() - 1));
    root->setProperty ("muteInactiveRacks", engine.areInactiveRacksMuted());
    root->setProperty ("preserveTails", engine.getPreserveTails());
    root->setProperty ("maximumTailSeconds", engine.getMaxTailSeconds());
    root->setProperty ("crossfadeMs", crossfadeMs.load());
    root->setProperty ("bankCrossfadeMs", bankCrossfadeMs.load());
    root->setProperty ("interfaceScale", (double) interfaceScale);

    juce::Array<juce::var> folders;

    for (int i = 0; i < pluginFolders.size(); ++i)
    {
        // A name in another encoding than UTF-8 cannot be written as itself, and a stand-in would name
        // no folder: such a folder is searched while the program runs but not kept.
        if (isValidUtf8 (pluginFolders[i]))
            folders.add (pluginFolders[i]);
        else
            reportTextNotUtf8 ("pluginFolders[" + juce::String (i) + "]", pluginFolders[i], "left out of the save");
    }

    root->setProperty ("pluginFolders", folders);
    root->setProperty ("diagnosticsExpanded", false);
    root->setProperty ("audioState", audioState);
    root->setProperty ("rackCount", rackCount);

    // A working copy: the new revisions count as saved only once the file has been written.
    std::int64_t revisions[numSlots];
    std::copy (std::begin (savedSnapshotRevisions), std::end (savedSnapshotRevisions), std::begin (revisions));

    juce::Array<juce::var> racks;

    // Covers all racks, also those beyond rackCount, so each record's position in the array stays
    // its rack number.
    for (int rack = 0; rack < numRacks; ++rack)
    {
        for (int slot = 0; slot < 2; ++slot)
        {
            const int index = rack * 2 + slot;

            if (auto journal = engine.getSlotJournal (rack, slot))
            {
                auto snapshot = journal->createSnapshot();

                // A journal may still belong to another plugin than the one now chosen for the
                // rack. Its snapshot is then ignored, and the slot keeps its earlier snapshot and
                // revision.
                if (! snapshot.isVoid() && snapshot["pluginIdentifier"].toString() == rackPluginIdentifiers[rack])
                {
                    slotParameterSnapshots[index] = snapshot;
                    // Taken from the snapshot rather than from the journal, which may have moved
                    // on meanwhile. A later change then still differs from the saved revision and
                    // makes the next check save again.
                    revisions[index] = (juce::int64) snapshot["revision"];
                }
            }
        }

        auto* record = new juce::DynamicObject();
        record->setProperty ("targetId", rackTargetId (rack));
        record->setProperty ("pluginIdentifier", rackPluginIdentifiers[rack]);
        record->setProperty ("midiIdentifier", rackMidiInputs[rack]);
        record->setProperty ("pluginStateA", slotStates[rack * 2]);
        record->setProperty ("pluginParametersA", slotParameterSnapshots[rack * 2]);
        record->setProperty ("pluginStateB", slotStates[rack * 2 + 1]);
        record->setProperty ("pluginParametersB", slotParameterSnapshots[rack * 2 + 1]);
        record->setProperty ("loaded", rackLoaded[rack]);
        racks.add (juce::var (record));
    }

    root->setProperty ("racks", racks);
    // Needs the finished tree and must come before the write, since it takes out what would make
    // the file too large to read back.
    dropUnreadableSettings (rootVar);

    const auto file = getSettingsFile();
    juce::Array<juce::File> keptAside;
    const auto error = file == juce::File() ? juce::String ("No application-data folder for the settings checkpoint")
                                            : checkpoint::saveCheckpoint (file, rootVar, &keptAside);

    // The start went on with the defaults without a word; the log at least says where the user's
    // settings went.
    if (! keptAside.isEmpty())
    {
        juce::StringArray names;

        for (const auto& copy : keptAside)
            names.add (copy.getFullPathName());

        juce::Logger::writeToLog ("Settings: neither the settings file nor its backup could be read, kept aside as "
                                  + names.joinIntoString (" and "));
    }

    // Besides reporting, this flag makes every autosave check due until a save succeeds.
    settingsSaveFailed = error.isNotEmpty();

    if (! settingsSaveFailed)
    {
        std::copy (std::begin (revisions), std::end (revisions), std::begin (savedSnapshotRevisions));
        settingsSaveError.clear();
        // With the shown problem forgotten, the same failure is reported afresh if it returns
        // after a good save.
        settingsSaveProblemShown.clear();
        return;
    }

    settingsSaveError = error;

    // The same failure again (the autosave retries every 2 s) would only push other texts off the
    // status line and fill the log.
    if (error == settingsSaveProblemShown)
        return;

    settingsSaveProblemShown = error;
    juce::Logger::writeToLog ("Settings checkpoint failed: " + error);
    showStatus (juce::String::fromUTF8 ("Не удалось сохранить настройки Tavolin: ") + error, StatusMeaning::error);
}

void MainComponent::reportSettingsCannotBeSaved (const juce::String& cause)
{
    // Recorded as already shown, so a save that then fails with exactly this text stays quiet.
    settingsSaveProblemShown = cause;
    juce::Logger::writeToLog ("Settings cannot be saved in " + getSettingsFile().getParentDirectory().getFullPathName() + ": " + cause);

    const auto text = juce::String::fromUTF8 ("Настройки Tavolin нельзя сохранить в их папке: ") + cause;

    // Before the deferred start-up the text is only stored; showSettingsFolderNotice brings it up
    // once the start-up's own messages are past.
    if (deferredStartupDone)
        showStatus (text, StatusMeaning::error);
    else
        settingsFolderNotice = text;
}

// Place and text together form the key, with a zero byte between them so that "ab" + "c" and "a" +
// "bc" stay different. The outcome is not part of it.
void MainComponent::reportTextNotUtf8 (const juce::String& where, const juce::String& text, const char* outcome)
{
    // Saves come after every change: the log says it once.
    if (! textsReportedNotUtf8.insert (where.toStdString() + '\0' + text.toRawUTF8()).second)
        return;

    juce::Logger::writeToLog ("Settings: " + where + " " + json::toString (text, json::Spacing::singleLine)
                              + " is not UTF-8 text, " + outcome);
}

void MainComponent::dropUnreadableSettings (juce::var& root)
{
    std::vector<std::pair<juce::String, juce::String>> notUtf8;
    // Only collects for the log; the tree is not changed here.
    findTextsNotUtf8 (root, {}, notUtf8);

    for (const auto& [where, text] : notUtf8)
        reportTextNotUtf8 (where, text, "its bad bytes saved as U+FFFD");

    for (const auto& dropped : checkpoint::makeCheckpointReadable (root))
    {
        const auto name = dropped.member.toString();
        // A negative element marks a member of the root, named alone. Otherwise the place reads
        // like "racks[2].pluginStateB".
        const auto where = dropped.element < 0 ? name : dropped.array.toString() + "[" + juce::String (dropped.element) + "]." + name;
        juce::Logger::writeToLog ("Settings: " + where + " left out of the save, " + juce::String ((juce::int64) dropped.bytes)
                                  + " bytes: the file would be too large to read back");

        // Forgotten too, so that the next save does not meet it again.
        if (dropped.array == juce::Identifier ("racks") && juce::isPositiveAndBelow (dropped.element, numRacks))
        {
            // The last letter picks the slot: "pluginStateB" of element 2 gives 2 * 2 + 1 = 5, the
            // index saveSettings wrote it from.
            const auto index = dropped.element * 2 + (name.endsWithChar ('B') ? 1 : 0);

            if (name.startsWith ("pluginState"))
                slotStates[index].clear();
            else if (name.startsWith ("pluginParameters"))
                slotParameterSnapshots[index] = juce::var();
        }
        else if (name == "audioState")
        {
            audioState.clear();
        }
    }
}

//==============================================================================
void MainComponent::loadSettings (const juce::var& settingsReadAtStart)
{
    auto file = getSettingsFile();

    // The backup counts as well: if only the main file is gone, the current settings are still
    // preferred to the old location.
    if (! file.existsAsFile() && ! checkpoint::checkpointBackupFile (file).existsAsFile())
    {
        const auto legacy = getLegacySettingsFile();

        if (legacy.existsAsFile())
            file = legacy;
    }

    // A tree already read by the caller is used as it is; the file chosen above matters only when
    // that holds no object.
    const auto root = settingsReadAtStart.getDynamicObject() != nullptr ? settingsReadAtStart
                                                                        : checkpoint::readCheckpointWithFallback (file);
    auto* object = root.getDynamicObject();

    // With nothing readable, the members and the engine keep the values they had before the call.
    if (object == nullptr)
        return;

    const auto has = [object] (const char* key) { return object->hasProperty (key); };

    // The engine limits the gain and takes a non-finite one for 0 dB.
    engine.setGuitarGainDb (has ("guitarGainDb") ? settings::toFloatSaturating ((double) object->getProperty ("guitarGainDb")) : 0.0f);
    // Shows the gain the engine accepted, not the one in the file, and sends no notification, so
    // loading does not look like a user's change.
    guitarLevelSlider.setValue (engine.getGuitarGainDb(), juce::dontSendNotification);

    settings::readPresetGains (object->getProperty ("presetGains"), presetGainsDb);

    const auto inputMode = settings::readLimitedInteger (root, "inputMode", 0, 0, 2);
    // The reverse of the shift in saveSettings: mode 2 selects id 3.
    inputModeBox.setSelectedId (inputMode + 1, juce::dontSendNotification);
    engine.setInputMode (inputMode);

    // A missing property would convert to false, so its presence is tested first to get the
    // default of true.
    engine.setInactiveRacksMuted (has ("muteInactiveRacks") ? (bool) object->getProperty ("muteInactiveRacks") : true);
    engine.setPreserveTails (has ("preserveTails") ? (bool) object->getProperty ("preserveTails") : true);
    engine.setMaxTailSeconds (settings::readLimitedNumber (root, "maximumTailSeconds", 3.0, 3.0, 0.5, 10.0));

    crossfadeMs.store (settings::readLimitedNumber (root, "crossfadeMs", crossfadeMs.load(), 60.0, 10.0, 500.0));
    bankCrossfadeMs.store (settings::readLimitedNumber (root, "bankCrossfadeMs", 6.0, 6.0, 2.0, 30.0));
    interfaceScale = settings::interfaceScaleFromSettings (root);

    pluginFolders = settings::readPluginFolders (object->getProperty ("pluginFolders"));
    diagnosticsExpanded = false;
    audioState = object->getProperty ("audioState").toString();

    rackCount = settings::readLimitedInteger (root, "rackCount", 1, 1, numRacks);

    if (auto* records = object->getProperty ("racks").getArray())
    {
        // Surplus records are ignored, and racks without a record keep their present values.
        for (int rack = 0; rack < juce::jmin (numRacks, records->size()); ++rack)
        {
            auto* record = records->getReference (rack).getDynamicObject();

            if (record == nullptr)
                continue;

            rackPluginIdentifiers[rack] = record->getProperty ("pluginIdentifier").toString();
            rackMidiInputs[rack] = record->getProperty ("midiIdentifier").toString();
            slotStates[rack * 2] = record->getProperty ("pluginStateA").toString();
            slotParameterSnapshots[rack * 2] = record->getProperty ("pluginParametersA");
            slotStates[rack * 2 + 1] = record->getProperty ("pluginStateB").toString();
            slotParameterSnapshots[rack * 2 + 1] = record->getProperty ("pluginParametersB");
            // Records without this member count as loaded whenever they name a plugin.
            rackLoaded[rack] = record->hasProperty ("loaded") ? (bool) record->getProperty ("loaded")
                                                              : rackPluginIdentifiers[rack].isNotEmpty();
        }
    }
    else
    {
        // A file without a rack list names a single plugin at the top level; it goes into the
        // first rack.
        rackPluginIdentifiers[0] = object->getProperty ("pluginIdentifier").toString();
        rackLoaded[0] = rackPluginIdentifiers[0].isNotEmpty();
    }

    // Trims empty racks from the end only, down to one. With a count of 4 and plugins in racks 0
    // and 2 it stops at 3, and the gap at rack 1 stays.
    while (rackCount > 1 && rackPluginIdentifiers[rackCount - 1].isEmpty())
        --rackCount;

    // Has to follow the rack records, because the gains are looked up by each rack's plugin
    // identifier.
    applyPresetGainsToEngine();
    rebuildMidiRouting();
}

//==============================================================================
bool MainComponent::storeSlotState (int rack, int slot)
{
    if (rack < 0 || rack >= numRacks || slot < 0 || slot > 1)
        return false;

    juce::MemoryBlock state;

    // When the capture fails, the state stored earlier is kept.
    if (! engine.captureSlotState (rack, slot, state))
        return false;

    // This is JUCE's own text form with the size in front, not standard Base64; it has to be
    // decoded with MemoryBlock::fromBase64Encoding.
    slotStates[rack * 2 + slot] = state.toBase64Encoding();
    return true;
}

void MainComponent::saveSettingsAsAtQuit()
{
    // The restore guard is lowered by a posted message; a quit that overtakes it would otherwise make
    // the save a no-op.
    restoringAudioDevice = false;
    saveSettings (true);
}

void MainComponent::saveSettingsIfDue()
{
    const auto now = juce::Time::getMillisecondCounterHiRes();

    if (nextAutosaveCheckMs > now)
        return;

    // Set before the work, so a failing save also waits for the next interval: a check at 10000 ms
    // allows the next at 12000 ms.
    nextAutosaveCheckMs = now + autosaveIntervalMs;
    bool due = settingsSaveFailed;

    // Stops at the first slot that needs saving, since one save covers them all. Index 5 is rack
    // 2, slot 1.
    for (int index = 0; index < numSlots && ! due; ++index)
        if (auto journal = engine.getSlotJournal (index / 2, index % 2))
            due = ! journal->isParameterRecoveryRejected() && journal->getRevision() != savedSnapshotRevisions[index];

    if (due)
        saveSettings (false);
}

//==============================================================================
void MainComponent::setRackPresetGainDb (int rack, int program, float gainDb)
{
    // Programs count from 1 here and are stored from 0. A rack without a plugin has no key to
    // store a gain under.
    if (rack < 0 || rack >= numRacks || program < 1 || program > settings::programCount
        || rackPluginIdentifiers[rack].isEmpty())
        return;

    auto entry = presetGainsDb.find (rackPluginIdentifiers[rack]);

    // The first gain set for a plugin creates its whole row, with the other programs at 0 dB.
    // Racks holding the same plugin share that row.
    if (entry == presetGainsDb.end())
    {
        std::array<float, settings::programCount> zeros {};
        entry = presetGainsDb.emplace (rackPluginIdentifiers[rack], zeros).first;
    }

    entry->second[(size_t) (program - 1)] = settings::sanitisePresetGainDb (gainDb);
    // Past its restore guard, saveSettings also passes the changed gain to the engine before it
    // writes.
    saveSettings (false);
}

float MainComponent::getRackPresetGainDb (int rack, int program) const
{
    if (rack < 0 || rack >= numRacks || program < 1 || program > settings::programCount)
        return 0.0f;

    // Uses find so that asking about an unknown plugin adds no row; the answer is then 0 dB.
    const auto entry = presetGainsDb.find (rackPluginIdentifiers[rack]);

    if (entry == presetGainsDb.end())
        return 0.0f;

    return settings::sanitisePresetGainDb (entry->second[(size_t) (program - 1)]);
}

void MainComponent::applyPresetGainsToEngine()
{
    // Sends the zeros too, so a rack whose plugin was changed does not go on with the previous
    // plugin's gains.
    for (int rack = 0; rack < numRacks; ++rack)
        for (int program = 1; program <= settings::programCount; ++program)
            engine.setPresetGainDb (rack, program, getRackPresetGainDb (rack, program));
}
}
