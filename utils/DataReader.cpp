/*
 * Every statement path (exec, execFmt, execUnechoed) ends in Run. Run clears the previous result
 * and error, converts UTF-8 text to Latin-1, then either captures the text in query-text mode or
 * hands it to cBD::exec2. Connect creates the cBD object once and later only swaps its connection
 * string. Run leaves the cursor at -1, so the first Read moves onto row 0. The getters read that
 * row of the held result through cBD, and return empty, zero or the all-zero date-time when no
 * database object exists.
 */
#include "utils/DataReader.h"

#include <cstdarg>

#include "utils/cBD.h"
#include "utils/db_datetime.h"
#include "utils/db_texts.h"

namespace VORN {

namespace {

// Read fields of the date-time getters: a longer value is not a date-time.
constexpr std::size_t kDateTimeField = 40;
constexpr std::size_t kDateTimeFieldByNumber = 100;

}  // namespace

DataReader::DataReader(const char* name) : name_(name) {}

DataReader::~DataReader() {
    Close();
}

int DataReader::Connect(u_string connectionString) {
    if (!db_) {
        db_ = std::make_unique<cBD>(connectionString.c_str(), name_.c_str());
        // A mode set through setModeQueryString before Connect reaches the new database object
        // here.
        db_->SetQueryTextMode(queryTextMode_);
        return 0;
    }
    db_->SetStrConn(connectionString.c_str());
    return 1;
}

void DataReader::Close() {
    rowCount_ = 0;
    currentRow_ = -1;
    result_.reset();
    if (db_) db_->DBClose();
}

void DataReader::ReleaseConnection() {
    if (db_) db_->DBClose();
}

int DataReader::exec(u_string& statement) {
    return Run(statement);
}

int DataReader::exec(const u_string& statement) {
    u_string copy(statement);
    return Run(copy);
}

int DataReader::execUnechoed(const u_string& statement) {
    if (!db_) return exec(statement);
    // The previous echo setting is restored afterwards, so a reader with echo on keeps it for
    // later statements.
    const bool echo = db_->EchoEnabled();
    db_->SetEcho(false);
    const int rows = exec(statement);
    db_->SetEcho(echo);
    return rows;
}

int DataReader::execFmt(const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    bool ok = FormatV(text, format, args);
    va_end(args);
    if (!ok) return -1;
    u_string statement(std::move(text));
    return Run(statement);
}

int DataReader::Run(u_string& statement) {
    result_.reset();
    error_ = "";
    sqlState_.clear();
    // Converted in place, which is why the const overload passes a copy.
    if (statement.is_utf8()) statement.Utf8Decode();
    // Checked before db_, so query-text mode captures statements even without Connect.
    if (queryTextMode_) {
        capturedStatement_ = statement;
        return 0;
    }
    if (!db_) {
        error_ = dbtext::kConnectFirst;
        // rowCount_ -1 keeps Read and HasRows false until a statement succeeds.
        rowCount_ = -1;
        currentRow_ = -1;
        return -1;
    }
    int rows = db_->exec2(statement.c_str(), &result_);
    rowCount_ = rows;
    if (rows < 0) {
        error_ = db_->GetError();
        // Keeps HasError true when cBD reports a failure without text.
        if (error_.empty()) error_ = dbtext::kUnknownError;
        sqlState_ = db_->SqlState();
    }
    currentRow_ = -1;
    return rows;
}

bool DataReader::Read() {
    // With 2 rows, successive calls move the cursor to 0, 1 and then 2, returning true, true,
    // false; it stays at 2 from then on.
    if (!result_ || rowCount_ <= 0) return false;
    // The cursor stops one past the last row, so endless calls stay false.
    if (currentRow_ < rowCount_) ++currentRow_;
    return currentRow_ < rowCount_;
}

bool DataReader::HasRows() const {
    return result_ && rowCount_ > 0 && currentRow_ < rowCount_;
}

u_string DataReader::GetString(const char* column) {
    return db_ ? db_->GetString(result_.get(), currentRow_, column) : u_string();
}

u_string DataReader::GetString(int column) {
    return db_ ? db_->GetString(result_.get(), currentRow_, column) : u_string();
}

DbText DataReader::GetText(const char* column) {
    if (!db_) return DbText();
    bool degraded = false;
    u_string text = db_->GetString(result_.get(), currentRow_, column, &degraded);
    return DbText(std::move(text), degraded);
}

int DataReader::GetInt(const char* column) {
    return db_ ? db_->GetInt(result_.get(), currentRow_, column) : 0;
}

int DataReader::GetInt(int column) {
    return db_ ? db_->GetInt(result_.get(), currentRow_, column) : 0;
}

bool DataReader::GetBool(const char* column) {
    // NULL, a missing value and negative numbers all read as false.
    return GetInt(column) > 0;
}

sDateTime DataReader::DateTimeOf(int status, const std::string& text, std::size_t field) const {
    // An over-long value (a corrupt row) reads as no value: the daemon must
    // go on with its other rows rather than stop.
    if (status != cBD::kValueOk || text.size() > field) return sDateTime();
    return ParseDbDateTime(text);
}

sDateTime DataReader::GetDateTime(const char* column) {
    if (!db_) return sDateTime();
    std::string text;
    int status = db_->GetValue(result_.get(), currentRow_, column, text);
    return DateTimeOf(status, text, kDateTimeField);
}

sDateTime DataReader::GetDateTime(int column) {
    if (!db_) return sDateTime();
    std::string text;
    // Reading by number allows a 100-byte field, by name only 40, so the same value can parse one
    // way and read as empty the other.
    int status = db_->GetValue(result_.get(), currentRow_, column, text);
    return DateTimeOf(status, text, kDateTimeFieldByNumber);
}

bool DataReader::GetBytes(const char* column, std::string& out) {
    if (!db_) {
        out.clear();
        return false;
    }
    return db_->GetBytes(result_.get(), currentRow_, column, out);
}

void DataReader::setModeQueryString(bool mode, bool /*unused*/) {
    // Stored even without a database object, so Connect can pass it on later.
    queryTextMode_ = mode;
    if (db_) db_->SetQueryTextMode(mode);
}

}  // namespace VORN
