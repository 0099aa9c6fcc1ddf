/*
 * Computes what usage cards show from plain arguments: ranking names and keys, size-ordered file
 * rows, footer rows and a relative time. The texts also depend on the language state that L10n
 * holds at the time of the call, so they are not cached here. listFooterRows and rowCountAfter
 * form a loop: the caller keeps the shown count, passes it in to learn which actions to offer, and
 * feeds the chosen action back to get the next count. Both rest on 10 as the base and 30 as the
 * cap, and sizeRankedItems cuts at the same 30, so these numbers change together.
 */
#include "ui/overview/UsageValues.hpp"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "localization/L10n.hpp"

namespace tessaril::ui::overview {

namespace {

std::string localized(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

}  // namespace

const std::vector<FileRanking>& allFileRankings() {
    // Built on the first call and shared afterwards. The compiler does not check this list against
    // the enum, so a new ranking has to be added here by hand as well as in the switches below.
    static const std::vector<FileRanking> all{FileRanking::largest,    FileRanking::smallest,   FileRanking::frequent7,
                                              FileRanking::frequent30, FileRanking::frequent90, FileRanking::leastRecent};
    return all;
}

std::string rawValue(FileRanking ranking) {
    switch (ranking) {
        case FileRanking::largest: return "largest";
        case FileRanking::smallest: return "smallest";
        case FileRanking::frequent7: return "frequent7";
        case FileRanking::frequent30: return "frequent30";
        case FileRanking::frequent90: return "frequent90";
        case FileRanking::leastRecent: return "leastRecent";
    }
    // Reached only by a value outside the named cases, such as a cast integer. The key then falls
    // back to the first ranking, while title falls back to an empty text.
    return "largest";
}

std::string title(FileRanking ranking) {
    switch (ranking) {
        // The Chinese text is itself the lookup key handed to L10n, so rewording it here changes
        // which entry is looked up.
        case FileRanking::largest: return localized("最大的文件");
        case FileRanking::smallest: return localized("最小的文件");
        case FileRanking::frequent7: return localized("最近 7 天常用");
        case FileRanking::frequent30: return localized("最近 30 天常用");
        case FileRanking::frequent90: return localized("最近 90 天常用");
        case FileRanking::leastRecent: return localized("久未使用");
    }
    return {};
}

bool isUsageRanking(FileRanking ranking) {
    // Decided by exclusion: a ranking added later counts as a usage ranking unless it is named
    // here.
    return ranking != FileRanking::largest && ranking != FileRanking::smallest;
}

std::optional<int> usageDays(FileRanking ranking) {
    switch (ranking) {
        case FileRanking::frequent7: return 7;
        case FileRanking::frequent30: return 30;
        case FileRanking::frequent90: return 90;
        // leastRecent ends here too. It is a usage ranking without a day window, so isUsageRanking
        // being true does not mean that this returns a value.
        default: return std::nullopt;
    }
}

std::vector<VaultItem> sizeRankedItems(const std::vector<VaultItem>& items, FileRanking ranking) {
    // Only the first 30 are ordered and copied: a large vault holds 100,000 items.
    std::vector<const VaultItem*> files;
    // The pointers refer to elements of the caller's vector and are used only within this call,
    // which saves copying an item for each comparison step.
    files.reserve(items.size());
    for (const auto& item : items)
        if (item.itemKind != "note") files.push_back(&item);
    // Every ranking other than largest sorts ascending, not just smallest.
    const bool descending = ranking == FileRanking::largest;
    const auto kept = std::min<std::size_t>(files.size(), 30);
    std::partial_sort(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(kept), files.end(),
                      [descending](const VaultItem* a, const VaultItem* b) {
                          // partial_sort does not keep the order of equal elements, so the id
                          // decides between files of equal size and the rows do not change places
                          // from one call to the next.
                          if (a->sizeBytes != b->sizeBytes)
                              return descending ? a->sizeBytes > b->sizeBytes : a->sizeBytes < b->sizeBytes;
                          return a->id < b->id;
                      });
    std::vector<VaultItem> ranked;
    ranked.reserve(kept);
    for (std::size_t index = 0; index < kept; ++index) ranked.push_back(*files[index]);
    return ranked;
}

std::vector<FooterRow> listFooterRows(std::size_t total, int shown, const std::optional<std::string>& clearTitle) {
    std::vector<FooterRow> rows;
    // A negative count is raised to 0 before the conversion, since -1 as an unsigned size would
    // exceed any total. With 25 entries and 20 shown the row appears; with 100 entries and 30
    // shown it does not.
    if (static_cast<std::size_t>(std::max(shown, 0)) < total && shown < 30)
        rows.push_back({FooterAction::showMore, localized("显示更多…")});
    if (shown >= 11) rows.push_back({FooterAction::collapse, localized("收起")});
    if (clearTitle && total > 0) rows.push_back({FooterAction::clear, *clearTitle});
    return rows;
}

int rowCountAfter(FooterAction action, int shown) {
    switch (action) {
        // Counts run 10, 20, 30; a start of 25 also ends at 30.
        case FooterAction::showMore: return std::min(shown + 10, 30);
        case FooterAction::collapse: return 10;
        case FooterAction::clear: return shown;
    }
    return shown;
}

std::string lastOpenedText(std::optional<std::int64_t> openedAtMs, std::int64_t nowMs) {
    if (!openedAtMs) return {};
    // The largest unit that the distance fills at least once, counted in whole units.
    const double seconds = static_cast<double>(*openedAtMs - nowMs) / 1000.0;
    const double distance = std::fabs(seconds);
    struct Step {
        double length;
        URelativeDateTimeUnit unit;
    };
    // Longest first, because the loop below takes the first step that fits. Ten days are 864,000
    // s: too short for a month of 30 days, but 1.43 weeks, which gives 1 week.
    static const Step steps[] = {{365 * 86400.0, UDAT_REL_UNIT_YEAR}, {30 * 86400.0, UDAT_REL_UNIT_MONTH},
                                 {7 * 86400.0, UDAT_REL_UNIT_WEEK},   {86400.0, UDAT_REL_UNIT_DAY},
                                 {3600.0, UDAT_REL_UNIT_HOUR},        {60.0, UDAT_REL_UNIT_MINUTE}};
    // Stands when no step fits, so 45.9 s away gives 45 seconds.
    double count = std::trunc(distance);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const auto& step : steps) {
        if (distance >= step.length) {
            count = std::trunc(distance / step.length);
            unit = step.unit;
            break;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale(L10n::appLocale().identifier.c_str());
    icu::RelativeDateTimeFormatter formatter(locale, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString formatted;
    // The sign chooses the wording: a negative count gives the past form, a positive one the
    // future form, as for an opening later than nowMs.
    formatter.formatNumeric(seconds < 0 ? -count : count, unit, formatted, status);
    if (U_FAILURE(status)) return {};
    std::string text;
    formatted.toUTF8String(text);
    return text;
}

}  // namespace tessaril::ui::overview
