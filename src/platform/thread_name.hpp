#pragma once

namespace bc {

// Names the calling thread for debuggers and `ps -L`; Linux keeps the first 15 bytes.
void setCurrentThreadName(const char* name);

} // namespace bc
