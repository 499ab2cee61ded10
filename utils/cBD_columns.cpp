// Column list of the UPDATE builder.

#include <cstring>

#include "platform/strutil.h"
#include "utils/cBD.h"
#include "utils/db_texts.h"

void cBD::Query_Mount_Init() {
    columns_.clear();
    builderError_ = "";
}

int cBD::find_collum(const char* name) const {
    if (name == nullptr) return 0;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].name == name) return static_cast<int>(i + 1);
    }
    return 0;
}

namespace {

// The quoted literal of a text value.
std::string QuotedLiteral(std::string text, bool fromUtf8) {
    // The value ends where a C text would end, as for the char* setters.
    std::size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    if (fromUtf8) {
        u_string converted(std::move(text));
        if (converted.is_utf8()) converted.Utf8Decode();
        text = std::move(converted.str());
    }
    // An apostrophe would end the literal; it becomes a blank.
    utils_replace(text, '\'', ' ', text.size());
    return "'" + text + "'";
}

}  // namespace

int cBD::PutColumn(const char* name, std::string sql, bool quotedText) {
    u_string refusal;
    if (name == nullptr) {
        refusal = VORN::dbtext::kNullColumnName;
    } else if (std::strlen(name) > kMaxColumnName) {
        refusal.printf(VORN::dbtext::kColumnNameTooLong, name);
    }
    if (!refusal.empty()) {
        // Remembered so that the statement is not run without the column.
        error_ = refusal;
        builderError_ = refusal;
        return -1;
    }

    char work[kMaxColumnName + 1];
    std::strcpy(work, name);
    utils_strlower(work);
    u_trim2(work);
    int position = find_collum(work);
    if (position > 0) {
        // The entry keeps its lowered name: storing the name as passed would
        // make a later assignment with other letter case add a second entry,
        // and the server refuses a column assigned twice.
        cBDColumn& column = columns_[static_cast<std::size_t>(position - 1)];
        column.sql = std::move(sql);
        column.quotedText = quotedText;
    } else {
        columns_.push_back(cBDColumn{work, std::move(sql), quotedText});
    }
    return 0;
}

int cBD::PutQuotedText(const char* name, std::string text, bool fromUtf8) {
    return PutColumn(name, QuotedLiteral(std::move(text), fromUtf8), true);
}

int cBD::Query_PutValueAsRead(const char* name, const std::string& text) {
    std::string literal = QuotedLiteral(text, true);
    if (literal.size() != text.size() + 2 || literal.compare(1, text.size(), text) != 0) return 1;
    // Nor will the conversion of a whole statement that is valid UTF-8
    // (cBD::exec2) touch it: a text beyond ASCII that got here is not valid
    // UTF-8, and no statement holding it is.
    return PutColumn(name, std::move(literal), true);
}

int cBD::Query_PutValueRAW(const char* name, const char* sqlText) {
    if (sqlText == nullptr) {
        u_string refusal;
        refusal.printf(VORN::dbtext::kNullValue, name ? name : "");
        error_ = refusal;
        builderError_ = refusal;
        return -1;
    }
    return PutColumn(name, sqlText, false);
}

int cBD::Query_PutValue(const char* name, const char* text) {
    if (text == nullptr) return Query_PutValueRAW(name, nullptr);
    return PutQuotedText(name, text, true);
}

int cBD::Query_PutValue(const char* name, const u_string& text) {
    return PutQuotedText(name, text.str(), true);
}

int cBD::Query_PutValue(const char* name, const std::string& bytes) {
    return PutQuotedText(name, bytes, false);
}

int cBD::Query_PutValue(const char* name, int value) {
    char digits[40];
    utils_itoa(value, digits, 10);
    return PutColumn(name, digits, false);
}

int cBD::Query_PutValue_MaxLength(const char* name, const char* text, int maxLength) {
    if (text == nullptr) return Query_PutValueRAW(name, nullptr);
    std::string value(text);
    if (maxLength > 0 && value.size() > static_cast<std::size_t>(maxLength)) {
        value.resize(static_cast<std::size_t>(maxLength));
    }
    return PutQuotedText(name, std::move(value), true);
}

void cBD::Query_Mount_UPDATE(const char* table, std::string* out, bool backslashEscapes) const {
    if (out == nullptr) return;
    out->assign("UPDATE ");
    out->append(table ? table : "");
    out->append(" SET ");
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const cBDColumn& column = columns_[i];
        if (i > 0) out->push_back(',');
        out->append(column.name);
        out->push_back('=');
        if (backslashEscapes && column.quotedText && column.sql.find('\\') != std::string::npos) {
            // E'...' reads backslashes as escapes whatever the server's
            // settings; doubled, each stands for itself. The literal holds
            // no apostrophe, so nothing else needs care.
            out->append("E'");
            for (std::size_t k = 1; k + 1 < column.sql.size(); ++k) {
                if (column.sql[k] == '\\') out->push_back('\\');
                out->push_back(column.sql[k]);
            }
            out->push_back('\'');
        } else {
            out->append(column.sql);
        }
    }
    out->push_back(' ');
}

void cBD::Query_Mount_UPDATE(const char* table, u_string& out, bool backslashEscapes) const {
    std::string text;
    Query_Mount_UPDATE(table, &text, backslashEscapes);
    out = text;
}
