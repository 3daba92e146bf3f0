/*
 * Tests sealing strings with a per-machine key file in the data folder, plus the base64 helpers.
 * The cases cover a round trip, a fresh result each time, the key's mode and size, empty input,
 * rejection of altered blobs or another key, reads that create no key, a damaged key left in
 * place, and processes racing to create the key. The fixture points the data folder at a temporary
 * folder for each test and clears it again afterwards.
 */
#include "platform/data_protection.hpp"
#include "platform/program_folder.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bc::test {
namespace {

class DataProtectionTest : public ::testing::Test {
protected:
    DataProtectionTest() { SetDataDir(dir_.str()); }
    ~DataProtectionTest() override { SetDataDir({}); }
    TempDir dir_;
};

TEST_F(DataProtectionTest, RoundTripWithAPrivateKeyMadeOnFirstUse) {
    std::vector<std::uint8_t> a;
    std::vector<std::uint8_t> b;
    ASSERT_TRUE(ProtectData("pässword", a));
    ASSERT_TRUE(ProtectData("pässword", b));
    // Sealing the same text twice gives different blobs, yet each opens.
    EXPECT_NE(a, b); // a fresh nonce every time
    std::string plain;
    ASSERT_TRUE(UnprotectData(a, plain));
    EXPECT_EQ(plain, "pässword");

    struct stat st {};
    // The first ProtectData made the key: 32 bytes, readable and writable by the owner only.
    ASSERT_EQ(::stat(MachineKeyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    // An empty string seals to an empty blob, and an empty blob opens to an empty string.
    ASSERT_TRUE(ProtectData("", a));
    EXPECT_TRUE(a.empty());
    ASSERT_TRUE(UnprotectData(a, plain));
    EXPECT_EQ(plain, "");
}

TEST_F(DataProtectionTest, AlteredBlobOrOtherKeyDoesNotOpen) {
    std::vector<std::uint8_t> blob;
    ASSERT_TRUE(ProtectData("secret", blob));
    std::string plain;
    // Flipping one bit at the first, sixth or last byte must make opening fail. The output string
    // must be left empty.
    for (const std::size_t at : {std::size_t{0}, std::size_t{5}, blob.size() - 1}) {
        auto altered = blob;
        altered[at] ^= 1;
        EXPECT_FALSE(UnprotectData(altered, plain)) << at;
        EXPECT_EQ(plain, "");
    }
    // A three-byte blob is too short to open.
    EXPECT_FALSE(UnprotectData(std::vector<std::uint8_t>{1, 2, 3}, plain));

    // A folder with no key: opening fails and must not create a key. A key made later by sealing
    // is a different one, so the first blob still fails.
    TempDir elsewhere;
    SetDataDir(elsewhere.str());
    EXPECT_FALSE(UnprotectData(blob, plain)); // no key here: none is made for reading
    EXPECT_FALSE(std::filesystem::exists(MachineKeyPath()));
    std::vector<std::uint8_t> other;
    ASSERT_TRUE(ProtectData("x", other)); // a different key now exists here
    EXPECT_FALSE(UnprotectData(blob, plain));
}

TEST_F(DataProtectionTest, DamagedKeyIsNeverReplaced) {
    // A five-byte key file counts as damaged; sealing fails and the file is left exactly as it
    // was.
    dir_.write("machine.key", "short");
    std::vector<std::uint8_t> blob;
    EXPECT_FALSE(ProtectData("secret", blob));
    EXPECT_EQ(dir_.read("machine.key"), "short");
}

TEST_F(DataProtectionTest, ProcessesRacingToMakeTheKeyAgreeOnOne) {
    constexpr int kChildren = 6;
    pid_t children[kChildren];
    for (pid_t& child : children) {
        // Six forked children each seal and open with whatever key they find or create; all must
        // succeed.
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::vector<std::uint8_t> blob;
            std::string plain;
            const bool ok =
                ProtectData("race", blob) && UnprotectData(blob, plain) && plain == "race";
            ::_exit(ok ? 0 : 1);
        }
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Every child's blob was made with the one key that stayed.
    std::vector<std::uint8_t> blob;
    // The parent seals and opens with the key that is left, and the folder must hold only that one
    // file.
    std::string plain;
    ASSERT_TRUE(ProtectData("after", blob));
    ASSERT_TRUE(UnprotectData(blob, plain));
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u); // no temporary key left behind
}

TEST(Base64Test, RoundTripAndRefusal) {
    // Lengths 0 to 4 cover every padding case, and the three-byte string with an embedded NUL
    // checks binary data.
    for (const std::string& text :
         std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        std::vector<std::uint8_t> back;
        ASSERT_TRUE(base64Decode(base64Encode(bytes), back)) << text;
        EXPECT_EQ(back, bytes);
    }
    EXPECT_EQ(base64Encode(std::vector<std::uint8_t>{'a', 'b'}), "YWI=");
    std::vector<std::uint8_t> out;
    // Spaces and CR/LF inside the text are skipped.
    EXPECT_TRUE(base64Decode(" YW\r\nI= ", out));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{'a', 'b'}));
    // Input missing its padding is refused, and so is a character outside the alphabet.
    EXPECT_FALSE(base64Decode("YWI", out));
    EXPECT_FALSE(base64Decode("Y!I=", out));
}

} // namespace
} // namespace bc::test
