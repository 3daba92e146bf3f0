/*
 * Tests THive, a store of keys named by backslash-separated paths, each holding typed values. The
 * cases cover every value type, case-insensitive names, write and child order, replacement,
 * deleting values and whole subtrees, transactions that roll back unless committed, file mode, and
 * refusing files that are not hives. They also check damaged pages, readers in another process
 * during repeated commits, and the Busy status after the busy timeout. The fixture's path lies in
 * a "sub" folder that does not yet exist, so a read-write open must create it.
 */
#include "platform/hive.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bc::test {
namespace {

using namespace std::chrono_literals;

class HiveTest : public ::testing::Test {
protected:
    std::string path() const { return (dir_ / "sub" / "test.hive").string(); }
    // Expects the open to succeed but still returns the pointer, which is null on failure.
    std::unique_ptr<THive> open(THive::Access access = THive::Access::ReadWrite) {
        std::unique_ptr<THive> hive;
        EXPECT_EQ(THive::open(path(), access, hive), HiveStatus::Ok);
        return hive;
    }
    TempDir dir_;
};

TEST_F(HiveTest, KeysAndValuesOfEveryType) {
    auto hive = open();
    // One value of each kind, including an empty binary.
    const TRegValue values[] = {
        TRegValue::string("text ü"),  TRegValue::string("$HOME/x", REG_EXPAND_SZ),
        TRegValue::dword(0xDEADBEEF), TRegValue::binary(std::vector<std::uint8_t>{0, 1, 0, 255}),
        TRegValue::binary({}),        TRegValue::multiString({"one", "two ü"}),
    };
    const char* names[] = {"sz", "expand", "dword", "binary", "empty", "multi"};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        ASSERT_EQ(hive->writeValue("A\\B", names[i], values[i]), HiveStatus::Ok);
    }
    ASSERT_EQ(hive->createKey("A\\C\\D"), HiveStatus::Ok);
    ASSERT_EQ(hive->createKey("A\\a0"), HiveStatus::Ok);
    hive.reset();

    hive = open(THive::Access::ReadOnly);
    std::vector<TNamedValue> stored;
    // The key was written as "A\\B"; the lower-case path finds it.
    ASSERT_EQ(hive->values("a\\b", stored), HiveStatus::Ok); // names ignore letter case
    ASSERT_EQ(stored.size(), std::size(values));
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].name, names[i]); // in the order written
        EXPECT_EQ(stored[i].value, values[i]) << names[i];
    }
    EXPECT_EQ(stored[0].value.asString(), "text ü");
    EXPECT_EQ(stored[1].value.asString(), "$HOME/x");
    EXPECT_EQ(stored[2].value.asDword(), 0xDEADBEEFu);
    EXPECT_EQ(stored[5].value.asMultiString(), (std::vector<std::string>{"one", "two ü"}));
    // A binary value gives no string and no DWORD.
    EXPECT_FALSE(stored[3].value.asString());
    EXPECT_FALSE(stored[3].value.asDword());

    std::vector<std::string> keys;
    ASSERT_EQ(hive->subKeys("A", keys), HiveStatus::Ok);
    // Sub-keys come back sorted without regard to letter case. "C" exists because creating
    // "A\\C\\D" made it.
    EXPECT_EQ(keys, (std::vector<std::string>{"a0", "B", "C"}));
    EXPECT_EQ(hive->writeValue("A", "x", TRegValue::dword(1)), HiveStatus::ReadOnly);
    TRegValue v;
    EXPECT_EQ(hive->readValue("A\\B", "nope", v), HiveStatus::NotFound);
    EXPECT_EQ(hive->readValue("A\\Nope", "sz", v), HiveStatus::NotFound);
    // An empty name segment between two backslashes is refused.
    EXPECT_EQ(hive->keyExists("A\\\\B"), HiveStatus::InvalidName);
}

TEST_F(HiveTest, ReplaceDeleteAndDeleteTree) {
    auto hive = open();
    ASSERT_EQ(hive->writeValue("K", "first", TRegValue::dword(1)), HiveStatus::Ok);
    ASSERT_EQ(hive->writeValue("K", "second", TRegValue::dword(2)), HiveStatus::Ok);
    // "FIRST" replaces "first": the value changes type but keeps its place, and the count stays at
    // 2.
    ASSERT_EQ(hive->writeValue("K", "FIRST", TRegValue::string("now text")), HiveStatus::Ok);
    std::vector<TNamedValue> stored;
    ASSERT_EQ(hive->values("K", stored), HiveStatus::Ok);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].value, TRegValue::string("now text")); // keeps its place
    EXPECT_EQ(hive->deleteValue("K", "second"), HiveStatus::Ok);
    EXPECT_EQ(hive->deleteValue("K", "second"), HiveStatus::NotFound);

    std::string deep = "K";
    // A chain 2000 levels deep under K; deleting K removes it all and leaves the separate "Keep"
    // key.
    for (int i = 0; i < 2000; ++i) {
        deep += "\\n" + std::to_string(i);
    }
    ASSERT_EQ(hive->writeValue(deep, "leaf", TRegValue::dword(9)), HiveStatus::Ok);
    ASSERT_EQ(hive->writeValue("Keep", "v", TRegValue::dword(3)), HiveStatus::Ok);
    EXPECT_EQ(hive->deleteKey("K"), HiveStatus::Ok);
    EXPECT_EQ(hive->keyExists("K"), HiveStatus::NotFound);
    EXPECT_EQ(hive->keyExists(deep), HiveStatus::NotFound);
    EXPECT_EQ(hive->deleteKey("K"), HiveStatus::NotFound);
    // An empty path names the root, which cannot be deleted.
    EXPECT_EQ(hive->deleteKey(""), HiveStatus::InvalidName); // the root stays
    EXPECT_EQ(hive->keyExists("Keep"), HiveStatus::Ok);
}

TEST_F(HiveTest, NamesAreDataNeverSql) {
    auto hive = open();
    // Quotes and statement-like text round-trip unchanged as key, value name and value.
    const std::string evil = "x'); DROP TABLE vals; --\"";
    ASSERT_EQ(hive->writeValue(evil, evil, TRegValue::string(evil)), HiveStatus::Ok);
    TRegValue v;
    ASSERT_EQ(hive->readValue(evil, evil, v), HiveStatus::Ok);
    EXPECT_EQ(v.asString(), evil);
}

TEST_F(HiveTest, TransactionIsAllOrNothing) {
    auto hive = open();
    {
        // Leaving the scope without commit() undoes the write, the delete and the rewrite
        // together.
        THive::Transaction tx(*hive);
        ASSERT_EQ(tx.status(), HiveStatus::Ok);
        ASSERT_EQ(hive->writeValue("T", "a", TRegValue::dword(1)), HiveStatus::Ok);
        ASSERT_EQ(hive->deleteKey("T"), HiveStatus::Ok);
        ASSERT_EQ(hive->writeValue("T", "b", TRegValue::dword(2)), HiveStatus::Ok);
    } // not committed
    EXPECT_EQ(hive->keyExists("T"), HiveStatus::NotFound);
    {
        // The committed key is seen by a fresh read-only open.
        THive::Transaction tx(*hive);
        ASSERT_EQ(hive->writeValue("T", "b", TRegValue::dword(2)), HiveStatus::Ok);
        ASSERT_EQ(tx.commit(), HiveStatus::Ok);
    }
    EXPECT_EQ(open(THive::Access::ReadOnly)->keyExists("T"), HiveStatus::Ok);
}

TEST_F(HiveTest, NewFileIsWorldReadableWhateverTheUmask) {
    // A umask of 077 would give 0600, so the expected 0644 means the mode is set whatever the
    // umask.
    const mode_t old = ::umask(077);
    open();
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(HiveTest, BadFilesGiveAClearStatus) {
    std::unique_ptr<THive> hive;
    // A missing file gives NotFound for read-only. A file of 4096 'x' bytes is Corrupt in both
    // modes and leaves the pointer empty.
    EXPECT_EQ(THive::open(path(), THive::Access::ReadOnly, hive), HiveStatus::NotFound);
    dir_.write("sub/test.hive", std::string(4096, 'x'));
    EXPECT_EQ(THive::open(path(), THive::Access::ReadWrite, hive), HiveStatus::Corrupt);
    EXPECT_EQ(THive::open(path(), THive::Access::ReadOnly, hive), HiveStatus::Corrupt);
    EXPECT_FALSE(hive);

    // A real database of some other program is not taken over.
    const std::string foreign = (dir_ / "other.db").string();
    // A valid database with its own table is refused as Corrupt instead of being taken over.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(THive::open(foreign, THive::Access::ReadWrite, hive), HiveStatus::Corrupt);

    // An empty file is an empty hive, for reading and for writing.
    dir_.write("empty.hive", "");
    // An empty file opens as an empty hive in both modes and can be written to.
    ASSERT_EQ(THive::open((dir_ / "empty.hive").string(), THive::Access::ReadOnly, hive),
              HiveStatus::Ok);
    EXPECT_EQ(hive->keyExists("A"), HiveStatus::NotFound);
    ASSERT_EQ(THive::open((dir_ / "empty.hive").string(), THive::Access::ReadWrite, hive),
              HiveStatus::Ok);
    EXPECT_EQ(hive->createKey("A"), HiveStatus::Ok);
}

// A hive whose header is fine but whose pages are damaged fails its calls, never crashes.
TEST_F(HiveTest, DamagedPagesFailCalls) {
    {
        // 200 keys with 500-byte values make the file span many 4096-byte pages.
        auto hive = open();
        for (int i = 0; i < 200; ++i) {
            hive->writeValue("K" + std::to_string(i), "v",
                             TRegValue::string(std::string(500, 'v')));
        }
    }
    {
        // Overwrites 32 KiB starting at byte 8192 and leaves the first pages alone.
        std::FILE* f = std::fopen(path().c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 4096 * 2, SEEK_SET);
        const std::string junk(4096 * 8, '\x7f');
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
    }
    std::unique_ptr<THive> hive;
    const HiveStatus opened = THive::open(path(), THive::Access::ReadWrite, hive);
    // The damage may already be found at open, which must then report Corrupt.
    if (opened != HiveStatus::Ok) {
        EXPECT_EQ(opened, HiveStatus::Corrupt);
        return;
    }
    int failures = 0;
    for (int i = 0; i < 200; ++i) {
        TRegValue v;
        const HiveStatus s = hive->readValue("K" + std::to_string(i), "v", v);
        failures += s != HiveStatus::Ok;
        // Every read must return a status and never crash; at least one read must fail.
        EXPECT_TRUE(s == HiveStatus::Ok || s == HiveStatus::Corrupt || s == HiveStatus::NotFound);
    }
    EXPECT_GT(failures, 0);
}

// Readers in another process never fail while this one writes.
TEST_F(HiveTest, ReaderInAnotherProcessNeverFailsDuringWrites) {
    // The child opens and reads K/v 150 times. A non-Ok status or a value that is not a DWORD
    // counts as a failure.
    open()->writeValue("K", "v", TRegValue::dword(0));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        for (int i = 0; i < 150; ++i) {
            std::unique_ptr<THive> hive;
            TRegValue v;
            const HiveStatus o = THive::open(path(), THive::Access::ReadOnly, hive);
            const HiveStatus r = hive ? hive->readValue("K", "v", v) : o;
            if (o != HiveStatus::Ok || r != HiveStatus::Ok || !v.asDword()) {
                ++failures;
            }
        }
        ::_exit(failures == 0 ? 0 : 1);
    }
    // Saves back to back, far more often than the program ever saves.
    auto hive = open();
    // Each commit deletes K and writes 21 values, so a reader that saw an uncommitted state could
    // find K missing.
    for (std::uint32_t i = 1; i <= 150; ++i) {
        THive::Transaction tx(*hive);
        ASSERT_EQ(hive->deleteKey("K"), HiveStatus::Ok);
        for (int v = 0; v < 20; ++v) {
            ASSERT_EQ(hive->writeValue("K", "v" + std::to_string(v), TRegValue::dword(i)),
                      HiveStatus::Ok);
        }
        ASSERT_EQ(hive->writeValue("K", "v", TRegValue::dword(i)), HiveStatus::Ok);
        ASSERT_EQ(tx.commit(), HiveStatus::Ok);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a read failed";
}

TEST_F(HiveTest, WriterHeldTooLongGivesBusy) {
    // The timeout is process-wide, so it is set back to 5000 ms at the end.
    THive::setBusyTimeout(100ms);
    auto holder = open();
    auto other = open();
    {
        // While holder's transaction is open, other's write waits 100 ms and then gives Busy. Once
        // the transaction ends uncommitted, the same write succeeds.
        THive::Transaction tx(*holder);
        ASSERT_EQ(tx.status(), HiveStatus::Ok);
        EXPECT_EQ(other->writeValue("K", "v", TRegValue::dword(1)), HiveStatus::Busy);
    }
    EXPECT_EQ(other->writeValue("K", "v", TRegValue::dword(1)), HiveStatus::Ok);
    THive::setBusyTimeout(5000ms);
}

} // namespace
} // namespace bc::test
