#pragma once
// Byte string used throughout the daemon. Texts held in it are Latin-1
// (ISO-8859-1): one byte per character, no terminator inside.

#include <cstddef>
#include <cstdarg>
#include <string>

class u_string {
public:
    u_string() = default;
    // A null pointer gives the empty text.
    u_string(const char* text);  // NOLINT: implicit on purpose, like std::string
    u_string(const char* data, std::size_t n);
    u_string(const std::string& text) : s_(text) {}        // NOLINT
    u_string(std::string&& text) : s_(std::move(text)) {}  // NOLINT

    u_string& operator=(const char* text);
    u_string& operator=(const std::string& text) {
        s_ = text;
        return *this;
    }
    // Assignment from an integer stores its decimal text.
    u_string& operator=(int value);

    // Replaces the content with the printf-style formatted text. On a
    // formatting error the content becomes empty and false is returned.
    bool printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    const char* c_str() const { return s_.c_str(); }
    const char* data() const { return s_.data(); }
    // Length and truncate count bytes (Latin-1 characters).
    std::size_t length() const { return s_.size(); }
    bool empty() const { return s_.empty(); }
    // Keeps the first n bytes; a larger n changes nothing.
    void truncate(std::size_t n);

    // Case-insensitive (ASCII letters) substring test and equality.
    bool ContainsIgnoreCase(const char* needle) const;
    bool CompareIgnoreCase(const char* other) const;

    // True when the bytes form valid UTF-8 (shortest forms only, no
    // surrogates, nothing above U+10FFFF). Pure ASCII is valid UTF-8.
    bool is_utf8() const;
    // Converts valid UTF-8 to Latin-1 in place; a character Latin-1 cannot
    // hold becomes '?'. Leaves the text untouched when it is not UTF-8.
    // Returns false when a character was replaced, true otherwise.
    bool Utf8Decode();
    // The Latin-1 text as UTF-8 (every byte is one character); for terminals,
    // JSON read by other programs and UTF-8 databases. Never fails.
    std::string Utf8Encoded() const;

    const std::string& str() const { return s_; }
    std::string& str() { return s_; }

    u_string& operator+=(const u_string& other) {
        s_ += other.s_;
        return *this;
    }
    u_string& operator+=(const char* text) {
        if (text) s_ += text;
        return *this;
    }
    u_string& operator+=(char c) {
        s_ += c;
        return *this;
    }

    friend bool operator==(const u_string& a, const u_string& b) { return a.s_ == b.s_; }
    friend bool operator!=(const u_string& a, const u_string& b) { return a.s_ != b.s_; }
    friend bool operator<(const u_string& a, const u_string& b) { return a.s_ < b.s_; }
    friend u_string operator+(u_string a, const u_string& b) {
        a += b;
        return a;
    }

private:
    std::string s_;
};

// printf-style formatting into a std::string, without length limit.
// Returns false (and leaves out untouched) when the formatter fails.
bool FormatV(std::string& out, const char* format, va_list args);
