/*
 * Encrypts secrets with AES-256-GCM under a 32-byte key file, and converts blobs to and from
 * Base64. loadKey reads the key, or creates it once and races safely with other processes through
 * a temporary file and link. A blob is one format byte, a 12-byte IV, the ciphertext and a 16-byte
 * tag, and a fixed associated-data string is fed into both directions.
 */
#include "platform/data_protection.hpp"

#include "platform/file_io.hpp"
#include "platform/program_folder.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace bc {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kIvSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::uint8_t kFormat = 1;
// Authenticated but not stored, so it must be identical when encrypting and decrypting or every
// blob fails to open.
constexpr std::string_view kAad = "Brindlecove protected data";

// Wipes the key from memory when it goes out of use.
struct Key {
    std::array<std::uint8_t, kKeySize> bytes{};
    // The key is wiped on every return path, including failures, because each Key is a local
    // object.
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

enum class KeyRead { Ok, Missing, Bad };

// Retries reads cut short by a signal; an end of file before `size` bytes counts as failure.
bool readAll(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

KeyRead readKey(const std::string& path, Key& key) {
    // O_NOFOLLOW refuses a key path that is a symbolic link. Only ENOENT means Missing; any other
    // open error is Bad, so it never leads to a new key.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? KeyRead::Missing : KeyRead::Bad;
    }
    struct stat st {};
    // Only a regular file of exactly 32 bytes is taken as a key.
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    st.st_size == static_cast<off_t>(kKeySize) &&
                    readAll(fd, key.bytes.data(), kKeySize);
    ::close(fd);
    return ok ? KeyRead::Ok : KeyRead::Bad;
}

// The key is written whole under a temporary name and then linked to its final name, which
// fails when another process got there first; that process's key is then the one used.
bool createKey(const std::string& path, Key& key) {
    std::error_code ec;
    // The error is ignored: if the folder still does not exist, mkostemp below fails and the
    // function returns false.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (RAND_bytes(key.bytes.data(), static_cast<int>(kKeySize)) != 1) {
        return false;
    }
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Permissions are narrowed before the key bytes are written, and fsync runs before the link,
    // so the final name never shows a partly written key.
    const bool written =
        ::fchmod(fd, 0600) == 0 && WriteAll(fd, key.bytes.data(), kKeySize) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        return false;
    }
    const int linked = ::link(temp.c_str(), path.c_str());
    // Saved before unlink, which may overwrite errno.
    const int linkError = errno;
    ::unlink(temp.c_str());
    if (linked == 0) {
        return true;
    }
    if (linkError == EEXIST) {
        // Another process linked first; its key replaces the random bytes made here, so both
        // processes use the same key.
        return readKey(path, key) == KeyRead::Ok;
    }
    if (linkError == EPERM || linkError == ENOTSUP || linkError == EOPNOTSUPP) {
        // No hard links on this file system: create the final name exclusively instead.
        const int out =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            return errno == EEXIST && readKey(path, key) == KeyRead::Ok;
        }
        const bool ok = WriteAll(out, key.bytes.data(), kKeySize) && ::fsync(out) == 0;
        ::close(out);
        // The partial file is removed so a later readKey does not find a short key and report Bad
        // for good.
        if (!ok) {
            ::unlink(path.c_str());
        }
        return ok;
    }
    return false;
}

bool loadKey(Key& key, bool create) {
    const std::string path = MachineKeyPath();
    switch (readKey(path, key)) {
    case KeyRead::Ok:
        return true;
    case KeyRead::Missing:
        // Only ProtectData asks for creation; a new key could not open blobs made under an earlier
        // one.
        return create && createKey(path, key);
    case KeyRead::Bad:
        break; // never replaced: it may be what the stored secrets need
    }
    return false;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const auto* u8(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

} // namespace

// An empty text gives an empty blob and never touches the key file.
bool ProtectData(std::string_view plain, std::vector<std::uint8_t>& blob) {
    blob.clear();
    if (plain.empty()) {
        return true;
    }
    Key key;
    if (!loadKey(key, true)) {
        return false;
    }
    Ctx ctx(EVP_CIPHER_CTX_new());
    // Sized for the whole blob: 5 plaintext bytes give 1 + 12 + 5 + 16 = 34 bytes.
    std::vector<std::uint8_t> out(1 + kIvSize + plain.size() + kTagSize);
    out[0] = kFormat;
    std::uint8_t* iv = out.data() + 1;
    std::uint8_t* cipher = iv + kIvSize;
    int len = 0;
    int finalLen = 0;
    // The associated data goes in first with a null output. GCM emits as many bytes as it takes,
    // so the length check confirms that ciphertext fills exactly the space before the tag.
    const bool ok =
        ctx && RAND_bytes(iv, static_cast<int>(kIvSize)) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), iv) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(kAad), static_cast<int>(kAad.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), cipher, &len, u8(plain), static_cast<int>(plain.size())) ==
            1 &&
        EVP_EncryptFinal_ex(ctx.get(), cipher + len, &finalLen) == 1 &&
        static_cast<std::size_t>(len + finalLen) == plain.size() &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            cipher + plain.size()) == 1;
    if (!ok) {
        return false;
    }
    // `blob` stays cleared on any failure.
    blob = std::move(out);
    return true;
}

bool UnprotectData(std::span<const std::uint8_t> blob, std::string& plain) {
    plain.clear();
    if (blob.empty()) {
        return true;
    }
    // At most 29 bytes would leave no ciphertext, so such a blob is rejected together with a wrong
    // format byte or one over 16 MiB.
    if (blob.size() <= 1 + kIvSize + kTagSize || blob[0] != kFormat || blob.size() > (1u << 24)) {
        return false;
    }
    Key key;
    if (!loadKey(key, false)) {
        return false;
    }
    const std::uint8_t* iv = blob.data() + 1;
    const std::uint8_t* cipher = iv + kIvSize;
    const std::size_t cipherSize = blob.size() - 1 - kIvSize - kTagSize;
    // The tag is copied because the SET_TAG call takes a writable pointer.
    std::vector<std::uint8_t> tag(cipher + cipherSize, cipher + cipherSize + kTagSize);
    std::string out(cipherSize, '\0');
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int finalLen = 0;
    // The tag is set before DecryptFinal_ex, which checks it; a wrong key or any altered byte
    // fails there.
    const bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), iv) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(kAad), static_cast<int>(kAad.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, cipher,
                          static_cast<int>(cipherSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len,
                            &finalLen) == 1;
    if (!ok) {
        // Output already written from a blob that failed its check is wiped before it is dropped.
        OPENSSL_cleanse(out.data(), out.size());
        return false;
    }
    plain = std::move(out);
    return true;
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    // Four output characters per three bytes plus one for the terminating NUL that EVP_EncodeBlock
    // writes: 4 bytes give 8 + 1.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    // Drops the NUL; a negative result gives an empty string.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

bool base64Decode(std::string_view text, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    std::string clean;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            clean.push_back(c);
        }
    }
    if (clean.empty()) {
        return true;
    }
    // After white space is removed the text must be whole groups of four characters, at most 64 Mi
    // characters.
    if (clean.size() % 4 != 0 || clean.size() > (1u << 26)) {
        return false;
    }
    std::size_t padding = 0;
    // EVP_DecodeBlock returns three bytes for each group, padding included, so the padding is
    // counted here and subtracted: "QQ==" decodes to 3 bytes, less 2, giving 1.
    while (padding < 2 && clean[clean.size() - 1 - padding] == '=') {
        ++padding;
    }
    bytes.resize(clean.size() / 4 * 3);
    const int n =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                        static_cast<int>(clean.size()));
    if (n < 0 || static_cast<std::size_t>(n) < padding) {
        bytes.clear();
        return false;
    }
    bytes.resize(static_cast<std::size_t>(n) - padding);
    return true;
}

} // namespace bc
