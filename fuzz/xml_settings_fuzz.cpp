// Feeds arbitrary documents to the settings-file reader. Whatever it accepts must write out a
// document that it accepts again with the same number of sets.
#include "platform/program_folder.hpp"
#include "settings/settings.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

std::string& dataFolder() {
    static std::string folder;
    return folder;
}

void removeDataFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dataFolder(), ignored);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Keep the machine key (made when passwords are written back) out of the real folder.
    char folder[] = "/tmp/bc_xml_fuzz.XXXXXX";
    if (!mkdtemp(folder)) {
        std::abort();
    }
    dataFolder() = folder;
    std::atexit(removeDataFolder);
    bc::SetDataDir(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bc::TSettings settings;
    if (!settings.loadFromXmlText(std::string_view(reinterpret_cast<const char*>(data), size))) {
        return 0;
    }
    std::string document;
    if (!settings.xmlText(document)) {
        return 0; // a key that cannot be made: nothing is written
    }
    bc::TSettings again;
    if (!again.loadFromXmlText(document) || again.BackupSetCount != settings.BackupSetCount ||
        again.Exclusions.size() != settings.Exclusions.size()) {
        std::abort();
    }
    return 0;
}
