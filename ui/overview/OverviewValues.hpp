#pragma once

// What the overview page shows, computed from the shell's published state: the seven metric tiles and the
// seven background-task cards with their status words, figures, rows and progress. Pure functions of the
// values handed in; texts in the current interface language.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/shell/ShellValues.hpp"
#include "vault/Records.hpp"
#include "vault/index/IndexRecords.hpp"
#include "vault/backup/BackupRecords.hpp"
#include "vault/organisation/OrganisationRecords.hpp"

namespace tessaril::ui::overview {

struct MetricTile {
    std::string title;
    std::string value;
    bool operator==(const MetricTile&) const = default;
};

// A whole number in the system's number format, with its grouping (12,345 in an English locale, 12.345 in a
// German one), whatever the interface language.
std::string groupedInteger(std::int64_t value);

// A fraction from 0 to 1 as a whole percentage in the system's number format (0.427 is 43 % in English).
std::string percentText(double fraction);

std::vector<MetricTile> metricTiles(const std::vector<VaultItem>& items, std::size_t directoryCount,
                                    const VaultSummary& summary, const std::vector<ItemLink>& links,
                                    const std::optional<SemanticLinkProgress>& semanticLinks, std::size_t tagCount);

struct TaskCardRow {
    std::string label;
    std::string value;  // plain digits
    bool isFailureRow = false;
    bool operator==(const TaskCardRow&) const = default;
};

struct TaskCard {
    std::string id;  // "extraction", "summaries", "visual", "search", "links", "folders", "backup"
    std::string title;
    std::string status;
    std::int64_t headline = 0;
    std::string headlineLabel;
    std::optional<std::string> headlineDetail;
    std::vector<TaskCardRow> rows;
    std::optional<double> progress;
    bool complete = false;
    bool hasFailures = false;
};

struct TaskCardInputs {
    // The shell's items, not copied (a large vault holds 100,000 of them).
    std::span<const VaultItem> items;
    int extractedContentFileCount = 0;
    SummaryQueueProgress summaryQueue;
    std::optional<VisualDescriptionProgress> visual;
    std::optional<SemanticIndexProgress> search;
    std::optional<SemanticLinkProgress> links;
    DirectorySizeProgress folders;
    std::optional<BackupTaskProgress> backup;
};

std::vector<TaskCard> backgroundTaskCards(const TaskCardInputs& inputs);

// The four labels a failure row carries, in the current language.
bool isFailureLabel(const std::string& label);

}  // namespace tessaril::ui::overview
