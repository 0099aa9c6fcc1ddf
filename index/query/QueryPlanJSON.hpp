#pragma once

// The fixed JSON form of a query plan: raw values of the plan's enumerations, writing (all nine plan keys and
// all twelve filter keys, absent ones as null) and strict reading (a missing required key, a wrong JSON type
// or an unknown raw value fails the whole read; nothing is validated). Pure functions, any thread.

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vault/model/QueryPlan.hpp"

namespace tessaril {

std::string_view rawValue(QueryPlanV1::Source value);
std::string_view rawValue(QueryPlanV1::Status value);
std::string_view rawValue(QueryPlanV1::FileKind value);
std::string_view rawValue(QueryPlanV1::DateField value);
std::string_view rawValue(QueryPlanV1::DayPeriod value);
std::string_view rawValue(QueryPlanV1::TagMatch value);
std::string_view rawValue(QueryPlanV1::Comparison value);
std::string_view rawValue(QueryPlanV1::SortField value);
std::string_view rawValue(QueryPlanV1::Direction value);
std::string_view rawValue(QueryPlanV1::NameMatch value);
std::string_view rawValue(QueryPlanV1::ImageOrientation value);

// The case whose raw value is exactly `raw`, or nothing. E is one of the plan's enumerations.
template <typename E>
std::optional<E> fromRawValue(std::string_view raw);

// A failed read of plan JSON: says which key or value broke the form.
class QueryPlanDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace query_json {
nlohmann::json toJSON(const QueryPlanV1& plan);
nlohmann::json toJSON(const QueryPlanV1::Filters& filters);
// The compact JSON text of a plan.
std::string encode(const QueryPlanV1& plan);

// Reading; each throws QueryPlanDecodingError.
QueryPlanV1 decode(std::string_view text);
QueryPlanV1 planFromJSON(const nlohmann::json& value);
QueryPlanV1::Filters filtersFromJSON(const nlohmann::json& value);
QueryPlanV1::DateRange dateRangeFromJSON(const nlohmann::json& value);
QueryPlanV1::TimeOfDay timeOfDayFromJSON(const nlohmann::json& value);
QueryPlanV1::ByteRange byteRangeFromJSON(const nlohmann::json& value);
QueryPlanV1::ImportanceFilter importanceFromJSON(const nlohmann::json& value);
QueryPlanV1::FolderFilter folderFromJSON(const nlohmann::json& value);
QueryPlanV1::FilenameFilter filenameFromJSON(const nlohmann::json& value);
QueryPlanV1::ImageDimensionsFilter imageDimensionsFromJSON(const nlohmann::json& value);
QueryPlanV1::Sort sortFromJSON(const nlohmann::json& value);

// Typed access to one member of an object: required members throw when missing or null; optional ones give
// nothing for missing or null; every present value must have the right JSON type.
std::string requiredString(const nlohmann::json& object, const char* key);
std::optional<std::string> optionalString(const nlohmann::json& object, const char* key);
std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, const char* key);
std::optional<bool> optionalBool(const nlohmann::json& object, const char* key);
std::optional<std::vector<std::string>> optionalStringList(const nlohmann::json& object, const char* key);
template <typename E>
std::optional<E> optionalEnum(const nlohmann::json& object, const char* key) {
    const auto raw = optionalString(object, key);
    if (!raw) return std::nullopt;
    const auto value = fromRawValue<E>(*raw);
    if (!value) throw QueryPlanDecodingError(std::string("unknown value of \"") + key + "\"");
    return value;
}
template <typename E>
E requiredEnum(const nlohmann::json& object, const char* key) {
    const auto value = fromRawValue<E>(requiredString(object, key));
    if (!value) throw QueryPlanDecodingError(std::string("unknown value of \"") + key + "\"");
    return *value;
}
// The member when present and not null (must be an object), else nullptr.
const nlohmann::json* optionalObject(const nlohmann::json& object, const char* key);
}  // namespace query_json

}  // namespace tessaril
