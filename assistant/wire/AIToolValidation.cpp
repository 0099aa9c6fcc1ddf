/*
 * Decides whether a tool call's arguments fit the input schema its catalog descriptor publishes,
 * answering only yes or no. A tool name found in the relay catalog leads to a recursive check
 * driven by the schema; a name found only in the full catalog leads to a flat check of one level
 * of members. Both paths share the whole-number and range helpers, and anything they cannot read
 * as expected mostly counts as a mismatch. The one piece of changing state is the cache of
 * compiled patterns, guarded by its own mutex.
 */
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "assistant/wire/AIToolCatalog.hpp"

namespace tessaril::assistant {
namespace {

// Compiled "pattern" expressions (ICU syntax, the dialect the schemas are written in), kept for the
// life of the process. A compiled pattern is immutable and may be shared between threads.
const icu::RegexPattern* compiledPattern(const std::string& pattern) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<icu::RegexPattern>> cache;
    // The lock is held through compilation, so two threads asking for the same new pattern compile
    // it once. The returned pointer stays good after the lock is released because entries are
    // never erased or replaced.
    std::lock_guard lock(mutex);
    auto found = cache.find(pattern);
    if (found != cache.end()) return found->second.get();
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
    // A pattern that does not compile is cached as null, so it is not tried again and each string
    // checked against it is refused.
    if (U_FAILURE(status)) compiled.reset();
    return cache.emplace(pattern, std::move(compiled)).first->second.get();
}

// Searches for the pattern anywhere in the value: "ab" accepts "xaby". A schema that means the
// whole string has to anchor its pattern with ^ and $.
bool patternFound(const std::string& pattern, const std::string& value) {
    const icu::RegexPattern* compiled = compiledPattern(pattern);
    if (compiled == nullptr) return false;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to this string instead of copying it, so it must be a named local that
    // outlives the matcher.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(value);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
    if (U_FAILURE(status) || !matcher) return false;
    bool found = matcher->find(0, status);
    return U_SUCCESS(status) && found;
}

// A keyword that is missing or not a number gives nullopt, which lets each caller apply its own
// default.
std::optional<double> numberMember(const AIJSON& schema, std::string_view key) {
    if (const double* number = schema.value(key).numberValue()) return *number;
    return std::nullopt;
}

// "minLength" and "maxLength" count characters (Unicode scalar values), as JSON Schema defines them and as
// clients read the published schemas: a 100-character Chinese name fits a "maxLength" of 120. The stored
// note keeps its own limit in bytes on the whole text.
bool withinLengthBounds(const std::string& text, const AIJSON& schema) {
    double minLength = 0;
    if (auto number = numberMember(schema, "minLength")) minLength = std::trunc(*number);
    const double maxLength = numberMember(schema, "maxLength").value_or(8192);
    const double characters = static_cast<double>(unicodeScalarCount(text));
    return characters >= minLength && characters <= maxLength;
}

// Numbers are held as doubles, so 5.0 passes as 5 while 5.5 fails. Infinity equals its own
// truncation, hence the separate finite test.
bool isWholeNumber(const AIJSON& value) {
    const double* number = value.numberValue();
    return number != nullptr && std::isfinite(*number) && std::trunc(*number) == *number;
}

// Both ends are inclusive. A schema with no "minimum" refuses -1, and one with no "maximum"
// refuses 1000001.
bool withinIntegerBounds(double value, const AIJSON& schema) {
    double minimum = numberMember(schema, "minimum").value_or(0);
    double maximum = numberMember(schema, "maximum").value_or(1000000);
    return value >= minimum && value <= maximum;
}

// The result points into the catalog, so it is valid only as long as the catalog is; the callers
// here pass the cached ones.
const AIJSON* findDescriptor(const AIJSON& catalog, std::string_view name) {
    const auto* tools = catalog.arrayValue();
    if (tools == nullptr) return nullptr;
    for (const auto& tool : *tools) {
        const std::string* toolName = tool.value("name").stringValue();
        if (tool.isObject() && toolName != nullptr && *toolName == name) return &tool;
    }
    return nullptr;
}

// Does not descend into nested values. A property whose type is not the plain name "string" is
// checked as an integer, so a document property of another kind needs a branch here first.
bool documentArgumentsMatch(const AIJSON& arguments, const AIJSON& schema) {
    const auto* members = arguments.objectValue();
    if (members == nullptr || !schema.isObject()) return false;
    const auto* properties = schema.value("properties").objectValue();
    if (properties == nullptr) return false;
    if (const auto* required = schema.value("required").arrayValue()) {
        for (const auto& name : *required) {
            const std::string* text = name.stringValue();
            if (text != nullptr && members->find(*text) == members->end()) return false;
        }
    }
    for (const auto& [name, value] : *members) {
        auto property = properties->find(name);
        if (property == properties->end()) return false;
        const AIJSON& propertySchema = property->second;
        const std::string* type = propertySchema.value("type").stringValue();
        if (propertySchema.isObject() && type != nullptr && *type == "string") {
            const std::string* text = value.stringValue();
            if (text == nullptr) return false;
            // Every document string property declares 1 and 2048; the check counts Unicode scalar values.
            const std::size_t scalars = unicodeScalarCount(*text);
            // An empty string is refused, so an optional text argument has to be left out, not
            // sent blank.
            if (scalars < 1 || scalars > 2048) return false;
            if (const auto* allowed = propertySchema.value("enum").arrayValue()) {
                bool listed = false;
                for (const auto& entry : *allowed)
                    if (entry == value) listed = true;
                if (!listed) return false;
            }
        } else {
            if (!isWholeNumber(value)) return false;
            if (!withinIntegerBounds(*value.numberValue(), propertySchema)) return false;
        }
    }
    return true;
}

}  // namespace

bool aiValueMatchesSchema(const AIJSON& value, const AIJSON& schema) {
    if (!schema.isObject()) return false;

    // Exactly one alternative must match, and keywords beside "oneOf" are not looked at. With
    // ranges 0 to 10 and 3 to 8, the integer 5 matches both and is refused, while 9 passes.
    if (const auto* alternatives = schema.value("oneOf").arrayValue()) {
        int matches = 0;
        for (const auto& alternative : *alternatives)
            if (aiValueMatchesSchema(value, alternative)) ++matches;
        return matches == 1;
    }

    if (const auto* allowed = schema.value("enum").arrayValue()) {
        bool listed = false;
        for (const auto& entry : *allowed)
            if (entry == value) listed = true;
        if (!listed) return false;
    }

    const AIJSON& type = schema.value("type");
    // Past "oneOf", null passes only when "type" is a list naming "null". The enum test has
    // already run, so a nullable enum must list null too.
    if (value.isNull()) {
        if (const auto* names = type.arrayValue())
            for (const auto& name : *names)
                if (const std::string* text = name.stringValue(); text != nullptr && *text == "null")
                    return true;
        return false;
    }

    std::string typeName;
    if (const std::string* text = type.stringValue()) {
        typeName = *text;
    } else if (const auto* names = type.arrayValue();
               names != nullptr && !names->empty() && names->front().isString()) {
        // Only the first name in the list governs non-null values: ["string","null"] checks for a
        // string, while ["null","string"] refuses every string.
        typeName = *names->front().stringValue();
    } else {
        return false;
    }

    if (typeName == "string") {
        const std::string* text = value.stringValue();
        if (text == nullptr) return false;
        if (text->find('\0') != std::string::npos) return false;
        if (const std::string* pattern = schema.value("pattern").stringValue())
            if (!patternFound(*pattern, *text)) return false;
        return withinLengthBounds(*text, schema);
    }
    if (typeName == "integer") {
        if (!isWholeNumber(value)) return false;
        return withinIntegerBounds(*value.numberValue(), schema);
    }
    if (typeName == "boolean") return value.isBool();
    if (typeName == "array") {
        const auto* elements = value.arrayValue();
        if (elements == nullptr) return false;
        double maxItems = numberMember(schema, "maxItems").value_or(200);
        if (static_cast<double>(elements->size()) > maxItems) return false;
        // If "items" is not an object schema, every element fails and only an empty array passes.
        const AIJSON& items = schema.value("items");
        for (const auto& element : *elements)
            if (!aiValueMatchesSchema(element, items)) return false;
        return true;
    }
    if (typeName == "object") {
        const auto* members = value.objectValue();
        const auto* properties = schema.value("properties").objectValue();
        if (members == nullptr || properties == nullptr) return false;
        // Unknown members are refused whatever else the schema says. This pass must stay ahead of
        // the last loop, which dereferences the property lookup without testing it.
        for (const auto& [name, member] : *members)
            if (properties->find(name) == properties->end()) return false;
        if (const auto* required = schema.value("required").arrayValue()) {
            for (const auto& entry : *required) {
                const std::string* text = entry.stringValue();
                std::string_view name = text != nullptr ? std::string_view(*text) : std::string_view();
                if (members->find(name) == members->end()) return false;
            }
        }
        for (const auto& [name, member] : *members)
            if (!aiValueMatchesSchema(member, properties->find(name)->second)) return false;
        return true;
    }
    return false;
}

bool aiToolArgumentsMatchSchema(std::string_view tool, const AIJSON& arguments) {
    // The relay catalog must be searched first: the full catalog lists the relay tools as well,
    // and finding them there would send them to the flat document check.
    if (const AIJSON* descriptor = findDescriptor(cachedRelayToolCatalog(), tool))
        return aiValueMatchesSchema(arguments, descriptor->value("inputSchema"));
    const AIJSON* descriptor = findDescriptor(cachedToolCatalog(), tool);
    if (descriptor == nullptr) return false;
    return documentArgumentsMatch(arguments, descriptor->value("inputSchema"));
}

}  // namespace tessaril::assistant
