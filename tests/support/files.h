#pragma once
// Temporary directories and file helpers for tests.

#include <string>

namespace testsupport {

// A temporary directory removed (with its content) at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Reads a whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// Strict standard Base64 decoding: anything but the standard alphabet with
// correct padding is refused, so an encoder slip cannot hide behind leniency.
bool DecodeBase64Strict(const std::string& in, std::string& out);
// The same, failing the test (and returning "") on text that is not Base64.
std::string DecodeBase64(const std::string& text);

// How often what occurs in text (overlapping occurrences counted).
int CountOf(const std::string& text, const std::string& what);

// Standard output of a shell command; "<popen failed>" when it cannot run.
std::string CommandOutput(const std::string& command);

// Every symbol zbarimg finds in the PNG file, one per line.
std::string DecodeQrCodes(const std::string& pngPath);

}  // namespace testsupport
