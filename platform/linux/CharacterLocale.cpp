#include "platform/CharacterLocale.h"

#include <clocale>
#include <cstring>

namespace tavolin::platform
{
void useUtf8CharacterLocale()
{
    // Only LC_CTYPE: numbers must keep formatting with a dot whatever the user's locale says.
    if (const char* current = std::setlocale (LC_CTYPE, nullptr);
        current != nullptr && (std::strstr (current, "UTF-8") != nullptr || std::strstr (current, "utf8") != nullptr))
        return;

    if (std::setlocale (LC_CTYPE, "") != nullptr)
    {
        const char* chosen = std::setlocale (LC_CTYPE, nullptr);
        if (chosen != nullptr && (std::strstr (chosen, "UTF-8") != nullptr || std::strstr (chosen, "utf8") != nullptr))
            return;
    }

    std::setlocale (LC_CTYPE, "C.UTF-8");
}
}
