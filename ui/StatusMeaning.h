#pragma once

namespace tavolin
{
/** What a status-line message means. Code below the window reports only this; the window alone
    decides how each meaning looks (palette::forStatus). */
enum class StatusMeaning
{
    ready,   // something finished and works
    working, // work is under way
    warning, // the user should look, nothing failed for good
    error,   // something failed
    neutral  // plain information
};
}
