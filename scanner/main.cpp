#include <juce_core/juce_core.h>

// Placeholder until the scanner is written: reports a usage error so a host treats it as a failed scan.
int main (int, char**)
{
    return 2;
}
