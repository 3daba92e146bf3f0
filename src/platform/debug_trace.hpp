#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace bc {

// Diagnostic traces for a developer ("BC:..." texts). They go to stderr when the program was
// started with --debug, and to a capturing sink when a test installs one; otherwise nowhere.
void DebugTrace(std::string_view text);

// Lets callers skip building a trace text nobody will see.
bool DebugTracesOn();

// --debug: traces to stderr.
void SetDebugTraces(bool enabled);

// Tests: every trace is also handed to `sink` (empty function removes it). The sink is called
// under an internal lock, so it must not trace itself.
using DebugTraceSink = std::function<void(std::string_view)>;
void SetDebugTraceSink(DebugTraceSink sink);

} // namespace bc
