// The settings table is the one home of every setting: the README table and
// the example environment file must say what the table says, and a bad
// value is refused with a line that names the variable.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/config.h"
#include "support/files.h"
#include "utils/conninfo.h"

namespace {

// What the README's default column should say for a setting.
bool DocumentedDefaultMatches(const VORN::SettingSpec& s, const std::string& shown) {
    if (s.defaultValue == nullptr) return shown == "(required)";
    if (s.defaultValue[0] == '$') return shown == "`" + std::string(s.defaultValue + 1) + "`";
    if (s.defaultValue[0] == '\0') return !shown.empty() && shown[0] != '`';  // "empty", "system trust store"
    return shown == "`" + std::string(s.defaultValue) + "`";
}

TEST(ConfigDocs, ReadmeTableMatchesTheSettingsTable) {
    const std::string readme = testsupport::ReadFile(TRELVANO_SOURCE_DIR "/README.md");
    ASSERT_FALSE(readme.empty());
    static const std::regex row(R"(^\| `(TRELVANO_[A-Z_]+)` \| ([^|]*[^ |]) \| (.*) \|$)");
    std::istringstream in(readme);
    std::string line;
    std::map<std::string, std::pair<std::string, std::string>> documented;
    // The table runs from its header to the first line that is not a table
    // row: a setting's row after a break (a blank line) is no longer part of
    // the table a reader sees.
    enum { Before, Inside, After } where = Before;
    while (std::getline(in, line)) {
        if (where == Before) {
            if (line == "| Variable | Default | Meaning |") where = Inside;
            continue;
        }
        const bool tableLine = !line.empty() && line[0] == '|';
        if (where == Inside && !tableLine) where = After;
        std::smatch m;
        const bool settingRow = std::regex_match(line, m, row);
        if (where == After) {
            EXPECT_FALSE(settingRow) << m[1] << "'s row comes after the end of the README's settings table";
            continue;
        }
        if (settingRow) documented[m[1]] = {m[2], m[3]};
    }
    ASSERT_NE(where, Before) << "the README has no settings table";
    for (const auto& s : VORN::Settings()) {
        auto it = documented.find(s.name);
        if (it == documented.end()) {
            ADD_FAILURE() << s.name << " is missing from the README's settings table";
            continue;
        }
        EXPECT_TRUE(DocumentedDefaultMatches(s, it->second.first))
            << s.name << ": README shows default " << it->second.first;
        EXPECT_EQ(it->second.second, s.meaning) << s.name;
        documented.erase(it);
    }
    for (const auto& d : documented) ADD_FAILURE() << d.first << " is in the README but not a setting";
}

// The manual page's ENVIRONMENT section: one entry (.TP) per setting or
// pair of settings, with the default in its text where the default is a
// value of its own.
TEST(ConfigDocs, ManualPageNamesEverySettingWithItsDefault) {
    const std::string page = testsupport::ReadFile(TRELVANO_SOURCE_DIR "/packaging/trelvano.8");
    ASSERT_FALSE(page.empty());
    static const std::regex name(R"(TRELVANO_[A-Z_]+)");
    static const std::regex macro(R"(^\.[A-Z]+ ?)");
    static const std::regex font(R"(\\f[RIBP])");
    std::map<std::string, std::string> entries;  // name -> its entry's text, roff markup removed
    std::istringstream in(page);
    std::string line;
    bool inSection = false;
    std::vector<std::string> heading;  // the names of the entry being read
    bool atHeading = false;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, ".SH ") == 0) {
            inSection = line == ".SH ENVIRONMENT";
            heading.clear();
            continue;
        }
        if (!inSection) continue;
        if (line == ".TP") {
            heading.clear();
            atHeading = true;
            continue;
        }
        if (atHeading) {
            atHeading = false;
            for (std::sregex_iterator it(line.begin(), line.end(), name), end; it != end; ++it) {
                EXPECT_EQ(entries.count(it->str()), 0u) << it->str() << " has two entries in the manual page";
                heading.push_back(it->str());
                entries[it->str()];
            }
            continue;
        }
        std::string text = std::regex_replace(std::regex_replace(line, macro, ""), font, "");
        text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
        for (std::size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at))
            text.erase(at, 1);
        for (const std::string& n : heading) entries[n] += text + " ";
    }
    for (const auto& s : VORN::Settings()) {
        auto it = entries.find(s.name);
        if (it == entries.end()) {
            ADD_FAILURE() << s.name << " is missing from the manual page's ENVIRONMENT section";
            continue;
        }
        if (s.defaultValue != nullptr && s.defaultValue[0] != '\0' && s.defaultValue[0] != '$') {
            EXPECT_NE(it->second.find(s.defaultValue), std::string::npos)
                << s.name << ": the manual page does not give its default " << s.defaultValue << ": "
                << it->second;
        }
        entries.erase(it);
    }
    // The unit sets TRELVANO_INSTANCE: not a setting, but documented there.
    entries.erase("TRELVANO_INSTANCE");
    for (const auto& e : entries) ADD_FAILURE() << e.first << " is in the manual page but not a setting";
}

TEST(ConfigDocs, ExampleEnvironmentFileMatchesTheSettingsTable) {
    const std::string example = testsupport::ReadFile(TRELVANO_SOURCE_DIR "/scripts/trelvano.env.example");
    ASSERT_FALSE(example.empty());
    static const std::regex assignment(R"(^(#?)(TRELVANO_[A-Z_]+)=(.*)$)");
    std::map<std::string, std::pair<bool, std::string>> shown;  // name -> (commented out, value)
    std::istringstream in(example);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, assignment)) continue;
        EXPECT_EQ(shown.count(m[2]), 0u) << m[2] << " appears twice";
        shown[m[2]] = {m[1] == "#", m[3]};
    }
    for (const auto& s : VORN::Settings()) {
        auto it = shown.find(s.name);
        if (it == shown.end()) {
            ADD_FAILURE() << s.name << " is missing from the example environment file";
            continue;
        }
        const bool commented = it->second.first;
        const std::string& value = it->second.second;
        if (s.defaultValue == nullptr) {
            EXPECT_FALSE(commented) << s.name << " is required and must be set in the example";
        } else if (commented) {
            // A commented line shows the default it stands for.
            std::string expected = s.defaultValue[0] == '$' ? "" : s.defaultValue;
            EXPECT_EQ(value, expected) << s.name;
        }
        shown.erase(it);
    }
    for (const auto& d : shown) ADD_FAILURE() << d.first << " is in the example file but not a setting";
}

// Uncommented lines are what an installation gets: each must hold a value
// start-up accepts (the example may deliberately differ from a default, as
// with TRELVANO_LOG_LEVEL=warning).
TEST(ConfigDocs, ExampleEnvironmentFileValuesAreAccepted) {
    const std::string example = testsupport::ReadFile(TRELVANO_SOURCE_DIR "/scripts/trelvano.env.example");
    static const std::regex assignment(R"(^(TRELVANO_[A-Z_]+)=(.*)$)");
    testsupport::TempDir dir;
    for (const auto& s : VORN::Settings()) unsetenv(s.name);
    unsetenv("TRELVANO_INSTANCE");
    std::istringstream in(example);
    std::string line;
    int set = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, assignment)) continue;
        std::string value = m[2];
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        setenv(m[1].str().c_str(), value.c_str(), 1);
        ++set;
    }
    EXPECT_GT(set, 0);
    // Directories of this machine's test run instead of the system ones.
    setenv("TRELVANO_LOG_DIR", (dir.Path() + "/log").c_str(), 1);
    setenv("TRELVANO_DATA_DIR", (dir.Path() + "/data").c_str(), 1);
    VORN::SetConnectionCheck(VORN::CheckConnectionString);
    VORN::sConfig c;
    std::string error;
    EXPECT_TRUE(c.Load(&error)) << error;
    EXPECT_EQ(c.logLevel, "warning");
    VORN::SetConnectionCheck(nullptr);
}

// Each kind's check, through Load with a minimal environment.
class ConfigLoad : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void Reset() {
        for (const auto& s : VORN::Settings()) unsetenv(s.name);
        setenv("TRELVANO_CLIENT_ID", "7", 1);
        setenv("TRELVANO_LOG_DIR", (dir.Path() + "/log").c_str(), 1);
        setenv("TRELVANO_DATA_DIR", (dir.Path() + "/data/").c_str(), 1);
        VORN::SetConnectionCheck(VORN::CheckConnectionString);
    }
    void TearDown() override {
        VORN::SetConnectionCheck(nullptr);
        unsetenv("TRELVANO_INSTANCE");
    }
    testsupport::TempDir dir;
};

TEST_F(ConfigLoad, DefaultsComeFromTheTable) {
    VORN::sConfig c;
    std::string error;
    ASSERT_TRUE(c.Load(&error)) << error;
    EXPECT_EQ(c.clientId, 7);
    EXPECT_EQ(c.db, "dbname=trelvano");
    EXPECT_EQ(c.dbPoll, c.db);
    EXPECT_EQ(c.dbSender, c.db);
    EXPECT_EQ(c.httpTimeoutSeconds, VORN::DefaultNumber("TRELVANO_HTTP_TIMEOUT"));
    EXPECT_EQ(c.dataDir, dir.Path() + "/data");  // trailing slash dropped
    EXPECT_EQ(c.msgHost, VORN::FindSetting("TRELVANO_MSG_HOST")->defaultValue);
    // A fresh object already holds the defaults of the optional settings.
    VORN::sConfig fresh;
    EXPECT_EQ(fresh.logDir, VORN::FindSetting("TRELVANO_LOG_DIR")->defaultValue);
    EXPECT_EQ(fresh.httpTimeoutSeconds, 60);
}

TEST_F(ConfigLoad, RoleConnectionsFollowTheCommonOneUnlessSet) {
    setenv("TRELVANO_DB", "dbname=a", 1);
    setenv("TRELVANO_DB_SENDER", "dbname=b", 1);
    setenv("TRELVANO_DB_POLL", "", 1);  // empty counts as unset
    VORN::sConfig c;
    std::string error;
    ASSERT_TRUE(c.Load(&error)) << error;
    EXPECT_EQ(c.dbPoll, "dbname=a");
    EXPECT_EQ(c.dbSender, "dbname=b");
}

TEST_F(ConfigLoad, BadValuesAreRefusedNamingTheVariable) {
    struct Case {
        const char* name;
        const char* value;
    } cases[] = {
        {"TRELVANO_HTTP_TIMEOUT", "3601"},
        {"TRELVANO_HTTP_TIMEOUT", "1.5"},
        {"TRELVANO_MSG_HOST", "localhost:99999"},
        {"TRELVANO_MSG_HOST", "localhost:0"},
        {"TRELVANO_MSG_RW_HOST", "https://x/"},
        {"TRELVANO_DB", "dbname='unterminated"},
        {"TRELVANO_DB_POLL", "nonsense"},
        {"TRELVANO_CA_FILE", "/nonexistent.pem"},
        {"TRELVANO_LOG_DIR", "relative"},
        {"TRELVANO_LOG_LEVEL", "verbose"},
        {"TRELVANO_LOG_LEVEL", "warn"},
        {"TRELVANO_LOCK_DIR", "relative/lock"},
        {"TRELVANO_LOCK_DIR", "/proc/trelvano-lock"},
        {"TRELVANO_RETRY_BACKOFF", "60s"},
        {"TRELVANO_RETRY_BACKOFF", "60:3600"},
        {"TRELVANO_RETRY_BACKOFF", "1h:60s"},
        {"TRELVANO_RETRY_BACKOFF", "0s:1h"},
        {"TRELVANO_RETRY_BACKOFF", "60s:169h"},
        {"TRELVANO_RETRY_BACKOFF", "-1s:1h"},
        {"TRELVANO_RETRY_BACKOFF", "60s:1h:2h"},
        {"TRELVANO_RETRY_BACKOFF", "1d:2d"},
    };
    for (const auto& c : cases) {
        Reset();
        setenv(c.name, c.value, 1);
        VORN::sConfig config;
        std::string error;
        EXPECT_FALSE(config.Load(&error)) << c.name << "=" << c.value;
        EXPECT_NE(error.find(c.name), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// The service's instance name must be the configured client number (7
// here): a unit started for one installation with another's settings would
// send that installation's messages.
TEST_F(ConfigLoad, InstanceNameMustBeTheClientNumber) {
    struct Case {
        const char* instance;  // nullptr: unset
        bool accepted;
    } cases[] = {
        {nullptr, true}, {"", true}, {"7", true}, {"+7", true}, {"8", false}, {"07x", false}, {"trelvano", false},
    };
    for (const auto& c : cases) {
        Reset();
        if (c.instance != nullptr) {
            setenv("TRELVANO_INSTANCE", c.instance, 1);
        } else {
            unsetenv("TRELVANO_INSTANCE");
        }
        VORN::sConfig config;
        std::string error;
        EXPECT_EQ(config.Load(&error), c.accepted) << (c.instance ? c.instance : "(unset)") << ": " << error;
        if (!c.accepted) {
            EXPECT_NE(error.find("TRELVANO_INSTANCE"), std::string::npos) << error;
            EXPECT_NE(error.find("TRELVANO_CLIENT_ID 7"), std::string::npos) << error;
        }
    }
}

// The backoff's form: two spans with their units; unset is off.
TEST(RetryBackoffForm, SpansReadInSeconds) {
    struct Case {
        const char* text;
        bool ok;
        long minSeconds, maxSeconds;
    } cases[] = {
        {"60s:1h", true, 60, 3600},
        {"1m:1m", true, 60, 60},
        {"1s:168h", true, 1, 604800},
        {"90s:2h", true, 90, 7200},
        {"", false, 0, 0},
        {"60s:", false, 0, 0},
        {":1h", false, 0, 0},
        {"60 s:1h", false, 0, 0},
        {"+60s:1h", false, 0, 0},
        {"1h:59m", false, 0, 0},
        {"60s:604801s", false, 0, 0},
    };
    for (const auto& c : cases) {
        long lo = -1, hi = -1;
        std::string why;
        EXPECT_EQ(VORN::ParseRetryBackoff(c.text, &lo, &hi, &why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(lo, c.minSeconds) << c.text;
            EXPECT_EQ(hi, c.maxSeconds) << c.text;
        } else {
            // The empty text is no backoff, not a mistake.
            EXPECT_EQ(why.empty(), c.text[0] == '\0') << c.text << ": " << why;
        }
    }
}

TEST_F(ConfigLoad, LogLevelIsOneOfFourWordsAndLockDirIsCreated) {
    setenv("TRELVANO_LOG_LEVEL", "Info", 1);
    setenv("TRELVANO_LOCK_DIR", (dir.Path() + "/lock/").c_str(), 1);
    VORN::sConfig c;
    std::string error;
    ASSERT_TRUE(c.Load(&error)) << error;
    EXPECT_EQ(c.logLevel, "info");
    EXPECT_EQ(c.lockDir, dir.Path() + "/lock");
    struct stat st;
    ASSERT_EQ(stat(c.lockDir.c_str(), &st), 0) << "the directory is made when missing";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    unsetenv("TRELVANO_LOG_LEVEL");
    unsetenv("TRELVANO_LOCK_DIR");
    VORN::sConfig d;
    ASSERT_TRUE(d.Load(&error)) << error;
    EXPECT_EQ(d.logLevel, "error");
    // The default: /run/lock where it can be written, /tmp elsewhere.
    EXPECT_EQ(d.lockDir, access("/run/lock", W_OK | X_OK) == 0 ? "/run/lock" : "/tmp");
}

}  // namespace
