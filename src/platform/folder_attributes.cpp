#include "platform/folder_attributes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bc {

bool CopyFolderAttributes(const std::string& source, const std::string& target) {
    struct stat st {};
    if (stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    const int fd = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    if (geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0) {
        ok = false;
    }
    // Read-only is not copied: the engine must still be able to write into the folder.
    if (fchmod(fd, (st.st_mode & 07777) | S_IWUSR) != 0) {
        ok = false;
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(fd, times) != 0) {
        ok = false;
    }
    close(fd);
    return ok;
}

} // namespace bc
