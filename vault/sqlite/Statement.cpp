/*
 * Wraps SQLite's prepared statements: text is compiled on construction, values are bound, step()
 * moves through the rows, and a Row decodes the columns of the current one. A Row holds only the
 * statement's raw pointer, so it owns nothing and sees whatever row the statement stands on.
 * Failing SQLite calls become DatabaseError through fromConnection(), which reads the connection's
 * last error and so has to run before another call on that connection replaces it. reset()
 * prepares a statement for its next use.
 */
#include "vault/sqlite/Statement.hpp"

#include <cstring>

#include <sqlite3.h>

namespace tessaril::sqlite {

DatabaseError::DatabaseError(int extendedResultCode, const std::string& message, std::string sql)
    : std::runtime_error(message), extendedResultCode_(extendedResultCode), sql_(std::move(sql)) {}

// An extended code carries its primary code in the low byte: 787 (SQLITE_CONSTRAINT_FOREIGNKEY) &
// 0xff is 19 (SQLITE_CONSTRAINT). The connection's code and message are used only if that byte
// agrees with `resultCode`; without a handle the generic text for the code is used.
DatabaseError DatabaseError::fromConnection(sqlite3* handle, int resultCode, std::string_view sql) {
    std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(resultCode);
    int extended = handle != nullptr ? sqlite3_extended_errcode(handle) : resultCode;
    // The connection's code may be stale when the failure did not come from the connection itself.
    if ((extended & 0xff) != (resultCode & 0xff)) {
        extended = resultCode;
        message = sqlite3_errstr(resultCode);
    }
    std::string text = "SQLite error " + std::to_string(extended) + ": " + message;
    if (!sql.empty()) text += " - while executing `" + std::string(sql) + "`";
    return DatabaseError(extended, text, std::string(sql));
}

// Row

int Row::columnCount() const { return sqlite3_column_count(statement_); }

std::string Row::columnName(int index) const {
    const char* name = sqlite3_column_name(statement_, index);
    return name != nullptr ? name : std::string();
}

// Compares without regard to ASCII case and returns the leftmost match when names repeat. The copy
// supplies the terminating zero that a string_view need not have.
int Row::columnIndex(std::string_view name) const {
    const std::string key(name);
    const int count = columnCount();
    for (int index = 0; index < count; ++index) {
        const char* column = sqlite3_column_name(statement_, index);
        if (column != nullptr && sqlite3_stricmp(column, key.c_str()) == 0) return index;
    }
    throw std::out_of_range("no column named " + std::string(name));
}

// A wrong or out-of-range `expected` costs only the full search. With columns id, name, id, an
// `expected` of 2 finds "id" at 2, whereas the plain search gives 0.
int Row::columnIndex(std::string_view name, int expected) const {
    if (expected >= 0 && expected < columnCount()) {
        const char* column = sqlite3_column_name(statement_, expected);
        if (column != nullptr && std::strlen(column) == name.size() &&
            sqlite3_strnicmp(column, name.data(), static_cast<int>(name.size())) == 0)
            return expected;
    }
    return columnIndex(name);
}

bool Row::hasColumn(std::string_view name) const {
    const std::string key(name);
    const int count = columnCount();
    for (int index = 0; index < count; ++index) {
        const char* column = sqlite3_column_name(statement_, index);
        if (column != nullptr && sqlite3_stricmp(column, key.c_str()) == 0) return true;
    }
    return false;
}

bool Row::isNull(int index) const { return sqlite3_column_type(statement_, index) == SQLITE_NULL; }

Value Row::value(int index) const {
    switch (sqlite3_column_type(statement_, index)) {
        case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(statement_, index));
        case SQLITE_FLOAT: return sqlite3_column_double(statement_, index);
        case SQLITE_TEXT: return getNonNull<std::string>(index);
        case SQLITE_BLOB: return getNonNull<Blob>(index);
        default: return null;
    }
}

template <class T>
T Row::getNonNull(int index) const {
    // Checked before any column call, because SQLite leaves the result for an index outside the
    // row undefined.
    if (index < 0 || index >= columnCount()) throw std::out_of_range("column index out of range");
    if (isNull(index))
        throw DatabaseError(SQLITE_MISMATCH, "unexpected NULL in column " + columnName(index));
    if constexpr (std::is_same_v<T, std::string>) {
        // The text is fetched before its length, since fetching may convert the value and change
        // the byte count. Using the length keeps embedded zero bytes.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
        return std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement_, index)));
    } else if constexpr (std::is_same_v<T, Blob>) {
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, index));
        const auto size = static_cast<size_t>(sqlite3_column_bytes(statement_, index));
        // SQLite returns a null pointer for a zero-length blob, which becomes an empty Blob.
        return bytes != nullptr ? Blob(bytes, bytes + size) : Blob();
    } else if constexpr (std::is_same_v<T, double>) {
        return sqlite3_column_double(statement_, index);
    } else if constexpr (std::is_same_v<T, bool>) {
        // The value is converted to an integer first, so 2 reads as true but 0.5 reads as false.
        return sqlite3_column_int64(statement_, index) != 0;
    } else {
        static_assert(std::is_integral_v<T>, "unsupported column type");
        return static_cast<T>(sqlite3_column_int64(statement_, index));
    }
}

// The span points into SQLite's own memory. Besides a step, resetting or finalizing the statement
// ends its life, and so can reading the same column as another type.
std::span<const std::uint8_t> Row::blobView(int index) const {
    if (index < 0 || index >= columnCount()) throw std::out_of_range("column index out of range");
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, index));
    if (bytes == nullptr) return {};
    return {bytes, static_cast<size_t>(sqlite3_column_bytes(statement_, index))};
}

// The template's body is visible only in this source file, so a type that Row::get() decodes
// elsewhere needs an instantiation here or linking fails. Optionals use the one of their value
// type.
template std::string Row::getNonNull<std::string>(int) const;
template Blob Row::getNonNull<Blob>(int) const;
template double Row::getNonNull<double>(int) const;
template bool Row::getNonNull<bool>(int) const;
template std::int64_t Row::getNonNull<std::int64_t>(int) const;
template int Row::getNonNull<int>(int) const;

// Statement

Statement::Statement(sqlite3* connection, std::string_view sql) : connection_(connection), sql_(sql) {
    const char* tail = nullptr;
    // Compiles the member copy, so `tail` points into `sql_` and can be compared with its end
    // below.
    int result = sqlite3_prepare_v2(connection, sql_.data(), static_cast<int>(sql_.size()), &statement_, &tail);
    if (result != SQLITE_OK) throw DatabaseError::fromConnection(connection, result, sql_);
    // SQLite reports success with a null statement for text that holds only blanks or comments.
    if (statement_ == nullptr) throw DatabaseError(SQLITE_MISUSE, "empty statement", sql_);
    // Only one statement may be prepared at a time; a second one would be silently ignored.
    for (const char* rest = tail; rest != nullptr && rest < sql_.data() + sql_.size(); ++rest) {
        if (*rest != ' ' && *rest != '\n' && *rest != '\t' && *rest != '\r' && *rest != ';') {
            // The destructor does not run for an object whose constructor throws, so the statement
            // is finalized by hand.
            sqlite3_finalize(statement_);
            statement_ = nullptr;
            throw DatabaseError(SQLITE_MISUSE, "more than one statement in a prepared statement", sql_);
        }
    }
}

Statement::~Statement() {
    if (statement_ != nullptr) sqlite3_finalize(statement_);
}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(other.statement_), sql_(std::move(other.sql_)) {
    other.statement_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    // Without this test a self-move would finalize the statement and leave the object empty.
    if (this != &other) {
        if (statement_ != nullptr) sqlite3_finalize(statement_);
        connection_ = other.connection_;
        statement_ = other.statement_;
        sql_ = std::move(other.sql_);
        other.statement_ = nullptr;
    }
    return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, which the header's overloads
// depend on because they pass temporary Values. SQLite refuses an index outside the statement's
// parameters, and binding to a statement that has been stepped but not reset; both throw.
Statement& Statement::bind(int index, const Value& value) {
    int result = SQLITE_OK;
    if (std::holds_alternative<Null>(value)) {
        result = sqlite3_bind_null(statement_, index);
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        result = sqlite3_bind_int64(statement_, index, *integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
        result = sqlite3_bind_double(statement_, index, *real);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
        result = sqlite3_bind_text64(statement_, index, text->data(), text->size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
    } else if (const auto* blob = std::get_if<Blob>(&value)) {
        // A zero-length blob must stay a blob, not NULL: bind a zeroblob for it.
        result = blob->empty() ? sqlite3_bind_zeroblob(statement_, index, 0)
                               : sqlite3_bind_blob64(statement_, index, blob->data(), blob->size(),
                                                     SQLITE_TRANSIENT);
    }
    if (result != SQLITE_OK) throw DatabaseError::fromConnection(connection_, result, sql_);
    return *this;
}

int Statement::parameterIndex(std::string_view name) const {
    int index = sqlite3_bind_parameter_index(statement_, std::string(name).c_str());
    // Parameters count from 1, so SQLite uses 0 for a name it does not find.
    if (index == 0) throw std::out_of_range("no parameter named " + std::string(name));
    return index;
}

bool Statement::step() {
    int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    // The error is captured before the reset, while the connection still describes this failure.
    // The reset ends the failed run but keeps the bindings.
    DatabaseError error = DatabaseError::fromConnection(connection_, result, sql_);
    sqlite3_reset(statement_);
    throw error;
}

void Statement::run() {
    while (step()) {
    }
}

// sqlite3_reset() leaves bindings in place, so without the second call a parameter not bound next
// time would silently reuse its old value. Its return code is ignored because it only repeats a
// failure that step() has already thrown.
void Statement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

}  // namespace tessaril::sqlite
