#include "utils/conninfo.h"

#include <libpq-fe.h>

#include <cstring>

#include "utils/pg_handles.h"

namespace VORN {

std::string DescribeConnection(const std::string& conninfo) {
    char* error = nullptr;
    PgConninfoHandle options(PQconninfoParse(conninfo.c_str(), &error));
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
    for (PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        if (!out.empty()) out += ' ';
        out += o->keyword;
        out += '=';
        if (std::strcmp(o->keyword, "password") == 0) {
            out += "********";
            continue;
        }
        // Quoted as libpq reads it back, so a value with blanks stays one.
        std::string value = o->val;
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

bool CheckConnectionString(const std::string& conninfo, std::string* error) {
    char* message = nullptr;
    PgConninfoHandle options(PQconninfoParse(conninfo.c_str(), &message));
    if (options) return true;
    std::string text = message != nullptr ? message : "out of memory";
    if (message != nullptr) PQfreemem(message);
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    *error = text;
    return false;
}

}  // namespace VORN
