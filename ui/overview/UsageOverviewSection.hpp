#pragma once

#include <QPointer>
#include <QWidget>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/AppShellState.hpp"
#include "ui/overview/UsageValues.hpp"
#include "vault/Records.hpp"

class QFrame;
class QHBoxLayout;

// The overview page's usage row: three cards of equal width, "最近打开" (items opened most recently),
// "最近搜索" (the latest search texts) and a ranking of vault items chosen from a small menu. Each list shows 10
// rows and grows to 20 and 30; the first two can be cleared. An item row opens the item, a search row runs the
// search again. The recent items and the usage rankings are read from the store off the main thread while the
// page is shown; a load that a newer one replaced, or that finishes after the page was left, changes nothing.
namespace tessaril::ui {

class RecentOpenedThumbnailView;

class UsageOverviewSection final : public QWidget {
public:
    explicit UsageOverviewSection(AppShellState& shell, QWidget* parent = nullptr);
    ~UsageOverviewSection() override;

    // The page was shown: loads the recent items and the ranking. Left: running loads are dropped.
    void pageShown();
    void pageHidden();
    // Draws the cards again when what they show has changed.
    void render();

    void loadRecentItems();
    void loadUsageRanking();
    std::vector<VaultItem> rankedItems() const;
    void selectRanking(overview::FileRanking ranking);
    void toggleRankingOptions();
    void retryRanking();
    void clearRecentlyOpenedItems();
    void clearRecentSearches();

    // View state (tests read it).
    int openedCount = 10;
    int searchCount = 10;
    int rankedCount = 10;
    overview::FileRanking ranking = overview::FileRanking::largest;
    bool isRankingOptionsPresented = false;
    std::vector<VaultItem> recentItems;
    std::vector<VaultItem> usageRankedItems;
    bool isRankingLoading = false;
    std::optional<std::string> rankingError;
    int rankingRefreshID = 0;
    // Loads that came back and were applied (tests wait on them).
    int recentLoads() const { return recentLoads_; }  // test seam
    int rankingLoads() const { return rankingLoads_; }  // test seam
    QWidget* rankingMenu() const;  // test seam

private:
    // The ranking task's key: the ranking's case name, a colon and the refresh id; a change restarts it.
    std::string rankingTaskKey() const;
    void restartRankingTaskIfNeeded();
    void changed();
    QWidget* makeCard(const std::string& title, const std::string& objectName, QWidget* menuButton);
    // Thumbnail tiles of one list by item id, carried from one drawing of the list to the next.
    using TilePool = std::map<std::string, QPointer<RecentOpenedThumbnailView>>;
    QWidget* itemRow(const VaultItem& item, const std::string& trailing, TilePool& previous, TilePool& kept);
    QWidget* searchRow(const std::string& text);
    QWidget* textRow(const std::string& text, const std::string& objectName, std::function<void()> action);
    QWidget* statusLine(const std::string& text, const std::string& objectName);
    void addFooter(QLayout* list, std::size_t total, int& shown, const std::optional<std::string>& clearTitle,
                   const std::string& prefix, std::function<void()> clear);
    void showRankingMenu(QWidget* anchor);

    AppShellState& shell_;
    QHBoxLayout* row_ = nullptr;
    QFrame* menu_ = nullptr;
    bool shown_ = false;
    // Raised when the page is left and at every new load: an answer carrying an older value is dropped.
    int recentGeneration_ = 0;
    int rankingGeneration_ = 0;
    std::optional<AppShellState::Task> rankingTask_;
    std::optional<std::string> runningRankingKey_;
    std::string renderedSignature_;
    // A row that stays in its list keeps its tile (its picture and the version it already prepared), as the
    // rows are drawn again around it.
    TilePool openedTiles_;
    TilePool rankedTiles_;
    int recentLoads_ = 0;
    int rankingLoads_ = 0;
};

}  // namespace tessaril::ui
