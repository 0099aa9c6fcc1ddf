/*
 * Decides which open tabs keep their loaded resources and estimates what those resources cost in
 * memory. Activating a tab raises its score, which fades with time; evictions then ranks the
 * inactive tabs by faded score and removes entries until the limits hold. It only returns the
 * evicted ids, so releasing the resources is up to the caller. Costs are not computed by the
 * cache: each entry's cost has to be set from outside, or it counts as 0.
 */
#include "app/documents/DocumentTabModel.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace tessaril {

// MARK: Cache

double DocumentTabCache::decayedScore(const Entry& entry, double now) {
    const double elapsed = std::max(now - entry.scoredAt, 0.0);
    return entry.score * std::exp2(-elapsed / scoreHalfLife);
}

void DocumentTabCache::activate(const std::string& itemID, double now) {
    // Stamping the tab being left starts its idle time now rather than at its own activation. The
    // lookup allows for an active id whose entry has been removed.
    if (activeID) {
        if (auto left = entries.find(*activeID); left != entries.end()) left->second.lastActive = now;
    }
    Entry entry;
    entry.scoredAt = now;
    if (auto existing = entries.find(itemID); existing != entries.end()) entry = existing->second;
    // A score of 2 set 600 s ago fades to 1 and becomes 2 again; a new entry starts at 1. Existing
    // entries keep their cost.
    entry.score = decayedScore(entry, now) + 1;
    entry.scoredAt = now;
    entry.lastActive = now;
    entries[itemID] = entry;
    activeID = itemID;
}

// Both ids must be in entries, as at throws otherwise. Scores are faded to the same moment first,
// since stored ones date from different times. The id as last resort makes the order definite.
bool DocumentTabCache::evictionPrecedes(const std::string& a, const std::string& b, double now) const {
    const auto& left = entries.at(a);
    const auto& right = entries.at(b);
    const double leftScore = decayedScore(left, now), rightScore = decayedScore(right, now);
    if (leftScore != rightScore) return leftScore < rightScore;
    if (left.lastActive != right.lastActive) return left.lastActive < right.lastActive;
    return a < b;
}

std::vector<std::string> DocumentTabCache::evictions(bool force, const std::set<std::string>& protectedIDs, double now) {
    std::vector<std::string> candidates;
    for (const auto& [id, entry] : entries) {
        if ((activeID && id == *activeID) || protectedIDs.count(id)) continue;
        candidates.push_back(id);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const std::string& a, const std::string& b) { return evictionPrecedes(a, b, now); });
    std::int64_t total = 0;
    // Active and protected entries count towards the total, though only the others can be evicted
    // to lower it.
    for (const auto& [id, entry] : entries) total += entry.cost;
    std::vector<std::string> evicted;
    const auto countLimit = std::max<std::int64_t>(capacity, 1);
    for (const auto& id : candidates) {
        const auto& entry = entries.at(id);
        // Judged anew for each candidate, as every eviction lowers both count and total. With
        // three tabs of 200 MiB, one active, the first candidate goes and the remaining 400 MiB
        // fit under 512. The loop still goes on, because a later candidate may be idle.
        const bool goes = force || static_cast<std::int64_t>(entries.size()) > countLimit || total > costLimit ||
                          now - entry.lastActive >= idleTimeout;
        if (!goes) continue;
        total -= entry.cost;
        entries.erase(id);
        evicted.push_back(id);
    }
    return evicted;
}

// MARK: Resources

namespace {

constexpr std::int64_t kPlayerCost = 16'777'216;
constexpr std::int64_t kBytesPerPDFPage = 262'144;
constexpr std::int64_t kMinimumEditorCost = 262'144;
constexpr double kLargestImageCost = 4'611'686'018'427'387'904.0;  // 2^62

std::int64_t fileSize(const std::filesystem::path& url) {
    struct stat info {};
    if (::stat(url.c_str(), &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_size);
}

}  // namespace

// The signature is read from the member url, which must therefore stay declared before signature.
DocumentTabResources::DocumentTabResources(std::filesystem::path fileURL)
    : url(std::move(fileURL)), signature(documentFileSignature(url)) {}

std::int64_t DocumentTabResources::estimatedCost() const {
    if (videoPlayer) return kPlayerCost;
    if (audioPlayback) return kPlayerCost;
    if (image) {
        // Multiplied as doubles because the integer product could overflow; the cap then keeps the
        // conversion back within range.
        const double bytes = static_cast<double>(image->decodedWidth) * static_cast<double>(image->decodedHeight) * 4.0;
        return static_cast<std::int64_t>(std::min(bytes, kLargestImageCost));
    }
    const std::int64_t size = fileSize(url);
    // A 1 MiB file of 20 pages costs 5 MiB by its pages, while one of 10 pages costs 3 MiB by its
    // size.
    if (pdf) return std::max(3 * size, kBytesPerPDFPage * pdf->pageCount);
    std::int64_t editorCost = 0;
    if (markdownEditor) {
        // An editor without a text view counts as length 0 and so gets the minimum, which also
        // covers texts up to 2048 units.
        const auto length = markdownEditor->textLength ? markdownEditor->textLength() : std::nullopt;
        editorCost = std::max<std::int64_t>(128 * length.value_or(0), kMinimumEditorCost);
    }
    return std::max({editorCost, 6 * size, 16 * renderedMarkdownLength.value_or(0)});
}

// 1536 bytes modified at 1700000000.5 give "1536|1700000000.5". The failure value cannot match a
// readable file, whose size is never -1.
std::string documentFileSignature(const std::filesystem::path& url) {
    struct stat info {};
    if (::stat(url.c_str(), &info) != 0) return "-1|-1.0";
    const double seconds = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    std::array<char, 64> buffer{};
    // The shortest digits that read back as the same double, never in exponent form.
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds, std::chars_format::fixed);
    std::string time(buffer.data(), written.ptr);
    if (time.find('.') == std::string::npos) time += ".0";
    return std::to_string(static_cast<long long>(info.st_size)) + "|" + time;
}

bool isPaginatedExtension(const std::string& fileExtension) {
    std::string lower = fileExtension;
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // beyond ASCII can be as plain char. The extension is compared without a dot, so ".pdf" does
    // not match.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    static const char* const kinds[] = {"pdf", "doc", "docx", "pages", "ppt", "pptx", "odp", "key"};
    return std::any_of(std::begin(kinds), std::end(kinds), [&](const char* kind) { return lower == kind; });
}

}  // namespace tessaril
