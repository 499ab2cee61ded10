/*
 * Reads environment files the way systemd reads an EnvironmentFile and applies them to the process
 * environment. ParseEnvironmentText hands the text to Reader, which walks it one character at a
 * time through a state machine, collecting name-value pairs, a note for each line systemd would
 * skip, and the first reason systemd would refuse the whole file. LoadEnvironmentFile reads the
 * file, parses it, unsets the replaced names and sets each collected assignment; a refusal lands
 * in *refused, yet the assignments are still applied and the call returns true.
 */
#include "platform/env_file.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace VORN {

namespace {

bool IsNewline(char c) {
    return c == '\n' || c == '\r';
}

bool IsWhite(char c) {
    return c == ' ' || c == '\t' || IsNewline(c);
}

// A name must be non-empty, must not start with a digit and may hold only ASCII letters, digits
// and '_': "A_1" passes, "1A" and "A-B" do not.
bool ValidName(const std::string& key) {
    if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
    for (char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// UTF-8 as systemd judges it: well-formed, and no surrogates or
// noncharacters (U+FDD0..U+FDEF, U+xFFFE, U+xFFFF), which systemd refuses
// too.
bool SystemdUtf8(const std::string& s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte fixes the sequence length: 110xxxxx gives 2, 1110xxxx 3, 11110xxx 4; a
        // stray continuation byte or a byte from 0xf8 up gives 0 and fails, as does a sequence
        // running past the end.
        std::size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
        if (len == 0 || i + len > n) return false;
        // 0x7f >> len keeps the lead byte's payload bits: 0x1f for 2 bytes, 0x0f for 3, 0x07 for
        // 4.
        unsigned long cp = c & (0x7f >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3f);
        }
        // Overlong forms fail because the code point needs fewer bytes: 0xc0 0x80 decodes to 0,
        // which fits in one byte. The mask test (cp & 0xfffe) == 0xfffe catches the last two code
        // points of every plane.
        const std::size_t shortest = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (shortest != len || cp >= 0x110000 || (cp >= 0xd800 && cp <= 0xdfff) ||
            (cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe)
            return false;
        i += len;
    }
    return true;
}

std::string At(int line, const std::string& text) {
    return "line " + std::to_string(line) + ": " + text;
}

// Whether the text from pos to the end of its line holds more than blanks.
bool LineHasText(const std::string& text, std::size_t pos) {
    for (; pos < text.size() && text[pos] != '\n'; ++pos)
        if (!IsWhite(text[pos])) return true;
    return false;
}

// The reader follows systemd's own state machine character by character, so
// that its odd corners (quotes only at the start of a value, a comment's
// backslash eating the line break) come out the same.
class Reader {
public:
    Reader(const std::string& text, EnvFileText* out, std::string* error)
        : text_(text), out_(out), error_(error) {}

    bool Run() {
        out_->assignments.clear();
        out_->ignored.clear();
        error_->clear();
        // A NUL is refused up front, but the walk still runs so the ignored notes are gathered as
        // well.
        const std::size_t nul = text_.find('\0');
        if (nul != std::string::npos) {
            Refuse(LineOf(nul),
                   "a NUL byte; systemd refuses a file that holds one and the service does not start");
        }
        for (std::size_t i = 0; i < text_.size(); ++i) Step(i);
        Finish();
        return error_->empty();
    }

private:
    enum class State {
        PreKey,
        Key,
        PreValue,
        Value,
        ValueEscape,
        SingleQuote,
        DoubleQuote,
        DoubleQuoteEscape,
        Comment,
        CommentEscape
    };

    int LineOf(std::size_t pos) const {
        int line = 1;
        for (std::size_t k = 0; k < pos; ++k)
            if (text_[k] == '\n') ++line;
        return line;
    }

    // Only the first refusal is kept; later ones are dropped, so the message names the first
    // problem found.
    void Refuse(int line, const std::string& reason) {
        if (error_->empty()) *error_ = At(line, reason);
    }

    void Ignore(int line, const std::string& reason) { out_->ignored.push_back(At(line, reason)); }

    void EndLine() {
        state_ = State::PreKey;
        key_.clear();
        value_.clear();
    }

    // Called when an assignment ends. Trailing blanks of the key are always cut; those of the
    // value only when cutValue is set, which callers pass when the value ended unquoted, so "A='x
    // '" keeps its blank while "A=x " becomes "x".
    void Push(bool cutValue) {
        if (keyBlank_ != std::string::npos) key_.resize(keyBlank_);
        if (cutValue && valueBlank_ != std::string::npos) value_.resize(valueBlank_);
        if (!SystemdUtf8(key_)) {
            Refuse(keyLine_,
                   "a name that is not valid UTF-8; systemd refuses the file and the service does not start");
        } else if (!SystemdUtf8(value_)) {
            Refuse(keyLine_, "the value of " + key_ +
                                 " is not valid UTF-8; systemd refuses the file and the service does not start");
        }
        // A value that is not valid UTF-8 refuses the file, yet its assignment is still collected
        // when the name is valid; a bad name only adds an ignored note.
        if (ValidName(key_)) {
            out_->assignments.emplace_back(key_, value_);
        } else {
            Ignore(keyLine_, "'" + key_ + "' is not a variable name; systemd ignores the assignment");
        }
        EndLine();
    }

    void Step(std::size_t i) {
        const char c = text_[i];
        const bool lineBreak = c == '\n';
        // Both '\n' and '\r' end a key or value, so a CRLF line ends at its '\r' and the '\n' that
        // follows is skipped as a blank before the next key.
        switch (state_) {
            case State::PreKey:
                if (c == '#' || c == ';') {
                    state_ = State::Comment;
                    commentLine_ = line_;
                } else if (!IsWhite(c)) {
                    state_ = State::Key;
                    keyLine_ = line_;
                    keyBlank_ = std::string::npos;
                    key_.assign(1, c);
                }
                break;
            case State::Key:
                if (IsNewline(c)) {
                    Ignore(keyLine_, "'" + key_ + "' has no '='; systemd ignores the line");
                    EndLine();
                } else if (c == '=') {
                    state_ = State::PreValue;
                    valueBlank_ = std::string::npos;
                } else {
                    if (!IsWhite(c)) {
                        keyBlank_ = std::string::npos;
                    } else if (keyBlank_ == std::string::npos) {
                        keyBlank_ = key_.size();
                    }
                    key_ += c;
                }
                break;
            case State::PreValue:
                if (IsNewline(c)) {
                    Push(false);
                } else if (c == '\'') {
                    state_ = State::SingleQuote;
                    quoteLine_ = line_;
                } else if (c == '"') {
                    state_ = State::DoubleQuote;
                    quoteLine_ = line_;
                } else if (c == '\\') {
                    state_ = State::ValueEscape;
                } else if (!IsWhite(c)) {
                    state_ = State::Value;
                    value_ += c;
                }
                break;
            case State::Value:
                if (IsNewline(c)) {
                    Push(true);
                } else if (c == '\\') {
                    state_ = State::ValueEscape;
                    valueBlank_ = std::string::npos;
                } else {
                    if (!IsWhite(c)) {
                        valueBlank_ = std::string::npos;
                    } else if (valueBlank_ == std::string::npos) {
                        valueBlank_ = value_.size();
                    }
                    value_ += c;
                }
                break;
            case State::ValueEscape:
                // An escaped line break joins the lines; any other character
                // stands for itself.
                state_ = State::Value;
                if (!IsNewline(c)) value_ += c;
                break;
            case State::SingleQuote:
                // A closing quote returns to PreValue, so blanks after it are skipped and further
                // text joins the value: "A='x' y" gives "xy". Inside single quotes no escape is
                // read.
                if (c == '\'') {
                    state_ = State::PreValue;
                } else {
                    value_ += c;
                }
                break;
            case State::DoubleQuote:
                if (c == '"') {
                    state_ = State::PreValue;
                } else if (c == '\\') {
                    state_ = State::DoubleQuoteEscape;
                } else {
                    value_ += c;
                }
                break;
            case State::DoubleQuoteEscape:
                // As a shell does: \" \\ \` \$ stand for the character, an
                // escaped LF joins the lines, others keep their backslash.
                state_ = State::DoubleQuote;
                if (c == '"' || c == '\\' || c == '`' || c == '$') {
                    value_ += c;
                } else if (c != '\n') {
                    value_ += '\\';
                    value_ += c;
                }
                break;
            case State::Comment:
                // CommentEscape consumes the next character whatever it is and returns to Comment;
                // when that character is the line break, the next line never reaches PreKey.
                if (c == '\\') {
                    state_ = State::CommentEscape;
                } else if (IsNewline(c)) {
                    state_ = State::PreKey;
                }
                break;
            case State::CommentEscape:
                state_ = State::Comment;
                // The note is added only when the swallowed line holds more than blanks, since an
                // empty continued line loses nothing.
                if (lineBreak && LineHasText(text_, i + 1)) {
                    Ignore(line_ + 1, "the comment on line " + std::to_string(commentLine_) +
                                          " ends in a backslash, so systemd reads this line as part of it");
                }
                break;
        }
        if (lineBreak) ++line_;
    }

    void Finish() {
        // Text ending without a final line break leaves the last assignment unfinished; each state
        // completes it as a line break would, and an open quote keeps everything up to the end as
        // the value.
        switch (state_) {
            case State::Key:
                Ignore(keyLine_, "'" + key_ + "' has no '='; systemd ignores the line");
                break;
            case State::SingleQuote:
            case State::DoubleQuote:
            case State::DoubleQuoteEscape:
                Ignore(quoteLine_,
                       "the quote opened here is never closed; systemd takes the rest of the file as "
                       "the value of " +
                           key_);
                Push(false);
                break;
            case State::PreValue:
            case State::ValueEscape:
                Push(false);
                break;
            case State::Value:
                Push(true);
                break;
            default:
                break;
        }
    }

    const std::string& text_;
    EnvFileText* out_;
    std::string* error_;
    State state_ = State::PreKey;
    std::string key_, value_;
    // Where the trailing run of blanks of the key or of an unquoted value
    // starts; npos when the text so far ends in something else.
    std::size_t keyBlank_ = std::string::npos, valueBlank_ = std::string::npos;
    // line_ is the current line; keyLine_, quoteLine_ and commentLine_ remember where an
    // assignment, quote or comment began, so notes point at its start even when it spans lines.
    int line_ = 1, keyLine_ = 1, quoteLine_ = 1, commentLine_ = 1;
};

}  // namespace

bool ParseEnvironmentText(const std::string& text, EnvFileText* out, std::string* error) {
    return Reader(text, out, error).Run();
}

bool LoadEnvironmentFile(const std::string& path, const std::vector<std::string>& replaced,
                         std::vector<std::string>* ignored, std::string* refused, std::string* error) {
    // The error code keeps is_directory from throwing; when the status cannot be read it returns
    // false and the open below reports the failure.
    std::error_code ec;
    // A directory opens and reads as empty: it would pass for a file with
    // no settings.
    if (std::filesystem::is_directory(path, ec)) {
        *error = "environment file " + path + " is a directory";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "environment file " + path + " cannot be read";
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        *error = "environment file " + path + " cannot be read";
        return false;
    }
    EnvFileText read;
    std::string reason;
    ignored->clear();
    refused->clear();
    if (!ParseEnvironmentText(text, &read, &reason)) *refused = "environment file " + path + ", " + reason;
    for (const auto& line : read.ignored) ignored->push_back("environment file " + path + ", " + line);
    // Every name in replaced is unset before any assignment, so one the file no longer assigns is
    // left unset rather than keeping an earlier value.
    for (const auto& name : replaced) unsetenv(name.c_str());
    // setenv overwrites and runs in file order, so a name assigned twice keeps its last value.
    for (const auto& a : read.assignments) setenv(a.first.c_str(), a.second.c_str(), 1);
    return true;
}

}  // namespace VORN
