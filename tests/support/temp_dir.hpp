#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bc::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder as the engine writes folders: with a trailing "/".
    std::string str() const { return path_.string() + "/"; }
    std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

    // Writes a file (and its folders) relative to the folder.
    std::filesystem::path write(std::string_view rel, std::string_view content) const;
    std::string read(std::string_view rel) const;

private:
    std::filesystem::path path_;
};

} // namespace bc::test
