/*
 * Reads, checks and stores the daemon's settings from environment variables, driven by one table
 * of SettingSpec rows. Each row gives a variable's kind, default, range and the sConfig member it
 * fills through a member pointer; Apply checks a text by kind and writes it through that pointer.
 * The constructor fills in defaults, Load reads the environment in table order and stops at the
 * first refusal, and Inspect checks every row without creating anything, for a preflight report. A
 * default starting with '$' copies the value of the named row, so that row must come earlier in
 * the table.
 */
#include "platform/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>

#include "platform/file.h"
#include "platform/pem_bundle.h"
#include "platform/u_string.h"

namespace VORN {

// Constructed with the table's defaults; Load replaces them with the environment's values.
sConfig Config;

namespace {

// Installed by SetConnectionCheck; while it is null, Connection settings are stored as given,
// without a check.
ConnectionCheck connectionCheck = nullptr;

// The one home of every setting. Builds can override the cloud services'
// defaults (TRELVANO_DEFAULT_*), e.g. for a private installation.
#ifndef TRELVANO_DEFAULT_MSG_HOST
#define TRELVANO_DEFAULT_MSG_HOST "mensagens.quenbra.com.br"
#endif
#ifndef TRELVANO_DEFAULT_MSG_RW_HOST
#define TRELVANO_DEFAULT_MSG_RW_HOST "mensagens-rw.quenbra.com.br"
#endif
#ifndef TRELVANO_DEFAULT_NOREPLY
#define TRELVANO_DEFAULT_NOREPLY "noreply@quenbra.com.br"
#endif

// Order matters: TRELVANO_DB comes before the two rows whose "$TRELVANO_DB" default copies it.
// TRELVANO_CLIENT_ID has a null default, which makes it the one required setting.
const std::vector<SettingSpec>& Table() {
    using K = SettingKind;
    // By how Apply and DefaultOf use them, the fields run name, kind, default, min, max, text
    // member, number member, meaning, then optional choices and fallback.
    static const std::vector<SettingSpec> table = {
        {"TRELVANO_CLIENT_ID", K::Integer, nullptr, INT_MIN, INT_MAX, nullptr, &sConfig::clientId,
         "the installation's client number, a signed 32-bit integer; names the log file and goes into every "
         "request"},
        {"TRELVANO_CLIENT_NAME", K::Latin1Text, "", 0, 0, &sConfig::clientName, nullptr,
         "client name in parcel and report notices (UTF-8 or Latin-1, UTF-8 in an environment file; sent as "
         "Latin-1)"},
        {"TRELVANO_CLIENT_SHORT_NAME", K::Latin1Text, "", 0, 0, &sConfig::clientShortName, nullptr,
         "short client name, likewise"},
        {"TRELVANO_DB", K::Connection, "dbname=trelvano", 0, 0, &sConfig::db, nullptr,
         "libpq connection string of the installation's database"},
        {"TRELVANO_DB_POLL", K::Connection, "$TRELVANO_DB", 0, 0, &sConfig::dbPoll, nullptr,
         "connection string for reading the queue"},
        {"TRELVANO_DB_SENDER", K::Connection, "$TRELVANO_DB", 0, 0, &sConfig::dbSender, nullptr,
         "connection string for source records and write-backs"},
        {"TRELVANO_DB_TIMEOUT", K::Integer, "60", 1, 3600, nullptr, &sConfig::dbTimeoutSeconds,
         "seconds one database statement may take before its connection is dropped (connecting: 10 s unless "
         "the connection string sets `connect_timeout`)"},
        {"TRELVANO_MSG_HOST", K::Host, TRELVANO_DEFAULT_MSG_HOST, 0, 0, &sConfig::msgHost, nullptr,
         "messaging host for invitations (`host` or `host:port`)"},
        {"TRELVANO_MSG_RW_HOST", K::Host, TRELVANO_DEFAULT_MSG_RW_HOST, 0, 0, &sConfig::msgRwHost, nullptr,
         "messaging read-write host for parcel and report notices"},
        {"TRELVANO_NOREPLY", K::Latin1Text, TRELVANO_DEFAULT_NOREPLY, 0, 0, &sConfig::noReply, nullptr,
         "no-reply sender address written back into each row"},
        {"TRELVANO_CA_FILE", K::PemBundle, "", 0, 0, &sConfig::caFile, nullptr,
         "PEM bundle to trust for the messaging hosts instead of the system trust store"},
        {"TRELVANO_HTTP_TIMEOUT", K::Integer, "60", 1, 3600, nullptr, &sConfig::httpTimeoutSeconds,
         "seconds one request may take in all; connecting is limited to 10 s and a reply to 1 MiB"},
        {"TRELVANO_LOG_DIR", K::Directory, "/var/log/trelvano", 0, 0, &sConfig::logDir, nullptr,
         "log directory; the file is `<client>-trelvano.log`, 10 MiB per file, 5 files"},
        {"TRELVANO_DATA_DIR", K::Directory, "/var/lib/trelvano", 0, 0, &sConfig::dataDir, nullptr,
         "data directory: invitation cards (`convites/`), the photo cache (`fotos/`) and the journal of accepted "
         "posts (`accepted-posts.journal`, see \"Delivery\")"},
        {"TRELVANO_LOG_LEVEL", K::Choice, "error", 0, 0, &sConfig::logLevel, nullptr,
         "lowest severity logged: `error`, `warning` (also start, stop, refusals), `info` (also one record "
         "per message) or `debug`; `-dbg` logs every severity",
         "error|warning|info|debug"},
        {"TRELVANO_LOCK_DIR", K::Directory, "/run/lock", 0, 0, &sConfig::lockDir, nullptr,
         "directory of the instance lock `trelvano-<client>.lock`; the default falls back to `/tmp` when "
         "`/run/lock` is not writable",
         nullptr, "/tmp"},
        {"TRELVANO_PAUSE_MS", K::Integer, "5000", 200, 3600000, nullptr, &sConfig::pauseMs,
         "milliseconds of the pause after each worked row and between passes"},
        {"TRELVANO_SHARED_QUEUE", K::Integer, "0", 0, 1, nullptr, &sConfig::sharedQueue,
         "1: several daemons, on any hosts, work the same queue, each claiming a row in the database before "
         "working it; 0: this daemon is the queue's only one"},
        {"TRELVANO_RETRY_BACKOFF", K::Backoff, "", 0, 0, &sConfig::retryBackoff, nullptr,
         "`<min>:<max>` (e.g. `60s:1h`; units `s`, `m`, `h`): a refused row rests half its age at its last "
         "refusal, at least min and at most max, before it is posted again; unset: posted again on every pass"},
    };
    return table;
}

// Strict decimal parse into [lo, hi]: optional sign, digits only.
bool ParseInt(const std::string& text, long long lo, long long hi, long long* out) {
    // An empty text or a lone sign is refused; "+5" gives 5 and "-" gives false.
    if (text.empty()) return false;
    std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i == text.size()) return false;
    long long v = 0;
    for (std::size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9') return false;
        v = v * 10 + (text[j] - '0');
        // Checked after every digit, so v never exceeds about 1e12 and v * 10 cannot overflow long
        // long; the magnitude of INT_MIN, 2147483648, stays well under the cap.
        if (v > 100000000000LL) return false;  // far outside any range asked for
    }
    // The sign is applied only after all digits are read, so "-2147483648" reaches INT_MIN without
    // going through +2147483648 as an int.
    if (text[0] == '-') v = -v;
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Settings files are usually UTF-8; the daemon's texts are Latin-1.
std::string ToLatin1(const std::string& text) {
    u_string s(text);
    s.Utf8Decode();
    return s.str();
}

// Without creating anything: a writable dir passes; a missing one passes
// with a warning when start-up could create it.
bool ProbeWritableDir(const std::string& dir, const std::string& name, std::string* error, std::string* warning) {
    // Used by the preflight: reports on a directory without making it, so that a check run does
    // not change the disk.
    if (dir.empty() || dir[0] != '/') {
        *error = name + " must be an absolute path, got '" + dir + "'";
        return false;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            *error = name + " " + dir + " is not a directory";
            return false;
        }
        // W_OK alone is not enough: X_OK is needed to create files inside the directory.
        if (access(dir.c_str(), W_OK | X_OK) != 0) {
            *error = name + " " + dir + " is not writable: " + std::strerror(errno);
            return false;
        }
        return true;
    }
    // Walks up one level at a time until an ancestor exists, e.g. "/a/b/c" to "/a/b" to "/a" to
    // "/"; st then holds that ancestor's stat.
    std::string parent = dir;
    while (parent.size() > 1) {
        parent.erase(parent.find_last_of('/'));
        // Erasing at the only slash of "/a" leaves an empty string, which stands for the root.
        if (parent.empty()) parent = "/";
        if (stat(parent.c_str(), &st) == 0) break;
    }
    // Start-up can create the missing levels only if the nearest existing ancestor is a directory
    // it can write and enter.
    if (!S_ISDIR(st.st_mode) || access(parent.c_str(), W_OK | X_OK) != 0) {
        *error = name + " " + dir + " does not exist and cannot be created in " + parent;
        return false;
    }
    *warning = "does not exist yet; start-up creates it";
    return true;
}

// The start-up form of the check: creates missing levels with mode 0750, then tests access, since
// a directory that already existed may still not be writable.
bool EnsureWritableDir(const std::string& dir, const std::string& name, std::string* error) {
    if (dir.empty() || dir[0] != '/') {
        *error = name + " must be an absolute path, got '" + dir + "'";
        return false;
    }
    std::string reason;
    if (!MakeDirs(dir, 0750, &reason)) {
        *error = name + ": " + reason;
        return false;
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        *error = name + " " + dir + " is not writable: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool WritableDir(const std::string& dir) {
    return access(dir.c_str(), W_OK | X_OK) == 0;
}

// The default or, when a fallback is declared and the default is unusable,
// the fallback: a built-in default must never stop start-up by itself.
std::string DefaultOf(const SettingSpec& s) {
    if (s.defaultValue == nullptr) return std::string();
    // The table declares a fallback only for TRELVANO_LOCK_DIR: when /run/lock is not writable,
    // "/tmp" is used instead.
    if (s.fallback != nullptr && !WritableDir(s.defaultValue)) return s.fallback;
    return s.defaultValue;
}

// word when it is one of choices ("a|b|c"), lower-cased; "" otherwise.
std::string MatchChoice(const std::string& word, const char* choices) {
    std::string lower;
    // Lower-cases ASCII only, so "Warning" matches "warning".
    for (char c : word) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string all = choices != nullptr ? choices : "";
    std::size_t start = 0;
    // start <= size lets the last word, after the final '|', be compared; after it start becomes
    // size + 1 and the loop ends.
    while (start <= all.size()) {
        std::size_t end = all.find('|', start);
        if (end == std::string::npos) end = all.size();
        // The emptiness test stops an empty word from matching an empty segment such as the one in
        // "a||b".
        if (all.compare(start, end - start, lower) == 0 && !lower.empty()) return lower;
        start = end + 1;
    }
    return std::string();
}

bool ValidHost(const std::string& host) {
    // A name of letters, digits, dots and hyphens, or a bracketed IPv6 literal, then an optional
    // colon with one to five digits in group 3.
    static const std::regex form(R"(^([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(:([0-9]{1,5}))?$)");
    std::smatch m;
    if (!std::regex_match(host, m, form)) return false;
    if (!m[3].matched) return true;
    // The regex allows 0 and 99999, so the range is checked here: "h:0" and "h:70000" are refused.
    long port = std::strtol(m[3].str().c_str(), nullptr, 10);
    return port >= 1 && port <= 65535;
}

// Checks text against spec and stores it into config. false with the reason
// in *error, naming the variable. Without create (a preflight check),
// nothing is made on disk and *warning may say what start-up will do.
bool Apply(const SettingSpec& spec, const std::string& text, sConfig& config, std::string* error,
           bool create = true, std::string* warning = nullptr) {
    const std::string name = spec.name;
    switch (spec.kind) {
        case SettingKind::Integer: {
            long long n = 0;
            if (!ParseInt(text, spec.min, spec.max, &n)) {
                // Only the full int range (TRELVANO_CLIENT_ID) gets the 32-bit wording; other
                // integers name their bounds.
                if (spec.min == INT_MIN && spec.max == INT_MAX)
                    *error = name + " must be a signed 32-bit decimal integer, got '" + text + "'";
                else
                    *error = name + " must be a whole number from " + std::to_string(spec.min) + " to " +
                             std::to_string(spec.max) + ", got '" + text + "'";
                return false;
            }
            config.*spec.number = static_cast<long>(n);
            return true;
        }
        case SettingKind::Text:
            config.*spec.text = text;
            return true;
        case SettingKind::Latin1Text:
            config.*spec.text = ToLatin1(text);
            return true;
        case SettingKind::Host:
            if (!ValidHost(text)) {
                *error =
                    name + ": messaging host must be 'host' or 'host:port' (port 1 to 65535), got '" + text + "'";
                return false;
            }
            config.*spec.text = text;
            return true;
        case SettingKind::Connection: {
            std::string reason;
            if (connectionCheck != nullptr && !connectionCheck(text, &reason)) {
                *error = name + " is not a valid connection string: " + reason;
                return false;
            }
            config.*spec.text = text;
            return true;
        }
        case SettingKind::ReadableFile:
            if (!text.empty() && access(text.c_str(), R_OK) != 0) {
                *error = name + " " + text + " cannot be read: " + std::strerror(errno);
                return false;
            }
            config.*spec.text = text;
            return true;
        case SettingKind::PemBundle: {
            std::string reason;
            // Empty means the system trust store; a named file must hold at least one certificate.
            if (!text.empty() && CountPemCertificates(text, &reason) == 0) {
                *error = name + " " + text + " " + reason;
                return false;
            }
            config.*spec.text = text;
            return true;
        }
        case SettingKind::Choice: {
            // The lower-cased word is stored, so "DEBUG" is stored as "debug".
            std::string word = MatchChoice(text, spec.choices);
            if (word.empty()) {
                // Shows the choices comma-separated, e.g. "error,warning,info,debug".
                std::string shown = spec.choices != nullptr ? spec.choices : "";
                for (char& c : shown)
                    if (c == '|') c = ',';
                *error = name + " must be one of " + shown + ", got '" + text + "'";
                return false;
            }
            config.*spec.text = word;
            return true;
        }
        case SettingKind::Backoff: {
            long lo = 0, hi = 0;
            std::string why;
            // The parsed bounds are thrown away and the raw text is stored; readers of
            // retryBackoff parse it again. Empty means unset and is accepted.
            if (!text.empty() && !ParseRetryBackoff(text, &lo, &hi, &why)) {
                *error = name + " " + why + ", got '" + text + "'";
                return false;
            }
            config.*spec.text = text;
            return true;
        }
        case SettingKind::Directory: {
            // The default where it is not usable (not run as root): the fallback,
            // as a hand-started daemon has always done.
            const bool isDefault = spec.defaultValue != nullptr && text == spec.defaultValue;
            std::string dir = isDefault ? DefaultOf(spec) : text;
            while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
            // The meaning starts with what the directory is ("log directory; ...").
            const std::string what(spec.meaning, std::strcspn(spec.meaning, ";:"));
            const std::string label = name + " (" + what + ")";
            std::string unused;
            // create decides the mode: start-up makes the directory, while the preflight only
            // probes it and may fill *warning.
            if (create ? !EnsureWritableDir(dir, label, error)
                       : !ProbeWritableDir(dir, label, error, warning != nullptr ? warning : &unused))
                return false;
            config.*spec.text = dir;
            return true;
        }
    }
    return false;
}

}  // namespace

const std::vector<SettingSpec>& Settings() {
    return Table();
}

// Exact, case-sensitive match on the variable name; nullptr when none matches.
const SettingSpec* FindSetting(const std::string& name) {
    for (const auto& s : Table())
        if (name == s.name) return &s;
    return nullptr;
}

// Only Apply consults the check, so it must be set before Load or Inspect runs; the constructor's
// defaults are not checked.
void SetConnectionCheck(ConnectionCheck check) {
    connectionCheck = check;
}

namespace {

// "90s", "15m", "2h" in seconds; -1 when not of that form.
long long SpanSeconds(const std::string& text) {
    // "90s" gives 90 and "2h" gives 7200; a bare unit such as "s" is too short.
    if (text.size() < 2) return -1;
    long long unit = 0;
    switch (text.back()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        default:
            return -1;
    }
    long long n = 0;
    const std::string digits = text.substr(0, text.size() - 1);
    // Signs are refused here because ParseInt itself accepts them; the 1e9 cap keeps n * 3600 well
    // inside long long.
    if (digits[0] == '+' || digits[0] == '-' || !ParseInt(digits, 0, 1000000000, &n)) return -1;
    return n * unit;
}

}  // namespace

// "60s:1h" gives min 60 and max 3600. With a second colon, as in "1s:2s:3s", the max part "2s:3s"
// fails to parse and the whole text is refused.
bool ParseRetryBackoff(const std::string& text, long* minSeconds, long* maxSeconds, std::string* why) {
    constexpr long long kLongest = 7 * 24 * 3600;
    why->clear();
    // Empty returns false with why left empty; Apply calls this only for non-empty text.
    if (text.empty()) return false;
    const std::size_t colon = text.find(':');
    const long long lo = colon == std::string::npos ? -1 : SpanSeconds(text.substr(0, colon));
    const long long hi = colon == std::string::npos ? -1 : SpanSeconds(text.substr(colon + 1));
    if (lo < 0 || hi < 0) {
        *why = "must be <min>:<max>, each a whole number with s, m or h (e.g. 60s:1h)";
        return false;
    }
    // kLongest is 604800 s, i.e. 168h; "0s:1h" and "2h:1h" are both refused.
    if (lo < 1 || hi > kLongest || lo > hi) {
        *why = "needs 1s <= min <= max <= 168h";
        return false;
    }
    *minSeconds = static_cast<long>(lo);
    *maxSeconds = static_cast<long>(hi);
    return true;
}

// The default's text read as a number, e.g. 5000 for TRELVANO_PAUSE_MS; 0 for a text setting, an
// unknown name or a missing default.
long DefaultNumber(const char* name) {
    const SettingSpec* s = FindSetting(name);
    if (s == nullptr || s->number == nullptr || s->defaultValue == nullptr) return 0;
    return std::strtol(s->defaultValue, nullptr, 10);
}

// Defaults are not run through Apply here, so nothing is checked or created yet.
// TRELVANO_CLIENT_ID, with no default, starts at 0.
sConfig::sConfig() {
    for (const auto& s : Table()) {
        if (s.number != nullptr) {
            this->*s.number = s.defaultValue != nullptr ? std::strtol(s.defaultValue, nullptr, 10) : 0;
        } else if (s.defaultValue != nullptr && s.defaultValue[0] == '$') {
            const SettingSpec* from = FindSetting(s.defaultValue + 1);
            this->*s.text = from != nullptr ? this->*from->text : std::string();
        } else {
            this->*s.text = DefaultOf(s);
        }
    }
}

bool sConfig::Load(std::string* error) {
    for (const auto& s : Table()) {
        const char* env = std::getenv(s.name);
        std::string text = env != nullptr ? env : "";
        // A variable set to the empty string counts as unset.
        if (text.empty()) {
            if (s.defaultValue == nullptr) {
                *error = std::string(s.name) + " is not set: the installation's client number is required";
                return false;
            }
            if (s.defaultValue[0] == '$') {
                const SettingSpec* from = FindSetting(s.defaultValue + 1);
                // Already checked when its own row was read.
                this->*s.text = from != nullptr ? this->*from->text : std::string();
                continue;
            }
            text = s.defaultValue;
        }
        // Stops at the first refusal; members set before it keep their new values.
        if (!Apply(s, text, *this, error)) return false;
    }
    // Runs only after every setting is loaded, since it compares against the loaded clientId.
    return CheckInstance(error);
}

bool sConfig::CheckInstance(std::string* error) const {
    const char* instance = std::getenv("TRELVANO_INSTANCE");
    // Unset or empty passes: the instance check applies only when a service instance is named.
    if (instance == nullptr || instance[0] == '\0') return true;
    long long n = 0;
    // Compared as numbers, so "012" matches client 12; any non-numeric text is refused.
    if (ParseInt(instance, INT_MIN, INT_MAX, &n) && n == clientId) return true;
    *error = "TRELVANO_INSTANCE '" + std::string(instance) +
             "' (the service instance) differs from TRELVANO_CLIENT_ID " + std::to_string(clientId) +
             ": this unit is meant for another installation";
    return false;
}

// Unlike Load, it goes through every row whatever fails, creates no directories, and does not run
// CheckInstance.
std::vector<sConfig::SettingState> sConfig::Inspect() {
    std::vector<SettingState> states;
    // Raw texts by name: a setting that follows another one inherits its
    // text even when refused, so that the refusal shows on both.
    std::map<std::string, std::string> texts;
    for (const auto& s : Table()) {
        SettingState state;
        state.spec = &s;
        const char* env = std::getenv(s.name);
        state.text = env != nullptr ? env : "";
        if (state.text.empty()) {
            state.fromDefault = true;
            if (s.defaultValue == nullptr) {
                state.error = std::string(s.name) + " is not set: the installation's client number is required";
                states.push_back(state);
                continue;
            }
            if (s.defaultValue[0] == '$') {
                // operator[] gives the followed row's raw text, refused or not, and "" when that
                // row recorded none.
                state.text = texts[s.defaultValue + 1];
            } else {
                state.text = s.defaultValue;
            }
        }
        // Recorded before the check so that a following row inherits this text even when it is
        // refused.
        texts[s.name] = state.text;
        // A refused value leaves the field at its default.
        sConfig scratch(*this);
        if (Apply(s, state.text, scratch, &state.error, false, &state.warning)) *this = scratch;
        states.push_back(state);
    }
    return states;
}

}  // namespace VORN
