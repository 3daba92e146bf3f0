#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bc {

// Protects secrets (the destination passwords) for storage on this machine: AES-256-GCM under
// a random key kept in MachineKeyPath() (mode 0600, made on first use). A blob is only
// readable where that key is. The empty text protects to the empty blob.

// False when the key cannot be read or made; nothing is stored in clear then.
bool ProtectData(std::string_view plain, std::vector<std::uint8_t>& blob);
// False when the blob was not made with this machine's key, or was altered.
bool UnprotectData(std::span<const std::uint8_t> blob, std::string& plain);

std::string base64Encode(std::span<const std::uint8_t> bytes);
// False when the text is not Base64 (white space is allowed around it).
bool base64Decode(std::string_view text, std::vector<std::uint8_t>& bytes);

} // namespace bc
