/*
 * Tests the sFile Base64 reader and last-path-component helper, plus the atomic writer, against
 * real files on disk. The FileTest fixture makes a randomly named directory in SetUp, Write drops
 * named files into it, and TearDown removes the whole tree, so each test sees only its own files.
 * Base64 output is checked against fixed vectors, a run of all 256 byte values, and multi-megabyte
 * random data decoded back with a strict decoder. Unreadable paths must give empty text.
 * WriteFileAtomic gets its own temporary directory and is checked for file mode, symbolic link
 * replacement and leftovers after failures.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/file.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::DecodeBase64Strict;
using VORN::sFile;

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // rd() gives a fresh number each run, so repeated or concurrent runs are unlikely to share
        // a directory; create_directories throws if it cannot make it, failing the test early.
        dir_ = fs::temp_directory_path() / ("trelvano-file-" + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps TearDown from throwing when the directory is already gone
        // or cannot be fully removed.
        fs::remove_all(dir_, ec);
    }
    std::string Write(const std::string& name, const std::string& content) {
        const fs::path p = dir_ / name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned; binary mode keeps NUL and high bytes intact.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    fs::path dir_;
};

TEST_F(FileTest, Base64OfKnownVectors) {
    struct Case {
        std::string content;
        const char* base64;
    } cases[] = {
        {"", ""},  // an empty file reads as no file
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xff\xfe\xfd", "//79"},  // the two last alphabet letters
        {"\xfb\xef", "++8="},
    };
    // Each case gets its own file name, v0, v1 and so on, so no case reads a file written by an
    // earlier one.
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = Write("v" + std::to_string(n++), c.content);
        EXPECT_EQ(sFile::ReadBinaryToBase64String(path).str(), c.base64) << c.base64;
    }
}

TEST_F(FileTest, Base64OfAllByteValues) {
    std::string all;
    // Bytes 0 to 255 in order, so every input byte value appears once; 256 bytes leave one byte in
    // the last group, which gives the closing '=='.
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Reference from another implementation (Python's base64 module).
    const char* expected =
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
        "P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9"
        "fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8"
        "vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7"
        "/P3+/w==";
    EXPECT_EQ(sFile::ReadBinaryToBase64String(Write("all.bin", all)).str(), expected);
}

TEST_F(FileTest, MultiMegabyteFileRoundTrips) {
    // Lengths that leave 0, 1 and 2 bytes for the padded tail.
    for (std::size_t size : {std::size_t(6) << 20, (std::size_t(5) << 20) + 1, (std::size_t(3) << 20) + 2}) {
        // Seeding with the size makes each content reproducible, so a failing size can be replayed
        // with the same bytes.
        std::mt19937 rng(static_cast<unsigned>(size));
        std::string content(size, '\0');
        for (char& c : content) c = static_cast<char>(rng());
        const std::string path = Write("photo.jpeg", content);

        const u_string encoded = sFile::ReadBinaryToBase64String(path);
        // Output is four characters per started group of three bytes: for 3 MiB + 2 = 3145730
        // bytes, (3145730 + 2) / 3 * 4 = 1048577 * 4 = 4194308.
        ASSERT_EQ(encoded.length(), (size + 2) / 3 * 4) << size;
        std::string decoded;
        // Decoding must succeed before the bytes are compared; the message reports the size so the
        // failing length is known.
        ASSERT_TRUE(DecodeBase64Strict(encoded.str(), decoded)) << "not strict Base64, size " << size;
        // EXPECT_TRUE on == is used instead of EXPECT_EQ so a mismatch does not print megabytes of
        // data into the log.
        EXPECT_TRUE(decoded == content) << "round trip differs, size " << size;
    }
}

TEST_F(FileTest, UnreadablePathsGiveEmptyText) {
    const std::string existing = Write("real.png", "PNGDATA");
    const std::string fifo = (dir_ / "pipe").string();
    // mkfifo is run through the shell with the path in single quotes; the test stops here if the
    // pipe cannot be made.
    ASSERT_EQ(std::system(("mkfifo '" + fifo + "'").c_str()), 0);

    struct Case {
        const char* what;
        u_string path;
    } cases[] = {
        {"missing file", u_string((dir_ / "nao-existe.png").string())},
        {"directory", u_string(dir_.string())},
        {"directory with slash", u_string(dir_.string() + "/")},
        // Opening a FIFO for reading would block until a writer comes.
        {"fifo", u_string(fifo)},
        {"empty path", u_string("")},
        // The NUL would otherwise cut the path short and read real.png.
        {"embedded NUL", u_string(std::string(existing) + std::string("\0.bak", 5))},
    };
    for (const auto& c : cases) {
        // Every unreadable case must give empty text, the same result an empty file gives in the
        // known-vector test.
        EXPECT_EQ(sFile::ReadBinaryToBase64String(c.path).str(), "") << c.what;
    }
    // A control read of the real file, so the empty results above cannot come from a reader that
    // fails on every path.
    EXPECT_EQ(sFile::ReadBinaryToBase64String(existing).str(), "UE5HREFUQQ==");
}

// GetFileName yields the bytes after the last '/': a trailing slash or an empty path gives empty
// text, and only '/' counts as a separator.
TEST(FileName, LastComponent) {
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"/var/lib/trelvano/fotos/123.jpeg", "123.jpeg"},
        {"invite.png", "invite.png"},
        {"/tmp/archive.tar.gz", "archive.tar.gz"},
        {"./relative/x", "x"},
        {"dir/.hidden", ".hidden"},
        {"//double//slash.png", "slash.png"},
        {"/fotos/sem extens\xe3o", "sem extens\xe3o"},
        {"/fotos/", ""},
        {"/", ""},
        {"", ""},
        {"C:\\fotos\\a.png", "C:\\fotos\\a.png"},  // backslash is an ordinary byte here
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sFile::GetFileName(c.path).str(), c.name) << c.path;
    }
}

}  // namespace

namespace {

// The one atomic writer: a file appears whole with mode 0600 whatever the
// umask, replaces a symbolic link instead of following it, and a failure
// leaves neither a temporary file nor a changed target behind, with or
// without an error pointer and in both durabilities.
TEST(WriteFileAtomic, ReplacesWholeAndPrivatelyOrLeavesEverythingAsItWas) {
    // target is made a symbolic link to elsewhere before any write, so the first write must
    // replace the link itself.
    testsupport::TempDir dir;
    const std::string target = dir.Path() + "/f";
    const std::string elsewhere = dir.Path() + "/elsewhere";
    { std::ofstream(elsewhere) << "outside"; }
    ASSERT_EQ(symlink(elsewhere.c_str(), target.c_str()), 0);

    // With umask(0), a mode taken from the mask would be 0666 or wider, so the 0600 expected below
    // cannot come from the mask; the old mask is restored after the loop.
    const mode_t old = umask(0);
    for (auto durability : {VORN::Durability::Cache, VORN::Durability::Synced}) {
        // The NUL at index 1 and 100000 further bytes check that the data is written by length,
        // not as a C string, and written in full.
        const std::string data = std::string("a\0b", 3) + std::string(100000, 'x');
        std::string error;
        ASSERT_TRUE(VORN::WriteFileAtomic(target, data, &error, durability)) << error;
        EXPECT_EQ(testsupport::ReadFile(target), data);
        struct stat st;
        // lstat, not stat, so a link left in place is seen as a link and fails S_ISREG.
        ASSERT_EQ(lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    umask(old);
    // The link's old destination still holds its text, so the writes replaced the link instead of
    // writing through it.
    EXPECT_EQ(testsupport::ReadFile(elsewhere), "outside");

    // Failures: a missing directory, an existing directory as the target.
    EXPECT_FALSE(VORN::WriteFileAtomic(dir.Path() + "/missing/f", "x", nullptr));
    ASSERT_EQ(mkdir((dir.Path() + "/sub").c_str(), 0700), 0);
    std::string error;
    EXPECT_FALSE(VORN::WriteFileAtomic(dir.Path() + "/sub", "x", &error, VORN::Durability::Synced));
    // The error text must name the path that failed.
    EXPECT_NE(error.find("sub"), std::string::npos) << error;
    EXPECT_FALSE(VORN::WriteFileAtomic("", "x", nullptr));
    EXPECT_FALSE(VORN::MakeDirs("", 0700, nullptr));
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 3u);  // f, elsewhere, sub: no temporary file left
}

}  // namespace
