// Environment files in systemd's EnvironmentFile= syntax: each case is a
// whole file and every assignment it must give, or the error it must give.

#include <gtest/gtest.h>

#include <string>

#include "platform/env_file.h"

namespace {

std::string Show(const VORN::EnvAssignments& a) {
    std::string out;
    for (const auto& kv : a) out += "[" + kv.first + "|" + kv.second + "]";
    return out;
}

TEST(EnvironmentFile, ParsesWhatSystemdReads) {
    struct Case {
        const char* text;
        const char* assignments;  // "[KEY|value]..." or nullptr when refused
        const char* error;
    } cases[] = {
        {"", "", ""},
        {"# comment\n; comment\n\n   \nA=1\n", "[A|1]", ""},
        {"  A = spaced value   \n", "[A|spaced value]", ""},
        {"A=\"  kept  \"\nB='  kept too '\n", "[A|  kept  ][B|  kept too ]", ""},
        {"A='no \\n escapes \\\\ here'\n", "[A|no \\n escapes \\\\ here]", ""},
        {"A=\"q \\\" b \\\\ d \\$ t \\` x \\n\"\n", "[A|q \" b \\ d $ t ` x \\n]", ""},
        {"A=\"two\nlines\"\nB=2\n", "[A|two\nlines][B|2]", ""},
        {"A=one \\\ntwo\n", "[A|one two]", ""},
        {"A=a\\ b\\#c\n", "[A|a b#c]", ""},
        {"A=x # not a comment\n", "[A|x # not a comment]", ""},
        {"A=\nB=\"\"\n", "[A|][B|]", ""},
        {"A=first\nA=second\n", "[A|first][A|second]", ""},
        {"A=1\r\nB=2\r\n", "[A|1][B|2]", ""},
        {"A=p=q=r\n", "[A|p=q=r]", ""},
        {"A=1\nJUSTAWORD\n", nullptr, "line 2: 'JUSTAWORD' is not a KEY=VALUE assignment"},
        {"1A=x\n", nullptr, "line 1: '1A' is not a variable name"},
        {"\n\nA B=x\n", nullptr, "line 3: 'A B' is not a variable name"},
        {"=x\n", nullptr, "line 1: '' is not a variable name"},
        {"A=1\nB='open\n\n", nullptr, "line 2: the single quote opened here is never closed"},
        {"A=\"a\nb\"\nC\n", nullptr, "line 3: 'C' is not a KEY=VALUE assignment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        VORN::EnvAssignments got;
        std::string error;
        const bool ok = VORN::ParseEnvironmentText(c.text, &got, &error);
        EXPECT_EQ(ok, c.assignments != nullptr) << error;
        if (c.assignments != nullptr) {
            EXPECT_EQ(Show(got), c.assignments);
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

}  // namespace
