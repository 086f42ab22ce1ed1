// Reading and saving settings files, and reading plug-in caches, of hostile shapes and sizes: time and
// peak memory against the size of the file. Each reading runs in a fresh process of this program, so
// its peak is its own.
//
//   document_bench            every shape at 1, 4, 16 and 60 MB
//   document_bench 4 16       those sizes only (MB)
//   document_bench xml 60     the shapes whose names start with "xml", at 60 MB

#include "bridge/DocumentReader.h"
#include "host/Checkpoint.h"
#include "host/PluginCatalogue.h"

#include <juce_core/juce_core.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

double millisecondsSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

/** Repeats `unit` between `head` and `tail` until the text is about `bytes` long. */
std::string repeated (const std::string& head, const std::string& unit, const std::string& tail, std::size_t bytes)
{
    std::string text = head;
    text.reserve (bytes + unit.size() + tail.size());

    while (text.size() + unit.size() + tail.size() <= bytes)
        text += unit;

    return text + tail;
}

struct Shape
{
    const char* name;
    std::function<std::string (std::size_t)> make;
    const char* fileName = "settings.json";
};

std::string settingsAround (const std::string& parametersA)
{
    return "{\"guitarGainDb\": 0.0, \"rackCount\": 1, \"racks\": [{\"targetId\": \"rack-1\", \"pluginIdentifier\": "
           "\"/usr/lib/vst3/x.vst3\", \"pluginStateA\": \"\", \"pluginParametersA\": " + parametersA + "}]}";
}

const std::vector<Shape> shapes {
    // Numbers in one array where a parameter snapshot belongs (the file that blocked every save).
    { "numbers", [] (std::size_t bytes) { return settingsAround (repeated ("[", "0,", "0]", bytes - 200)); } },
    // One object with ever more members.
    { "keys", [] (std::size_t bytes)
      {
          std::string text = "{";
          for (int i = 0; text.size() + 24 < bytes; ++i)
              text += "\"k" + std::to_string (i) + "\":0,";
          return text + "\"end\":0}";
      } },
    // Objects as large as allowed, all with the same names.
    { "wide objects", [] (std::size_t bytes)
      {
          std::string object = "{";
          for (int i = 0; i < tavolin::maxObjectMembers; ++i)
              object += "\"k" + std::to_string (i) + "\":0,";
          object.back() = '}';
          return settingsAround (repeated ("[", object + ",", "0]", bytes - 200));
      } },
    // Arrays nested 63 deep, one after another.
    { "deep arrays", [] (std::size_t bytes)
      {
          return "{\"a\": " + repeated ("[", std::string (62, '[') + std::string (62, ']') + ",", "0]", bytes - 10) + "}";
      } },
    // A parameter snapshot of the host's own form.
    { "parameters", [] (std::size_t bytes)
      {
          return settingsAround (repeated ("{\"schema\": 1, \"parameters\": [", "{\"id\": \"p\", \"value\": 0.25},",
                                           "{\"id\": \"p\", \"value\": 1.0}]}", bytes - 200));
      } },
    // Plug-in states: long strings, the one shape that may really be large.
    { "states", [] (std::size_t bytes)
      {
          return settingsAround ("\"" + std::string (bytes - 200, 'Q') + "\"");
      } },
    // Control characters: one byte each in the file, six in the writer's text.
    { "escapes", [] (std::size_t bytes)
      {
          return settingsAround ("\"" + std::string (bytes - 200, '\x01') + "\"");
      } },
    // A plug-in cache of empty elements, four bytes each.
    { "xml elements", [] (std::size_t bytes)
      {
          return repeated ("<VST3_CACHE version=\"1\">", "<b/>", "</VST3_CACHE>", bytes);
      }, "vst3-cache.xml" },
    // One element with attributes as many as allowed, again and again.
    { "xml attributes", [] (std::size_t bytes)
      {
          std::string element = "<b";
          for (int i = 0; i < 256; ++i)
              element += " a" + std::to_string (i) + "=''";
          return repeated ("<VST3_CACHE version=\"1\">", element + "/>", "</VST3_CACHE>", bytes);
      }, "vst3-cache.xml" },
};

/** In the measuring process: read the file as the host does at start-up, then save it once. */
int measure (const char* path)
{
    const juce::File file (path);
    auto start = Clock::now();

    if (file.hasFileExtension ("xml"))
    {
        // As the host reads its cache at start-up; the cache is never saved back from a reading.
        const auto entries = tavolin::catalogue::readCacheFile (file);
        std::printf ("%10s %10.1f %10s", entries ? "read" : "refused", millisecondsSince (start), "-");
        return 0;
    }

    auto value = tavolin::checkpoint::readCheckpoint (file);
    const auto readMs = millisecondsSince (start);

    if (! value.isObject())
    {
        std::printf ("%10s %10.1f %10s", "refused", readMs, "-");
        return 0;
    }

    start = Clock::now();
    value.getDynamicObject()->setProperty ("changed", true);
    const auto dropped = tavolin::checkpoint::makeCheckpointReadable (value);
    const auto error = tavolin::checkpoint::saveCheckpoint (file, value);
    const auto saveMs = millisecondsSince (start);

    std::printf ("%10s %10.1f %10.1f", error.isEmpty() ? (dropped.empty() ? "read" : "read,drop") : "SAVE FAIL", readMs, saveMs);
    return 0;
}

/** Runs this program on the file and returns its peak resident memory in MB. */
double peakOfChild (const char* self, const juce::File& file)
{
    std::fflush (stdout);
    const auto child = ::fork();

    if (child == 0)
    {
        const auto path = file.getFullPathName().toStdString();
        ::execl (self, self, "--measure", path.c_str(), (char*) nullptr);
        ::_exit (127);
    }

    int status = 0;
    rusage usage {};
    ::wait4 (child, &status, 0, &usage);
    return (double) usage.ru_maxrss / 1024.0;
}
}

int main (int argc, char** argv)
{
    if (argc == 3 && std::string (argv[1]) == "--measure")
        return measure (argv[2]);

    if (argc == 2 && std::string (argv[1]) == "--idle")
        return 0;

    std::vector<double> sizesMb;

    std::vector<std::string> prefixes;

    for (int i = 1; i < argc; ++i)
    {
        if (std::atof (argv[i]) > 0)
            sizesMb.push_back (std::atof (argv[i]));
        else
            prefixes.emplace_back (argv[i]);
    }

    if (sizesMb.empty())
        sizesMb = { 1, 4, 16, 60 };

    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString();
    juce::TemporaryFile folderName;
    const auto folder = folderName.getFile();
    folder.createDirectory();

    // The peak of a process that only starts, so the table shows what reading adds.
    std::fflush (stdout);
    const auto idle = ::fork();

    if (idle == 0)
    {
        ::execl (self.c_str(), self.c_str(), "--idle", (char*) nullptr);
        ::_exit (127);
    }

    int status = 0;
    rusage usage {};
    ::wait4 (idle, &status, 0, &usage);
    const auto baseMb = (double) usage.ru_maxrss / 1024.0;

    std::printf ("Limits: %d values, %d members per object, %d names, %d XML nodes, %zu MB per file. Idle process: "
                 "%.1f MB.\n", tavolin::maxDocumentValues, tavolin::maxObjectMembers, tavolin::maxDocumentNames,
                 tavolin::maxDocumentNodes, tavolin::maxDocumentFileBytes >> 20, baseMb);
    std::printf ("%-14s %8s %10s %10s %10s %10s %12s\n", "shape", "MB", "outcome", "read ms", "save ms", "peak MB",
                 "peak/input");

    for (const auto& shape : shapes)
    {
        const auto chosen = [&] (const std::string& prefix) { return std::string (shape.name).rfind (prefix, 0) == 0; };

        if (! prefixes.empty() && std::none_of (prefixes.begin(), prefixes.end(), chosen))
            continue;

        for (const auto megabytes : sizesMb)
        {
            const auto text = shape.make ((std::size_t) (megabytes * 1024 * 1024));
            const auto file = folder.getChildFile (shape.fileName);
            folder.getChildFile ("settings.json.bak").deleteFile();
            file.replaceWithData (text.data(), text.size());

            const auto inputMb = (double) text.size() / (1024.0 * 1024.0);
            std::printf ("%-14s %8.1f ", shape.name, inputMb);
            const auto peakMb = peakOfChild (self.c_str(), file) - baseMb;
            std::printf (" %10.1f %12.1f\n", peakMb, peakMb / inputMb);
        }
    }

    folder.deleteRecursively();
    return 0;
}
