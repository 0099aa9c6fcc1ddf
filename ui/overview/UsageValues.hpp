#pragma once

// What the usage cards of the overview page show: the six file rankings, the rows of the size rankings, the
// footer rows of a list and the relative time of an item's last opening. Pure functions of the values handed in;
// texts in the current interface language.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vault/Records.hpp"

namespace tessaril::ui::overview {

enum class FileRanking { largest, smallest, frequent7, frequent30, frequent90, leastRecent };

// Every ranking in menu order.
const std::vector<FileRanking>& allFileRankings();
// The case name ("largest", "frequent7", …): the ranking task's key is built from it.
std::string rawValue(FileRanking ranking);
std::string title(FileRanking ranking);
// The four rankings read from the store's usage records (the two size rankings come from the shell's items).
bool isUsageRanking(FileRanking ranking);
// Days of a "most used" ranking; nullopt for the others.
std::optional<int> usageDays(FileRanking ranking);

// The rows of a size ranking: files only (no notes), by size, ties by id, at most 30.
std::vector<VaultItem> sizeRankedItems(const std::vector<VaultItem>& items, FileRanking ranking);

enum class FooterAction { showMore, collapse, clear };
struct FooterRow {
    FooterAction action;
    std::string text;
    bool operator==(const FooterRow&) const = default;
};
// "显示更多…" while rows are hidden (up to 30), "收起" from 11 rows, then the clear row when the list has entries.
std::vector<FooterRow> listFooterRows(std::size_t total, int shown, const std::optional<std::string>& clearTitle);
// The row count after a footer action: +10 up to 30, or back to 10.
int rowCountAfter(FooterAction action, int shown);

// "3 hours ago" in the app locale for an opening `openedAtMs` (ms since 1970) seen at `nowMs`; empty when absent.
std::string lastOpenedText(std::optional<std::int64_t> openedAtMs, std::int64_t nowMs);

}  // namespace tessaril::ui::overview
