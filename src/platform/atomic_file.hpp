#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace bc {

// Writes a file under a temporary name in the same folder and renames it over the final name
// only once it is complete and flushed, so the final name always holds the old or the whole
// new content, even after a crash. The temporary file is removed unless Commit succeeded.
// Every call returns 0 or an errno value (errno is set as well).
class AtomicFileWriter {
public:
    explicit AtomicFileWriter(std::string path);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Creates "<name>.tmpXXXXXX" beside the final name: O_EXCL, mode 0600.
    int Open();
    int Write(std::string_view data);
    // fsync, close, rename into place, then fsync the folder (best effort: the rename has
    // already happened). On failure the final name is untouched.
    int Commit();
    // Removes the temporary file; the final name is untouched.
    void Discard();
    // The mode the file will have (the temporary file starts with 0600).
    int SetMode(mode_t mode);

    const std::string& TempPath() const { return tempPath_; }

private:
    int fail(int error);

    std::string path_;
    std::string tempPath_;
    int fd_ = -1;
};

// Reads a regular file in pieces, not following a link at its last element; anything else
// (a folder, a FIFO, a device) fails to open with EINVAL.
class FileReader {
public:
    FileReader() = default;
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // 0 or an errno value.
    int Open(const std::string& path);
    // Bytes read, 0 at the end, -1 with errno set.
    ssize_t Read(char* buffer, std::size_t size);

private:
    int fd_ = -1;
};

// The whole of `content` through an AtomicFileWriter. A new file gets mode 0600, a replaced
// one keeps its mode; a path that is not a regular file is refused. On failure, error (when
// given) says why and the old file is untouched.
bool writeFileAtomically(const std::string& path, std::string_view content,
                         std::string* error = nullptr);

enum class ReadFileStatus { Ok, NotFound, NotRegular, TooLarge, Failed };

// Reads a whole regular file of at most maxBytes. A FIFO or device is refused, not waited on.
ReadFileStatus readWholeFile(const std::string& path, std::size_t maxBytes, std::string& content);

} // namespace bc
