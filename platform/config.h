#pragma once
// Installation settings, read once at start-up from TRELVANO_* environment
// variables. Every setting is declared once, in the table of config.cpp,
// with its name, default, check and documentation line; the README table and
// scripts/trelvano.env.example are checked against that table by the tests.

#include <string>
#include <vector>

namespace VORN {

// How a setting's text is checked and stored.
enum class SettingKind {
    Integer,       // decimal, within [min, max]
    Text,          // taken as it is
    Latin1Text,    // UTF-8 or Latin-1 in the environment, kept as Latin-1
    Host,          // "host" or "host:port", port 1 to 65535
    Connection,    // libpq connection string (checked by the database layer)
    ReadableFile,  // a file the daemon can read; empty: none
    PemBundle,     // a readable PEM file with at least one certificate; empty: none
    Directory,     // absolute path, created when missing, must be writable
    Choice,        // one of the words in choices (letter case ignored)
    Backoff,       // "<min>:<max>", two spans (see ParseRetryBackoff); empty: off
};

struct sConfig;

struct SettingSpec {
    const char* name;  // environment variable
    SettingKind kind;
    // Used when the variable is unset or empty. nullptr: the setting is
    // required. A text starting with '$' names another setting whose value
    // is taken (TRELVANO_DB_POLL defaults to TRELVANO_DB).
    const char* defaultValue;
    long long min, max;  // Integer only
    // Where the value is kept: exactly one of these is set.
    std::string sConfig::*text;
    long sConfig::*number;
    const char* meaning;  // one line for the operator (README table)
    // Choice only: the accepted words, separated by '|', stored lower-case.
    const char* choices = nullptr;
    // Directory only: taken instead of the default when the default is not
    // a writable directory; the default is then neither created nor refused.
    const char* fallback = nullptr;
};

// The settings table, in the order the settings are read and documented.
const std::vector<SettingSpec>& Settings();

// The table entry of name; nullptr when there is none.
const SettingSpec* FindSetting(const std::string& name);

// Checks a connection string's form. Set by the database layer at start-up,
// since the platform cannot parse libpq's syntax itself; while unset, every
// connection string passes. On failure returns false with the reason in
// *error.
using ConnectionCheck = bool (*)(const std::string& conninfo, std::string* error);
void SetConnectionCheck(ConnectionCheck check);

struct sConfig {
    // Every field holds its table default (required ones empty or 0).
    sConfig();

    long clientId;
    std::string clientName;       // Latin-1
    std::string clientShortName;  // Latin-1
    std::string db;               // libpq connection strings
    std::string dbPoll;
    std::string dbSender;
    long dbTimeoutSeconds;  // one statement's wait on the database
    std::string msgHost;    // host or host:port
    std::string msgRwHost;
    std::string noReply;  // no-reply sender address
    std::string caFile;   // empty: the system's trust store
    long httpTimeoutSeconds;
    std::string logDir;
    std::string dataDir;
    std::string logLevel;      // error, warning, info or debug
    std::string lockDir;       // where the instance lock lives
    long pauseMs;              // after each worked row and between passes
    long sharedQueue;          // 1: rows are claimed before they are worked
    std::string retryBackoff;  // how refused rows rest; empty: they do not

    // Reads the environment. On success every field is set (defaults where a
    // variable is unset or empty) and the log and data directories exist and
    // are writable. On failure returns false with one line for the operator
    // in *error naming the variable; the fields are then unspecified.
    // Running as a systemd instance (TRELVANO_INSTANCE set, not a setting of
    // the table but the unit's instance name) whose name differs from the
    // client number also fails: that unit would serve another installation.
    bool Load(std::string* error);

    // One setting as Inspect found it.
    struct SettingState {
        const SettingSpec* spec = nullptr;
        std::string text;  // the text checked: the variable's value or the default
        bool fromDefault = false;
        std::string error;    // why the value is refused; empty when it passes
        std::string warning;  // passes, but start-up will have to act on it
    };

    // Reads the environment like Load but for a preflight check: creates
    // nothing and goes on past a bad value, so that every setting gets its
    // verdict. A missing directory whose nearest existing parent is
    // writable passes with a warning (start-up creates it). Fields of
    // refused settings keep their defaults. Never fails.
    std::vector<SettingState> Inspect();

private:
    bool CheckInstance(std::string* error) const;
};

extern sConfig Config;

// Reads a refused row's rest bounds, "<min>:<max>", each a whole number
// followed by s (seconds), m (minutes) or h (hours), e.g. "60s:1h": at least
// 1 s, at most 7 days, the minimum not above the maximum. true with the
// bounds in seconds; false with what is wrong in *why (naming no
// variable). The empty text is no backoff: false with *why empty.
bool ParseRetryBackoff(const std::string& text, long* minSeconds, long* maxSeconds, std::string* why);

// The table default of an Integer setting (0 for an unknown name).
long DefaultNumber(const char* name);

}  // namespace VORN
