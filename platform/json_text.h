#pragma once
// Compact JSON text of the daemon's values. Strings are Latin-1 and go out
// byte for byte (bytes >= 0x80 are not re-encoded); '"', '\\' and control
// characters are escaped (\b \f \n \r \t, else \u00xx); object members come
// in ascending byte order of their keys; no white space.
//
// A text is written in two passes over the same steps: the first measures
// it (and notes which strings need escaping), the second writes it into one
// buffer of exactly that size, so a body of many megabytes is never grown,
// copied or scanned twice.

#include <json/value.h>

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace VORN {

// Frees a TextBuffer's bytes, mapped or not.
struct TextBufferRelease {
    std::size_t mappedBytes;  // 0: allocated with new[]
    void operator()(char* p) const noexcept;
};

// Bytes of a fixed size, allocated without being filled first.
class TextBuffer {
public:
    TextBuffer() = default;
    // size bytes of undefined content; throws std::bad_alloc when they
    // cannot be allocated. Megabyte sizes are mapped on their own and
    // offered huge pages, so that writing a body of many megabytes takes a
    // handful of page faults instead of thousands.
    explicit TextBuffer(std::size_t size);

    char* data() { return data_.get(); }
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    // A copy as a string (for callers that need one; the daemon's bodies
    // are posted from the buffer itself).
    std::string str() const { return std::string(data_.get(), size_); }

private:
    std::unique_ptr<char, TextBufferRelease> data_{nullptr, TextBufferRelease{0}};
    std::size_t size_ = 0;
};

class JsonTextWriter {
public:
    // Runs steps(writer) twice, first measuring, then writing into out; the
    // steps must do the same both times, passing the same strings (the same
    // bytes at the same address, as when both passes walk the same values).
    // Returns true with out holding the text; false (out emptied) when the
    // buffer cannot be allocated or the two passes differed.
    template <typename Steps>
    static bool Write(Steps&& steps, TextBuffer* out) {
        try {
            JsonTextWriter measure(nullptr, 0);
            steps(measure);
            TextBuffer buffer(measure.size_);
            JsonTextWriter write(buffer.data(), buffer.size());
            write.strings_ = std::move(measure.strings_);
            steps(write);
            if (write.size_ != buffer.size() || write.nextString_ != write.strings_.size()) {
                *out = TextBuffer();
                return false;
            }
            *out = std::move(buffer);
            return true;
        } catch (const std::bad_alloc&) {
            *out = TextBuffer();
            return false;
        }
    }

    // True in the writing pass: steps that give up their input once it is
    // written (to keep the peak memory low) do so only then.
    bool Writing() const { return out_ != nullptr; }

    // Text copied as it is (punctuation, keys known to need no escaping).
    void Raw(const char* text, std::size_t n);
    void Raw(char c) { Raw(&c, 1); }
    // A quoted and escaped string.
    void String(const char* text, std::size_t n);
    void String(const std::string& text) { String(text.data(), text.size()); }
    // The quoted Base64 text of n bytes (which never needs escaping).
    void Base64(const void* data, std::size_t n);
    // A whole value, as jsoncpp's compact writer with emitUTF8 writes it.
    void Value(const Json::Value& value);
    // The quoted string whose content is the compact text of value, that is
    // String(JsonText(value)), written without making that text first.
    void ValueAsText(const Json::Value& value);

private:
    JsonTextWriter(char* out, std::size_t capacity) : out_(out), capacity_(capacity) {}
    // Reserves n bytes: the place to write them, or null when measuring
    // (or when they would not fit, which Write then reports).
    char* Take(std::size_t n);

    char* out_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    // Every string of the measuring pass, in order, with its escaped
    // length: the writing pass copies a string that needed no escape
    // without looking at it again, so it must be the very same bytes.
    struct Measured {
        const char* text;
        std::size_t size;
        std::size_t escapedSize;
    };
    std::vector<Measured> strings_;
    std::size_t nextString_ = 0;
    // Inside ValueAsText: every string is escaped twice, once for the
    // document and once more for the string that carries it.
    bool nested_ = false;
};

// The compact text of value.
std::string JsonText(const Json::Value& value);

}  // namespace VORN
