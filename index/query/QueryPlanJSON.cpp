/*
 * Converts query plans to JSON and back, with one string table per enum serving both directions.
 * Writing goes from encode through the two toJSON overloads, which give an unset filter or sort
 * the value null. Reading goes from decode through planFromJSON and filtersFromJSON to one reader
 * per structure, all built on a few typed member lookups. Those lookups treat null and a missing
 * key alike, so either form of an unset value reads back the same. Malformed input ends in
 * QueryPlanDecodingError, and no partly filled plan is returned.
 */
#include "index/query/QueryPlanJSON.hpp"

#include <array>

namespace tessaril {
namespace {

using Q = QueryPlanV1;
using json = nlohmann::json;

// Declared without a body, so using an enum that has no table fails at compile time.
template <typename E>
struct RawValues;
// The strings must stand in the order of the enumerators, which must count up from 0 without gaps,
// because raw and fromRawValue convert between value and index by a plain cast. "pdf" is at index
// 2 of the FileKind table and so stands for the enumerator with value 2. Changing a string changes
// the JSON form, and plans encoded with the old one no longer decode.
#define TESSARIL_RAW_VALUES(Type, ...)                                         \
    template <>                                                                \
    struct RawValues<Type> {                                                   \
        static constexpr auto values = std::to_array<std::string_view>({__VA_ARGS__}); \
    };
TESSARIL_RAW_VALUES(Q::Source, "typed", "voice")
TESSARIL_RAW_VALUES(Q::Status, "ready", "needs_confirmation", "unsupported")
TESSARIL_RAW_VALUES(Q::FileKind, "image", "document", "pdf", "excel", "xls", "xlsx", "word", "spreadsheet",
                    "presentation", "audio", "video", "archive")
TESSARIL_RAW_VALUES(Q::DateField, "any", "createdAt", "modifiedAt", "importedAt", "capturedAt")
TESSARIL_RAW_VALUES(Q::DayPeriod, "dawn", "earlyMorning", "morning", "forenoon", "noon", "afternoon", "dusk",
                    "evening", "night", "lateNight", "daytime")
TESSARIL_RAW_VALUES(Q::TagMatch, "all", "any")
TESSARIL_RAW_VALUES(Q::Comparison, "eq", "gt", "gte", "lt", "lte")
TESSARIL_RAW_VALUES(Q::SortField, "importance", "createdAt", "modifiedAt", "importedAt", "sizeBytes", "name")
TESSARIL_RAW_VALUES(Q::Direction, "asc", "desc")
TESSARIL_RAW_VALUES(Q::NameMatch, "contains", "prefix", "exact")
TESSARIL_RAW_VALUES(Q::ImageOrientation, "landscape", "portrait", "square")
#undef TESSARIL_RAW_VALUES

template <typename E>
std::string_view raw(E value) {
    // at() checks the index, so an enumerator without a string throws std::out_of_range instead of
    // reading past the table.
    return RawValues<E>::values.at(static_cast<std::size_t>(value));
}

// Being noreturn lets functions such as integerValue end in a call to it without a return
// statement.
[[noreturn]] void bad(const std::string& what) { throw QueryPlanDecodingError(what); }

// Gives nullptr for a missing key and for an explicit null, and throws if the value searched is no
// object. The pointer refers into that object, which must outlive it unchanged.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) bad("expected an object");
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

// An explicit null is reported as missing too, so a required value cannot be null.
const json& requiredMember(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) bad(std::string("missing \"") + key + "\"");
    return *value;
}

// Accepts only numbers the parser stored as integers: 3 passes, while 3.0 is a floating-point
// value and is refused.
std::int64_t integerValue(const json& value, const char* key) {
    if (value.is_number_integer()) {
        // The parser keeps non-negative integers as unsigned 64-bit. 9223372036854775807 still
        // fits the signed result, but 9223372036854775808 would turn negative in the conversion
        // and is refused.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            bad(std::string("integer out of range in \"") + key + "\"");
        return value.get<std::int64_t>();
    }
    bad(std::string("expected an integer in \"") + key + "\"");
}

// An empty array gives an empty list. One element that is not a string, null included, rejects the
// whole list.
std::vector<std::string> stringList(const json& value, const char* key) {
    if (!value.is_array()) bad(std::string("expected an array in \"") + key + "\"");
    std::vector<std::string> list;
    for (const auto& element : value) {
        if (!element.is_string()) bad(std::string("expected strings in \"") + key + "\"");
        list.push_back(element.get<std::string>());
    }
    return list;
}

// The converter has to return json so that both branches of the conditional share one type.
json nullable(const auto& optional, auto&& convert) {
    return optional ? convert(*optional) : json(nullptr);
}

}  // namespace

// The lookup is exact and case-sensitive, and an unknown text gives nullopt, leaving the reaction
// to the caller. These functions stand outside the unnamed namespace because other code needs them
// too: lexiconKinds turns lexicon targets into file kinds this way, so those targets depend on the
// same spellings.
#define TESSARIL_RAW_VALUE_FUNCTIONS(Type)                                            \
    std::string_view rawValue(Type value) { return raw(value); }                      \
    template <>                                                                       \
    std::optional<Type> fromRawValue<Type>(std::string_view text) {                   \
        const auto& values = RawValues<Type>::values;                                 \
        for (std::size_t i = 0; i < values.size(); ++i)                               \
            if (values[i] == text) return static_cast<Type>(i);                       \
        return std::nullopt;                                                          \
    }
TESSARIL_RAW_VALUE_FUNCTIONS(Q::Source)
TESSARIL_RAW_VALUE_FUNCTIONS(Q::Status)
TESSARIL_RAW_VALUE_FUNCTIONS(Q::FileKind)
TESSARIL_RAW_VALUE_FUNCTIONS(Q::DateField)
TESSARIL_RAW_VALUE_FUNCTIONS(Q::DayPeriod)
TESSARIL_RAW_VALUE_FUNCTIONS(Q::TagMatch)
TESSARIL_RAW_VALUE_FUNCTIONS(Q::Comparison)
TESSARIL_RAW_VALUE_FUNCTIONS(Q::SortField)
TESSARIL_RAW_VALUE_FUNCTIONS(Q::Direction)
TESSARIL_RAW_VALUE_FUNCTIONS(Q::NameMatch)
TESSARIL_RAW_VALUE_FUNCTIONS(Q::ImageOrientation)
#undef TESSARIL_RAW_VALUE_FUNCTIONS

namespace query_json {

std::string requiredString(const json& object, const char* key) {
    const json& value = requiredMember(object, key);
    if (!value.is_string()) bad(std::string("expected a string in \"") + key + "\"");
    return value.get<std::string>();
}

// Only absence gives nullopt. A value of the wrong type is an error, so a damaged field is not
// mistaken for an unset one; the other optional readers follow the same rule.
std::optional<std::string> optionalString(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) bad(std::string("expected a string in \"") + key + "\"");
    return value->get<std::string>();
}

std::optional<std::int64_t> optionalInteger(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    return integerValue(*value, key);
}

// Nothing is coerced: 0, 1 and "true" are refused.
std::optional<bool> optionalBool(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) bad(std::string("expected a flag in \"") + key + "\"");
    return value->get<bool>();
}

// Keeps an absent list apart from an empty one: null gives nullopt, [] gives a list without
// elements.
std::optional<std::vector<std::string>> optionalStringList(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    return stringList(*value, key);
}

const json* optionalObject(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value && !value->is_object()) bad(std::string("expected an object in \"") + key + "\"");
    return value;
}

namespace {
const json& requiredObject(const json& object, const char* key) {
    const json& value = requiredMember(object, key);
    if (!value.is_object()) bad(std::string("expected an object in \"") + key + "\"");
    return value;
}
}  // namespace

// Each filter key is written even when unset, as null. Inside sizeBytes and imageDimensions an
// unset part is left out instead, so a minimum width of 1920 alone becomes {"minWidth":1920}.
json toJSON(const Q::Filters& f) {
    json out = json::object();
    out["fileKind"] = nullable(f.fileKind, [](auto v) { return json(raw(v)); });
    out["fileFormat"] = nullable(f.fileFormat, [](const auto& v) { return json(v); });
    out["date"] = nullable(f.date, [](const Q::DateRange& d) {
        return json{{"field", raw(d.field)}, {"fromInclusive", d.fromInclusive}, {"toExclusive", d.toExclusive}};
    });
    out["timeOfDay"] = nullable(f.timeOfDay, [](const Q::TimeOfDay& t) {
        return json{{"field", raw(t.field)}, {"period", raw(t.period)}, {"timeZoneID", t.timeZoneID}};
    });
    out["tag"] = nullable(f.tag, [](const Q::TagFilter& t) { return json{{"match", raw(t.match)}, {"ids", t.ids}}; });
    out["sizeBytes"] = nullable(f.sizeBytes, [](const Q::ByteRange& r) {
        // Starting from an object matters when neither bound is set. A default json value is null,
        // which would read back as no size filter at all, whereas {} reads back as a range without
        // bounds.
        json range = json::object();
        if (r.fromInclusive) range["fromInclusive"] = *r.fromInclusive;
        if (r.toExclusive) range["toExclusive"] = *r.toExclusive;
        return range;
    });
    out["importanceDisplay"] = nullable(f.importanceDisplay, [](const Q::ImportanceFilter& i) {
        return json{{"operator", raw(i.op)}, {"value", i.value}};
    });
    out["favorite"] = nullable(f.favorite, [](bool v) { return json(v); });
    out["requiredText"] = nullable(f.requiredText, [](const auto& v) { return json(v); });
    out["folder"] = nullable(f.folder, [](const Q::FolderFilter& d) {
        return json{{"managedPath", d.managedPath}, {"includeDescendants", d.includeDescendants}};
    });
    out["filename"] = nullable(f.filename, [](const Q::FilenameFilter& n) {
        return json{{"match", raw(n.match)}, {"value", n.value}};
    });
    out["imageDimensions"] = nullable(f.imageDimensions, [](const Q::ImageDimensionsFilter& d) {
        json dims = json::object();
        if (d.minWidth) dims["minWidth"] = *d.minWidth;
        if (d.minHeight) dims["minHeight"] = *d.minHeight;
        if (d.orientation) dims["orientation"] = raw(*d.orientation);
        return dims;
    });
    return out;
}

json toJSON(const Q& plan) {
    // An explicit array makes an empty list come out as []. A default value would be written as
    // null, and planFromJSON would then report the member as missing.
    json confirmations = json::array();
    for (const auto& c : plan.needsConfirmation)
        confirmations.push_back(json{{"sourceText", c.sourceText}, {"reason", c.reason}, {"options", c.options}});
    return json{{"version", plan.version},
                {"source", raw(plan.source)},
                {"originalText", plan.originalText},
                {"normalizedText", plan.normalizedText},
                {"semanticQuery", plan.semanticQuery},
                {"filters", toJSON(plan.filters)},
                {"sort", nullable(plan.sort, [](const Q::Sort& s) {
                     return json{{"field", raw(s.field)}, {"direction", raw(s.direction)}};
                 })},
                {"status", raw(plan.status)},
                {"needsConfirmation", confirmations}};
}

// Writes compact JSON on one line, with non-ASCII text left as UTF-8. The replace handler puts
// U+FFFD in place of invalid UTF-8 where dump would otherwise throw, so such text does not come
// back byte for byte.
std::string encode(const Q& plan) { return toJSON(plan).dump(-1, ' ', false, json::error_handler_t::replace); }

// The braces fill the structure by position, here and in the readers below, so the values must
// follow the declaration order of its fields. Swapping the two date strings would still compile.
// They are taken over as text, without parsing the dates.
Q::DateRange dateRangeFromJSON(const json& v) {
    return {requiredEnum<Q::DateField>(v, "field"), requiredString(v, "fromInclusive"), requiredString(v, "toExclusive")};
}
Q::TimeOfDay timeOfDayFromJSON(const json& v) {
    return {requiredEnum<Q::DateField>(v, "field"), requiredEnum<Q::DayPeriod>(v, "period"),
            requiredString(v, "timeZoneID")};
}
// Both bounds are optional, so {} is a valid range. The check up front lets the error name the
// member, where the lookup itself would only report that an object was expected.
Q::ByteRange byteRangeFromJSON(const json& v) {
    if (!v.is_object()) bad("expected an object in \"sizeBytes\"");
    return {optionalInteger(v, "fromInclusive"), optionalInteger(v, "toExclusive")};
}
Q::ImportanceFilter importanceFromJSON(const json& v) {
    return {requiredEnum<Q::Comparison>(v, "operator"), integerValue(requiredMember(v, "value"), "value")};
}
// The flag is required: a missing one is an error and does not fall back to a default.
Q::FolderFilter folderFromJSON(const json& v) {
    const json& include = requiredMember(v, "includeDescendants");
    if (!include.is_boolean()) bad("expected a flag in \"includeDescendants\"");
    return {requiredString(v, "managedPath"), include.get<bool>()};
}
Q::FilenameFilter filenameFromJSON(const json& v) {
    return {requiredEnum<Q::NameMatch>(v, "match"), requiredString(v, "value")};
}
Q::ImageDimensionsFilter imageDimensionsFromJSON(const json& v) {
    if (!v.is_object()) bad("expected an object in \"imageDimensions\"");
    return {optionalInteger(v, "minWidth"), optionalInteger(v, "minHeight"),
            optionalEnum<Q::ImageOrientation>(v, "orientation")};
}
Q::Sort sortFromJSON(const json& v) {
    return {requiredEnum<Q::SortField>(v, "field"), requiredEnum<Q::Direction>(v, "direction")};
}

// Looks up known keys only, so additional keys are ignored and {} gives filters with nothing set.
// A filter that is present must be complete, however: a tag without ids, for example, rejects the
// whole plan.
Q::Filters filtersFromJSON(const json& v) {
    if (!v.is_object()) bad("expected an object in \"filters\"");
    Q::Filters f;
    f.fileKind = optionalEnum<Q::FileKind>(v, "fileKind");
    f.fileFormat = optionalString(v, "fileFormat");
    if (const json* d = optionalObject(v, "date")) f.date = dateRangeFromJSON(*d);
    if (const json* t = optionalObject(v, "timeOfDay")) f.timeOfDay = timeOfDayFromJSON(*t);
    if (const json* t = optionalObject(v, "tag"))
        f.tag = Q::TagFilter{requiredEnum<Q::TagMatch>(*t, "match"), stringList(requiredMember(*t, "ids"), "ids")};
    if (const json* s = optionalObject(v, "sizeBytes")) f.sizeBytes = byteRangeFromJSON(*s);
    if (const json* i = optionalObject(v, "importanceDisplay")) f.importanceDisplay = importanceFromJSON(*i);
    f.favorite = optionalBool(v, "favorite");
    f.requiredText = optionalStringList(v, "requiredText");
    if (const json* d = optionalObject(v, "folder")) f.folder = folderFromJSON(*d);
    if (const json* n = optionalObject(v, "filename")) f.filename = filenameFromJSON(*n);
    if (const json* d = optionalObject(v, "imageDimensions")) f.imageDimensions = imageDimensionsFromJSON(*d);
    return f;
}

// Every member except sort is required, and needsConfirmation must be an array even when there is
// nothing to confirm. Any integer is accepted as the version.
Q planFromJSON(const json& v) {
    if (!v.is_object()) bad("a plan must be an object");
    Q plan;
    plan.version = integerValue(requiredMember(v, "version"), "version");
    plan.source = requiredEnum<Q::Source>(v, "source");
    plan.originalText = requiredString(v, "originalText");
    plan.normalizedText = requiredString(v, "normalizedText");
    plan.semanticQuery = requiredString(v, "semanticQuery");
    plan.filters = filtersFromJSON(requiredObject(v, "filters"));
    if (const json* s = optionalObject(v, "sort")) plan.sort = sortFromJSON(*s);
    plan.status = requiredEnum<Q::Status>(v, "status");
    const json& list = requiredMember(v, "needsConfirmation");
    if (!list.is_array()) bad("expected an array in \"needsConfirmation\"");
    for (const auto& c : list) {
        if (!c.is_object()) bad("expected objects in \"needsConfirmation\"");
        plan.needsConfirmation.push_back(
            {requiredString(c, "sourceText"), requiredString(c, "reason"), stringList(requiredMember(c, "options"), "options")});
    }
    return plan;
}

// The whole text must be a single JSON value, so empty text or trailing characters are errors.
// Parser exceptions are rethrown as QueryPlanDecodingError, which gives callers one type for
// syntax and content errors. The plan is built outside the try block because its readers already
// throw that type.
Q decode(std::string_view text) {
    json value;
    try {
        value = json::parse(text.begin(), text.end());
    } catch (const json::exception& error) {
        bad(std::string("not JSON: ") + error.what());
    }
    return planFromJSON(value);
}

}  // namespace query_json
}  // namespace tessaril
