/*
 * Converts download snapshots to JSON text and back, and does the same for log entries, of which
 * only the timestamp is read back. The functions share no state: each call builds or parses its
 * own JSON document, and times pass through one pair of converters as seconds from a reference
 * date. Decoding a state is strict, so a missing required field, a wrong type or an unknown name
 * throws. Decoding a log line returns nothing instead, so one bad line does not stop its caller.
 */
#include "models/DownloadCenterCodec.hpp"

#include "models/JsonText.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace tessaril::models {
namespace {

using nlohmann::json;

// Returns a reference into `object`, so the caller must keep that JSON value alive while using the
// result. A key holding null counts as present here; the typed readers below then reject it as
// mistyped.
const json& required(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) throw std::runtime_error(std::string("state: missing ") + key);
    return *it;
}

std::string requiredString(const json& object, const char* key) {
    const json& value = required(object, key);
    if (!value.is_string()) throw std::runtime_error(std::string("state: mistyped ") + key);
    return value.get<std::string>();
}

// Accepts integers as well as fractions, so a stored 0 or 1 reads as 0.0 or 1.0.
double requiredNumber(const json& object, const char* key) {
    const json& value = required(object, key);
    if (!value.is_number()) throw std::runtime_error(std::string("state: mistyped ") + key);
    return value.get<double>();
}

// Goes by how the number is written: 2048 passes, while 2048.0 parses as floating point and
// throws.
std::int64_t requiredInteger(const json& object, const char* key) {
    const json& value = required(object, key);
    if (!value.is_number_integer()) throw std::runtime_error(std::string("state: mistyped ") + key);
    return value.get<std::int64_t>();
}

// An absent key and an explicit null both give nullopt, but a present value of the wrong type
// still throws through `read`. T is named at each call because it can't be deduced from the
// arguments.
template <class T, class Read>
std::optional<T> optionalField(const json& object, const char* key, Read read) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return read(*it, key);
}

std::string asString(const json& value, const char* key) {
    if (!value.is_string()) throw std::runtime_error(std::string("state: mistyped ") + key);
    return value.get<std::string>();
}

// `lastErrorMessage` is not written, so a decoded snapshot carries its failure only as the
// `lastError` text.
json encodeSnapshot(const DownloadArtifactSnapshot& s) {
    json object = {{"id", s.id},
                   {"name", s.name},
                   {"modelID", s.modelID},
                   {"version", s.version},
                   {"source", s.source},
                   {"status", statusName(s.status)},
                   {"fractionCompleted", s.fractionCompleted},
                   {"downloadedBytes", s.downloadedBytes},
                   {"fileCount", s.fileCount},
                   {"retryAttempt", s.retryAttempt},
                   {"updatedAt", referenceSeconds(s.updatedAt)}};
    if (s.totalBytes) object["totalBytes"] = *s.totalBytes;
    if (s.fingerprint) object["fingerprint"] = *s.fingerprint;
    if (s.downloadedAt) object["downloadedAt"] = referenceSeconds(*s.downloadedAt);
    if (s.lastError) object["lastError"] = *s.lastError;
    if (s.nextRetryAt) object["nextRetryAt"] = referenceSeconds(*s.nextRetryAt);
    if (s.sourcePreference) object["sourcePreference"] = rawValue(*s.sourcePreference);
    if (s.selectedSource) object["selectedSource"] = rawValue(*s.selectedSource);
    if (s.sourceRevision) object["sourceRevision"] = *s.sourceRevision;
    // Tests whether a value is present, not whether it is true: false is stored as false and an
    // unset value leaves the key out, so all three states survive a round trip.
    if (s.isChangingSource) object["isChangingSource"] = *s.isChangingSource;
    if (s.licenseReady) object["licenseReady"] = *s.licenseReady;
    return object;
}

// Keys it does not know are ignored. A new field should be read as optional, because a required
// one would make every state saved before it throw.
DownloadArtifactSnapshot decodeSnapshot(const json& object) {
    if (!object.is_object()) throw std::runtime_error("state: a snapshot is not an object");
    DownloadArtifactSnapshot s;
    s.id = requiredString(object, "id");
    s.name = requiredString(object, "name");
    s.modelID = requiredString(object, "modelID");
    s.version = requiredString(object, "version");
    s.source = requiredString(object, "source");
    const auto status = statusFromName(requiredString(object, "status"));
    if (!status) throw std::runtime_error("state: unknown status");
    s.status = *status;
    s.fractionCompleted = requiredNumber(object, "fractionCompleted");
    s.downloadedBytes = requiredInteger(object, "downloadedBytes");
    s.fileCount = static_cast<int>(requiredInteger(object, "fileCount"));
    s.retryAttempt = static_cast<int>(requiredInteger(object, "retryAttempt"));
    s.updatedAt = fromReferenceSeconds(requiredNumber(object, "updatedAt"));
    const auto number = [](const json& v, const char* key) {
        if (!v.is_number()) throw std::runtime_error(std::string("state: mistyped ") + key);
        return v.get<double>();
    };
    s.totalBytes = optionalField<std::int64_t>(object, "totalBytes", [](const json& v, const char* key) {
        if (!v.is_number_integer()) throw std::runtime_error(std::string("state: mistyped ") + key);
        return v.get<std::int64_t>();
    });
    s.fingerprint = optionalField<std::string>(object, "fingerprint", asString);
    if (auto t = optionalField<double>(object, "downloadedAt", number)) s.downloadedAt = fromReferenceSeconds(*t);
    s.lastError = optionalField<std::string>(object, "lastError", asString);
    if (auto t = optionalField<double>(object, "nextRetryAt", number)) s.nextRetryAt = fromReferenceSeconds(*t);
    if (auto raw = optionalField<std::string>(object, "sourcePreference", asString)) {
        // An absent preference stays unset, but a name that is present and unknown throws rather
        // than passing for unset.
        s.sourcePreference = modelSourcePreferenceFromRaw(*raw);
        if (!s.sourcePreference) throw std::runtime_error("state: unknown source preference");
    }
    if (auto raw = optionalField<std::string>(object, "selectedSource", asString)) {
        s.selectedSource = modelDownloadSourceFromRaw(*raw);
        if (!s.selectedSource) throw std::runtime_error("state: unknown source");
    }
    s.sourceRevision = optionalField<std::string>(object, "sourceRevision", asString);
    const auto boolean = [](const json& v, const char* key) {
        if (!v.is_boolean()) throw std::runtime_error(std::string("state: mistyped ") + key);
        return v.get<bool>();
    };
    s.isChangingSource = optionalField<bool>(object, "isChangingSource", boolean);
    s.licenseReady = optionalField<bool>(object, "licenseReady", boolean);
    return s;
}

}  // namespace

double referenceSeconds(TimePoint time) {
    // Whole nanoseconds since the reference date first, so that the division is the only rounding.
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() -
                             static_cast<std::int64_t>(referenceDateOffsetSeconds) * 1000000000LL;
    return static_cast<double>(nanoseconds) / 1e9;
}

// Rounds to whole nanoseconds before adding the offset in integers: 1.5 becomes 1500000000 plus
// the offset. The cast then drops whatever is finer than the clock's own tick. `seconds` must be
// finite and small enough for the product to fit, since llround has no defined result otherwise.
TimePoint fromReferenceSeconds(double seconds) {
    const auto nanoseconds = std::llround(seconds * 1e9) + static_cast<std::int64_t>(referenceDateOffsetSeconds) * 1000000000LL;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanoseconds)));
}

// Keeps the order of the list; an empty list still writes an `artifacts` array, which decoding
// requires.
std::string encodePersistedState(const std::vector<DownloadArtifactSnapshot>& snapshots) {
    json artifacts = json::array();
    for (const auto& snapshot : snapshots) artifacts.push_back(encodeSnapshot(snapshot));
    return jsonText(json{{"artifacts", artifacts}}, JsonLayout::compact);
}

// All or nothing: malformed text or a single bad snapshot throws, and the snapshots already
// decoded are discarded with it.
std::vector<DownloadArtifactSnapshot> decodePersistedState(const std::string& text) {
    const json document = json::parse(text);
    if (!document.is_object()) throw std::runtime_error("state: not an object");
    const json& artifacts = required(document, "artifacts");
    if (!artifacts.is_array()) throw std::runtime_error("state: mistyped artifacts");
    std::vector<DownloadArtifactSnapshot> snapshots;
    for (const json& object : artifacts) snapshots.push_back(decodeSnapshot(object));
    return snapshots;
}

std::string encodeLogEntry(TimePoint timestamp, const std::string& artifactID, DownloadArtifactStatus status,
                           const std::optional<std::string>& message) {
    json entry = {{"timestamp", referenceSeconds(timestamp)}, {"artifactID", artifactID}, {"status", statusName(status)}};
    if (message) entry["message"] = *message;
    return jsonText(entry, JsonLayout::compact);
}

std::optional<TimePoint> decodeLogTimestamp(const std::string& line) {
    try {
        const json entry = json::parse(line);
        if (!entry.is_object()) return std::nullopt;
        const double timestamp = requiredNumber(entry, "timestamp");
        // Called for its exception alone: a line without a string `artifactID` is not accepted as
        // a log entry, even when its timestamp is readable.
        requiredString(entry, "artifactID");
        if (!statusFromName(requiredString(entry, "status"))) return std::nullopt;
        // The message may be absent, null or a string; another type rejects the line.
        if (auto it = entry.find("message"); it != entry.end() && !it->is_string() && !it->is_null()) return std::nullopt;
        if (!std::isfinite(timestamp)) return std::nullopt;
        return fromReferenceSeconds(timestamp);
    } catch (...) {
        // Also catches the parser's own exceptions, so an empty or half-written line gives
        // nullopt.
        return std::nullopt;
    }
}

}  // namespace tessaril::models
