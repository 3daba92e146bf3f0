#pragma once

#include <string>
#include <vector>

namespace bc {

// The numbered error and warning messages shown to the user: 0 to 35 are errors, 36 to 40
// warnings.
inline constexpr int kErrorMessageCount = 41;
inline constexpr int kFirstWarning = 36;
inline constexpr int kHelpDestination = 1310;

const char* ErrorMessageText(int number);
// The message followed by each detail line after a line break.
std::string ComposeErrorText(int number, const std::vector<std::string>& details);

} // namespace bc
