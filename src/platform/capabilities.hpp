#pragma once

#include <initializer_list>

namespace bc {

// Raises (or lowers) capabilities in the calling thread's effective set. Raising works only
// for capabilities in the permitted set; the answer is true when every one is now as asked.
// Linux capabilities belong to a thread: threads created afterwards inherit the change, so
// raise them on the main thread before other threads start.
bool setEffectiveCapabilities(std::initializer_list<int> caps, bool enable);

// Whether `cap` is in the calling thread's permitted / effective set.
bool hasPermittedCapability(int cap);
bool hasEffectiveCapability(int cap);

} // namespace bc
