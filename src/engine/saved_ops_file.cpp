#include "engine/saved_ops_file.hpp"
namespace bc {
bool SaveOpsToFile(const TBackupOpList&, const std::string&) {
    return false;
}
void LoadOpsFromFile(TBackupOpList&, const std::string&) {}
} // namespace bc
