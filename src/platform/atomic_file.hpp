#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bc {

// Replaces the file at path with content so that the name always holds either the old or the
// whole new file: the content goes to a temporary name in the same folder, is flushed, and is
// renamed over the old file. A new file gets mode 0600, a replaced one keeps its mode.
// On failure, error (when given) says why and the old file is untouched.
bool writeFileAtomically(const std::string& path, std::string_view content,
                         std::string* error = nullptr);

enum class ReadFileStatus { Ok, NotFound, NotRegular, TooLarge, Failed };

// Reads a whole regular file of at most maxBytes. A FIFO or device is refused, not waited on.
ReadFileStatus readWholeFile(const std::string& path, std::size_t maxBytes, std::string& content);

} // namespace bc
