#include "platform/env_file.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace VORN {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

bool ValidName(const std::string& key) {
    if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
    for (char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string LineError(int line, const std::string& reason) {
    return "line " + std::to_string(line) + ": " + reason;
}

}  // namespace

bool ParseEnvironmentText(const std::string& text, EnvAssignments* out, std::string* error) {
    out->clear();
    const std::size_t n = text.size();
    std::size_t i = 0;
    int line = 1;
    while (i < n) {
        // Start of a line: white space, then a comment, an empty line or a key.
        while (i < n && IsBlank(text[i])) ++i;
        if (i == n) break;
        if (text[i] == '\n') {
            ++i;
            ++line;
            continue;
        }
        if (text[i] == '#' || text[i] == ';') {
            while (i < n && text[i] != '\n') ++i;
            continue;
        }
        const int keyLine = line;
        const std::size_t keyStart = i;
        while (i < n && text[i] != '=' && text[i] != '\n') ++i;
        std::string key = text.substr(keyStart, i - keyStart);
        while (!key.empty() && IsBlank(key.back())) key.pop_back();
        if (i == n || text[i] == '\n') {
            *error = LineError(keyLine, "'" + key + "' is not a KEY=VALUE assignment");
            return false;
        }
        if (!ValidName(key)) {
            *error = LineError(keyLine, "'" + key + "' is not a variable name");
            return false;
        }
        ++i;  // '='
        while (i < n && IsBlank(text[i])) ++i;

        std::string value;
        // Unquoted trailing white space is cut, quoted white space is kept:
        // keep counts the bytes of value that must survive the cut.
        std::size_t keep = 0;
        bool ended = false;
        while (!ended && i < n) {
            const char c = text[i];
            if (c == '\n') {
                ended = true;
            } else if (c == '\'' || c == '"') {
                const char quote = c;
                const int openLine = line;
                ++i;
                bool closed = false;
                while (i < n) {
                    char q = text[i];
                    if (q == quote) {
                        closed = true;
                        ++i;
                        break;
                    }
                    if (q == '\n') ++line;
                    if (quote == '"' && q == '\\' && i + 1 < n) {
                        char next = text[i + 1];
                        i += 2;
                        if (next == '\n') {
                            ++line;  // continuation: both characters vanish
                        } else if (next == '"' || next == '\\' || next == '`' || next == '$') {
                            value += next;
                        } else {
                            value += '\\';
                            value += next;
                        }
                        continue;
                    }
                    value += q;
                    ++i;
                }
                if (!closed) {
                    *error = LineError(openLine, std::string("the ") + (quote == '"' ? "double" : "single") +
                                                     " quote opened here is never closed");
                    return false;
                }
                keep = value.size();
            } else if (c == '\\') {
                if (i + 1 < n && text[i + 1] == '\n') {
                    i += 2;
                    ++line;
                    continue;
                }
                if (i + 1 < n) {
                    value += text[i + 1];
                    keep = value.size();
                    i += 2;
                } else {
                    ++i;
                }
            } else {
                value += c;
                if (!IsBlank(c)) keep = value.size();
                ++i;
            }
        }
        value.resize(keep);
        out->emplace_back(key, value);
    }
    return true;
}

bool LoadEnvironmentFile(const std::string& path, const std::vector<std::string>& replaced, std::string* error) {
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
    EnvAssignments assignments;
    std::string reason;
    if (!ParseEnvironmentText(text, &assignments, &reason)) {
        *error = "environment file " + path + ", " + reason;
        return false;
    }
    for (const auto& name : replaced) unsetenv(name.c_str());
    for (const auto& a : assignments) setenv(a.first.c_str(), a.second.c_str(), 1);
    return true;
}

}  // namespace VORN
