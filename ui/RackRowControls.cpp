#include "ui/RackRowControls.h"

namespace tavolin
{
RackRowControls::RackRowControls() = default;
}
