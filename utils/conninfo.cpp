/*
 * Turns libpq connection strings into text for the log. DescribeConnection and RedactConnection
 * parse the string with PQconninfoParse, the first keeping only where it leads, the second listing
 * every setting with the password masked. MaskConnectionText works on the raw text, so it still
 * serves when parsing fails. CheckConnectionString and DescribeUnreadable report such a failure,
 * keeping only libpq's keywords and syntax from its quoted tokens.
 */
#include "utils/conninfo.h"

#include <libpq-fe.h>

#include <cctype>
#include <cstring>
#include <set>

#include "utils/pg_handles.h"

namespace VORN {

// Output follows the fixed key list, not the string's order: "user=y host=db" gives "host=db
// user=y".
std::string DescribeConnection(const std::string& conninfo) {
    char* error = nullptr;
    PgConninfoHandle options(PQconninfoParse(conninfo.c_str(), &error));
    // libpq's message is freed whether or not parsing succeeded; only the null result matters
    // here.
    if (error != nullptr) PQfreemem(error);
    if (!options) return "(unreadable connection string)";
    std::string out;
    for (const char* key : {"host", "hostaddr", "port", "dbname", "user"}) {
        for (PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
            if (std::strcmp(o->keyword, key) != 0 || o->val == nullptr || o->val[0] == '\0') continue;
            if (!out.empty()) out += ' ';
            out += key;
            out += '=';
            out += o->val;
        }
    }
    return out.empty() ? "(libpq defaults)" : out;
}

std::string RedactConnection(const std::string& conninfo) {
    char* error = nullptr;
    PgConninfoHandle options(PQconninfoParse(conninfo.c_str(), &error));
    if (error != nullptr) PQfreemem(error);
    if (!options) return "(unreadable connection string)";
    std::string out;
    // The parsed array holds every libpq option, with val null for those not set, so only the
    // settings the string makes are listed.
    for (PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        if (!out.empty()) out += ' ';
        out += o->keyword;
        out += '=';
        // Masked even when the given password is empty; continue skips the quoting below.
        if (std::strcmp(o->keyword, "password") == 0) {
            out += "********";
            continue;
        }
        // Quoted as libpq reads it back, so a value with blanks stays one.
        std::string value = o->val;
        // Quoting keeps the pair readable by libpq again: "a b" becomes 'a b', it's becomes
        // 'it\'s', and an empty value becomes '' so the keyword keeps a value.
        bool quote = value.empty() || value.find_first_of(" \t'\\") != std::string::npos;
        if (quote) out += '\'';
        for (char c : value) {
            if (c == '\'' || c == '\\') out += '\\';
            out += c;
        }
        if (quote) out += '\'';
    }
    return out;
}

namespace {

constexpr char kMask[] = "********";

// libpq's keywords: quoting one of them in a message gives nothing away.
const std::set<std::string>& Keywords() {
    // Built once on first use. If PQconndefaults fails the set stays empty, and every quoted token
    // is then masked.
    static const std::set<std::string> keywords = [] {
        std::set<std::string> names;
        PgConninfoHandle defaults(PQconndefaults());
        if (defaults)
            for (PQconninfoOption* o = defaults.get(); o->keyword != nullptr; ++o) names.insert(o->keyword);
        return names;
    }();
    return keywords;
}

bool IsUri(const std::string& text) {
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

}  // namespace

std::string MaskConnectionText(const std::string& conninfo) {
    std::string text = conninfo;
    if (IsUri(text)) {
        // The last '@' at all: a password may hold an unescaped '/' or '?',
        // and masking a little more than the user information costs nothing.
        const std::size_t start = text.find("://") + 3;
        const std::size_t at = text.rfind('@');
        if (at != std::string::npos && at >= start) text.replace(start, at - start, kMask);
    }
    // libpq allows blanks around '=' ("password = x").
    for (std::size_t at = text.find("password"); at != std::string::npos; at = text.find("password", at + 1)) {
        std::size_t eq = at + 8;
        while (eq < text.size() && std::isspace(static_cast<unsigned char>(text[eq]))) ++eq;
        if (eq < text.size() && text[eq] == '=') {
            text.replace(eq + 1, std::string::npos, kMask);
            break;
        }
    }
    return text;
}

std::string DescribeUnreadable(const std::string& conninfo, const std::string& message) {
    std::string reason;
    std::size_t i = 0;
    while (i < message.size()) {
        // Tokens are taken between pairs of quotes. An unpaired quote ends the loop, and the rest
        // is copied as it stands: bad "=" near "xyz" gives bad "=" near "...".
        const std::size_t open = message.find('"', i);
        const std::size_t close = open == std::string::npos ? open : message.find('"', open + 1);
        if (close == std::string::npos) {
            reason += message.substr(i);
            break;
        }
        const std::string token = message.substr(open + 1, close - open - 1);
        // "=" and "]": the syntax libpq was looking for.
        const bool harmless = token == "=" || token == "]" || Keywords().count(token) != 0;
        reason += message.substr(i, open - i) + '"' + (harmless ? token : std::string("...")) + '"';
        i = close + 1;
    }
    // Line breaks become blanks and trailing blanks go, so the reason stays on one line.
    for (char& c : reason)
        if (c == '\n' || c == '\r') c = ' ';
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    return reason + " (in: " + MaskConnectionText(conninfo) + ")";
}

bool CheckConnectionString(const std::string& conninfo, std::string* error) {
    char* message = nullptr;
    PgConninfoHandle options(PQconninfoParse(conninfo.c_str(), &message));
    // On success *error is left untouched.
    if (options) return true;
    *error = DescribeUnreadable(conninfo, message != nullptr ? message : "out of memory");
    if (message != nullptr) PQfreemem(message);
    return false;
}

}  // namespace VORN
