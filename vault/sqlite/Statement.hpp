#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tessaril::sqlite {

using Blob = std::vector<std::uint8_t>;

// SQL NULL.
struct Null {};
inline constexpr Null null{};

// One SQLite value, as stored.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

// A failure reported by SQLite: the primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...), the
// extended code, SQLite's message and the statement that failed.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(int extendedResultCode, const std::string& message, std::string sql = {});

    int resultCode() const { return extendedResultCode_ & 0xff; }
    int extendedResultCode() const { return extendedResultCode_; }
    const std::string& sql() const { return sql_; }

    // Builds the error from the connection's last failure.
    static DatabaseError fromConnection(sqlite3* handle, int resultCode, std::string_view sql = {});

private:
    int extendedResultCode_;
    std::string sql_;
};

// The current row of a stepped statement. Valid until the statement steps again.
class Row {
public:
    explicit Row(sqlite3_stmt* statement) : statement_(statement) {}

    int columnCount() const;
    std::string columnName(int index) const;
    // Index of the named column; throws std::out_of_range when the row has no such column.
    int columnIndex(std::string_view name) const;
    // The same, looking first at `expected` (where the caller's usual column list puts the name).
    int columnIndex(std::string_view name, int expected) const;
    bool hasColumn(std::string_view name) const;

    bool isNull(int index) const;
    bool isNull(std::string_view name) const { return isNull(columnIndex(name)); }
    Value value(int index) const;

    // Decodes a column as T: std::int64_t, int, bool, double, std::string, Blob, or std::optional of
    // one of them (NULL gives nullopt). A NULL read as a non-optional type throws DatabaseError.
    template <class T>
    T get(int index) const;
    template <class T>
    T get(std::string_view name) const {
        return get<T>(columnIndex(name));
    }
    // The bytes of a column read as a BLOB, without copying them; valid until the statement steps again.
    // Empty for NULL and for an empty value.
    std::span<const std::uint8_t> blobView(int index) const;

private:
    template <class T>
    T getNonNull(int index) const;
    sqlite3_stmt* statement_;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
T Row::get(int index) const {
    if constexpr (IsOptional<T>::value) {
        if (isNull(index)) return std::nullopt;
        return getNonNull<typename T::value_type>(index);
    } else {
        return getNonNull<T>(index);
    }
}

// A prepared statement. Move-only; finalized on destruction.
class Statement {
public:
    Statement(sqlite3* connection, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1, as in SQLite. Named parameters include their prefix (":name").
    Statement& bind(int index, const Value& value);
    Statement& bind(int index, std::nullopt_t) { return bind(index, Value(null)); }
    Statement& bind(int index, Null) { return bind(index, Value(null)); }
    template <class T>
        requires std::is_integral_v<T>
    Statement& bind(int index, T value) {
        return bind(index, Value(static_cast<std::int64_t>(value)));
    }
    Statement& bind(int index, double value) { return bind(index, Value(value)); }
    Statement& bind(int index, std::string_view value) { return bind(index, Value(std::string(value))); }
    Statement& bind(int index, const std::string& value) { return bind(index, Value(value)); }
    Statement& bind(int index, const char* value) { return bind(index, Value(std::string(value))); }
    Statement& bind(int index, const Blob& value) { return bind(index, Value(value)); }
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, Value(null));
    }
    template <class T>
    Statement& bind(std::string_view name, const T& value) {
        return bind(parameterIndex(name), value);
    }

    // Binds the arguments to parameters 1, 2, 3, ... in order.
    template <class... Args>
    Statement& bindAll(const Args&... args) {
        int index = 1;
        (bind(index++, args), ...);
        return *this;
    }

    // Advances to the next row; false when the statement is done. Throws DatabaseError.
    bool step();
    // Steps to the end, ignoring rows.
    void run();
    Row row() const { return Row(statement_); }
    // Rewinds the statement and clears its bindings so it can run again.
    void reset();

    int parameterIndex(std::string_view name) const;
    const std::string& sql() const { return sql_; }

private:
    sqlite3* connection_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
    std::string sql_;
};

}  // namespace tessaril::sqlite
