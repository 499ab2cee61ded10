/*
 * Tests DrawInviteCard, which renders an access credential as a QR symbol with an optional title
 * and name caption into a PNG file, and NewAccessCredential. Each drawn card is read back twice:
 * the support decoder must return the credential, and cairo decodes the pixels. LocateQr then
 * finds the symbol's position and module size from its first row of ink, and ExpectSoundCard
 * checks the module grid, quiet zone, caption placement and blank margins. The fixture gives each
 * test a private mkdtemp directory. Other tests check the 0600 mode under any umask, that failures
 * leave no file and keep an old one, and that an unprivileged user cannot write into a read-only
 * directory.
 */
#include <gtest/gtest.h>

#include <cairo.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/credential.h"
#include "platform/invite_card.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// Deleter so SurfacePtr frees the cairo surface when an Image goes out of scope, including after
// an ASSERT returns early.
struct SurfaceDestroy {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;

std::set<std::string> Listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The decoded PNG, as 0xRRGGBB per pixel.
class Image {
public:
    // cairo gives an error surface instead of null when the PNG cannot be read, so Ok checks its
    // status before any pixel is used.
    explicit Image(const std::string& path) : s_(cairo_image_surface_create_from_png(path.c_str())) {}
    bool Ok() const { return cairo_surface_status(s_.get()) == CAIRO_STATUS_SUCCESS; }
    int Width() const { return cairo_image_surface_get_width(s_.get()); }
    int Height() const { return cairo_image_surface_get_height(s_.get()); }
    // Rows are stride bytes apart, which can exceed 4 * width; each pixel is a native 32-bit word
    // whose top byte is masked off, leaving red, green and blue.
    unsigned Px(int x, int y) const {
        const unsigned char* row =
            cairo_image_surface_get_data(s_.get()) + y * cairo_image_surface_get_stride(s_.get());
        return reinterpret_cast<const uint32_t*>(row)[x] & 0xffffffu;
    }
    bool White(int x, int y) const { return Px(x, y) == 0xffffffu; }
    // Dark means the three channels sum below 384, an average under 128; 0x808080 sums to exactly
    // 384 and counts as light.
    bool Dark(int x, int y) const {
        unsigned p = Px(x, y);
        return ((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff) < 3 * 128;
    }

private:
    SurfacePtr s_;
};

// Where the QR symbol sits: the top-left finder pattern is the first ink
// from the top, seven modules wide; the top-right one ends the symbol.
struct QrPlacement {
    // x and y mark the symbol's top-left pixel, module is one module's side in pixels, and side is
    // the symbol width in pixels; x and y stay -1 when the image has no dark pixel.
    int x = -1, y = -1, module = 0, side = 0;
};

QrPlacement LocateQr(const Image& img) {
    QrPlacement q;
    // Scans row by row and stops at the first dark pixel; the q.y < 0 condition ends the outer
    // loop once one is found.
    for (int y = 0; y < img.Height() && q.y < 0; ++y)
        for (int x = 0; x < img.Width(); ++x)
            if (img.Dark(x, y)) {
                q.x = x;
                q.y = y;
                break;
            }
    if (q.y < 0) return q;
    int run = 0;
    while (q.x + run < img.Width() && img.Dark(q.x + run, q.y)) ++run;
    // The finder pattern's top row is seven dark modules, so a 70-pixel run gives a module of 10.
    q.module = run / 7;
    int last = q.x;
    // The rightmost dark pixel of that row ends the top-right finder pattern, so side spans the
    // symbol: 21 modules at 10 pixels give 210.
    for (int x = q.x; x < img.Width(); ++x)
        if (img.Dark(x, q.y)) last = x;
    q.side = last - q.x + 1;
    return q;
}

// Checks the symbol geometry, its quiet zone and the caption's place.
void ExpectSoundCard(const std::string& path, bool expectCaption) {
    Image img(path);
    ASSERT_TRUE(img.Ok()) << path;
    ASSERT_GE(img.Width(), 200);
    ASSERT_LE(img.Width(), 4000);
    ASSERT_LE(img.Height(), 4000);

    QrPlacement q = LocateQr(img);
    ASSERT_GE(q.y, 0) << "no ink at all";
    // Modules under 8 pixels fail, and so does a symbol whose width is not a whole number of
    // modules.
    ASSERT_GE(q.module, 8) << "modules too small to scan reliably";
    ASSERT_EQ(q.side % q.module, 0);
    int modules = q.side / q.module;
    // QR sizes run 21, 25, 29 and so on, four modules per version step, so a measured 33 passes
    // and 31 fails.
    ASSERT_TRUE(modules >= 21 && (modules - 21) % 4 == 0) << modules << " modules";

    // Every module a solid black or white square: no antialiased edges.
    for (int my = 0; my < modules; ++my)
        for (int mx = 0; mx < modules; ++mx) {
            int x0 = q.x + mx * q.module, y0 = q.y + my * q.module;
            // The module's top-left pixel sets the colour that every other pixel of that module
            // must match exactly.
            unsigned colour = img.Px(x0, y0);
            ASSERT_TRUE(colour == 0 || colour == 0xffffffu) << mx << "," << my;
            for (int dy = 0; dy < q.module; ++dy)
                for (int dx = 0; dx < q.module; ++dx)
                    ASSERT_EQ(img.Px(x0 + dx, y0 + dy), colour) << mx << "," << my;
        }

    // Quiet zone of four modules, all white, inside the image.
    const int quiet = 4 * q.module;
    // The quiet zone must lie inside the image before its pixels are read, so the loop below never
    // reads outside the surface.
    ASSERT_GE(q.x - quiet, 0);
    ASSERT_GE(q.y - quiet, 0);
    ASSERT_LE(q.x + q.side + quiet, img.Width());
    ASSERT_LE(q.y + q.side + quiet, img.Height());
    for (int y = q.y - quiet; y < q.y + q.side + quiet; ++y)
        for (int x = q.x - quiet; x < q.x + q.side + quiet; ++x) {
            bool inSymbol = x >= q.x && x < q.x + q.side && y >= q.y && y < q.y + q.side;
            if (!inSymbol) {
                ASSERT_TRUE(img.White(x, y)) << "quiet zone ink at " << x << "," << y;
            }
        }

    // The caption lies below the quiet zone and stays clear of the edges.
    bool captionInk = false;
    // Caption ink is any dark pixel below the quiet zone; cards whose title and name are empty or
    // blank must have none.
    for (int y = q.y + q.side + quiet; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x) captionInk = captionInk || img.Dark(x, y);
    EXPECT_EQ(captionInk, expectCaption);
    // Four-pixel side margins and a two-pixel bottom margin must stay white, so no caption text
    // may reach them.
    for (int y = 0; y < img.Height(); ++y)
        for (int x : {0, 1, 2, 3, img.Width() - 4, img.Width() - 3, img.Width() - 2, img.Width() - 1})
            ASSERT_TRUE(img.White(x, y)) << "ink at the card's edge " << x << "," << y;
    for (int x = 0; x < img.Width(); ++x)
        for (int y : {img.Height() - 2, img.Height() - 1})
            ASSERT_TRUE(img.White(x, y)) << "ink at the card's bottom edge " << x << "," << y;
}

class InviteCardTest : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place and creates the directory with owner-only access;
    // tmpl.data() is writable since C++17.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "invite-card-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if (dir_.empty()) return;
        std::error_code ec;
        // Owner permissions are restored on the directory and each entry first, so remove_all can
        // delete what a test made read-only, such as the ro directory.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (const auto& e : fs::directory_iterator(dir_, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    std::string In(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(InviteCardTest, DrawsScannableCards) {
    // Thirty repeats of a two-word name with Latin-1 letters, far wider than the card, to test
    // long captions.
    const std::string longName = [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "Jo\xe3o Concei\xe7\xe3o ";
        return s;
    }();
    struct Case {
        const char* label;
        std::string credential;
        std::string title;
        std::string name;
    } cases[] = {
        {"generated credential", VORN::NewAccessCredential(nullptr).str(), "Convite digital", "Maria Silva"},
        {"Latin-1 accents", "0123456789abcdef0123456789abcdef", "Convite digital", "Jo\xe3o Concei\xe7\xe3o"},
        {"accented capitals", "ffffffffffffffffffffffffffffffff", "CONVITE \xc1GIL",
         "\xc1LVARO \xc9RICO \xd3RION \xc7\xc3O"},
        {"very long name", "00000000000000000000000000000000", "Convite digital", longName},
        {"long word without blanks", "a1b2c3", "Convite digital", std::string(400, 'W')},
        {"long title", "a1b2c3", std::string(300, 'M'), "Ana"},
        {"control characters", "a1b2c3", "Convite\tdigital", std::string("Ana\x01Paula\x85\r\n", 13)},
        {"no caption", "a1b2c3", "", ""},
        {"blank caption", "a1b2c3", "   ", "\t"},
        {"long credential, larger symbol", std::string(200, 'k'), "Convite digital", "Ana"},
        {"mixed characters", "ABC-123:xyz/ok Q", "Convite digital", "Ana"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = In("card.png");
        std::string error;
        ASSERT_TRUE(VORN::DrawInviteCard({c.credential, c.title, c.name}, path, &error)) << error;
        EXPECT_TRUE(error.empty()) << error;
        // The directory must hold only the card, so no temporary file from drawing may remain.
        EXPECT_EQ(Listing(dir_), std::set<std::string>{"card.png"}) << "temporary file left";

        std::string bytes = ReadFile(path);
        ASSERT_GT(bytes.size(), 500u);
        // The file must be over 500 bytes, under 512 KiB, and start with the eight-byte PNG
        // signature.
        EXPECT_LT(bytes.size(), 512u * 1024);
        EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

        // The decoder's text must be the credential followed by one newline.
        EXPECT_EQ(testsupport::DecodeQrCodes(path), c.credential + "\n");
        // Only the empty and blank-only captions are expected to leave no caption ink; text with
        // control characters still draws visible text.
        bool caption = c.label != std::string("no caption") && c.label != std::string("blank caption");
        ExpectSoundCard(path, caption);
        fs::remove(path);
    }
}

TEST_F(InviteCardTest, FileIsOwnerOnlyWhateverTheUmaskAndReplacesOldFile) {
    const std::string path = In("card.png");
    { std::ofstream(path) << "old image"; }
    ::chmod(path.c_str(), 0644);

    // Masks of none, 022 and 0277, the last of which would strip the owner's write bit; the file
    // must be 0600 every time.
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
        SCOPED_TRACE(mask);
        mode_t old = ::umask(mask);
        std::string error;
        bool ok = VORN::DrawInviteCard({"abc123", "Convite digital", "Ana"}, path, &error);
        ::umask(old);
        ASSERT_TRUE(ok) << error;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // The old 0644 file holding plain text must be replaced by a card whose QR symbol decodes,
        // in each round.
        EXPECT_EQ(testsupport::DecodeQrCodes(path), "abc123\n");
    }
    EXPECT_EQ(Listing(dir_), std::set<std::string>{"card.png"});
}

TEST_F(InviteCardTest, FailuresLeaveNoFileBehind) {
    fs::create_directory(dir_ / "sub");
    { std::ofstream(dir_ / "plainfile") << "x"; }
    { std::ofstream(dir_ / "old.png") << "old image"; }

    struct Case {
        const char* label;
        std::string credential;
        std::string path;
        const char* expect;  // part of the error text
    } cases[] = {
        {"empty credential", "", In("card.png"), "credential"},
        {"empty credential keeps the old file", "", In("old.png"), "credential"},
        {"credential with NUL", std::string("ab\0cd", 5), In("card.png"), "NUL"},
        {"credential too long", std::string(8000, 'a'), In("old.png"), "too long"},
        {"empty path", "abc", "", "empty"},
        {"path ends in a separator", "abc", In("card.png") + "/", "directory"},
        {"path is an existing directory", "abc", In("sub"), "Is a directory"},
        {"missing directory", "abc", In("missing/card.png"), "No such file"},
        {"parent is a file", "abc", In("plainfile/card.png"), "Not a directory"},
        {"directory the process may not write", "abc", "/sys/trelvano-card.png", "temporary"},
    };
    // Snapshot taken before any failure; every case must leave it unchanged, sub empty, old.png's
    // text as it was, and nothing created under /sys.
    const auto before = Listing(dir_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string error;
        EXPECT_FALSE(VORN::DrawInviteCard({c.credential, "Convite digital", "Ana"}, c.path, &error));
        EXPECT_NE(error.find(c.expect), std::string::npos) << error;
        EXPECT_EQ(Listing(dir_), before);
        EXPECT_EQ(Listing(dir_ / "sub"), std::set<std::string>{});
        EXPECT_EQ(ReadFile(dir_ / "old.png"), "old image");
        EXPECT_FALSE(fs::exists("/sys/trelvano-card.png"));
    }
    // A null error pointer is allowed.
    EXPECT_FALSE(VORN::DrawInviteCard({"", "", ""}, In("card.png"), nullptr));
}

TEST_F(InviteCardTest, ReadOnlyDirectoryForUnprivilegedUser) {
    fs::create_directory(dir_ / "ro");
    fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // Root writes into read-only directories; the daemon normally runs as a
    // user of its own, so check as an unprivileged user (nobody) then.
    const bool asRoot = ::geteuid() == 0;
    // As root, others need search permission on the owner-only mkdtemp directory so the
    // unprivileged child can reach ro inside it.
    if (asRoot) fs::permissions(dir_, fs::perms::others_exec, fs::perm_options::add);
    // Only root forks; otherwise the test process is already unprivileged and runs the check
    // itself with child set to 0.
    pid_t child = asRoot ? fork() : 0;
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is set first, because after setuid to a non-root user the process may no
        // longer change its group.
        if (asRoot && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        std::string error;
        bool drawn = VORN::DrawInviteCard({"abc", "t", "n"}, In("ro/card.png"), &error);
        bool ok = !drawn && error.find("Permission denied") != std::string::npos &&
                  Listing(dir_ / "ro") == std::set<std::string>{};
        // The forked child reports only through its exit status and leaves with _exit, so it skips
        // gtest's teardown and the parent's copied buffers; the parent checks that status below.
        if (asRoot) _exit(ok ? 0 : 1);
        EXPECT_TRUE(ok) << error;
        return;
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the card was drawn or left a file; 3: cannot become nobody";
}

// Each credential must be 32 lowercase hex characters and must leave the error text untouched on
// success; 64 draws that are all distinct show the output does not repeat.
TEST(AccessCredential, HexOf128RandomBits) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string error = "untouched";
        u_string c = VORN::NewAccessCredential(&error);
        ASSERT_EQ(c.length(), 32u);
        for (char ch : c.str())
            ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'a' && ch <= 'f')) << c.str();
        EXPECT_EQ(error, "untouched");
        seen.insert(c.str());
    }
    EXPECT_EQ(seen.size(), 64u) << "credentials repeat";
}

}  // namespace
