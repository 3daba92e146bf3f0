#pragma once

namespace bc {

// The safe copy asks this between blocks while UsePerfCounters is on, so that copying yields
// to other disk work. The engine installs its disk-activity monitor here; the file services
// cannot depend on the engine themselves.
using TCopyThrottle = void (*)();

void SetCopyThrottle(TCopyThrottle throttle);
// Calls the installed throttle, if any.
void CopyThrottle();

} // namespace bc
