/*
 * Keeps a file of the posts the messaging endpoint accepted whose write-back into tblmessages has
 * not landed yet. The entries live in memory in entries_. Load reads the file; Add and Remove
 * change the list and rewrite the whole file through Save, and Holds asks whether a row is listed.
 * Format and Parse are the two halves of the file format: comment lines, then one line per entry
 * made of tab-separated key=value fields with escaped separators. Load fails on any malformed
 * line, including a last line without its line end.
 */
#include "queue/accepted_journal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/file.h"
#include "queue/message_status.h"

namespace {

const char kFileName[] = "accepted-posts.journal";
const char kHeader[] =
    "# trelvano: posts the messaging endpoint accepted whose write-back into tblmessages has not landed yet.\n"
    "# One entry a line, fields key=value separated by tabs; \\\\ \\t \\n \\r escaped. Latin-1.\n";

// The row's texts are Latin-1 bytes; only the separators and the escape
// itself are escaped, so the file keeps every byte.
std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Reverses Escaped; a backslash at the very end, or one followed by anything other than a
// backslash, t, n or r, makes the text invalid, so the four bytes a\tb give a, tab, b.
bool Unescaped(const std::string& text, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *out += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
            case '\\':
                *out += '\\';
                break;
            case 't':
                *out += '\t';
                break;
            case 'n':
                *out += '\n';
                break;
            case 'r':
                *out += '\r';
                break;
            default:
                return false;
        }
    }
    return true;
}

bool ParseInt(const std::string& text, int* out) {
    // At most 11 characters, enough for "-2147483648"; the range check after strtol keeps the
    // value within int even where long is wider, and *end must be the terminator, so "12x" is
    // refused.
    if (text.empty() || text.size() > 11) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < -2147483647L - 1 || v > 2147483647L) return false;
    *out = static_cast<int>(v);
    return true;
}

void Field(std::string* line, const char* key, const std::string& value) {
    // Only fields after the first are preceded by a tab, so a line never starts or ends with one.
    if (!line->empty()) *line += '\t';
    *line += key;
    *line += '=';
    *line += Escaped(value);
}

}  // namespace

AcceptedJournal::AcceptedJournal(const std::string& dataDir) : path_(dataDir + "/" + kFileName) {}

bool AcceptedJournal::Load(std::string* error) {
    std::string text;
    bool missing = false;
    // When the file is missing, the journal starts empty and Load succeeds.
    if (!VORN::ReadWholeFile(path_, &text, &missing, error)) return false;
    entries_.clear();
    if (missing) return true;
    return Parse(text, &entries_, error);
}

bool AcceptedJournal::Add(const JournalEntry& entry, std::string* error) {
    bool replaced = false;
    for (JournalEntry& e : entries_) {
        // An entry for a row already listed overwrites it instead of being added, so a row id
        // appears once; the whole file is rewritten either way.
        if (e.rowId != entry.rowId) continue;
        e = entry;
        replaced = true;
    }
    if (!replaced) entries_.push_back(entry);
    return Save(error);
}

bool AcceptedJournal::Remove(int rowId, std::string* error) {
    const std::size_t before = entries_.size();
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->rowId == rowId ? entries_.erase(it) : it + 1;
    }
    // The file is rewritten only when an entry was removed; removing an unlisted row succeeds
    // without touching the disk.
    return entries_.size() == before || Save(error);
}

bool AcceptedJournal::Holds(int rowId) const {
    for (const JournalEntry& e : entries_)
        if (e.rowId == rowId) return true;
    return false;
}

bool AcceptedJournal::Save(std::string* error) {
    // Every change writes the full list as a new file through WriteFileAtomic with Synced
    // durability; nothing is appended.
    return VORN::WriteFileAtomic(path_, Format(entries_), error, VORN::Durability::Synced);
}

std::string AcceptedJournal::Format(const std::vector<JournalEntry>& entries) {
    std::string text = kHeader;
    for (const JournalEntry& e : entries) {
        std::string line;
        Field(&line, "row", std::to_string(e.rowId));
        Field(&line, "tipo", std::to_string(e.tipo));
        Field(&line, "dtcriacao", e.dtcriacao);
        // status and statusmsg are always the accepted values, not taken from the entry, and Parse
        // insists on exactly these on the way back in.
        Field(&line, "status", std::to_string(static_cast<int>(MessageStatus::Sent)));
        Field(&line, "statusmsg", kSentText);
        Field(&line, "msgid", e.answer.text.str());
        Field(&line, "fromemail", e.answer.fromEmail.str());
        Field(&line, "fromname", e.answer.fromName.str());
        // A recipient text that lost characters when read is not written
        // back, so it is not kept either.
        if (!e.answer.toEmail.degraded) Field(&line, "toemail", e.answer.toEmail.text.str());
        if (!e.answer.toName.degraded) Field(&line, "toname", e.answer.toName.text.str());
        text += line + "\n";
    }
    return text;
}

bool AcceptedJournal::Parse(const std::string& text, std::vector<JournalEntry>* entries, std::string* error) {
    entries->clear();
    std::size_t start = 0;
    // number counts every line, comment and blank lines included, so an error names the file's own
    // line.
    for (int number = 1; start < text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // Every entry ends its line: a last line without its end is a
            // write that did not finish, never an entry.
            *error = "line " + std::to_string(number) + " is cut short";
            return false;
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Blank lines and lines starting with '#', such as the two header lines, are skipped.
        if (line.empty() || line[0] == '#') continue;
        const auto bad = [&](const std::string& what) {
            *error = "line " + std::to_string(number) + ": " + what;
            return false;
        };
        std::map<std::string, std::string> fields;
        std::size_t from = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', from);
            // The last field runs to the end of the line; a value may itself contain '=', since
            // only the first '=' splits the key from the value.
            const std::string field = line.substr(from, tab == std::string::npos ? std::string::npos : tab - from);
            const std::size_t eq = field.find('=');
            if (eq == std::string::npos) return bad("a field without '='");
            std::string value;
            if (!Unescaped(field.substr(eq + 1), &value)) return bad("a bad escape in " + field.substr(0, eq));
            // emplace fails for a key already present, so a repeated key is an error rather than a
            // silent overwrite.
            if (!fields.emplace(field.substr(0, eq), value).second)
                return bad("field " + field.substr(0, eq) + " twice");
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        // toemail and toname are not required, because Format leaves them out for a degraded
        // recipient text.
        for (const char* key :
             {"row", "tipo", "dtcriacao", "status", "statusmsg", "msgid", "fromemail", "fromname"}) {
            if (!fields.count(key)) return bad(std::string("no ") + key);
        }
        JournalEntry e;
        int status = 0;
        // Row ids must be positive, and status and statusmsg must be the Sent values Format
        // writes; anything else is not taken as an accepted post.
        if (!ParseInt(fields["row"], &e.rowId) || e.rowId <= 0) return bad("row is not a row id");
        if (!ParseInt(fields["tipo"], &e.tipo)) return bad("tipo is not a number");
        if (!ParseInt(fields["status"], &status) || status != static_cast<int>(MessageStatus::Sent) ||
            fields["statusmsg"] != kSentText)
            return bad("not an accepted post");
        e.dtcriacao = fields["dtcriacao"];
        e.answer.accepted = true;
        e.answer.text = u_string(fields["msgid"]);
        e.answer.fromEmail = u_string(fields["fromemail"]);
        e.answer.fromName = u_string(fields["fromname"]);
        // An absent recipient field comes back as an empty DbText built with true as its second
        // argument, unlike a field that is present.
        e.answer.toEmail =
            fields.count("toemail") ? VORN::DbText(u_string(fields["toemail"])) : VORN::DbText(u_string(), true);
        e.answer.toName =
            fields.count("toname") ? VORN::DbText(u_string(fields["toname"])) : VORN::DbText(u_string(), true);
        // A row id listed twice makes the file invalid, which matches Add keeping one entry per
        // row.
        for (const JournalEntry& other : *entries)
            if (other.rowId == e.rowId) return bad("row " + fields["row"] + " twice");
        entries->push_back(e);
    }
    return true;
}
