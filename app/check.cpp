// Preflight check: everything the daemon needs from its settings, the
// machine, both databases and both messaging hosts, one line per item.

#include <cstdio>
#include <string>
#include <vector>

#include "app/operator_commands.h"
#include "messages/senders.h"
#include "platform/http_client.h"
#include "platform/invite_card.h"
#include "platform/strutil.h"
#include "utils/DataReader.h"
#include "utils/conninfo.h"

namespace {

// Collects the verdicts and prints each at once, so that a slow item shows
// which one is being waited for.
class Report {
public:
    void Ok(const std::string& text) { Line("OK", text); }
    // Warnings are counted but do not change the exit status that Finish returns.
    void Warn(const std::string& text) {
        ++warnings_;
        Line("WARN", text);
    }
    void Fail(const std::string& text) {
        ++failures_;
        Line("FAIL", text);
    }
    // Prints the summary and returns 0 only when nothing failed, so warnings alone still exit with
    // 0: with 0 failures and 2 warnings it prints "0 failed, 2 warnings" and returns 0.
    int Finish() const {
        if (failures_ == 0 && warnings_ == 0) {
            std::printf("all checks passed\n");
        } else {
            // The plural is dropped only for exactly one warning: "1 failed, 1 warning".
            std::printf("%d failed, %d warning%s\n", failures_, warnings_, warnings_ == 1 ? "" : "s");
        }
        std::fflush(stdout);
        return failures_ == 0 ? 0 : 1;
    }

private:
    static void Line(const char* level, const std::string& text) {
        // "%-4s" pads the level to four columns, so "OK" lines up with "WARN" and "FAIL".
        std::printf("%-4s  %s\n", level, text.c_str());
        std::fflush(stdout);
    }
    // Only Warn and Fail raise these counters; Finish reads them for its summary and exit status.
    int failures_ = 0;
    int warnings_ = 0;
};

// Texts from the environment or the database may be Latin-1; the terminal
// wants UTF-8. Line breaks (libpq ends its messages with one) would split
// an item over several lines.
std::string Shown(const std::string& text) {
    u_string s(text);
    // Re-encoding happens only when the bytes are not already valid UTF-8, so a UTF-8 text passes
    // unchanged before OneLine flattens it.
    return OneLine(s.is_utf8() ? text : s.Utf8Encoded());
}

// Writes one line per setting, in the order the states come. A setting with an error fails with
// the error text alone, and its value is not shown.
void CheckSettings(const std::vector<VORN::sConfig::SettingState>& states, Report& report) {
    for (const auto& state : states) {
        if (!state.error.empty()) {
            report.Fail(Shown(state.error));
            continue;
        }
        // Connection strings go through VORN::RedactConnection instead of Shown; values of every
        // other kind are converted and flattened.
        std::string value = state.spec->kind == VORN::SettingKind::Connection ? VORN::RedactConnection(state.text)
                                                                              : Shown(state.text);
        // Keeps an empty value visible, giving "name = (empty)" rather than a line ending in "= ".
        if (value.empty()) value = "(empty)";
        std::string line = std::string(state.spec->name) + " = " + value + (state.fromDefault ? " (default)" : "");
        if (!state.warning.empty()) {
            report.Warn(line + ": " + Shown(state.warning));
        } else {
            report.Ok(line);
        }
    }
}

// The poll's connection reads the queue (TableNeed: messages/senders.h).
const TableNeed kQueueNeeds[] = {
    {"tblmessages", true,
     "id status tipo dtcriacao objid deliverytype toemail solicitante email phone formato criado_por criado_em "
     "fname",
     ""},
};

// The senders' connection writes the outcomes into the queue and reads the
// source records of every message type, each table once.
std::vector<TableNeed> SenderNeeds() {
    // The senders address queue rows by id and update the listed outcome columns.
    std::vector<TableNeed> needs = {
        {"tblmessages", false, "id", "dtstatus status statusmsg msgid fromemail fromname toemail toname"},
    };
    // A message type's table is added only if no earlier entry names it. The first entry for a
    // table wins, so if two types need the same table, only the first type's columns are checked.
    for (const MessageType& type : MessageTypes()) {
        for (const TableNeed& need : type.needs) {
            bool known = false;
            // Tables are matched by name alone; the columns play no part.
            for (const TableNeed& n : needs) known = known || std::string(n.table) == need.table;
            if (!known) needs.push_back(need);
        }
    }
    return needs;
}

// Adds item to list once.
void Add(std::vector<std::string>& list, const std::string& item) {
    // A linear scan keeps the first-seen order and drops repeats. This matters when a name occurs
    // in both the read and write lists, or in the everyColumn pass.
    for (const auto& i : list)
        if (i == item) return;
    list.push_back(item);
}

std::string Join(const std::vector<std::string>& list) {
    std::string out;
    // Items are joined with ", ", and an empty list gives an empty string.
    for (const auto& i : list) out += (out.empty() ? "" : ", ") + i;
    return out;
}

// One line for a table: it exists, its columns exist, and the connection's
// role holds the privileges the statements need.
void CheckTable(VORN::DataReader& reader, const std::string& role, const TableNeed& need, Report& report) {
    // The label reads, for example, "queue table tblmessages".
    const std::string item = role + " table " + need.table;
    // to_regclass yields NULL for an unknown name rather than an error. COALESCE turns that into
    // '', so a missing table still returns one row. Only a failing statement returns a negative
    // count.
    if (reader.execFmt("SELECT COALESCE(to_regclass('%s')::oid::text, '')", need.table) < 0) {
        report.Fail(item + ": " + Shown(reader.GetError().str()));
        return;
    }
    // The statement above always yields exactly one row, so a single Read positions on it.
    reader.Read();
    const std::string oid = reader.GetString(0).str();
    if (oid.empty()) {
        report.Fail(item + ": missing (not found on the connection's search path)");
        return;
    }
    // The write list is appended after a blank only when it is non-empty. For example, read "id"
    // plus write "dtstatus status" gives "id dtstatus status".
    const std::string columns = std::string(need.read) + (need.write[0] != '\0' ? " " : "") + need.write;
    // Returns one row per requested name, in the order given. The columns are: whether the column
    // exists (the LEFT JOIN found a live attribute), the role's SELECT and UPDATE privilege (false
    // when the column is missing), and whether the name is in the write list.
    int rows = reader.execFmt(
        "SELECT c.name, a.attnum IS NOT NULL, "
        "COALESCE(has_column_privilege(%s::oid, a.attnum, 'SELECT'), false), "
        "COALESCE(has_column_privilege(%s::oid, a.attnum, 'UPDATE'), false), "
        "c.name = ANY(string_to_array('%s', ' ')) "
        "FROM unnest(string_to_array('%s', ' ')) WITH ORDINALITY AS c(name, pos) "
        "LEFT JOIN pg_attribute a ON a.attrelid = %s::oid AND a.attname = c.name AND a.attnum > 0 "
        "AND NOT a.attisdropped ORDER BY c.pos",
        oid.c_str(), oid.c_str(), need.write, columns.c_str(), oid.c_str());
    if (rows < 0) {
        report.Fail(item + ": " + Shown(reader.GetError().str()));
        return;
    }
    std::vector<std::string> missing, unreadable, unwritable;
    while (reader.Read()) {
        const std::string name = reader.GetString(0).str();
        // The booleans arrive as the text "t" or "f".
        if (reader.GetString(1).str() != "t") {
            Add(missing, name);
        } else if (reader.GetString(4).str() == "t") {
            if (reader.GetString(3).str() != "t") Add(unwritable, name);
        } else if (reader.GetString(2).str() != "t") {
            Add(unreadable, name);
        }
    }
    // This adds every live column the role cannot read, including unlisted ones; a column already
    // listed as unreadable is not repeated.
    if (need.everyColumn) {
        // SELECT * fails on the first column the role may not read.
        if (reader.execFmt("SELECT attname FROM pg_attribute WHERE attrelid = %s::oid AND attnum > 0 AND NOT "
                           "attisdropped AND NOT has_column_privilege(attrelid, attnum, 'SELECT') ORDER BY attnum",
                           oid.c_str()) < 0) {
            report.Fail(item + ": " + Shown(reader.GetError().str()));
            return;
        }
        while (reader.Read()) Add(unreadable, reader.GetString(0).str());
    }
    // Problems are reported in a fixed order (missing, then SELECT, then UPDATE) and joined with
    // "; " into one Fail line.
    std::vector<std::string> problems;
    if (!missing.empty()) problems.push_back("missing column(s) " + Join(missing));
    if (!unreadable.empty()) problems.push_back("no SELECT privilege on " + Join(unreadable));
    if (!unwritable.empty()) problems.push_back("no UPDATE privilege on " + Join(unwritable));
    // The Ok line states what access was verified, for example "reads id; updates dtstatus
    // status".
    std::string needs = need.everyColumn ? "reads every column" : "reads " + std::string(need.read);
    if (need.write[0] != '\0') needs += "; updates " + std::string(need.write);
    if (problems.empty()) {
        report.Ok(item + ": " + needs);
    } else {
        std::string text;
        for (const auto& p : problems) text += (text.empty() ? "" : "; ") + p;
        report.Fail(item + ": " + Shown(text));
    }
}

// The poll's statement orders the pending rows by creation; without this
// index every pass reads the whole table.
void CheckQueueIndex(VORN::DataReader& reader, Report& report) {
    const std::string item = "queue index on tblmessages (status, dtcriacao)";
    // An index counts only if it is not partial and its first two key columns are status, then
    // dtcriacao. The reverse order, or status alone, does not count. LIMIT 1 names the first match
    // found.
    int rows = reader.exec(u_string(
        "SELECT i.indexrelid::regclass::text FROM pg_index i WHERE i.indrelid = to_regclass('tblmessages') "
        "AND i.indpred IS NULL AND i.indnatts >= 2 "
        "AND i.indkey[0] = (SELECT attnum FROM pg_attribute WHERE attrelid = i.indrelid AND attname = 'status') "
        "AND i.indkey[1] = (SELECT attnum FROM pg_attribute WHERE attrelid = i.indrelid AND attname = "
        "'dtcriacao') "
        "LIMIT 1"));
    if (rows < 0) {
        report.Fail(item + ": " + Shown(reader.GetError().str()));
    } else if (rows == 0 || !reader.Read()) {
        report.Warn(item + ": missing; every poll reads the whole table");
    } else {
        report.Ok(item + ": " + Shown(reader.GetString(0).str()));
    }
}

// Opens the connection through the database layer, exactly as the daemon
// does, and reports what the server agreed to. Returns false when the
// database cannot be used; the table checks are then skipped.
bool CheckDatabase(VORN::DataReader& reader, const std::string& role, const std::string& conninfo,
                   Report& report) {
    const std::string item = role + " database (" + VORN::DescribeConnection(conninfo) + ")";
    // Connect's result is not checked here; a failed connection surfaces as the error of the query
    // below.
    reader.Connect(u_string(conninfo));
    int rows =
        reader.exec(u_string("SELECT current_setting('server_encoding'), current_setting('client_encoding'), "
                             "current_setting('DateStyle'), current_user, current_database()"));
    if (rows < 0 || !reader.Read()) {
        report.Fail(item + ": unreachable: " + Shown(reader.GetError().str()));
        return false;
    }
    const std::string server = reader.GetString(0).str();
    const std::string client = reader.GetString(1).str();
    const std::string dateStyle = reader.GetString(2).str();
    const std::string seen = "server_encoding " + server + ", client_encoding " + client + ", DateStyle " +
                             dateStyle + ", user " + Shown(reader.GetString(3).str()) + ", database " +
                             Shown(reader.GetString(4).str());
    // Only the prefix is compared, so "ISO, DMY" passes and "SQL, DMY" fails.
    if (dateStyle.compare(0, 3, "ISO") != 0) {
        report.Fail(item + ": " + seen + ": dates would be misread (the daemon reads ISO dates)");
    } else if (server != client && server != "SQL_ASCII") {
        report.Warn(item + ": " + seen + ": a text the server holds that " + client +
                    " cannot express fails the statement that reads it");
    } else {
        report.Ok(item + ": " + seen);
    }
    // The function returns true even after a DateStyle failure or an encoding warning; only an
    // unreachable database skips the table checks.
    return true;
}

// One reader per role, named after it, serves every statement of that role. Tables are checked in
// array order, then the index if asked.
void CheckRole(const std::string& role, const std::string& conninfo, const TableNeed* needs, std::size_t count,
               bool queueIndex, Report& report) {
    VORN::DataReader reader(role.c_str());
    if (!CheckDatabase(reader, role, conninfo, report)) return;
    for (std::size_t i = 0; i < count; ++i) CheckTable(reader, role, needs[i], report);
    if (queueIndex) CheckQueueIndex(reader, report);
}

// Finds the state whose spec points at the given connection-string member. It returns nullptr when
// none does, and the caller then checks the role anyway.
const VORN::sConfig::SettingState* StateOf(const std::vector<VORN::sConfig::SettingState>& states,
                                           std::string VORN::sConfig::*field) {
    for (const auto& s : states)
        if (s.spec->text == field) return &s;
    return nullptr;
}

}  // namespace

// Items run in a fixed order: environment-file notes, the refused file, settings, card font, the
// two databases, then the TLS hosts. The exit status is Finish's.
int RunCheck(const VORN::sConfig& config, const std::vector<VORN::sConfig::SettingState>& states,
             const std::vector<std::string>& fileNotes, const std::string& fileRefused) {
    Report report;
    for (const auto& note : fileNotes) report.Warn(Shown(note));
    if (!fileRefused.empty()) report.Fail(Shown(fileRefused));
    CheckSettings(states, report);

    std::string fontFile, fontError;
    // A missing card font is a failure, not a warning.
    if (VORN::FindCardFont(&fontFile, &fontError)) {
        report.Ok("card font: " + fontFile);
    } else {
        report.Fail("card font: " + fontError);
    }

    // Pairs a role's label with the sConfig member holding its connection string.
    struct Role {
        const char* name;
        std::string VORN::sConfig::*field;
        const TableNeed* needs;
        std::size_t count;
        bool queueIndex;
    };
    // Kept in a named variable because roles stores a pointer into its buffer, which must outlive
    // the loop.
    const std::vector<TableNeed> senderNeeds = SenderNeeds();
    const Role roles[] = {
        {"queue", &VORN::sConfig::dbPoll, kQueueNeeds, sizeof kQueueNeeds / sizeof kQueueNeeds[0], true},
        {"sender", &VORN::sConfig::dbSender, senderNeeds.data(), senderNeeds.size(), false},
    };
    for (const Role& r : roles) {
        const VORN::sConfig::SettingState* state = StateOf(states, r.field);
        // The refusal itself was already reported by CheckSettings; this line only records that
        // the database was skipped.
        if (state != nullptr && !state->error.empty()) {
            report.Fail(std::string(r.name) + " database: not checked, its connection string is refused");
            continue;
        }
        // config.*r.field reads the connection string through the member pointer.
        CheckRole(r.name, config.*r.field, r.needs, r.count, r.queueIndex, report);
    }

    // The handshakes use the trust the configuration sets up; with a
    // refused CA file they would test the wrong one.
    bool trustUsable = true;
    // A single refused PemBundle setting disables every handshake below.
    for (const auto& s : states)
        if (s.spec->kind == VORN::SettingKind::PemBundle && !s.error.empty()) trustUsable = false;
    // Applied once, before any client in the loop is constructed, so each handshake uses the
    // configured settings.
    VORN::HttpClient::Configure(VORN::HttpSettings::FromConfig(config));
    for (const auto& s : states) {
        if (s.spec->kind != VORN::SettingKind::Host) continue;
        const std::string item = std::string(s.spec->name) + " " + s.text;
        if (!s.error.empty()) continue;  // already failed above
        if (!trustUsable) {
            report.Fail(item + ": TLS not checked, the CA file is refused");
            continue;
        }
        VORN::HttpClient client;
        std::string detail;
        // The detail is appended in parentheses only when CheckHandshake filled it.
        if (client.CheckHandshake(s.text, &detail)) {
            report.Ok(item + ": TLS handshake completed, certificate verified");
        } else {
            report.Fail(item + ": " + Shown(client.LastError().str()) +
                        (detail.empty() ? "" : " (" + Shown(detail) + ")"));
        }
    }
    // Prints the summary line and yields 1 if any item failed, otherwise 0.
    return report.Finish();
}
