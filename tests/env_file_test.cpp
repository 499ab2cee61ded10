// Environment files as systemd 252 reads them: every case of
// tests/data/env_files.txt (which the test under a real systemd checks
// too) must give exactly the variables, notes and refusal it lists.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/env_file.h"

namespace {

// One case of the table: the file text to parse, the variables it must set, the notes it must
// leave in ignored, and the refusal text, where an empty refused means the file must load.
struct Case {
    std::string name;
    std::string file;
    std::map<std::string, std::string> env;
    std::vector<std::string> ignored;
    std::string refused;
};

// Gives the value of one hex digit in either case, or -1 so that the caller rejects the escape.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// \n \r \t \\ \xHH; false for anything else after a backslash.
bool Unescape(const std::string& in, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            *out += in[i];
            continue;
        }
        // A backslash as the last character has nothing to escape, so the row is rejected.
        if (++i == in.size()) return false;
        switch (in[i]) {
            case 'n':
                *out += '\n';
                break;
            case 'r':
                *out += '\r';
                break;
            case 't':
                *out += '\t';
                break;
            case '\\':
                *out += '\\';
                break;
            case 'x': {
                // Two characters must follow the x. For "a\x41" (size 5), x sits at 2, 2+2 < 5,
                // and 4*16+1 = 65 is appended; i moves to 4 and the loop ends.
                if (i + 2 >= in.size()) return false;
                const int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
                if (hi < 0 || lo < 0) return false;
                *out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

// Each row is a word, one space, then escaped text; "case" opens a new Case and every later row
// adds to the newest one. Any error sets error and returns an empty list.
std::vector<Case> ReadCases(std::string* error) {
    std::vector<Case> cases;
    std::ifstream in(TRELVANO_SOURCE_DIR "/tests/data/env_files.txt", std::ios::binary);
    if (!in) {
        *error = "tests/data/env_files.txt cannot be read";
        return cases;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        const std::size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        // A row with no space has empty text.
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        std::string text;
        // Every row's text must unescape, even a case row, whose name nevertheless keeps the raw
        // text.
        if (!Unescape(rest, &text)) {
            *error = "line " + std::to_string(number) + ": bad escape";
            return {};
        }
        if (word == "case") {
            cases.push_back(Case{rest, "", {}, {}, ""});
            continue;
        }
        if (cases.empty()) {
            *error = "line " + std::to_string(number) + ": " + word + " before the first case";
            return {};
        }
        Case& c = cases.back();
        if (word == "file") {
            // File rows are appended, so one file can span several rows; a line break must be
            // written as \n.
            c.file += text;
        } else if (word == "env" && text.find('=') != std::string::npos) {
            const std::size_t eq = text.find('=');
            // If the same name is listed twice, the later value replaces the earlier.
            c.env[text.substr(0, eq)] = text.substr(eq + 1);
        } else if (word == "ignored") {
            c.ignored.push_back(text);
        } else if (word == "refused") {
            c.refused = text;
        } else {
            *error = "line " + std::to_string(number) + ": unknown row '" + word + "'";
            return {};
        }
    }
    return cases;
}

TEST(EnvironmentFile, ReadsEveryCaseAsSystemdDoes) {
    std::string error;
    const std::vector<Case> cases = ReadCases(&error);
    ASSERT_EQ(error, "");
    // Catches a table that was cut short yet still reads without error.
    ASSERT_GE(cases.size(), 30u) << "the table lost its cases";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VORN::EnvFileText got;
        std::string refused;
        const bool loads = VORN::ParseEnvironmentText(c.file, &got, &refused);
        // Loading must fail exactly when the case lists a refusal.
        EXPECT_EQ(loads, c.refused.empty());
        EXPECT_EQ(refused, c.refused);
        if (!c.refused.empty()) continue;  // systemd sets nothing then
        // Later assignments win, as in the process environment.
        std::map<std::string, std::string> env;
        // Collapsing into a map keeps the last value for each name, so duplicates compare as the
        // environment would see them.
        for (const auto& kv : got.assignments) env[kv.first] = kv.second;
        EXPECT_EQ(env, c.env);
        EXPECT_EQ(got.ignored, c.ignored);
    }
}

// The reader keeps the file's order, so that a later assignment for the
// same name wins wherever the list is applied.
TEST(EnvironmentFile, KeepsTheFileOrder) {
    VORN::EnvFileText got;
    std::string refused;
    ASSERT_TRUE(VORN::ParseEnvironmentText("B=1\nA=2\nB=3\n", &got, &refused));
    // Both B entries are kept in place, not merged.
    const VORN::EnvAssignments want = {{"B", "1"}, {"A", "2"}, {"B", "3"}};
    EXPECT_EQ(got.assignments, want);
}

}  // namespace
