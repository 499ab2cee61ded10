// Queue status: what is waiting in tblmessages and whether it moves, for
// the operator's terminal and for monitoring (JSON, Prometheus metrics).

#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/operator_commands.h"
#include "messages/senders.h"
#include "platform/console.h"
#include "platform/metrics_text.h"
#include "queue/accepted_journal.h"
#include "queue/batch.h"
#include "queue/message_status.h"
#include "queue/retry_rest.h"
#include "utils/DataReader.h"
#include "utils/conninfo.h"

namespace {

// The refusal query still sums every refused row into refused. Only this many texts are kept for
// listing: with eight distinct refusal texts the total covers all eight, and just the five most
// frequent appear.
constexpr int kTopRefusals = 5;

// One grouped figure: key is the group's value as text and count its rows or connections. Status,
// tipo, refusal text and daemon breakdowns share this shape, so Counts and the labelled metric
// series serve them all.
struct Count {
    std::string key;  // status, tipo or refusal text (UTF-8)
    long long count = 0;
};

// Every figure one run gathers. ReadStatus fills it from one snapshot and ReadJournal from the
// local file; the printers and Moves read it. starved and overdue are derived last in ReadStatus,
// from batchRows, batchBlocked and oldestAgeSeconds.
struct QueueStatus {
    std::vector<Count> byStatus;
    long long pending = 0;
    long long unattempted = 0;
    std::string oldestUnattempted;  // empty: none
    // -1 when no pending row is unattempted. The query yields -1 then, and ReadStatus also forces
    // it when the oldest timestamp is empty, so printers test for a negative age rather than for
    // zero.
    long long oldestAgeSeconds = -1;
    long long refused = 0;
    bool restOn = false;  // refused rows rest before they are posted again
    long long resting = 0;
    std::string nextDue;  // end of the earliest rest; empty: none
    std::vector<Count> topRefusals;
    long long unhandled = 0;
    std::vector<Count> unhandledByType;
    std::string lastDelivery;        // empty: none
    long long lastDeliveryUnix = 0;  // the same in Unix seconds; 0: none
    // Rows the next poll would take (at most kBatchRows), and below, those among them that carry a
    // refusal or are of an unhandled tipo.
    long long batchRows = 0;
    long long batchBlocked = 0;
    bool starved = false;
    bool overdue = false;
    std::vector<Count> daemons;  // application_name without the role, to its connections
    std::string journalPath;
    std::string journalError;           // empty: the journal was read
    std::vector<JournalEntry> journal;  // accepted posts whose write-back is still open
};

// The daemon's journal of accepted posts on this host.
void ReadJournal(const VORN::sConfig& config, QueueStatus* q) {
    // A failed load leaves journal empty and the reason in journalError. Moves then counts the
    // queue as not moving, and the JSON output gives null instead of an empty list.
    AcceptedJournal journal(config.dataDir);
    q->journalPath = journal.Path();
    if (!journal.Load(&q->journalError)) return;
    q->journal = journal.Entries();
}

std::string Utf8(const u_string& latin1) {
    return latin1.Utf8Encoded();
}

// Comma-separated tipos spliced into the NOT IN clauses: types 1, 2 and 100 give "1,2,100". It
// comes from the same MessageTypes list the poll uses, so unhandled and blocked counts agree with
// what the daemon skips.
std::string HandledList() {
    std::string list;
    for (const MessageType& type : MessageTypes()) list += (list.empty() ? "" : ",") + std::to_string(type.tipo);
    return list;
}

// Parses the column's text in base 10; text holding no digits yields 0.
long long Number(VORN::DataReader& reader, int column) {
    return std::strtoll(reader.GetString(column).c_str(), nullptr, 10);
}

// The rows' texts are Latin-1; terminals and JSON readers want UTF-8.
std::string Text(VORN::DataReader& reader, int column) {
    return reader.GetString(column).Utf8Encoded();
}

// Reads everything in one read-only snapshot, so the figures agree with
// each other and nothing can be written. false with the reason in *error.
bool ReadStatus(VORN::DataReader& reader, const QueueOptions& options, const RetryRest& rest, QueueStatus* q,
                std::string* error) {
    // Compared both inside SQL and against the grouped status text of the first query.
    const int pending = static_cast<int>(MessageStatus::Pending);
    const std::string handled = HandledList();
    // Trims trailing newlines and spaces from the driver's error and turns inner newlines into
    // spaces, so the reason fits the single standard-error line. It re-encodes to UTF-8 when the
    // text is not UTF-8 already. It always returns false, so each step can write return fail().
    auto fail = [&]() {
        std::string text = reader.GetError().str();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        for (char& c : text)
            if (c == '\n') c = ' ';
        *error = u_string(text).is_utf8() ? text : u_string(text).Utf8Encoded();
        return false;
    };
    // REPEATABLE READ makes every SELECT up to the COMMIT see one snapshot, so pending from the
    // first query and the batch counts from the last cannot disagree through rows sent meanwhile.
    // READ ONLY makes the server refuse any write.
    if (reader.exec(u_string("BEGIN TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY")) < 0) return fail();

    if (reader.exec(u_string("SELECT status, count(*) FROM tblmessages GROUP BY status ORDER BY status")) < 0)
        return fail();
    while (reader.Read()) {
        q->byStatus.push_back({reader.GetString(0).str(), Number(reader, 1)});
        // The status key is parsed to pick out the pending group; pending stays 0 when no row is
        // pending.
        if (Number(reader, 0) == pending) q->pending = Number(reader, 1);
    }

    // Never attempted means pending with dtstatus NULL. The age is measured against
    // LOCALTIMESTAMP, the server's clock, and clamped at 0. With no such row min() is NULL, and
    // the COALESCEs give an empty text and -1.
    if (reader.execFmt(
            "SELECT count(*), COALESCE(to_char(min(dtcriacao), 'YYYY-MM-DD HH24:MI:SS'), ''), "
            "COALESCE(GREATEST(0, floor(extract(epoch FROM LOCALTIMESTAMP - min(dtcriacao))))::bigint, -1) "
            "FROM tblmessages WHERE status=%d AND dtstatus IS NULL",
            pending) < 0 ||
        !reader.Read())
        return fail();
    q->unattempted = Number(reader, 0);
    q->oldestUnattempted = reader.GetString(1).str();
    // A row created 45 minutes ago on the server's clock gives 2700 here.
    q->oldestAgeSeconds = q->oldestUnattempted.empty() ? -1 : Number(reader, 2);

    // A refusal is a pending row whose statusmsg starts with kRefusalPrefix. Groups come most
    // frequent first, ties broken by text, so the kept top texts are the same from run to run.
    if (reader.execFmt("SELECT statusmsg, count(*) FROM tblmessages WHERE status=%d AND left(statusmsg, %d)='%s' "
                       "GROUP BY statusmsg ORDER BY count(*) DESC, statusmsg",
                       pending, static_cast<int>(std::string(kRefusalPrefix).size()), kRefusalPrefix) < 0)
        return fail();
    while (reader.Read()) {
        q->refused += Number(reader, 1);
        if (q->topRefusals.size() < kTopRefusals) q->topRefusals.push_back({Text(reader, 0), Number(reader, 1)});
    }

    // By the daemons' own rule, on the server's clock.
    q->restOn = rest.Any();
    // The condition is used twice through FILTER: once to count resting rows, once to take the
    // earliest rest end among only those rows. With none resting the min is NULL and nextDue stays
    // empty.
    const std::string resting = RestingCondition(rest);
    if (reader.execFmt("SELECT count(*) FILTER (WHERE %s), COALESCE(to_char(min(%s) FILTER (WHERE %s), "
                       "'YYYY-MM-DD HH24:MI:SS'), '') FROM tblmessages WHERE status=%d",
                       resting.c_str(), RestEndExpression(rest).c_str(), resting.c_str(), pending) < 0 ||
        !reader.Read())
        return fail();
    q->resting = Number(reader, 0);
    q->nextDue = reader.GetString(1).str();

    // Pending rows whose tipo is not in HandledList, one group per tipo; their counts are summed
    // into unhandled.
    if (reader.execFmt("SELECT tipo, count(*) FROM tblmessages WHERE status=%d AND tipo NOT IN (%s) "
                       "GROUP BY tipo ORDER BY tipo",
                       pending, handled.c_str()) < 0)
        return fail();
    while (reader.Read()) {
        q->unhandled += Number(reader, 1);
        q->unhandledByType.push_back({reader.GetString(0).str(), Number(reader, 1)});
    }

    // dtstatus is wall-clock time written by the daemon's sessions, so it is
    // read back in this session's time zone, the same server default.
    if (reader.execFmt(
            "SELECT COALESCE(to_char(max(dtstatus), 'YYYY-MM-DD HH24:MI:SS'), ''), "
            "COALESCE(floor(extract(epoch FROM max(dtstatus)::timestamptz))::bigint, 0) FROM tblmessages "
            "WHERE status=%d",
            static_cast<int>(MessageStatus::Sent)) < 0 ||
        !reader.Read())
        return fail();
    q->lastDelivery = reader.GetString(0).str();
    // 0 when no row was ever sent, through the COALESCE; the metrics series relies on that
    // meaning.
    q->lastDeliveryUnix = Number(reader, 1);

    // The very rows the next pass takes (the poll's order and limit).
    if (reader.execFmt(
            "SELECT count(*), count(*) FILTER (WHERE left(COALESCE(statusmsg, ''), %d)='%s' OR tipo NOT "
            "IN (%s)) FROM (%s) batch",
            static_cast<int>(std::string(kRefusalPrefix).size()), kRefusalPrefix, handled.c_str(),
            BatchStatement("tipo, statusmsg").c_str()) < 0 ||
        !reader.Read())
        return fail();
    q->batchRows = Number(reader, 0);
    q->batchBlocked = Number(reader, 1);
    reader.exec(u_string("COMMIT"));

    // Daemons tell who they are in application_name ("trelvano <client>
    // <mode> <host>:<pid>", the claim session with " claims" after it). A
    // daemon sharing the queue always shows, by its claim session; one
    // working alone only while it has a connection open (during a pass).
    if (reader.exec(u_string("SELECT regexp_replace(application_name, ' claims$', ''), count(*) "
                             "FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                             "pg_backend_pid() AND application_name LIKE 'trelvano %' GROUP BY 1 ORDER BY 1")) < 0)
        return fail();
    while (reader.Read()) q->daemons.push_back({Text(reader, 0), Number(reader, 1)});

    // A batch with room left takes every new row: only a full one starves.
    q->starved = q->batchRows == kBatchRows && q->batchBlocked == kBatchRows;
    // Strictly greater: with the default 30 minutes, an age of 1800 s is not overdue but 1801 s
    // is. An age of -1 (no such row) never counts.
    q->overdue = q->oldestAgeSeconds >= 0 && q->oldestAgeSeconds > options.olderThanMinutes * 60;
    return true;
}

// Whole units, truncated: 119 gives "119 s", 7199 gives "119 min", 7200 gives "2 h" and 172800
// gives "2 days".
std::string Age(long long seconds) {
    if (seconds < 120) return std::to_string(seconds) + " s";
    if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " min";
    if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " h";
    return std::to_string(seconds / 86400) + " days";
}

// The resting figures and next due time appear only while a rest rule is on. An unreadable journal
// replaces its list with its path and reason. The starved and overdue warnings come last.
void PrintText(const std::string& where, const QueueStatus& q, const QueueOptions& options) {
    std::printf("queue in %s\n", where.c_str());
    std::printf("rows by status:%s\n", q.byStatus.empty() ? " none" : "");
    for (const auto& c : q.byStatus) {
        // The raw status is parsed back to a number so StatusName can print its label beside it.
        std::printf("  %6s  %-22s %lld\n", c.key.c_str(), StatusName(std::strtoll(c.key.c_str(), nullptr, 10)),
                    c.count);
    }
    if (q.unattempted == 0) {
        std::printf("pending, never attempted: 0\n");
    } else {
        std::printf("pending, never attempted: %lld, oldest created %s (%s ago)\n", q.unattempted,
                    q.oldestUnattempted.c_str(), Age(q.oldestAgeSeconds).c_str());
    }
    if (q.restOn) {
        std::printf("pending, refused: %lld, resting: %lld%s%s\n", q.refused, q.resting,
                    q.nextDue.empty() ? "" : ", the next due ", q.nextDue.c_str());
    } else {
        std::printf("pending, refused: %lld\n", q.refused);
    }
    for (const auto& c : q.topRefusals) std::printf("  %6lld  %s\n", c.count, c.key.c_str());
    std::printf("pending, of types no sender handles: %lld\n", q.unhandled);
    for (const auto& c : q.unhandledByType) std::printf("  %6lld  tipo %s\n", c.count, c.key.c_str());
    std::printf("last delivery: %s\n", q.lastDelivery.empty() ? "none" : q.lastDelivery.c_str());
    std::printf("next batch: %lld of at most %d rows, %lld refused or of unhandled types\n", q.batchRows,
                kBatchRows, q.batchBlocked);
    std::printf("daemons connected now: %zu\n", q.daemons.size());
    for (const auto& c : q.daemons) std::printf("  %s (%lld connections)\n", c.key.c_str(), c.count);
    if (!q.journalError.empty()) {
        std::printf("accepted posts awaiting their write-back: the journal %s cannot be read: %s\n",
                    q.journalPath.c_str(), q.journalError.c_str());
    } else {
        std::printf("accepted posts awaiting their write-back: %zu\n", q.journal.size());
        for (const auto& e : q.journal) {
            std::printf("  row %d (tipo %d) created %s, msgid %s\n", e.rowId, e.tipo, e.dtcriacao.c_str(),
                        Utf8(e.answer.text).c_str());
        }
    }
    if (q.starved) {
        std::printf(
            "WARNING: the batch is starved: its %d oldest pending rows are all refused or of unhandled "
            "types, so no newer message can be sent\n",
            kBatchRows);
    }
    if (q.overdue) {
        std::printf("WARNING: a pending row has waited %s without an attempt (threshold %ld min)\n",
                    Age(q.oldestAgeSeconds).c_str(), options.olderThanMinutes);
    }
}

// Keys become member names, so each group from a GROUP BY is one member.
Json::Value Counts(const std::vector<Count>& counts) {
    Json::Value object(Json::objectValue);
    for (const auto& c : counts) object[c.key] = Json::Int64(c.count);
    return object;
}

// Empty text means none in QueueStatus; JSON shows it as null.
Json::Value OrNull(const std::string& text) {
    return text.empty() ? Json::Value() : Json::Value(text);
}

void PrintJson(const std::string& where, const QueueStatus& q, const QueueOptions& options, bool ok) {
    Json::Value out(Json::objectValue);
    out["database"] = where;
    out["by_status"] = Counts(q.byStatus);
    out["pending"] = Json::Int64(q.pending);
    out["unattempted"] = Json::Int64(q.unattempted);
    out["oldest_unattempted"] = OrNull(q.oldestUnattempted);
    out["oldest_unattempted_age_seconds"] =
        q.oldestAgeSeconds >= 0 ? Json::Value(Json::Int64(q.oldestAgeSeconds)) : Json::Value();
    out["refused"] = Json::Int64(q.refused);
    out["refused_resting"] = Json::Int64(q.resting);
    out["next_refused_due"] = OrNull(q.nextDue);
    Json::Value top(Json::arrayValue);
    for (const auto& c : q.topRefusals) {
        Json::Value item(Json::objectValue);
        item["text"] = c.key;
        item["count"] = Json::Int64(c.count);
        top.append(item);
    }
    out["top_refusals"] = top;
    out["unhandled"] = Json::Int64(q.unhandled);
    out["unhandled_by_type"] = Counts(q.unhandledByType);
    out["last_delivery"] = OrNull(q.lastDelivery);
    out["batch_rows"] = Json::Int64(q.batchRows);
    out["batch_blocked"] = Json::Int64(q.batchBlocked);
    out["starved"] = q.starved;
    Json::Value daemons(Json::arrayValue);
    for (const auto& c : q.daemons) {
        Json::Value item(Json::objectValue);
        item["name"] = c.key;
        item["connections"] = Json::Int64(c.count);
        daemons.append(item);
    }
    out["daemons"] = daemons;
    Json::Value journal(Json::arrayValue);
    for (const auto& e : q.journal) {
        Json::Value item(Json::objectValue);
        item["row"] = e.rowId;
        item["tipo"] = e.tipo;
        item["dtcriacao"] = e.dtcriacao;
        item["msgid"] = Utf8(e.answer.text);
        journal.append(item);
    }
    // null when the journal could not be read, which tells that apart from an empty list of open
    // entries.
    out["accepted_unwritten"] = q.journalError.empty() ? journal : Json::Value();
    out["threshold_minutes"] = Json::Int64(options.olderThanMinutes);
    out["overdue"] = q.overdue;
    // Moves's result is passed in, so the JSON's ok agrees with the exit code.
    out["ok"] = ok;

    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    std::ostringstream text;
    writer->write(out, &text);
    std::printf("%s\n", text.str().c_str());
}

// Whether the queue moves: the exit code and the "ok" of every format.
bool Moves(const QueueStatus& q) {
    // Any one condition fails it: a starved batch with an otherwise fresh queue still gives ok
    // false and exit 1.
    return !q.starved && !q.overdue && q.journalError.empty();
}

// One series of the metrics: a figure of the queue status under its name.
// Help texts are the meanings in the README's table of series.
struct Series {
    const char* name;
    const char* type;
    const char* help;
    long long (*value)(const QueueStatus&);              // one sample, or
    std::vector<Count> QueueStatus::*byLabel = nullptr;  // one sample per entry,
    const char* label = nullptr;                         // under this label
};

// Output follows this order. Only the first series is split by status; every other one is a single
// sample with only the client label.
const Series kSeries[] = {
    {"trelvano_queue_rows", "gauge", "Rows of tblmessages with this status", nullptr, &QueueStatus::byStatus,
     "status"},
    {"trelvano_pending_rows", "gauge", "Pending rows (status 3)", [](const QueueStatus& q) { return q.pending; }},
    {"trelvano_unattempted_rows", "gauge", "Pending rows never attempted",
     [](const QueueStatus& q) { return q.unattempted; }},
    {"trelvano_unattempted_oldest_age_seconds", "gauge",
     "Age in seconds of the oldest pending row never attempted, 0 when there is none",
     [](const QueueStatus& q) { return q.oldestAgeSeconds < 0 ? 0 : q.oldestAgeSeconds; }},
    {"trelvano_refused_rows", "gauge", "Pending rows carrying a refusal of the endpoint",
     [](const QueueStatus& q) { return q.refused; }},
    {"trelvano_refused_resting_rows", "gauge", "Pending refused rows resting before they are posted again",
     [](const QueueStatus& q) { return q.resting; }},
    {"trelvano_unhandled_rows", "gauge", "Pending rows of types no sender handles",
     [](const QueueStatus& q) { return q.unhandled; }},
    {"trelvano_last_delivery_timestamp_seconds", "gauge",
     "Time of the last delivery in Unix seconds, 0 when no row was ever delivered",
     [](const QueueStatus& q) { return q.lastDeliveryUnix; }},
    {"trelvano_batch_rows", "gauge", "Rows in the next batch", [](const QueueStatus& q) { return q.batchRows; }},
    {"trelvano_batch_blocked_rows", "gauge", "Rows in the next batch that are refused or of unhandled types",
     [](const QueueStatus& q) { return q.batchBlocked; }},
    {"trelvano_batch_starved", "gauge",
     "1 when the whole next batch is blocked and no newer row can be sent, else 0",
     [](const QueueStatus& q) { return q.starved ? 1LL : 0LL; }},
    {"trelvano_journal_open_entries", "gauge", "Open entries of the journal of accepted posts",
     [](const QueueStatus& q) { return static_cast<long long>(q.journal.size()); }},
    {"trelvano_daemons_connected", "gauge",
     "Daemons connected to the queue database now, this command not counted",
     [](const QueueStatus& q) { return static_cast<long long>(q.daemons.size()); }},
    {"trelvano_queue_ok", "gauge",
     "1 when the queue moves, 0 when the command exits 1 (a row waits too long, the batch is starved or the "
     "journal "
     "cannot be read)",
     [](const QueueStatus& q) { return Moves(q) ? 1LL : 0LL; }},
};

// Every sample carries client="<clientId>", so client 4321 gives client="4321". The families are
// collected into one string and written with a single fputs.
void PrintPrometheus(const QueueStatus& q, long clientId) {
    const std::pair<std::string, std::string> client("client", std::to_string(clientId));
    std::string out;
    for (const Series& series : kSeries) {
        std::vector<VORN::MetricSample> samples;
        if (series.value != nullptr) {
            samples.push_back({{client}, series.value(q)});
        } else {
            // Pointer to member: reads the vector the series names out of this QueueStatus.
            for (const Count& c : q.*series.byLabel) samples.push_back({{client, {series.label, c.key}}, c.count});
        }
        VORN::AppendMetricFamily(&out, series.name, series.type, series.help, samples);
    }
    std::fputs(out.c_str(), stdout);
}

}  // namespace

// A database failure returns 2 before the journal is read or anything is printed. The journal is
// read only afterwards, so its failure shows in the output and gives exit 1 rather than 2.
int RunQueueStatus(const VORN::sConfig& config, const QueueOptions& options) {
    // The same description heads the text output, fills the JSON database member and appears in
    // the error line.
    const std::string where = VORN::DescribeConnection(config.dbPoll);
    VORN::DataReader reader("QueueStatus");
    reader.Connect(u_string(config.dbPoll));
    QueueStatus q;
    std::string error;
    if (!ReadStatus(reader, options, RetryRestOf(config), &q, &error)) {
        VORN::Console.StderrLine(VORN::StderrPriority::Error,
                                 "trelvano: queue database (" + where + ") cannot be read: " + error);
        return 2;
    }
    ReadJournal(config, &q);
    const bool ok = Moves(q);
    switch (options.format) {
        case QueueFormat::Json:
            PrintJson(where, q, options, ok);
            break;
        case QueueFormat::Prometheus:
            PrintPrometheus(q, config.clientId);
            break;
        case QueueFormat::Text:
            PrintText(where, q, options);
            break;
    }
    std::fflush(stdout);
    return ok ? 0 : 1;
}
