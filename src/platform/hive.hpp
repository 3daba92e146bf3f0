#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace bc {

// The registry of this program: a hive file holds a tree of keys, each with named, typed
// values. Key paths are key names joined by "\" ("Software\Marlowfield"); the empty path is
// the hive's root. Key and value names compare without regard to ASCII letter case, as in the
// registry they stand for.

// Value types, with the registry's numbers.
inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;

// Texts are UTF-8 without a terminating NUL; a DWORD is 4 bytes little-endian; a multi-string
// is each text followed by a NUL, then one more NUL.
struct TRegValue {
    std::uint32_t type = REG_NONE;
    std::vector<std::uint8_t> data;

    static TRegValue string(std::string_view text, std::uint32_t type = REG_SZ);
    static TRegValue dword(std::uint32_t value);
    static TRegValue binary(std::span<const std::uint8_t> bytes);
    static TRegValue multiString(const std::vector<std::string>& texts);

    // Empty when the value is not of that type or its size does not fit.
    std::optional<std::string> asString() const; // REG_SZ or REG_EXPAND_SZ, up to a NUL
    std::optional<std::uint32_t> asDword() const;
    std::optional<std::vector<std::string>> asMultiString() const;

    bool operator==(const TRegValue&) const = default;
};

struct TNamedValue {
    std::string name;
    TRegValue value;
};

enum class HiveStatus {
    Ok,
    NotFound,    // the file, key or value does not exist
    InvalidName, // a key path with an empty part
    Busy,        // another process held the file longer than the busy time-out
    Corrupt,     // not a hive file, or a damaged one
    ReadOnly,    // opened for reading, or the file cannot be written
    DiskFull,
    Failed,
};

const char* hiveStatusText(HiveStatus status);

// One open hive file. Each write call is one transaction of its own unless a Transaction
// groups several. The file uses a rollback journal and waits up to the busy time-out for
// another process's lock, so a reader never fails while another program writes.
class THive {
public:
    enum class Access { ReadOnly, ReadWrite };

    // ReadWrite creates the file (mode 0644) and its folder when missing.
    static HiveStatus open(const std::string& path, Access access, std::unique_ptr<THive>& out);
    ~THive();
    THive(const THive&) = delete;
    THive& operator=(const THive&) = delete;

    HiveStatus keyExists(std::string_view key);
    HiveStatus createKey(std::string_view key); // with every missing key above it
    HiveStatus deleteKey(std::string_view key); // with everything below it
    HiveStatus subKeys(std::string_view key, std::vector<std::string>& names);
    HiveStatus values(std::string_view key, std::vector<TNamedValue>& values);
    HiveStatus readValue(std::string_view key, std::string_view name, TRegValue& value);
    // Creates the key when missing; replaces a value of the same name, whatever its type.
    HiveStatus writeValue(std::string_view key, std::string_view name, const TRegValue& value);
    HiveStatus deleteValue(std::string_view key, std::string_view name);

    // Several write calls made while it is open form one transaction: all or none.
    class Transaction {
    public:
        explicit Transaction(THive& hive);
        ~Transaction(); // rolls back unless committed
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        HiveStatus status() const { return status_; } // of the begin
        HiveStatus commit();

    private:
        THive& hive_;
        HiveStatus status_;
        bool open_ = false;
    };

    // How long a call waits for another process's lock (tests shorten it).
    static void setBusyTimeout(std::chrono::milliseconds timeout);

private:
    THive(sqlite3* db, bool readOnly);
    static int onBusy(void* self, int count);
    HiveStatus initialise();
    sqlite3_stmt* statement(const char* sql);
    HiveStatus lastStatus(int rc) const;
    HiveStatus exec(const char* sql);
    HiveStatus begin(bool write);
    HiveStatus end(HiveStatus result);
    HiveStatus findKey(std::string_view key, std::int64_t& id);
    HiveStatus makeKey(std::string_view key, std::int64_t& id);

    struct Cached;
    sqlite3* db_;
    bool readOnly_;
    bool initialised_ = false;
    std::chrono::steady_clock::time_point busySince_;
    int depth_ = 0; // open transactions: a write call inside a Transaction joins it
    std::vector<std::unique_ptr<Cached>> statements_;
};

} // namespace bc
