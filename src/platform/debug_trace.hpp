#pragma once

#include <functional>
#include <string_view>

namespace bc {

// Diagnostic traces ("BC:..."), the counterpart of a debugger's output window. They go to
// stderr once enabled (--debug) and to a test's sink when one is installed; otherwise nowhere.
void DebugTrace(std::string_view text);

void SetDebugTraceToStderr(bool enabled);

using DebugTraceSink = std::function<void(std::string_view)>;
// Installs a sink that sees every trace (tests); an empty function removes it.
void SetDebugTraceSink(DebugTraceSink sink);

} // namespace bc
