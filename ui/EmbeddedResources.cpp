/*
 * Scans the embedded resources for an exact match of the file name; the matching index gives the
 * resource name whose bytes are copied into the returned block.
 */
#include "ui/EmbeddedResources.h"

#include "TavolinResources.h"

namespace tavolin
{
juce::MemoryBlock getEmbeddedResource (const char* fileName)
{
    for (int i = 0; i < TavolinResources::namedResourceListSize; ++i)
    {
        if (std::strcmp (TavolinResources::originalFilenames[i], fileName) != 0)
            continue;

        int size = 0;
        if (const auto* data = TavolinResources::getNamedResource (TavolinResources::namedResourceList[i], size))
            return juce::MemoryBlock (data, (size_t) size);
    }

    return {};
}
}
