// The reader's UPDATE builder.

#include <cstdarg>

#include "utils/DataReader.h"
#include "utils/cBD.h"
#include "utils/db_texts.h"

namespace VORN {

// Starts a new statement by clearing the reader's recorded columns, its left-out list and its held
// result, then the database's column list. Without a database object only the error text is set
// and nothing is cleared.
void DataReader::InsertOrUpdateInit() {
    if (!db_) {
        error_ = dbtext::kConnectFirst;
        return;
    }
    columns_.clear();
    leftOut_.clear();
    result_.reset();
    db_->Query_Mount_Init();
}

// A put result of 0 is success. Any other value copies the database's error text into the reader's
// and gives false.
bool DataReader::PutChecked(int putResult) {
    if (putResult == 0) return true;
    error_ = db_->GetError();
    return false;
}

// Mirrors the builder's columns with a case-insensitive match. A repeated name replaces its entry
// in place, keeping first-put order and taking the newest spelling: putting "Name" then "NAME"
// leaves one entry called "NAME".
void DataReader::Record(const u_string& column, const u_string& value, int kind) {
    for (DataReaderCol& entry : columns_) {
        if (entry.name.CompareIgnoreCase(column.c_str())) {
            entry.name = column;
            entry.value = value;
            entry.kind = kind;
            return;
        }
    }
    columns_.push_back(DataReaderCol{column, value, kind});
}

void DataReader::set(u_string column, u_string value) {
    set_char_maxlength(std::move(column), std::move(value), 0);
}

// Stores a value read earlier only if it can go back byte for byte. A read that lost characters,
// or a builder answer of 1, lists the column in leftOut_ with its reason and puts nothing. An
// answer of -1 sets the error text through PutChecked.
void DataReader::setAsRead(u_string column, const DbText& value) {
    if (!db_) {
        error_ = dbtext::kConnectFirst;
        return;
    }
    if (value.degraded) {
        leftOut_.push_back(column.str() + " (it lost characters when read)");
        return;
    }
    const int put = db_->Query_PutValueAsRead(column.c_str(), value.text.str());
    if (put == 1) {
        leftOut_.push_back(column.str() + " (the statement would not store the bytes read)");
    } else if (PutChecked(put)) {
        Record(column, value.text, DataReaderCol::Text);
    }
}

void DataReader::set_char_maxlength(u_string column, u_string value, int maxLength) {
    if (!db_) {
        error_ = dbtext::kConnectFirst;
        return;
    }
    // A maxLength of 0 or below means no cut. A maxLength of 5 turns "abcdefgh" into "abcde".
    if (maxLength > 0 && static_cast<std::size_t>(maxLength) < value.length()) {
        value.truncate(static_cast<std::size_t>(maxLength));
    }
    if (PutChecked(db_->Query_PutValue(column.c_str(), value))) {
        Record(column, value, DataReaderCol::Text);
    }
}

// digits gets the decimal text and is recorded on either path. With asText the value goes in as a
// quoted literal; otherwise the builder puts the integer itself.
void DataReader::set(u_string column, int value, bool asText) {
    u_string digits;
    digits = value;
    if (asText) {
        set_char_maxlength(std::move(column), std::move(digits), 0);
        return;
    }
    if (!db_) {
        error_ = dbtext::kConnectFirst;
        return;
    }
    if (PutChecked(db_->Query_PutValue(column.c_str(), value))) {
        Record(column, digits, DataReaderCol::Integer);
    }
}

void DataReader::setNow(u_string column) {
    if (!db_) {
        error_ = dbtext::kConnectFirst;
        return;
    }
    // NOW() goes in unquoted, so the server evaluates it when the statement runs.
    if (PutChecked(db_->Query_PutValueRAW(column.c_str(), "NOW()"))) {
        Record(column, "NOW()", DataReaderCol::Expression);
    }
}

int DataReader::Update(u_string table, int id) {
    // For id 42 the WHERE text is " id=42;\n", appended after " WHERE ".
    return Update(std::move(table), " id=%d;\n", id);
}

// The error text and updatedRows_ (-1) are reset first, so any failure leaves -1. A formatting
// failure returns -1, while failures in UpdateFormatted return 1.
int DataReader::Update(u_string table, const char* whereFormat, ...) {
    error_ = "";
    updatedRows_ = -1;
    std::string where;
    va_list args;
    va_start(args, whereFormat);
    bool ok = FormatV(where, whereFormat, args);
    va_end(args);
    if (!ok) return -1;
    return UpdateFormatted(table, where);
}

int DataReader::UpdateFormatted(const u_string& table, const std::string& where) {
    if (!db_) {
        error_ = dbtext::kConnectFirst;
        return 1;
    }
    if (!db_->BuilderError().empty()) {
        // Running without the refused column would record a partial outcome.
        error_ = db_->BuilderError();
        return 1;
    }
    // The connection opened below then skips the set-up statement.
    db_->SetNaoMontarDadoDaConexao(true);

    // Query-text mode only builds the text into capturedStatement_ and returns 0. It never
    // connects, so updatedRows_ stays -1 and no backslash escaping is applied.
    if (queryTextMode_) {
        std::string text;
        db_->Query_Mount_UPDATE(table.c_str(), &text);
        capturedStatement_ = text + " WHERE " + where;
        return 0;
    }

    // The literals are written for the connection that will run them, so
    // it is opened first; a backslash must not escape the closing quote on a
    // server that does not read literals the standard way.
    int rows = -1;
    if (db_->Connect(0) != nullptr) {
        std::string text;
        db_->Query_Mount_UPDATE(table.c_str(), &text, !db_->StandardConformingStrings());
        text += " WHERE ";
        text += where;
        rows = db_->exec2(text.c_str(), nullptr);
    }
    // The connection is closed on both outcomes. DBClose leaves the error text alone, so the
    // failure message can still be read after it.
    db_->DBClose();
    if (rows < 0) {
        error_ = db_->GetError();
        if (error_.empty()) error_ = dbtext::kUnknownError;
        return 1;
    }
    // The count survives the close: the caller must tell a row that was
    // written from one that is gone.
    updatedRows_ = db_->CommandRows();
    return 0;
}

// Returns a 1-based position found by case-insensitive comparison, with 0 for a null or absent
// name. Any value above 0 means the column was put.
int DataReader::colSearch(const char* column) const {
    if (column == nullptr) return 0;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].name.CompareIgnoreCase(column)) return static_cast<int>(i + 1);
    }
    return 0;
}

}  // namespace VORN
