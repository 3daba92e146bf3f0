/*
 * Checks a finished copy by computing an MD5 digest of both source and target with OpenSSL's EVP
 * interface and comparing them. md5OfFile opens without following links, accepts only a regular
 * file, and reads it in kCopyBufferSize blocks until end of file. Its result separates an open
 * failure from a read or digest failure, and VerifyCopy logs each case per side before answering
 * false.
 */
#include "files/safe_copy.hpp"
#include "log/log.hpp"
#include "platform/file_io.hpp"

#include <array>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>

namespace bc {
namespace {

using Md5Digest = std::array<unsigned char, 16>;

enum class DigestResult { ok, openError, readError };

DigestResult md5OfFile(const std::string& path, Md5Digest& digest) {
    // O_NONBLOCK keeps the open from waiting on a FIFO; the S_ISREG test below then rejects such a
    // file anyway.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        return DigestResult::openError;
    }
    struct stat st {};
    // A failed fstat or a non-regular file counts as readError, so it is logged as an "exception"
    // and not as an open error.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return DigestResult::readError;
    }
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                      &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        return DigestResult::readError;
    }
    const auto buffer = std::make_unique<unsigned char[]>(kCopyBufferSize);
    for (;;) {
        const ssize_t got = ReadRetry(fd.get(), buffer.get(), kCopyBufferSize);
        if (got < 0) {
            return DigestResult::readError;
        }
        if (got == 0) {
            break;
        }
        if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(got)) != 1) {
            return DigestResult::readError;
        }
    }
    unsigned int length = 0;
    // MD5 yields 16 bytes; checking the length ensures that the whole digest array was filled
    // before it is compared.
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
        return DigestResult::readError;
    }
    return DigestResult::ok;
}

} // namespace

bool VerifyCopy(const std::string& source, const std::string& target) {
    Md5Digest sourceDigest{};
    // The source is hashed first; when it fails, the target is never opened.
    switch (md5OfFile(source, sourceDigest)) {
    case DigestResult::openError:
        LogMessage(lcUtilFile, 1, false, "Verify: Source file open error, Path=%s", source);
        return false;
    case DigestResult::readError:
        LogMessage(lcUtilFile, 1, false, "Verify: Source File exception, Path=%s", source);
        return false;
    case DigestResult::ok:
        break;
    }
    Md5Digest targetDigest{};
    switch (md5OfFile(target, targetDigest)) {
    case DigestResult::openError:
        LogMessage(lcUtilFile, 1, false, "Verify: Dest file open error, Path=%s", target);
        return false;
    case DigestResult::readError:
        LogMessage(lcUtilFile, 1, false, "Verify: Dest File exception, Path=%s", target);
        return false;
    case DigestResult::ok:
        break;
    }
    // std::array equality compares all 16 bytes.
    return sourceDigest == targetDigest;
}

} // namespace bc
