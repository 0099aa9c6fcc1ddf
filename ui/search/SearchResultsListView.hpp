#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QVariantAnimation>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.hpp"
#include "ui/search/SearchPageState.hpp"

namespace tessaril::ui::browser {
class BrowserThumbnails;
}

namespace tessaril {
class AppShellState;
}

// The results of a search as a column of cards (model, delegate and view: only the visible cards are
// painted), with selection by click and by the Up and Down keys, Space for the preview window, a context
// menu of the library and documents actions, and the rename dialog. Without results to show, the list
// chooses what it shows in their place: the confirmation of a prompt, the failure, the changed-text hint or
// the empty state.
namespace tessaril::ui {

class SearchProgressLabel;
class SearchResultsPlaceholder;

class SearchResultsModel final : public QAbstractListModel {
    Q_OBJECT
public:
    struct Row {
        SemanticSearchResult result;
        std::optional<SearchResultMetadata> metadata;
        std::optional<std::string> graphLocation;
    };
    // AccessibilityIdentifierRole: the painted card's identifier, "file.item." and the item id.
    enum Role { ItemIDRole = Qt::UserRole + 1, FooterRole, AccessibilityIdentifierRole };

    explicit SearchResultsModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}
    void setState(const SearchPageState& state);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const std::vector<Row>& rows() const { return rows_; }
    const SearchPageState& state() const { return state_; }
    std::string query() const;
    bool hasFooter() const { return !state_.isEmbeddingModelInstalled && !rows_.empty(); }

private:
    SearchPageState state_;
    std::vector<Row> rows_;
};

class SearchResultsListView final : public QListView {
    Q_OBJECT
public:
    // What the list area shows: the results (none) or a placeholder in their place.
    enum class Placeholder { none, confirmation, failure, changedText, empty };

    SearchResultsListView(AppShellState& shell, QWidget* parent = nullptr,
                          const platform::Clock& clock = platform::systemClock());
    ~SearchResultsListView() override;

    // Shows the state's results, or, in this order: with no results a prompt's confirmation, a failure, the
    // changed-text hint; with results the results; otherwise the empty state.
    void setState(const SearchPageState& state);
    Placeholder placeholder() const { return placeholder_; }
    // The symbol beside the placeholder's title.
    const QString& placeholderSymbol() const;  // test seam
    SearchProgressLabel& progressLabel() const;  // test seam
    SearchResultsModel& resultsModel() const { return *model_; }

    const std::optional<std::string>& selectedItemID() const { return selectedItemID_; }
    void selectItem(const std::string& itemID);
    std::optional<SemanticSearchResult> selectedResult() const;
    // 0 = previous (Up), 1 = next (Down); no wrapping.
    void moveSelection(int direction);
    void showQuickLookForSelection();
    // The context menu of a result (built fresh; the caller owns it).
    QMenu* makeContextMenu(const SemanticSearchResult& result);
    void beginRename(const VaultItem& item);
    // The rename dialog while it is open.
    QDialog* renameDialog() const { return renameDialog_; }  // test seam
    // The cards' pictures: the thumbnail cache, loaded as the cards are painted.
    browser::BrowserThumbnails& thumbnails() const { return *thumbnails_; }
    // How far the hover tint of a card is shown, 0 to 1: it eases in and out over 0.15 s as the pointer
    // enters and leaves the card.
    double hoverLevel(const std::string& itemID) const;
    const std::optional<std::string>& hoveredItemID() const { return hoveredItemID_; }  // test seam
    // The match badge of a result's card, in viewport coordinates; its tooltip shows below it while the
    // pointer is over it.
    std::optional<QRect> badgeRect(int row) const;

    // The preview window (Quick Look). Unset: Space and the preview entry do nothing.
    std::function<bool()> isPreviewVisible;
    std::function<void(const std::filesystem::path&)> showPreview;
    std::function<void()> closePreview;
    // The Links page's item focus and the Open With choices, where the interface provides them.
    std::function<void(const std::string& itemID)> focusItemInGraph;
    std::function<void(const VaultItem& item, bool choose)> openWith;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    void setHoveredItem(std::optional<std::string> itemID);
    // The selected card as the view's selection, which is what assistive technology reads as selected.
    void syncAccessibleSelection();
    std::optional<SemanticSearchResult> resultAt(const QPoint& point) const;
    int rowOf(const std::string& itemID) const;
    void openResult(const SemanticSearchResult& result);
    void togglePreviewForSelection();

    AppShellState& shell_;
    SearchResultsModel* model_;
    SearchResultsPlaceholder* placeholderView_;
    Placeholder placeholder_ = Placeholder::none;
    std::optional<std::string> selectedItemID_;
    QDialog* renameDialog_ = nullptr;
    browser::BrowserThumbnails* thumbnails_;
    std::optional<std::string> hoveredItemID_;
    std::optional<std::string> unhoveredItemID_;  // the card whose tint is fading out
    double unhoverStart_ = 0;
    QVariantAnimation* hoverAnimation_;
};

}  // namespace tessaril::ui
