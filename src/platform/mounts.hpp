#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bc {

// One line of /proc/self/mountinfo, with the octal escapes (\040 etc.) decoded.
struct TMountEntry {
    int mountId = 0;
    int parentId = 0;
    unsigned devMajor = 0;
    unsigned devMinor = 0;
    std::string root;       // the folder of the file system that is mounted
    std::string mountPoint; // where it is mounted
    std::string options;    // per-mount options ("rw,nosuid,...")
    std::string fsType;     // "ext4", "cifs", "btrfs", ...
    std::string source;     // "/dev/sda1", "//server/share", ...
    std::string superOptions;
};

// Decodes the kernel's octal escapes ("\040" for a space, "\134" for a backslash); an escape
// that is not three octal digits stays as written.
std::string UnescapeMountField(std::string_view field);
// False for a malformed line (too few fields, no " - " separator, bad numbers).
bool ParseMountInfoLine(std::string_view line, TMountEntry& out);
// Every well-formed line, in the file's order (later lines sit on top of earlier ones);
// malformed lines are passed over.
std::vector<TMountEntry> ParseMountInfo(std::string_view text);
// Reads the mount table of this process; false when it cannot be read.
bool ReadMountInfo(std::vector<TMountEntry>& out);
// Tests point the reader at a recorded table; empty restores /proc/self/mountinfo.
void SetMountInfoPath(const std::string& path);

// The mounting that network locations need. The program uses the system runner; tests
// install a recorder so that no real CIFS mount is made.
class IMountRunner {
public:
    virtual ~IMountRunner() = default;
    // Mounts the CIFS share `source` ("//server/share") on the existing folder `target`,
    // reading user name and password from `credentialsFile`. 0 or an errno value.
    virtual int MountCifs(const std::string& source, const std::string& target,
                          const std::string& credentialsFile) = 0;
    // Unmounts `target`, forcing it when busy. 0 or an errno value.
    virtual int Unmount(const std::string& target) = 0;
};

// mount.cifs started with an argument vector (never a shell) and umount2(2).
IMountRunner& SystemMountRunner();

} // namespace bc
