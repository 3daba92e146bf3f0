/*
 * Stores a registry-style tree of keys and typed values in an SQLite file: table keys links each
 * key to its parent by id, with the root as row 1, and table vals holds each key's named values as
 * a type plus bytes. THive opens or creates the file, marks and builds it once, and runs key and
 * value calls inside begin and end. These nest through a depth counter, so only the outermost end
 * commits or rolls back, and Transaction holds such an outer write across several calls. Cached
 * prepared statements are borrowed through Use, which resets them when the call leaves its scope.
 */
#include "platform/hive.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sqlite3.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace bc {
namespace {

// The root key's row id: initialise inserts it with a NULL parent and an empty name, and both path
// walks start from it.
constexpr std::int64_t kRootKey = 1;
constexpr int kApplicationId = 0x42436876; // "BChv": marks a file as one of our hives
// Shared by every hive in the process: onBusy and begin both read it, and setBusyTimeout changes
// it for all open hives at once.
std::atomic<int> gBusyTimeoutMs{5000};

// The mask drops the extended part of the code turned on in open, so any SQLITE_BUSY variant still
// reads as Busy.
HiveStatus statusOf(int rc) {
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return HiveStatus::Ok;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return HiveStatus::Busy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return HiveStatus::Corrupt;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return HiveStatus::ReadOnly;
    case SQLITE_FULL:
        return HiveStatus::DiskFull;
    default:
        return HiveStatus::Failed;
    }
}

// Splits "A\B\C" into its names; false when a name is empty. The empty path has no names.
bool splitKey(std::string_view key, std::vector<std::string_view>& parts) {
    parts.clear();
    if (key.empty()) {
        return true;
    }
    std::size_t start = 0;
    while (true) {
        // Example: "A\B" gives A then B, while "A\\B", "\A" and "A\" each produce an empty part
        // and fail. The parts point into key, so key must outlive them.
        const std::size_t sep = key.find('\\', start);
        const std::string_view part =
            key.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        if (part.empty()) {
            return false;
        }
        parts.push_back(part);
        if (sep == std::string_view::npos) {
            return true;
        }
        start = sep + 1;
    }
}

// Creates the file with mode 0644 (whatever the umask) so readers of other users can open it.
HiveStatus createHiveFile(const std::string& path) {
    std::error_code ec;
    const auto folder = std::filesystem::path(path).parent_path();
    // Errors from create_directories are ignored: when the folder cannot be made, open fails below
    // and its errno picks the status.
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, ec);
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) {
            return HiveStatus::Ok;
        }
        return errno == EACCES || errno == EROFS || errno == EPERM ? HiveStatus::ReadOnly
               : errno == ENOSPC                                   ? HiveStatus::DiskFull
                                                                   : HiveStatus::Failed;
    }
    // fchmod restores the bits the umask may have cleared from the 0644 given to open; when it
    // fails, the new file stays in place but Failed is reported.
    const bool ok = ::fchmod(fd, 0644) == 0;
    ::close(fd);
    return ok ? HiveStatus::Ok : HiveStatus::Failed;
}

} // namespace

// ---- values ----

TRegValue TRegValue::string(std::string_view text, std::uint32_t type) {
    TRegValue v;
    v.type = type;
    // Only the bytes of text are stored, with no terminating NUL.
    v.data.assign(text.begin(), text.end());
    return v;
}

TRegValue TRegValue::dword(std::uint32_t value) {
    TRegValue v;
    v.type = REG_DWORD;
    // Little-endian: 0x01020304 becomes the bytes 04 03 02 01, the order asDword reads back.
    for (int i = 0; i < 4; ++i) {
        v.data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return v;
}

TRegValue TRegValue::binary(std::span<const std::uint8_t> bytes) {
    TRegValue v;
    v.type = REG_BINARY;
    v.data.assign(bytes.begin(), bytes.end());
    return v;
}

TRegValue TRegValue::multiString(const std::vector<std::string>& texts) {
    TRegValue v;
    v.type = REG_MULTI_SZ;
    // Each text is followed by a NUL, and one more NUL ends the list: {"a","bc"} gives a 0 b c 0
    // 0, and an empty list gives a single 0.
    for (const auto& text : texts) {
        v.data.insert(v.data.end(), text.begin(), text.end());
        v.data.push_back(0);
    }
    v.data.push_back(0);
    return v;
}

std::optional<std::string> TRegValue::asString() const {
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return std::nullopt;
    }
    // Other tools may store the terminating NUL; the text ends there.
    std::string text(data.begin(), data.end());
    if (const auto nul = text.find('\0'); nul != std::string::npos) {
        text.resize(nul);
    }
    return text;
}

std::optional<std::uint32_t> TRegValue::asDword() const {
    // Only exactly four bytes decode; a REG_DWORD of any other length reads as empty.
    if (type != REG_DWORD || data.size() != 4) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    // Reads from the last byte down, so the bytes 04 03 02 01 give 0x01020304.
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | data[static_cast<std::size_t>(i)];
    }
    return value;
}

std::optional<std::vector<std::string>> TRegValue::asMultiString() const {
    if (type != REG_MULTI_SZ) {
        return std::nullopt;
    }
    std::vector<std::string> texts;
    std::string current;
    // A zero byte ends a text, and a zero byte with no text before it ends the list, so the single
    // 0 of an empty list decodes to no texts.
    for (const std::uint8_t byte : data) {
        if (byte != 0) {
            current.push_back(static_cast<char>(byte));
        } else if (current.empty()) {
            break; // the empty text that ends the list
        } else {
            texts.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) {
        texts.push_back(std::move(current)); // tolerate a missing final NUL
    }
    return texts;
}

// Failed falls out of the switch to the shared return, as would any value outside the enumeration.
const char* hiveStatusText(HiveStatus status) {
    switch (status) {
    case HiveStatus::Ok:
        return "ok";
    case HiveStatus::NotFound:
        return "not found";
    case HiveStatus::InvalidName:
        return "invalid key name";
    case HiveStatus::Busy:
        return "locked by another process";
    case HiveStatus::Corrupt:
        return "not a hive file or damaged";
    case HiveStatus::ReadOnly:
        return "not writable";
    case HiveStatus::DiskFull:
        return "disk full";
    case HiveStatus::Failed:
        break;
    }
    return "failed";
}

// ---- the hive ----

struct THive::Cached {
    // The pointer itself is kept, not the text, so each sql passed to statement must stay valid
    // while the hive lives; the callers here pass string literals.
    const char* sql;
    sqlite3_stmt* stmt;
};

namespace {

// Resets a cached statement when the call is done with it.
class Use {
public:
    // Resetting on scope exit lets the next call step the cached statement from the start, and
    // clearing drops the old bindings so none carry into the next use.
    explicit Use(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Use() {
        if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    explicit operator bool() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }
    void text(int index, std::string_view value) const {
        // SQLITE_TRANSIENT makes SQLite copy the text, since the view may not outlive the step.
        sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
    }
    void integer(int index, std::int64_t value) const { sqlite3_bind_int64(stmt_, index, value); }
    void blob(int index, const std::vector<std::uint8_t>& value) const {
        // A zero-length blob still binds as a blob, not as NULL.
        static const std::uint8_t kNone = 0;
        // The data column is NOT NULL, and a null pointer from an empty vector would bind NULL and
        // make the insert fail.
        sqlite3_bind_blob(stmt_, index, value.empty() ? &kNone : value.data(),
                          static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }
    int step() const { return sqlite3_step(stmt_); }
    std::string columnText(int col) const {
        // The text is fetched before its byte count, so the count matches the converted text; a
        // NULL column gives an empty string.
        const auto* p = sqlite3_column_text(stmt_, col);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }
    std::vector<std::uint8_t> columnBlob(int col) const {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
        const int n = sqlite3_column_bytes(stmt_, col);
        // A zero-length blob may come back as a null pointer; that and a NULL column both give an
        // empty vector.
        return p && n > 0 ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
    }

private:
    sqlite3_stmt* stmt_;
};

// 16 << 20 is 16,777,216 bytes; writeValue refuses larger data before it opens a transaction.
constexpr std::size_t kMaxBlob = 16u << 20; // no registry value is larger

} // namespace

// Polls every millisecond (SQLite's own handler backs off to 100 ms sleeps, which can miss
// every short gap between another process's commits).
int THive::onBusy(void* self, int count) {
    // count is 0 on the first call of a wait, which records its start in busySince_; once the
    // shared time-out has passed since then, returning 0 makes SQLite give up with SQLITE_BUSY,
    // after 5000 ms by default.
    auto* hive = static_cast<THive*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) {
        hive->busySince_ = now;
    }
    if (now - hive->busySince_ >= std::chrono::milliseconds(gBusyTimeoutMs.load())) {
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

void THive::setBusyTimeout(std::chrono::milliseconds timeout) {
    // Changes the time-out for every hive, open or later opened, because onBusy and begin read the
    // global on each wait.
    gBusyTimeoutMs = static_cast<int>(timeout.count());
}

THive::THive(sqlite3* db, bool readOnly) : db_(db), readOnly_(readOnly) {}

THive::~THive() {
    // All cached statements are finalized before the close, since sqlite3_close refuses a handle
    // that still has live statements.
    for (auto& cached : statements_) {
        sqlite3_finalize(cached->stmt);
    }
    sqlite3_close(db_);
}

HiveStatus THive::open(const std::string& path, Access access, std::unique_ptr<THive>& out) {
    // out is cleared first, so any failure leaves it empty.
    out.reset();
    const bool readOnly = access == Access::ReadOnly;
    // A read-only open checks the path first, so a missing file reports NotFound instead of a
    // generic failure; a writable open has createHiveFile make the file, since the flags below
    // omit SQLITE_OPEN_CREATE.
    if (readOnly) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            return errno == ENOENT || errno == ENOTDIR ? HiveStatus::NotFound : HiveStatus::Failed;
        }
    } else if (const HiveStatus created = createHiveFile(path); created != HiveStatus::Ok) {
        return created;
    }
    sqlite3* db = nullptr;
    // NOFOLLOW refuses a symbolic link at the path, and FULLMUTEX serialises use of the handle
    // across threads.
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                      SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const HiveStatus status = statusOf(rc);
        // sqlite3_open_v2 can hand back a handle even when it fails, so it is closed here; a code
        // that maps to Ok still counts as Failed.
        sqlite3_close(db);
        return status == HiveStatus::Ok ? HiveStatus::Failed : status;
    }
    // From here the hive owns db: an early return below destroys the hive and closes the handle.
    std::unique_ptr<THive> hive(new THive(db, readOnly));
    sqlite3_extended_result_codes(db, 1);
    // The handler receives the hive's address, which stays fixed because the hive lives on the
    // heap and only the pointer is moved into out.
    sqlite3_busy_handler(db, &THive::onBusy, hive.get());
    if (const HiveStatus status = hive->initialise(); status != HiveStatus::Ok) {
        return status;
    }
    out = std::move(hive);
    return HiveStatus::Ok;
}

// Called only on failure paths, so a code that maps to Ok, such as SQLITE_ROW where SQLITE_DONE
// was expected, becomes Failed.
HiveStatus THive::lastStatus(int rc) const {
    const HiveStatus status = statusOf(rc);
    return status == HiveStatus::Ok ? HiveStatus::Failed : status;
}

HiveStatus THive::exec(const char* sql) {
    // sqlite3_exec runs each statement of a semicolon-separated script in turn, which lets
    // initialise build the schema in one call.
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? HiveStatus::Ok : lastStatus(rc);
}

HiveStatus THive::initialise() {
    // A file opened for writing may still be read-only to SQLite; the hive then acts as if opened
    // read-only, and begin refuses writes.
    if (sqlite3_db_readonly(db_, "main") == 1) {
        readOnly_ = true; // a file or folder we may not write: still readable
    }
    if (!readOnly_) {
        // Rollback journal, so readers need no write access to the folder; deleted values
        // (an old clear-text password) are overwritten in the file, not left in free pages.
        exec("PRAGMA journal_mode=DELETE");
        exec("PRAGMA secure_delete=ON");
    }
    // 1: one of our hives; 0: an empty file; else the status.
    const auto probe = [this](int& state) {
        // Each Use lives only inside the lambda, so both statements are reset before the caller's
        // end commits.
        Use id(statement("PRAGMA application_id"));
        if (!id) {
            return lastStatus(sqlite3_errcode(db_));
        }
        if (const int rc = id.step(); rc != SQLITE_ROW) {
            return lastStatus(rc);
        }
        if (sqlite3_column_int64(id.get(), 0) == kApplicationId) {
            state = 1;
            return HiveStatus::Ok;
        }
        Use count(statement("SELECT count(*) FROM sqlite_master"));
        if (!count) {
            return lastStatus(sqlite3_errcode(db_));
        }
        if (const int rc = count.step(); rc != SQLITE_ROW) {
            return lastStatus(rc);
        }
        // Tables without our mark: a database, but not one of ours.
        state = 0;
        return sqlite3_column_int64(count.get(), 0) == 0 ? HiveStatus::Ok : HiveStatus::Corrupt;
    };
    int state = 0;
    // The first probe runs under a read transaction; end(probe(state)) commits it and hands back
    // the probe's status.
    if (HiveStatus status = begin(false); status != HiveStatus::Ok) {
        return status;
    }
    if (HiveStatus status = end(probe(state)); status != HiveStatus::Ok) {
        return status;
    }
    if (state == 0 && !readOnly_) {
        // Another process may be creating it at the same moment: check again under the lock.
        if (HiveStatus status = begin(true); status != HiveStatus::Ok) {
            return status;
        }
        // Under BEGIN IMMEDIATE no other writer can start, so a file another process built
        // meanwhile now probes as state 1 and is not built twice.
        HiveStatus status = probe(state);
        if (status == HiveStatus::Ok && state == 0) {
            // The script marks the file, builds keys and vals with case-insensitive names and
            // inserts the root as row 1; if any step fails, the end below rolls all of it back.
            status = exec("PRAGMA application_id=1111713910;" // kApplicationId
                          "PRAGMA user_version=1;"
                          "CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER,"
                          " name TEXT NOT NULL COLLATE NOCASE, UNIQUE(parent, name));"
                          "CREATE TABLE vals(key INTEGER NOT NULL,"
                          " name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL,"
                          " data BLOB NOT NULL, PRIMARY KEY(key, name));"
                          "INSERT INTO keys(id, parent, name) VALUES(1, NULL, '');");
            state = 1;
        }
        if (status = end(status); status != HiveStatus::Ok) {
            return status;
        }
    }
    // Keeps the decimal id written in the script equal to kApplicationId.
    static_assert(kApplicationId == 1111713910);
    // An empty file opened for reading only is an empty hive: every key is missing.
    initialised_ = state == 1;
    return HiveStatus::Ok;
}

// Looks up the cache by pointer, then by text, and otherwise prepares and keeps a new statement.
// On a failed prepare it returns nullptr and leaves the error in the handle, where callers read it
// through sqlite3_errcode.
sqlite3_stmt* THive::statement(const char* sql) {
    for (const auto& cached : statements_) {
        if (cached->sql == sql || std::strcmp(cached->sql, sql) == 0) {
            return cached->stmt;
        }
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    statements_.push_back(std::make_unique<Cached>(Cached{sql, stmt}));
    return stmt;
}

HiveStatus THive::begin(bool write) {
    // Nested calls only count depth; the outermost call alone opens the SQLite transaction.
    if (depth_ > 0) {
        ++depth_;
        return HiveStatus::Ok;
    }
    if (write && readOnly_) {
        return HiveStatus::ReadOnly;
    }
    // The lock is taken here, once for the whole call. SQLite skips the busy handler where
    // waiting might deadlock and answers SQLITE_BUSY at once, so a busy start is tried again
    // until the time-out has passed.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(gBusyTimeoutMs.load());
    // Example: with the default 5000 ms, a writer holding the lock keeps this loop retrying about
    // every millisecond until 5 s after the first attempt; any failure other than Busy returns at
    // once.
    while (true) {
        HiveStatus status = exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
        if (status == HiveStatus::Ok && !write) {
            // A deferred BEGIN takes no lock until the first read, so this read makes a Busy
            // surface here, inside the retry loop; on failure the transaction is rolled back so
            // the next BEGIN does not start inside it.
            status = exec("SELECT count(*) FROM sqlite_master"); // takes the shared lock
            if (status != HiveStatus::Ok) {
                exec("ROLLBACK");
            }
        }
        if (status == HiveStatus::Ok) {
            depth_ = 1;
            return status;
        }
        if (status != HiveStatus::Busy || std::chrono::steady_clock::now() >= deadline) {
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

HiveStatus THive::end(HiveStatus result) {
    // depth_ 0 means no begin succeeded, so the result passes through untouched.
    if (depth_ == 0) {
        return result;
    }
    // An inner end only counts down and passes its result up, rolling nothing back, so inside a
    // Transaction whatever a failed call changed stays until the outermost end.
    if (--depth_ > 0) {
        return result;
    }
    // NotFound is an ordinary answer, so its transaction commits too; any other failure rolls
    // back.
    if (result == HiveStatus::Ok || result == HiveStatus::NotFound) {
        if (const HiveStatus committed = exec("COMMIT"); committed != HiveStatus::Ok) {
            // A COMMIT that fails, for example with SQLITE_BUSY while readers hold their locks,
            // can leave the transaction open, so it is rolled back here.
            exec("ROLLBACK");
            return committed;
        }
        return result;
    }
    exec("ROLLBACK");
    return result;
}

// Walks the path one name at a time from the root: "Software\App" looks up Software under id 1,
// then App under Software's id. The empty path is the root itself, and names compare
// case-insensitively through the column's NOCASE collation.
HiveStatus THive::findKey(std::string_view key, std::int64_t& id) {
    std::vector<std::string_view> parts;
    if (!splitKey(key, parts)) {
        return HiveStatus::InvalidName;
    }
    // The name check comes first, so a bad path is InvalidName even in an empty read-only hive,
    // where each key is NotFound.
    if (!initialised_) {
        return HiveStatus::NotFound;
    }
    id = kRootKey;
    for (const auto part : parts) {
        // The Use is made anew on each pass, so the cached statement is reset before it is bound
        // for the next name.
        Use q(statement("SELECT id FROM keys WHERE parent = ?1 AND name = ?2"));
        if (!q) {
            return lastStatus(sqlite3_errcode(db_));
        }
        q.integer(1, id);
        q.text(2, part);
        const int rc = q.step();
        if (rc == SQLITE_DONE) {
            return HiveStatus::NotFound;
        }
        if (rc != SQLITE_ROW) {
            return lastStatus(rc);
        }
        id = sqlite3_column_int64(q.get(), 0);
    }
    return HiveStatus::Ok;
}

HiveStatus THive::makeKey(std::string_view key, std::int64_t& id) {
    std::vector<std::string_view> parts;
    if (!splitKey(key, parts)) {
        return HiveStatus::InvalidName;
    }
    // Each missing name is inserted under the id found or made for the one before: with only A
    // present, "A\B" finds A and inserts B with A's id as its parent.
    id = kRootKey;
    for (const auto part : parts) {
        {
            // The inner block resets the lookup before the INSERT runs or the loop moves on.
            Use q(statement("SELECT id FROM keys WHERE parent = ?1 AND name = ?2"));
            if (!q) {
                return lastStatus(sqlite3_errcode(db_));
            }
            q.integer(1, id);
            q.text(2, part);
            const int rc = q.step();
            if (rc == SQLITE_ROW) {
                id = sqlite3_column_int64(q.get(), 0);
                continue;
            }
            if (rc != SQLITE_DONE) {
                return lastStatus(rc);
            }
        }
        Use ins(statement("INSERT INTO keys(parent, name) VALUES(?1, ?2)"));
        if (!ins) {
            return lastStatus(sqlite3_errcode(db_));
        }
        ins.integer(1, id);
        ins.text(2, part);
        if (const int rc = ins.step(); rc != SQLITE_DONE) {
            return lastStatus(rc);
        }
        // id INTEGER PRIMARY KEY is the rowid, so the last inserted rowid is the new key's id.
        id = sqlite3_last_insert_rowid(db_);
    }
    return HiveStatus::Ok;
}

HiveStatus THive::keyExists(std::string_view key) {
    if (HiveStatus status = begin(false); status != HiveStatus::Ok) {
        return status;
    }
    std::int64_t id = 0;
    // Ok when the key exists, NotFound when it does not; the read transaction is closed either
    // way.
    return end(findKey(key, id));
}

HiveStatus THive::createKey(std::string_view key) {
    if (HiveStatus status = begin(true); status != HiveStatus::Ok) {
        return status;
    }
    std::int64_t id = 0;
    // Makes each missing key along the path; an existing key is left as it is and still gives Ok.
    return end(makeKey(key, id));
}

HiveStatus THive::deleteKey(std::string_view key) {
    if (key.empty()) {
        return HiveStatus::InvalidName; // the root stays
    }
    if (HiveStatus status = begin(true); status != HiveStatus::Ok) {
        return status;
    }
    std::int64_t id = 0;
    // A missing key gives NotFound, which end commits as an empty transaction.
    if (HiveStatus found = findKey(key, id); found != HiveStatus::Ok) {
        return end(found);
    }
    // Values first: the walk down the tree needs the keys.
    static constexpr const char* kSteps[] = {
        "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
        " SELECT k.id FROM keys k JOIN tree t ON k.parent = t.id)"
        " DELETE FROM vals WHERE key IN tree",
        "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
        " SELECT k.id FROM keys k JOIN tree t ON k.parent = t.id)"
        " DELETE FROM keys WHERE id IN tree",
    };
    // Example: deleting A with a child A\B collects both ids through the recursive walk, removes
    // the values of both, then both keys.
    for (const char* sql : kSteps) {
        Use q(statement(sql));
        if (!q) {
            return end(lastStatus(sqlite3_errcode(db_)));
        }
        q.integer(1, id);
        if (const int rc = q.step(); rc != SQLITE_DONE) {
            return end(lastStatus(rc));
        }
    }
    return end(HiveStatus::Ok);
}

HiveStatus THive::subKeys(std::string_view key, std::vector<std::string>& names) {
    // names is cleared first; rows come in NOCASE order, and a step that fails midway leaves the
    // names read so far.
    names.clear();
    if (HiveStatus status = begin(false); status != HiveStatus::Ok) {
        return status;
    }
    std::int64_t id = 0;
    if (HiveStatus found = findKey(key, id); found != HiveStatus::Ok) {
        return end(found);
    }
    Use q(statement("SELECT name FROM keys WHERE parent = ?1 ORDER BY name"));
    if (!q) {
        return end(lastStatus(sqlite3_errcode(db_)));
    }
    q.integer(1, id);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        names.push_back(q.columnText(0));
    }
    return end(rc == SQLITE_DONE ? HiveStatus::Ok : lastStatus(rc));
}

HiveStatus THive::values(std::string_view key, std::vector<TNamedValue>& out) {
    out.clear();
    if (HiveStatus status = begin(false); status != HiveStatus::Ok) {
        return status;
    }
    std::int64_t id = 0;
    if (HiveStatus found = findKey(key, id); found != HiveStatus::Ok) {
        return end(found);
    }
    // Rowid order is the order in which values were first written, since writeValue updates an
    // existing row in place.
    Use q(statement("SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid"));
    if (!q) {
        return end(lastStatus(sqlite3_errcode(db_)));
    }
    q.integer(1, id);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        TNamedValue v;
        v.name = q.columnText(0);
        v.value.type = static_cast<std::uint32_t>(sqlite3_column_int64(q.get(), 1));
        v.value.data = q.columnBlob(2);
        out.push_back(std::move(v));
    }
    return end(rc == SQLITE_DONE ? HiveStatus::Ok : lastStatus(rc));
}

HiveStatus THive::readValue(std::string_view key, std::string_view name, TRegValue& value) {
    // value is reset first, so any failure leaves an empty value.
    value = TRegValue{};
    if (HiveStatus status = begin(false); status != HiveStatus::Ok) {
        return status;
    }
    std::int64_t id = 0;
    if (HiveStatus found = findKey(key, id); found != HiveStatus::Ok) {
        return end(found);
    }
    Use q(statement("SELECT type, data FROM vals WHERE key = ?1 AND name = ?2"));
    if (!q) {
        return end(lastStatus(sqlite3_errcode(db_)));
    }
    q.integer(1, id);
    q.text(2, name);
    const int rc = q.step();
    if (rc == SQLITE_DONE) {
        return end(HiveStatus::NotFound);
    }
    if (rc != SQLITE_ROW) {
        return end(lastStatus(rc));
    }
    value.type = static_cast<std::uint32_t>(sqlite3_column_int64(q.get(), 0));
    value.data = q.columnBlob(1);
    return end(HiveStatus::Ok);
}

HiveStatus THive::writeValue(std::string_view key, std::string_view name, const TRegValue& value) {
    // The size check comes before begin, so an oversized value opens no transaction.
    if (value.data.size() > kMaxBlob) {
        return HiveStatus::Failed;
    }
    if (HiveStatus status = begin(true); status != HiveStatus::Ok) {
        return status;
    }
    std::int64_t id = 0;
    // makeKey creates any missing key on the path, so writing a value also creates its key.
    if (HiveStatus made = makeKey(key, id); made != HiveStatus::Ok) {
        return end(made);
    }
    // An update in place keeps the value's place in the enumeration order.
    Use q(statement("INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4)"
                    " ON CONFLICT(key, name) DO UPDATE SET type = excluded.type,"
                    " data = excluded.data"));
    if (!q) {
        return end(lastStatus(sqlite3_errcode(db_)));
    }
    q.integer(1, id);
    // The value name is bound as it is, not split on backslashes; an empty name is stored like any
    // other.
    q.text(2, name);
    // The uint32 type widens into int64 without loss and is narrowed back when read.
    q.integer(3, value.type);
    q.blob(4, value.data);
    const int rc = q.step();
    return end(rc == SQLITE_DONE ? HiveStatus::Ok : lastStatus(rc));
}

HiveStatus THive::deleteValue(std::string_view key, std::string_view name) {
    if (HiveStatus status = begin(true); status != HiveStatus::Ok) {
        return status;
    }
    std::int64_t id = 0;
    if (HiveStatus found = findKey(key, id); found != HiveStatus::Ok) {
        return end(found);
    }
    Use q(statement("DELETE FROM vals WHERE key = ?1 AND name = ?2"));
    if (!q) {
        return end(lastStatus(sqlite3_errcode(db_)));
    }
    q.integer(1, id);
    q.text(2, name);
    if (const int rc = q.step(); rc != SQLITE_DONE) {
        return end(lastStatus(rc));
    }
    // sqlite3_changes counts the rows the last statement deleted; no row means NotFound, which end
    // still commits.
    return end(sqlite3_changes(db_) > 0 ? HiveStatus::Ok : HiveStatus::NotFound);
}

// ---- transactions ----

THive::Transaction::Transaction(THive& hive) : hive_(hive), status_(hive.begin(true)) {
    // open_ is true only when begin succeeded; status_ keeps that begin's result for commit to
    // report.
    open_ = status_ == HiveStatus::Ok;
}

THive::Transaction::~Transaction() {
    // A Transaction dropped without commit ends with Failed, which rolls back when it is the
    // outermost and only counts down when it is nested.
    if (open_) {
        hive_.end(HiveStatus::Failed);
    }
}

HiveStatus THive::Transaction::commit() {
    if (!open_) {
        // Reports the failed begin's status, or Failed on a second commit, once open_ has been
        // cleared.
        return status_ == HiveStatus::Ok ? HiveStatus::Failed : status_;
    }
    open_ = false;
    // Ends with Ok, so the outermost end commits; its result, such as a failed COMMIT, is
    // returned.
    return hive_.end(HiveStatus::Ok);
}

} // namespace bc
