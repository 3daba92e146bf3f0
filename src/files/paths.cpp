/*
 * Maps "//server/share/..." network paths to and from the local folders where those CIFS shares
 * are mounted, and mounts and unmounts shares below a configurable mount root. It also supplies
 * the path helpers the engine builds on: attributes, destination paths, upper-case matching,
 * exclusions, writability probes, disk usage and file-time conversion. Network lookups split a
 * path into server, share and rest, then read the mount table afresh through ReadMountInfo on each
 * call. They prefer the mount made under NetworkMountRoot over any other CIFS mount of the same
 * share. The mount root and the mount runner are shared settings guarded by gConfigMutex.
 */
#include "files/paths.hpp"

#include "files/versions.hpp"
#include "platform/debug_trace.hpp"
#include "platform/file_system.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace bc {
namespace {

std::mutex gConfigMutex;
std::string gMountRoot = "/run/brindlecove/mnt/";
IMountRunner* gRunner = nullptr;

// The lock covers only the choice of runner, with SystemMountRunner() used when none is set. The
// chosen runner is called after the lock has been released.
IMountRunner& mountRunner() {
    std::lock_guard lock(gConfigMutex);
    return gRunner != nullptr ? *gRunner : SystemMountRunner();
}

// A network location "//server/share/rest" taken apart. `rest` is empty or begins with "/".
struct NetworkPath {
    std::string server;
    std::string share;
    std::string rest;
};

bool isNetworkPath(std::string_view path) {
    return path.starts_with("//");
}

bool validNameElement(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('\0') == std::string_view::npos;
}

// Example: "//srv/docs/a/b" gives server "srv", share "docs" and rest "/a/b"; "//srv/docs" gives
// an empty rest. "//srv", "//srv//x", "//./docs" and any part holding a NUL are refused.
std::optional<NetworkPath> splitNetworkPath(std::string_view path) {
    if (!isNetworkPath(path)) {
        return std::nullopt;
    }
    path.remove_prefix(2);
    const std::size_t serverEnd = path.find('/');
    if (serverEnd == std::string_view::npos) {
        return std::nullopt;
    }
    NetworkPath np;
    np.server = std::string(path.substr(0, serverEnd));
    path.remove_prefix(serverEnd + 1);
    const std::size_t shareEnd = path.find('/');
    np.share = std::string(path.substr(0, shareEnd));
    if (shareEnd != std::string_view::npos) {
        np.rest = std::string(path.substr(shareEnd));
    }
    if (!validNameElement(np.server) || !validNameElement(np.share)) {
        return std::nullopt;
    }
    return np;
}

bool isCifs(const TMountEntry& m) {
    return m.fsType == "cifs" || m.fsType == "smb3" || m.fsType == "smbfs";
}

// ASCII case folding is enough for server and share names as the kernel shows them.
bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) {
            return false;
        }
    }
    return true;
}

// "//server/share" of a mount, with backslashes as slashes and no trailing slash.
std::string normalisedSource(const TMountEntry& m) {
    std::string s = m.source;
    for (char& c : s) {
        if (c == '\\') {
            c = '/';
        }
    }
    // The size check always leaves at least "//", so a source made only of slashes is never cut
    // down to nothing.
    while (s.size() > 2 && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

std::string ourMountPoint(const NetworkPath& np) {
    return NetworkMountRoot() + np.server + "/" + np.share;
}

// The topmost entry mounted exactly at mountPoint.
const TMountEntry* topMountAt(const std::vector<TMountEntry>& mounts, std::string_view mountPoint) {
    // Each match overwrites the previous one, so when several mounts share one mount point, the
    // one listed last is returned.
    const TMountEntry* found = nullptr;
    for (const auto& m : mounts) {
        if (m.mountPoint == mountPoint) {
            found = &m;
        }
    }
    return found;
}

// Where //server/share is mounted: our own mount first, else the first CIFS mount of it.
std::optional<std::string> shareMountPoint(const NetworkPath& np,
                                           const std::vector<TMountEntry>& mounts) {
    const std::string wanted = "//" + np.server + "/" + np.share;
    const std::string ours = ourMountPoint(np);
    const TMountEntry* top = topMountAt(mounts, ours);
    // Our own mount point counts only when what sits on top of it is a CIFS mount of this very
    // share, compared without case. Another share or file system mounted there is not taken.
    if (top != nullptr && isCifs(*top) && equalNoCase(normalisedSource(*top), wanted)) {
        return ours;
    }
    // Otherwise a mount made elsewhere qualifies only when it mounts the whole share (root "/")
    // and nothing else is mounted over its mount point. A mounted subfolder or a covered mount
    // therefore never stands for the share.
    for (const auto& m : mounts) {
        if (isCifs(m) && m.root == "/" && equalNoCase(normalisedSource(m), wanted) &&
            topMountAt(mounts, m.mountPoint) == &m) {
            return m.mountPoint;
        }
    }
    return std::nullopt;
}

const TMountEntry* longestPrefixMount(const std::vector<TMountEntry>& mounts,
                                      std::string_view path) {
    const TMountEntry* best = nullptr;
    for (const auto& m : mounts) {
        if (IsPathWithin(path, m.mountPoint) &&
            (best == nullptr || m.mountPoint.size() >= best->mountPoint.size())) {
            best = &m;
        }
    }
    return best;
}

std::string stripTrailingSlashes(std::string_view path) {
    // One character is always kept, so "/" and "///" both give "/".
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    return std::string(path);
}

// The C.UTF-8 locale object, made once; null where the C library has none.
locale_t utf8Locale() {
    // The locale is made on the first call and kept for the process; static initialisation runs
    // only once, even when several threads call at the same time.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

// Decodes one UTF-8 sequence at text[i]; 0 when it is not a valid one.
char32_t decodeUtf8(std::string_view text, std::size_t i, std::size_t& length) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
        length = 1;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    // The last continuation byte must lie inside the text. When a two-byte lead is the final byte,
    // i + 1 equals the size and 0 is returned.
    if (i + static_cast<std::size_t>(extra) >= text.size()) {
        return 0;
    }
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, values beyond U+10FFFF and surrogates are rejected. For example, the bytes
    // C0 80 decode to 0, which is below the two-byte minimum of 0x80.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    length = static_cast<std::size_t>(extra) + 1;
    return cp;
}

void encodeUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The extension of the last element, without its dot; empty when it has none.
std::string_view extensionOf(std::string_view path) {
    // Examples: "/a/b.tar.gz" gives "gz"; "/a.b/c" gives "" because only the last element is
    // looked at; "/a/.profile" gives "profile".
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// Names are BCTEST, then eight upper-case hex digits of one random 32-bit value with the top
// nibble first, then ".tmp". Each thread seeds its own generator once.
std::string probeName() {
    thread_local std::mt19937 rng(std::random_device{}() ^
                                  static_cast<unsigned>(getpid()) * 2654435761u);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name = "BCTEST";
    std::uint32_t value = rng();
    for (int i = 0; i < 8; ++i) {
        name.push_back(kHex[(value >> 28) & 0xF]);
        value <<= 4;
    }
    return name + ".tmp";
}

} // namespace

// Attributes come from lstat, so a link is described as itself (faReparsePoint) and never as its
// target. Anything that is not a folder, link or regular file counts as a device. Returns false
// and leaves attrs untouched when the path cannot be read.
bool GetPathAttributes(const std::string& sysPath, std::uint32_t& attrs) {
    struct stat st {};
    if (lstat(sysPath.c_str(), &st) != 0) {
        return false;
    }
    attrs = 0;
    if (S_ISDIR(st.st_mode)) {
        attrs |= faDirectory;
    } else if (S_ISLNK(st.st_mode)) {
        attrs |= faReparsePoint;
    } else if (!S_ISREG(st.st_mode)) {
        attrs |= faDevice;
    }
    // Links are never read-only, whatever their own mode bits say.
    if ((st.st_mode & S_IWUSR) == 0 && !S_ISLNK(st.st_mode)) {
        attrs |= faReadOnly;
    }
    const std::string trimmed = stripTrailingSlashes(sysPath);
    const std::size_t slash = trimmed.rfind('/');
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view(trimmed)
                                      : std::string_view(trimmed).substr(slash + 1);
    // Example: "/home/u/.cache/" trims to "/home/u/.cache", whose name ".cache" is hidden; "." and
    // ".." are not.
    if (name.size() > 1 && name.front() == '.' && name != "..") {
        attrs |= faHidden;
    }
    // faNormal is set only when no other attribute applies, as for a writable regular file with a
    // plain name.
    if (attrs == 0) {
        attrs = faNormal;
    }
    return true;
}

// Local paths pass through unchanged. Example with the default mount root: "//srv/docs/a.txt",
// with our mount of //srv/docs in place, gives "/run/brindlecove/mnt/srv/docs/a.txt".
std::string ToLongPath(std::string_view path) {
    if (!isNetworkPath(path)) {
        return std::string(path);
    }
    // A path that cannot be resolved to a mounted share maps to kOfflinePath followed by the path
    // without its "//". This covers a malformed path and an unreadable mount table as well.
    const std::string offline = std::string(kOfflinePath) + std::string(path.substr(2));
    const auto np = splitNetworkPath(path);
    if (!np) {
        return offline;
    }
    std::vector<TMountEntry> mounts;
    if (!ReadMountInfo(mounts)) {
        return offline;
    }
    const auto mountPoint = shareMountPoint(*np, mounts);
    if (!mountPoint) {
        return offline;
    }
    // For a share mounted at "/", plain joining would give a path starting with "//", which reads
    // as a network path again.
    if (*mountPoint == "/") {
        return np->rest.empty() ? "/" : np->rest;
    }
    return *mountPoint + np->rest;
}

// This reverses ToLongPath for our own mounts only: "<mount root>srv/docs/a" becomes
// "//srv/docs/a". It goes by the prefix alone, not by whether a share is mounted there. A path
// that does not split into server and share, such as the root itself or "<mount root>srv", is
// returned unchanged.
std::string FromLongPath(std::string_view path) {
    const std::string root = NetworkMountRoot();
    if (!path.starts_with(root)) {
        return std::string(path);
    }
    const std::string candidate = "//" + std::string(path.substr(root.size()));
    return splitNetworkPath(candidate) ? candidate : std::string(path);
}

std::string MakeDestPath(std::string_view root, std::string_view file, std::string_view dest,
                         bool useFullPath) {
    std::string out(dest);
    if (!out.empty() && out.back() != '/') {
        out.push_back('/');
    }
    if (useFullPath) {
        if (isNetworkPath(file)) {
            // Full-path mode keeps the whole source path below dest: "//srv/docs/x" goes to
            // "<dest>/srv/docs/x" and "/home/u/f" to "<dest>/home/u/f". A relative or malformed
            // source gives an empty result.
            return splitNetworkPath(file) ? out + std::string(file.substr(2)) : std::string();
        }
        if (!file.starts_with('/')) {
            return {};
        }
        return out + std::string(file.substr(1));
    }
    std::string_view r = root;
    if (r.ends_with('/')) {
        r.remove_suffix(1);
    }
    // The file must lie under the root (or be the root), so that nothing outside the root's
    // own folder on the destination is ever named.
    const bool underRoot =
        (root == "/" && file.starts_with('/')) ||
        (!r.empty() && file.starts_with(r) && (file.size() == r.size() || file[r.size()] == '/'));
    // The boundary test means root "/home/u/docs" takes "/home/u/docs/a" but not "/home/u/docsX".
    // An empty result means there is no destination path.
    if (!underRoot) {
        return {};
    }
    // The folder part of the root with its final "/"; for the root "/" that is "/" itself.
    const std::size_t slash = r.rfind('/');
    // The root's own last element is kept: root "/home/u/docs", file "/home/u/docs/a/b" and dest
    // "/bak" give "/bak/docs/a/b". Root "/" drops only the leading slash.
    const std::size_t n = slash == std::string_view::npos ? 1 : slash + 1;
    return out + std::string(file.substr(n));
}

void ExpandShortPath(std::string& /*path*/) {}

// ASCII letters are upper-cased without the locale. Other valid UTF-8 characters go through
// towupper_l under C.UTF-8 when that locale exists and are kept unchanged otherwise. Bytes that
// are not valid UTF-8 are copied as they are. The output's byte length can differ from the input's
// when an upper-case form encodes to a different length.
std::string UpperCasePath(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t loc = utf8Locale();
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A')
                                               : static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t length = 0;
        const char32_t cp = decodeUtf8(text, i, length);
        if (cp == 0) {
            out.push_back(text[i]); // not UTF-8: kept as it is
            ++i;
            continue;
        }
        char32_t upper = cp;
        if (loc != static_cast<locale_t>(0)) {
            upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
        }
        encodeUtf8(upper, out);
        i += length;
    }
    return out;
}

bool IsExcludedPath(std::string_view path) {
    const TSettings& s = Settings();
    return IsExcludedPath(path, s.Exclusions, s.Extensions);
}

bool IsExcludedPath(std::string_view path, const TStringList& exclusions,
                    const TStringList& extensions) {
    // All matching is done on the upper-cased path, so exclusion patterns and extensions match
    // only when they are held in upper case. Extensions are compared whole and without their dot.
    const std::string u = UpperCasePath(path);
    // Recycle bins: a mounted Windows volume's and the freedesktop trash folders. Searched in
    // the whole path, since no drive letter stands in front of them here.
    for (const char* bin : {"/$RECYCLE.BIN/", "/.LOCAL/SHARE/TRASH/", "/.TRASH-"}) {
        if (u.find(bin) != std::string::npos) {
            return true;
        }
    }
    const std::string_view ext = extensionOf(u);
    for (const auto& e : extensions) {
        if (e == ext) {
            return true;
        }
    }
    if (u.find("C:\\WINDOWS\\REPAIR\\BACKUP\\SERVICESTATE") != std::string::npos) {
        return true;
    }
    if (IsVersionFile(u)) {
        return true;
    }
    for (const auto& pattern : exclusions) {
        // An empty entry matches nothing (it would otherwise exclude everything).
        if (!pattern.empty() && u.find(pattern) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// realpath resolves links and "..", so the mount found is the one the data really lands on. When
// the path does not exist yet, the trimmed text is matched as it stands. Anything that does not
// map to an absolute path gives nullopt.
std::optional<TMountEntry> DestinationMount(std::string_view path) {
    std::string sys = ToLongPath(path);
    if (sys.empty() || sys.front() != '/') {
        return std::nullopt;
    }
    char resolved[PATH_MAX];
    if (realpath(sys.c_str(), resolved) != nullptr) {
        sys = resolved;
    } else {
        sys = stripTrailingSlashes(sys);
    }
    std::vector<TMountEntry> mounts;
    if (!ReadMountInfo(mounts)) {
        return std::nullopt;
    }
    const TMountEntry* m = longestPrefixMount(mounts, sys);
    if (m == nullptr) {
        return std::nullopt;
    }
    return *m;
}

bool IsFolderWritable(std::string_view folder, std::string_view expectedMount) {
    const std::string sys = ToLongPath(folder);
    struct stat st {};
    if (sys.empty() || stat(sys.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    // When expectedMount is given, the folder must still lie on that mount point, compared without
    // trailing slashes. A folder that now belongs to another file system, for example after its
    // disk was unmounted, therefore fails.
    if (!expectedMount.empty()) {
        const auto mount = DestinationMount(sys);
        if (!mount || mount->mountPoint != stripTrailingSlashes(expectedMount)) {
            return false;
        }
    }
    const std::string dir = sys.ends_with('/') ? sys : sys + "/";
    // Writability is proven by creating a probe file exclusively and removing it again. A name
    // clash (EEXIST) tries another random name, up to 100 times; any other error ends the check as
    // not writable.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string probe = dir + probeName();
        const int fd =
            open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            unlink(probe.c_str());
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// Any CIFS mount of the share counts, at any mount point and of any subfolder. This is looser than
// ToLongPath, which needs our own mount or a mount of the whole share.
bool IsShareConnected(std::string_view path) {
    const auto np = splitNetworkPath(path);
    if (!np) {
        DebugTrace("BC:Bad path when checking if connected");
        return false;
    }
    std::vector<TMountEntry> mounts;
    if (!ReadMountInfo(mounts)) {
        DebugTrace("BC:Failed to open network resource enumeration");
        return false;
    }
    const std::string wanted = "//" + np->server + "/" + np->share;
    for (const auto& m : mounts) {
        if (isCifs(m) && equalNoCase(normalisedSource(m), wanted)) {
            return true;
        }
    }
    return false;
}

namespace {

// Creates each missing folder of path (below an existing one) and refuses links on the way,
// so that a planted link cannot redirect the mount.
bool makeRealFolders(const std::string& path) {
    // Starting at 1 skips the leading slash, so path must be absolute. Each prefix is created if
    // missing and then checked with lstat, so a link to a folder anywhere on the way fails with
    // ENOTDIR instead of being followed.
    std::size_t pos = 1;
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos) {
            next = path.size();
        }
        const std::string part = path.substr(0, next);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
        struct stat st {};
        if (lstat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        pos = next + 1;
    }
    return true;
}

// rmdir removes only empty folders and its failures are ignored, so a folder still in use stays.
// The mount root itself is never removed.
void removeEmptyMountFolders(const NetworkPath& np) {
    rmdir(ourMountPoint(np).c_str());
    rmdir((NetworkMountRoot() + np.server).c_str());
}

bool hasLineBreak(std::string_view text) {
    // The explicit length of 3 keeps the NUL in the set.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// "DOMAIN\user" and "DOMAIN/user" name a domain account.
std::string credentialsText(std::string_view user, std::string_view password) {
    std::string text;
    const std::size_t sep = user.find_first_of("\\/");
    if (sep != std::string_view::npos) {
        text += "domain=";
        text += user.substr(0, sep);
        text += "\n";
        user.remove_prefix(sep + 1);
    }
    text += "username=";
    text += user;
    text += "\npassword=";
    text += password;
    text += "\n";
    return text;
}

// explicit_bzero is not optimised away, so the secret's bytes are overwritten before the string is
// cleared.
void wipe(std::string& secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

} // namespace

// Returns 0 or an errno-style code: kErrorBadNetName for a malformed path, EPERM when not running
// as root, and EINVAL for a line break or NUL in the credentials.
int ConnectShare(std::string_view path, std::string_view user, std::string_view password) {
    const auto np = splitNetworkPath(path);
    if (!np) {
        return kErrorBadNetName;
    }
    if (geteuid() != 0) {
        return EPERM;
    }
    if (hasLineBreak(user) || hasLineBreak(password)) {
        return EINVAL; // would add lines of its own to the credentials file
    }
    const std::string target = ourMountPoint(*np);
    std::vector<TMountEntry> mounts;
    // A CIFS mount already on top of our mount point is taken as connected, without checking which
    // share it is, and no credentials file is written.
    if (ReadMountInfo(mounts)) {
        const TMountEntry* top = topMountAt(mounts, target);
        if (top != nullptr && isCifs(*top)) {
            return 0;
        }
    }
    if (!makeRealFolders(target)) {
        return errno;
    }
    std::string credPath = NetworkMountRoot() + ".credentials.XXXXXX";
    // The credentials file gets a unique name inside the mount root. It lives only for the mount
    // call and is unlinked afterwards, whether or not mounting worked.
    const int fd = mkostemp(credPath.data(), O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        removeEmptyMountFolders(*np);
        return error;
    }
    fchmod(fd, 0600);
    std::string text = credentialsText(user, password);
    bool written = true;
    // Writes may be partial. EINTR retries, and a zero-byte write counts as a failure so the loop
    // cannot spin.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            written = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The buffer is wiped straight after writing, before the close or the mount can fail.
    wipe(text);
    const int closeRc = close(fd);
    int result = 0;
    if (!written || closeRc != 0) {
        // The errno left by the failed write or close is returned, or EIO when errno is 0.
        result = errno != 0 ? errno : EIO;
    } else {
        result = mountRunner().MountCifs("//" + np->server + "/" + np->share, target, credPath);
    }
    unlink(credPath.c_str());
    if (result != 0) {
        removeEmptyMountFolders(*np);
    }
    return result;
}

// Only a CIFS mount on top of our own mount point is unmounted, and mounts made elsewhere are left
// alone. The folders are removed only after a successful unmount.
void DisconnectShare(std::string_view path) {
    const auto np = splitNetworkPath(path);
    if (!np) {
        return;
    }
    const std::string target = ourMountPoint(*np);
    std::vector<TMountEntry> mounts;
    if (!ReadMountInfo(mounts)) {
        return;
    }
    const TMountEntry* top = topMountAt(mounts, target);
    if (top == nullptr || !isCifs(*top)) {
        return;
    }
    if (mountRunner().Unmount(target) == 0) {
        removeEmptyMountFolders(*np);
    }
}

// Example: with //srv/docs mounted at /mnt/docs, "/mnt/docs/a.txt" maps to "//srv/docs/a.txt".
// When the mount holds subfolder /sub of the share, that root is inserted, giving
// "//srv/docs/sub/a.txt". Paths on non-CIFS mounts, on a mount at "/", or on no mount come back
// unchanged.
std::string ToUniversalPath(std::string_view path) {
    if (path.empty() || path.front() != '/' || isNetworkPath(path)) {
        return std::string(path);
    }
    std::vector<TMountEntry> mounts;
    if (!ReadMountInfo(mounts)) {
        return std::string(path);
    }
    const TMountEntry* m = longestPrefixMount(mounts, path);
    if (m == nullptr || !isCifs(*m) || m->mountPoint == "/") {
        return std::string(path);
    }
    std::string unc = normalisedSource(*m);
    // A mount source that does not split into server and share is never returned as a network
    // path.
    if (!splitNetworkPath(unc + "/")) {
        return std::string(path);
    }
    if (m->root != "/" && !unc.ends_with(m->root)) {
        unc += m->root;
    }
    return unc + std::string(path.substr(m->mountPoint.size()));
}

std::string NetworkMountRoot() {
    std::lock_guard lock(gConfigMutex);
    return gMountRoot;
}

// An empty root restores the default. A trailing slash is always added because callers join the
// root directly with "server/share" text.
void SetNetworkMountRoot(const std::string& root) {
    std::lock_guard lock(gConfigMutex);
    gMountRoot = root.empty() ? "/run/brindlecove/mnt/" : root;
    if (gMountRoot.back() != '/') {
        gMountRoot.push_back('/');
    }
}

// Passing nullptr goes back to SystemMountRunner.
void SetMountRunner(IMountRunner* runner) {
    std::lock_guard lock(gConfigMutex);
    gRunner = runner;
}

bool IsNtfsVolume(std::string_view path) {
    return FileSystemMagic(ToLongPath(path)) == kBtrfsMagic;
}

int UsedSpacePercent(std::string_view folder) {
    std::uint64_t total = 0;
    std::uint64_t avail = 0;
    if (!DiskSpace(ToLongPath(folder), total, avail) || total == 0) {
        return 0;
    }
    // 128-bit arithmetic keeps avail * 100 from overflowing. The free share is rounded down, so
    // 33.9 % free reports 67 % used. An unknown or zero total gives 0.
    const auto freePercent =
        static_cast<std::uint64_t>(static_cast<unsigned __int128>(avail) * 100 / total);
    return freePercent >= 100 ? 0 : static_cast<int>(100 - freePercent);
}

// Example: tv_sec 1 and tv_nsec 250 give 10000002 + kEpochDelta, and the remaining 50 ns are
// dropped. Values beyond the 64-bit range are clamped, not wrapped.
std::int64_t FileTimeFromTimespec(const struct timespec& ts) {
    // 100 ns units between 1601-01-01 and 1970-01-01.
    constexpr __int128 kEpochDelta = 116444736000000000;
    const __int128 value =
        static_cast<__int128>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + kEpochDelta;
    if (value > INT64_MAX) {
        return INT64_MAX;
    }
    if (value < INT64_MIN) {
        return INT64_MIN;
    }
    return static_cast<std::int64_t>(value);
}

// Returns -1 when a is more than 30 s later than b, 1 when b is more than 30 s later than a, and 0
// otherwise. For example, a = b + 300000001 gives -1, while a = b + 300000000 gives 0. The 128-bit
// values avoid overflow near INT64_MIN.
int CompareFileTimes(std::int64_t a, std::int64_t b) {
    constexpr __int128 kTolerance = 300000000; // 30 s
    if (static_cast<__int128>(a) - kTolerance > b) {
        return -1;
    }
    if (static_cast<__int128>(b) - kTolerance > a) {
        return 1;
    }
    return 0;
}

// Examples: "/a/b" and "/a" lie within "/a", but "/ab" does not. A folder given with its trailing
// slash matches any path that has it as a prefix.
bool IsPathWithin(std::string_view path, std::string_view folder) {
    return path.starts_with(folder) &&
           (path.size() == folder.size() || folder.ends_with('/') || path[folder.size()] == '/');
}

// lstat means a link counts as pkFile even when it points at a folder. On pkNone the reason is
// left in errno for the caller.
int PathKind(std::string_view path) {
    const std::string sys = ToLongPath(path);
    struct stat st {};
    if (!sys.empty() && lstat(sys.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? pkFolder : pkFile;
    }
    // Example: "/a/x" with /a present leaves ENOENT, while "/gone/x" with /gone absent gives
    // kErrorPathNotFound.
    int error = sys.empty() ? ENOENT : errno;
    if (error == ENOENT) {
        // Tell a missing last element from a missing folder on the way.
        const std::string trimmed = stripTrailingSlashes(sys);
        const std::size_t slash = trimmed.rfind('/');
        if (slash != std::string::npos) {
            const std::string parent = slash == 0 ? "/" : trimmed.substr(0, slash);
            struct stat pst {};
            if (stat(parent.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) {
                error = kErrorPathNotFound;
            }
        }
    }
    errno = error;
    return pkNone;
}

// The result is also 0 for a missing path, a link, a folder or a device, so it cannot tell an
// empty file apart from these.
std::int64_t GetFileSize64(std::string_view path) {
    const std::string sys = ToLongPath(path);
    struct stat st {};
    if (sys.empty() || lstat(sys.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    return static_cast<std::int64_t>(st.st_size);
}

} // namespace bc
