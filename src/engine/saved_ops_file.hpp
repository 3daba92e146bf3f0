#pragma once

#include "engine/backup_op.hpp"

#include <string>

namespace bc {
bool SaveOpsToFile(const TBackupOpList& list, const std::string& path);
void LoadOpsFromFile(TBackupOpList& list, const std::string& path);
} // namespace bc
