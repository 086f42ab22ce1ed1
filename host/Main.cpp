#include "host/DuomereApplication.h"

START_JUCE_APPLICATION (tavolin::DuomereApplication)
