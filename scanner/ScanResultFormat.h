#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** The scanner's result file, written by QuorvanePluginScanner and read by the host's scan runner:
    root "PLUGIN_SCAN_RESULTS", an optional "error" attribute, one "PLUGIN" child per description. */
namespace tavolin::scan
{
inline constexpr const char* resultRootTag = "PLUGIN_SCAN_RESULTS";
inline constexpr const char* errorAttribute = "error";

std::unique_ptr<juce::XmlElement> createScanResultXml (const juce::OwnedArray<juce::PluginDescription>& found,
                                                       const juce::String& error);

/** Writes the document in JUCE's default XML text format (declaration, two-space indent, CR LF)
    to a hidden temporary file beside the target and then moves it over the target.
    JUCE's own XmlElement::writeTo ignores a short write when the stream is flushed, which leaves a
    truncated document in place; here the written size is checked, so the target is either replaced
    whole or left as it was. Returns true when the target now holds the whole document. */
bool writeXmlDocumentWhole (const juce::XmlElement& document, const juce::File& target);
}
