/*
 * Helpers the tests share for scratch directories, whole-file reads, substring counts, strict
 * Base64 checking and running shell commands. TempDir creates a unique directory under /tmp when
 * constructed and deletes the whole tree when it goes out of scope, so each test's files go with
 * it. DecodeBase64 wraps the strict decoder and turns a refusal into a test failure. DecodeQrCodes
 * builds on CommandOutput to capture zbarimg's output.
 */
#include "support/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <cstdio>

namespace testsupport {

TempDir::TempDir() {
    // mkdtemp replaces the trailing six X characters in place, so the template must be a writable
    // array rather than a pointer to a literal.
    char tmpl[] = "/tmp/trelvano-test.XXXXXX";
    const char* p = mkdtemp(tmpl);
    if (p == nullptr) ADD_FAILURE() << "mkdtemp failed";
    // After a failure the test is already marked failed, and a non-empty path that names nothing
    // keeps Path() usable.
    path_ = p ? p : "/nonexistent";
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a removal failure from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    // An empty pattern would match at every position, so it counts as zero.
    if (what.empty()) return 0;
    // Searching again from p + 1 rather than p + what.size() counts overlapping matches: "aaa"
    // holds "aa" twice, at 0 and at 1.
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

bool DecodeBase64Strict(const std::string& in, std::string& out) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    out.clear();
    // Only whole groups of four characters are accepted, so unpadded input such as "QQ" is
    // refused.
    if (in.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        const int a = value(in[i]), b = value(in[i + 1]);
        // pad counts '=' in the last two positions of the group: "QQ==" gives 2 and "QUI=" gives
        // 1.
        const int pad = (in[i + 3] == '=') + (in[i + 2] == '=');
        // Padding is allowed only in the final group, and a single '=' must be in the fourth
        // position; "QQ=A" has pad 1 with '=' third and is refused.
        if (a < 0 || b < 0 || (pad > 0 && !last) || (pad == 1 && in[i + 2] == '=')) return false;
        const int c = pad == 2 ? 0 : value(in[i + 2]);
        const int d = pad >= 1 ? 0 : value(in[i + 3]);
        if (c < 0 || d < 0) return false;
        // The four 6-bit values form one 24-bit number; "QUJD" gives 16, 20, 9 and 3, so v =
        // 0x414243, which yields the bytes 'A', 'B', 'C'.
        const unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
        out += static_cast<char>(v >> 16);
        // Each '=' drops one trailing byte, so two pads leave one byte and one pad leaves two.
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(v & 0xff);
    }
    return true;
}

std::string DecodeBase64(const std::string& text) {
    std::string out;
    if (!DecodeBase64Strict(text, out)) {
        // Only the first 80 characters go into the message, which keeps a large payload from
        // flooding the test log.
        ADD_FAILURE() << "not Base64: " << text.substr(0, 80);
        return "";
    }
    return out;
}

std::string CommandOutput(const std::string& command) {
    struct PipeClose {
        // A popen stream must be closed with pclose, and the deleter runs it on every return path.
        void operator()(std::FILE* f) const { pclose(f); }
    };
    std::unique_ptr<std::FILE, PipeClose> pipe(popen(command.c_str(), "r"));
    // A marker string instead of empty output lets a test that compares output tell a failed
    // launch from a command that printed nothing.
    if (!pipe) return "<popen failed>";
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
    return out;
}

std::string DecodeQrCodes(const std::string& pngPath) {
    // With --raw and -q only the decoded data reaches stdout, and stderr is discarded.
    return CommandOutput("zbarimg --raw -q '" + pngPath + "' 2>/dev/null");
}

}  // namespace testsupport
