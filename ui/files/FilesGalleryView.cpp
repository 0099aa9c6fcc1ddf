#include "ui/files/FilesGalleryView.hpp"

#include <QApplication>
#include <QDateTime>
#include <QDrag>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdlib>
#include <unistd.h>

#include "app/library/LibraryValues.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/OpenWith.hpp"
#include "ui/browser/BrowserInfoCard.hpp"
#include "ui/browser/CachedThumbnailView.hpp"
#include "ui/browser/FileBrowserListHeader.hpp"
#include "ui/browser/FilenameLabel.hpp"
#include "ui/browser/VirtualFileBrowser.hpp"
#include "ui/files/BrowserMenuControls.hpp"
#include "ui/files/FilesPageActions.hpp"
#include "ui/kit/FileIconView.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/GraphTrashDrag.hpp"
#include "ui/sharing/ShareViews.hpp"  // sharing ui

namespace tessaril::ui::files {

namespace fs = std::filesystem;
using browser::BrowserArrow;
using browser::FilesViewMode;

namespace {

constexpr int kGridItemHeight = 204;
constexpr int kThumbnailHeight = 140;
constexpr int kHeaderHeight = 0;

QString text(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }
QString qs(const std::string& value) { return QString::fromStdString(value); }

QString byteCountText(std::int64_t bytes) {
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = double(bytes);
    int unit = 0;
    while (value >= 1000 && unit < 4) {
        value /= 1000;
        ++unit;
    }
    return unit == 0 ? QStringLiteral("%1 %2").arg(bytes).arg(units[0])
                     : QStringLiteral("%1 %2").arg(value, 0, 'f', value < 10 ? 1 : 0).arg(units[unit]);
}

// The preview window's arrows as the selection model's.
BrowserArrow browserArrow(tessaril::BrowserArrow arrow) {
    switch (arrow) {
        case tessaril::BrowserArrow::up: return BrowserArrow::up;
        case tessaril::BrowserArrow::down: return BrowserArrow::down;
        case tessaril::BrowserArrow::left: return BrowserArrow::left;
        case tessaril::BrowserArrow::right: break;
    }
    return BrowserArrow::right;
}

// The item's name without its last extension (archive.tar.gz → archive.tar).
std::string baseName(const VaultItem& item) {
    const std::string extension = item.dottedExtension();
    if (extension.empty() || extension.size() >= item.name.size()) return item.name;
    return item.name.substr(0, item.name.size() - extension.size());
}

// A folder drawn as the file manager draws one: a tinted body with a tab, in the square `box`.
void paintFolderArtwork(QPainter& painter, const QRect& box) {
    const QRectF body(box.left() + box.width() * 0.06, box.top() + box.height() * 0.24, box.width() * 0.88,
                      box.height() * 0.62);
    const bool dark = currentAppearance() == ThemeAppearance::dark;
    const QColor back = dark ? QColor(52, 120, 190) : QColor(96, 165, 230);
    const QColor front = dark ? QColor(74, 146, 218) : QColor(128, 188, 242);
    painter.setPen(Qt::NoPen);
    painter.setBrush(back);
    QPainterPath tab;
    tab.addRoundedRect(QRectF(body.left(), body.top() - box.height() * 0.08, body.width() * 0.42, box.height() * 0.2),
                       box.width() * 0.04, box.width() * 0.04);
    painter.drawPath(tab);
    painter.drawRoundedRect(body, box.width() * 0.05, box.width() * 0.05);
    painter.setBrush(front);
    painter.drawRoundedRect(body.adjusted(0, body.height() * 0.16, 0, 0), box.width() * 0.05, box.width() * 0.05);
}

// The shell's published properties the listing is made of (the items, folders, current folder, search and
// item filters).
bool isListingInput(const QString& name) {
    static const QStringList names = {"items",        "directoryPaths", "currentDirectory",     "searchResults",
                                      "hasActiveSearch", "favoritesOnly", "recentOnly", "selectedFilterTagIDs",
                                      "itemTagIDs"};
    return names.contains(name);
}

}  // namespace

FilesGalleryView::FilesGalleryView(AppShellState& shell, FilesPageState& state, QWidget* parent)
    : QWidget(parent), shell_(shell), state_(state) {
    setObjectName("files.page");
    setAcceptDrops(true);
    // Connected before every other slot of this page, so that whatever runs on a change sees the new listing.
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (isListingInput(name)) listingDirty_ = true;
    });
    connect(&state_, &FilesPageState::changed, this, [this] { listingDirty_ = true; });
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header row: the folder's name and count, the view-mode and sort controls.
    auto* header = new QWidget(this);
    header->setObjectName("files.header");
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(28, 14, 28, 4);
    title_ = new QLabel(header);
    title_->setObjectName("files.title");
    title_->setFont(uiFont(20, QFont::DemiBold));
    count_ = new QLabel(header);
    count_->setObjectName("files.count");
    count_->setFont(uiFont(12));
    viewModeControl_ = new ViewModeMenuControl(true, header);
    viewModeControl_->setObjectName("files.viewMode");
    connect(viewModeControl_, &ViewModeMenuControl::modeChosen, this, [this](FilesViewMode mode) { state_.setViewMode(mode); });
    sortControl_ = new FileSortMenuControl(header);
    sortControl_->setObjectName("files.sort");
    connect(sortControl_, &FileSortMenuControl::fieldChosen, this,
            [this](FileBrowserSortField field) { state_.selectSortField(field); });
    row->addWidget(title_);
    row->addSpacing(8);
    row->addWidget(count_, 0, Qt::AlignBottom);
    row->addStretch(1);
    row->addWidget(viewModeControl_);
    row->addWidget(sortControl_);
    column->addWidget(header);

    // The tag panel, open while the top bar's tag button says so.
    tagPanel_ = new TagFilterInlinePanel(shell_, this);
    tagPanel_->setVisible(searchFacet(shell_).state().isTagFilterPanelExpanded);
    column->addWidget(tagPanel_);

    // Above the list's rows: the column titles, which sort by their column.
    listHeader_ = new browser::FileBrowserListHeader(this);
    connect(listHeader_, &browser::FileBrowserListHeader::sortRequested, this, [this](int index) {
        if (auto field = sortFieldForListHeaderIndex(index)) state_.selectSortField(*field);
    });
    column->addWidget(listHeader_);

    browser_ = new browser::VirtualFileBrowser(this);
    browser_->setObjectName("files.browser");
    browser_->setAccessibleName(text("文件"));
    browser_->setGridItemHeight(kGridItemHeight);
    browser_->setHeaderHeight(kHeaderHeight);
    column->addWidget(browser_, 1);

    emptyState_ = new QWidget(this);
    emptyState_->setObjectName("files.emptyState");
    auto* emptyColumn = new QVBoxLayout(emptyState_);
    emptyColumn->addStretch(1);
    emptyTitle_ = new QLabel(emptyState_);
    emptyTitle_->setObjectName("files.emptyTitle");
    emptyTitle_->setFont(uiFont(16, QFont::DemiBold));
    emptyTitle_->setAlignment(Qt::AlignCenter);
    emptyMessage_ = new QLabel(emptyState_);
    emptyMessage_->setObjectName("files.emptyMessage");
    emptyMessage_->setAlignment(Qt::AlignCenter);
    emptyMessage_->setWordWrap(true);
    emptyColumn->addWidget(emptyTitle_);
    emptyColumn->addWidget(emptyMessage_);
    emptyColumn->addStretch(1);
    column->addWidget(emptyState_, 1);

    loadingLabel_ = new QLabel(text("正在读取手动排序…"), this);
    loadingLabel_->setObjectName("files.loading");
    loadingLabel_->setAlignment(Qt::AlignCenter);
    column->addWidget(loadingLabel_, 1);

    renameField_ = new QLineEdit(browser_->viewport());
    renameField_->setObjectName("files.renameField");
    renameField_->setAlignment(Qt::AlignCenter);
    renameField_->hide();
    renameField_->installEventFilter(this);
    renameExtension_ = new QLabel(browser_->viewport());
    renameExtension_->setObjectName("files.renameExtension");
    renameExtension_->setAlignment(Qt::AlignCenter);
    renameExtension_->hide();
    connect(renameField_, &QLineEdit::textEdited, this, [this](const QString& value) { inlineRenameDraft_ = value; });

    thumbnails_ = new browser::BrowserThumbnails(shell_, this);
    connect(thumbnails_, &browser::BrowserThumbnails::changed, browser_->viewport(), qOverload<>(&QWidget::update));

    browser::VirtualFileBrowser::Source source;
    source.count = [this] { return int(visibleEntries().size()); };
    source.itemID = [this](int index) { return visibleEntries()[size_t(index)].selectionID(); };
    source.paintCell = [this](QPainter& painter, int index, const QRect& cell, bool hovered) {
        paintCell(painter, index, cell, hovered);
    };
    source.accessibleName = [this](int index) {
        const auto& entry = visibleEntries()[size_t(index)];
        return entry.isFolder() ? qs(lastPathComponent(entry.folderPath())) : qs(entry.item().name);
    };
    source.accessibleDescription = [this](int index) {
        const auto& entry = visibleEntries()[size_t(index)];
        if (entry.isFolder()) return text("文件夹");
        return entry.item().fileExtension.empty() ? text("文件") : qs(entry.item().fileExtension).toUpper();
    };
    source.paintOverlay = [this](QPainter& painter, const QPoint& offset) { paintReorderGap(painter, offset); };
    source.isSelected = [this](int index) {
        return selection_.ids.count(visibleEntries()[size_t(index)].selectionID()) > 0;
    };
    browser_->setSource(std::move(source));

    connect(browser_, &browser::VirtualFileBrowser::columnsChanged, this, [this](int columns) { columns_ = columns; });
    pendingInlineRename_ = new QTimer(this);
    pendingInlineRename_->setSingleShot(true);
    connect(pendingInlineRename_, &QTimer::timeout, this, [this] {
        const auto id = pendingInlineRenameID_;
        pendingInlineRenameID_.reset();
        if (!id || !isActive_ || inlineRenameID_) return;
        if (selection_.ids == std::set<std::string>{*id}) beginInlineRename(*id);
    });
    connect(browser_, &browser::VirtualFileBrowser::cellClicked, this,
            [this](int index, Qt::KeyboardModifiers modifiers, bool wasSelected) {
                // A plain click on the name of the entry that was already selected alone: rename after the
                // double-click interval (a double click meanwhile opens the entry instead).
                const auto& entries = visibleEntries();
                if (size_t(index) >= entries.size() || !wasSelected || modifiers != Qt::NoModifier) return;
                const std::string id = entries[size_t(index)].selectionID();
                if (selection_.ids != std::set<std::string>{id}) return;
                const QRect cell = browser_->cellRectInViewport(index);
                const QRect name = state_.viewMode() == FilesViewMode::grid
                                       ? QRect(cell.left(), cell.top() + kThumbnailHeight + 6, cell.width(), 40)
                                       : QRect(cell.left() + 50, cell.top(), cell.width() / 2, cell.height());
                if (!name.contains(browser_->lastReleasePoint())) return;
                renameAfterClickDelay(id, QApplication::doubleClickInterval());
            });
    connect(browser_, &browser::VirtualFileBrowser::cellPressed, this,
            [this](int index, Qt::KeyboardModifiers modifiers, bool) {
                cancelPendingInlineRename();
                if (inlineRenameID_) commitInlineRename();
                const auto ids = visibleSelectionIDs();
                browser::SelectionModifiers flags{bool(modifiers & Qt::ShiftModifier),
                                                  bool(modifiers & Qt::ControlModifier)};
                const auto before = selection_.ids;
                selection_.select(ids[size_t(index)], ids, flags);
                selectionIDsChanged(before);
                browser_->viewport()->update();
            });
    connect(browser_, &browser::VirtualFileBrowser::dragRequested, this,
            [this](int index, const QPoint&) { startDrag(index); });
    connect(browser_, &browser::VirtualFileBrowser::cellDoubleClicked, this, [this](int index) {
        cancelPendingInlineRename();
        openEntry(visibleEntries()[size_t(index)]);
    });
    connect(browser_, &browser::VirtualFileBrowser::emptySpaceClicked, this, [this] {
        if (inlineRenameID_) commitInlineRename();
        const auto before = selection_.ids;
        selection_ = {};
        selectionIDsChanged(before);
        browser_->viewport()->update();
    });
    auto marqueeBase = std::make_shared<std::set<std::string>>();
    auto marqueeStarted = std::make_shared<bool>(false);
    connect(browser_, &browser::VirtualFileBrowser::marqueeChanged, this,
            [this, marqueeBase, marqueeStarted](const QRect& rect, bool additive) {
                if (!*marqueeStarted) {
                    *marqueeStarted = true;
                    *marqueeBase = additive ? selection_.ids : std::set<std::string>{};
                }
                selection_.applyMarquee(browser_->idsIntersecting(rect), visibleSelectionIDs(), *marqueeBase);
                browser_->viewport()->update();
            });
    connect(browser_, &browser::VirtualFileBrowser::marqueeEnded, this, [marqueeStarted] { *marqueeStarted = false; });
    connect(browser_, &browser::VirtualFileBrowser::keyPressed, this, &FilesGalleryView::handleKey);
    connect(browser_, &browser::VirtualFileBrowser::contextMenuRequested, this, &FilesGalleryView::showContextMenu);
    connect(browser_, &browser::VirtualFileBrowser::keyboardContextMenuRequested, this, [this] {
        // The menu key opens the active entry's menu at its cell, or the page menu.
        const auto ids = visibleSelectionIDs();
        const auto found = selection_.activeID ? std::find(ids.begin(), ids.end(), *selection_.activeID) : ids.end();
        if (found == ids.end()) {
            showContextMenu(std::nullopt, browser_->viewport()->mapToGlobal(QPoint(40, 40)));
            return;
        }
        const int index = int(found - ids.begin());
        showContextMenu(index, browser_->viewport()->mapToGlobal(browser_->cellRectInViewport(index).center()));
    });
    connect(browser_, &browser::VirtualFileBrowser::scrolled, this, [this] {
        placeRenameField();
        layoutInfoCards();
    });

    connect(&state_, &FilesPageState::changed, this, [this] {
        browser_->setMode(state_.viewMode());
        if (usesManualOrder() && manualOrderLoadedDirectory_ != shell_.currentDirectory()) loadManualOrder();
        refresh();
    });
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == "currentDirectory") {
            folderChanged();
        } else if (name == "fileBrowserRevealItemID") {
            schedulePendingReveal();
        } else if (name == "filterTags") {
            if (pendingQuickTagDrop_) updateTagHighlight();
        } else if (name == "items" || name == "directoryPaths" || name == "directorySizeCache" ||
                   name == "searchResults" || name == "selectedFilterTagIDs" || name == "favoritesOnly" ||
                   name == "recentOnly" || name == "itemTagIDs" || name == "readingProgress") {
            refresh();
        } else if (name == "isTagFilterPanelExpanded") {
            tagPanel_->setVisible(searchFacet(shell_).state().isTagFilterPanelExpanded);
        }
    });
    browser_->setMode(state_.viewMode());
    listedDirectory_ = shell_.currentDirectory();
    loadManualOrder();
    refresh();
}

FilesGalleryView::~FilesGalleryView() { ++manualOrderLoadGeneration_; }

void FilesGalleryView::setPageActive(bool active) {
    isActive_ = active;
    if (!active) {
        cancelPendingInlineRename();
        if (inlineRenameID_) cancelInlineRename();
        return;
    }
    schedulePendingReveal();
}

// MARK: ordering

bool FilesGalleryView::usesManualOrder() const {
    return state_.sortField() == FileBrowserSortField::manual && !shell_.hasActiveItemFilter();
}

bool FilesGalleryView::isManualOrderLoading() const {
    return usesManualOrder() && manualOrderLoadedDirectory_ != shell_.currentDirectory();
}

const std::vector<VisibleEntry>& FilesGalleryView::visibleEntries() {
    if (!listingDirty_) return listing_;
    if (isManualOrderLoading()) {
        // Nothing is listed until the folder's order is in: the items are not even looked through.
        listing_.clear();
        listingDirty_ = false;
        listingPositions_.reset();
        return listing_;
    }
    const bool filterActive = shell_.hasActiveItemFilter();
    const std::string directory = shell_.currentDirectory();
    // Without a filter or a search the quick and tag filters pass every item: the shell's own list is read in
    // place, and only the folder's items are picked out of it.
    std::vector<VaultItem> filtered;
    const std::vector<VaultItem>* source = &shell_.items();
    if (filterActive || searchFacet(shell_).state().hasActiveSearch) {
        filtered = shell_.tagFilteredItems(shell_.quickFilteredItems());
        source = &filtered;
    }
    std::vector<const VaultItem*> files;
    for (const auto& item : *source)
        if (filterActive || isDirectChild(item.managedPath, directory)) files.push_back(&item);
    listing_ = orderedListing(foldersInDirectory(shell_.directoryPaths(), directory, filterActive), std::move(files),
                              state_.sortField(), state_.sortDirection(), usesManualOrder(), manualOrderRanks_,
                              manualOrderOverridePaths_, isManualOrderLoading());
    listingDirty_ = false;
    listingPositions_.reset();
    return listing_;
}

std::vector<std::string> FilesGalleryView::visibleSelectionIDs() {
    std::vector<std::string> ids;
    const auto& entries = visibleEntries();
    ids.reserve(entries.size());
    for (const auto& entry : entries) ids.push_back(entry.selectionID());
    return ids;
}

std::optional<int> FilesGalleryView::listedIndex(const std::string& selectionID) {
    const auto& entries = visibleEntries();
    if (!listingPositions_) {
        listingPositions_.emplace();
        listingPositions_->reserve(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) listingPositions_->emplace(entries[i].selectionID(), int(i));
    }
    const auto found = listingPositions_->find(selectionID);
    return found == listingPositions_->end() ? std::nullopt : std::optional<int>(found->second);
}

void FilesGalleryView::refresh() {
    // Every change of the page's own ordering inputs (manual ranks, override order, loaded folder) ends here.
    listingDirty_ = true;
    listingChanged();
    updateHeader();
    const bool loading = isManualOrderLoading();
    const bool empty = !loading && visibleEntries().empty();
    loadingLabel_->setVisible(loading);
    emptyState_->setVisible(empty);
    browser_->setVisible(!loading && !empty);
    listHeader_->setVisible(!loading && !empty && state_.viewMode() == FilesViewMode::list);
    if (empty) {
        const bool filtered = shell_.hasActiveItemFilter();
        emptyTitle_->setText(text(filtered ? "没有符合筛选条件的文件" : "还没有文件"));
        emptyMessage_->setText(text(filtered ? "尝试清除部分筛选条件。" : "点击右上角“新建”，或从 Finder、照片拖入文件。"));
    }
    browser_->reload();
    placeRenameField();
    loadFolderSizesWhenChanged();
    layoutInfoCards();
    schedulePendingReveal();
}

void FilesGalleryView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    QTimer::singleShot(0, this, [this] { layoutInfoCards(); });
}

void FilesGalleryView::showInfo(const browser::BrowserInfoTarget& target) {
    // One of several selected entries: the cards of the whole selection, in display order; else this one.
    std::vector<browser::BrowserInfoTarget> targets;
    if (selection_.ids.count(target.id()) && selection_.ids.size() > 1) {
        for (const auto& entry : visibleEntries())
            if (selection_.ids.count(entry.selectionID()))
                targets.push_back(entry.isFolder() ? browser::BrowserInfoTarget{entry.folderPath()}
                                                   : browser::BrowserInfoTarget{entry.item()});
    } else {
        targets.push_back(target);
    }
    for (auto* card : infoCards_) card->deleteLater();
    infoCards_.clear();
    for (const auto& each : targets) {
        auto* card = new browser::BrowserInfoCard(shell_, each, this);
        card->setCloseAction([this, id = each.id()] { closeInfoCard(id); });
        infoCards_.push_back(card);
    }
    layoutInfoCards();
}

void FilesGalleryView::closeInfoCard(const std::string& selectionID) {
    for (auto it = infoCards_.begin(); it != infoCards_.end();) {
        if ((*it)->target().id() == selectionID) {
            (*it)->deleteLater();
            it = infoCards_.erase(it);
        } else {
            ++it;
        }
    }
    layoutInfoCards();
}

void FilesGalleryView::layoutInfoCards() {
    // In the order they were opened, each placed against the frames of those before it.
    std::vector<QRectF> placed;
    for (auto it = infoCards_.begin(); it != infoCards_.end();) {
        auto* card = *it;
        const auto found = listedIndex(card->target().id());
        if (!found) {  // the entry left the listing: its card closes
            card->deleteLater();
            it = infoCards_.erase(it);
            continue;
        }
        const QRect cell = browser_->cellRectInViewport(*found);
        const QRectF anchor(browser_->viewport()->mapTo(this, cell.topLeft()), cell.size());
        const QRectF page(browser_->mapTo(this, QPoint(0, 0)), browser_->size());
        const auto placement = anchor.intersects(page) && browser_->isVisible()
                                   ? browser::BrowserInfoPlacement::place(anchor, placed,
                                                                          browser::BrowserInfoCard::preferredSize(card->target()),
                                                                          QRectF(rect()))
                                   : std::nullopt;
        card->place(anchor, placement);
        if (placement) placed.push_back(placement->frame);
        ++it;
    }
}

void FilesGalleryView::loadFolderSizesWhenChanged() {
    // The listed folders' sizes are loaded again whenever a folder or any item's path or size changes (moves
    // into a folder change its size). The key folds every item in without sorting: an order-free sum.
    if (!shell_.store) return;
    std::size_t itemsKey = 0;
    for (const auto& item : shell_.items())
        itemsKey += std::hash<std::string>{}(item.id + ':' + item.managedPath + ':' + std::to_string(item.sizeBytes));
    std::string key = shell_.currentDirectory() + '\x1f' + std::to_string(itemsKey);
    for (const auto& path : shell_.directoryPaths()) key += '\x1f' + path;
    // The folders listed now belong to the key too: none while the manual order is still loading.
    std::vector<std::string> folders;
    for (const auto& entry : visibleEntries())
        if (entry.isFolder()) folders.push_back(entry.folderPath());
    key += '\x1e';
    for (const auto& folder : folders) key += '\x1f' + folder;
    if (key == folderSizeKey_) return;
    folderSizeKey_ = key;
    if (!folders.empty()) shell_.loadDirectorySizes(shell_.store, folders);
}

void FilesGalleryView::listingChanged() {
    std::vector<std::string> gone;
    for (const auto& id : selection_.ids)
        if (!listedIndex(id)) gone.push_back(id);
    if (!gone.empty()) selection_.deselect(gone);
    if (inlineRenameID_ && !listedIndex(*inlineRenameID_)) cancelInlineRename();
}

void FilesGalleryView::folderChanged() {
    if (shell_.currentDirectory() == listedDirectory_) return;
    listedDirectory_ = shell_.currentDirectory();
    selection_ = {};
    cancelPendingInlineRename();
    manualOrderRanks_.clear();
    manualOrderLoadedDirectory_.reset();
    manualOrderOverridePaths_.reset();
    if (inlineRenameID_) cancelInlineRename();
    for (auto* card : infoCards_) card->deleteLater();
    infoCards_.clear();
    loadManualOrder();
    refresh();
    // Keys keep going to the listing of the folder just opened.
    if (isActive_ && isVisible()) browser_->setFocus(Qt::OtherFocusReason);
}

void FilesGalleryView::updateHeader() {
    const std::string directory = shell_.currentDirectory();
    title_->setText(directory.empty() ? text("文件") : qs(lastPathComponent(directory)));
    count_->setText(QString::number(visibleEntries().size()));
    viewModeControl_->setMode(state_.viewMode());
    viewModeControl_->setAccessibleName(qs(L10n::fillPlaceholders(
        L10n::localizedTemplate("files.viewModeAccessibility", L10n::currentLanguageCode(), {}),
        {L10n::localizedString(state_.viewMode() == FilesViewMode::list ? "List view" : "Icon view",
                               L10n::currentLanguageCode())})));
    sortControl_->setSortField(state_.sortField());
    const bool showsLocation = shell_.hasActiveItemFilter();
    const int scrollBar = browser_->width() - browser_->viewport()->width();
    listHeader_->setColumns(text("名称"), {text("种类"), text(showsLocation ? "位置" : "修改日期"), text("大小")},
                            {listColumnWidths[0], listColumnWidths[1], listColumnWidths[2]},
                            listHeaderSortableIndexes(showsLocation),
                            listHeaderSelectedIndex(state_.sortField(), showsLocation), state_.sortDirection(),
                            browser::layout::sideInset, browser::layout::sideInset + std::max(scrollBar, 0));
}

// MARK: manual order

void FilesGalleryView::loadManualOrder() {
    if (!usesManualOrder()) return;
    const std::string folder = shell_.currentDirectory();
    const int generation = ++manualOrderLoadGeneration_;
    QPointer<FilesGalleryView> self(this);
    auto finish = [self, folder, generation](std::map<std::string, double> ranks, std::optional<std::string> error) {
        if (!self || generation != self->manualOrderLoadGeneration_ || self->shell_.currentDirectory() != folder) return;
        if (error) {
            self->manualOrderLoadedDirectory_ = folder;
            self->manualOrderError_ = error;
            self->showOrderError();
        } else {
            self->manualOrderRanks_ = std::move(ranks);
            self->manualOrderLoadedDirectory_ = folder;
            if (!self->isSavingManualOrder_) self->manualOrderOverridePaths_.reset();
        }
        self->refresh();
    };
    auto store = shell_.store;
    if (!store) {
        finish({}, std::nullopt);
        return;
    }
    // The job outlives a view that goes away meanwhile: it holds the shell, never the view.
    AppShellState* shell = &shell_;
    shell_.startTask([shell, store, folder, finish](platform::TaskContext&) {
        std::map<std::string, double> ranks;
        std::optional<std::string> error;
        try {
            ranks = store->fetchManualOrder(folder);
        } catch (...) {
            error = L10n::userMessage(std::current_exception());
        }
        // A large folder's ranks are many: moved along, never copied.
        shell->postToMain([finish, ranks = std::move(ranks), error]() mutable { finish(std::move(ranks), error); });
    });
}

bool FilesGalleryView::handleReorderDrop(const std::vector<std::string>& draggedPaths, const std::string& targetPath,
                                         bool before) {
    if (shell_.hasActiveItemFilter() || isSavingManualOrder_) return false;
    const std::string folder = shell_.currentDirectory();
    for (const auto& path : draggedPaths)
        if (parentPath(path) != folder) return false;
    if (std::find(draggedPaths.begin(), draggedPaths.end(), targetPath) != draggedPaths.end()) return false;
    std::vector<std::string> displayed;
    for (const auto& entry : visibleEntries()) displayed.push_back(entry.orderKey());
    const std::set<std::string> dragged(draggedPaths.begin(), draggedPaths.end());
    std::vector<std::string> moving, remaining;
    for (const auto& key : displayed) (dragged.count(key) ? moving : remaining).push_back(key);
    if (moving.size() < dragged.size()) return false;
    const auto target = std::find(remaining.begin(), remaining.end(), targetPath);
    if (target == remaining.end()) return false;
    std::vector<std::string> order(remaining.begin(), target + (before ? 0 : 1));
    order.insert(order.end(), moving.begin(), moving.end());
    order.insert(order.end(), target + (before ? 0 : 1), remaining.end());
    if (order == displayed) return true;
    const auto previousField = state_.sortField();
    const auto previousDirection = state_.sortDirection();
    std::optional<std::vector<std::string>> baseline;
    if (!usesManualOrder()) baseline = displayed;
    manualOrderOverridePaths_ = order;
    isSavingManualOrder_ = true;
    if (baseline) {
        // The drop adopts the order the user saw: the folder counts as loaded with its stored ranks.
        manualOrderLoadedDirectory_ = folder;
        state_.selectSortField(FileBrowserSortField::manual);
    }
    refresh();
    // Started here, not queued on the view: the save belongs to the shell's tasks and runs to its end even
    // when the page goes away at once.
    saveManualOrder(moving, folder, targetPath, before, baseline, previousField, previousDirection);
    return true;
}

void FilesGalleryView::saveManualOrder(std::vector<std::string> movingRun, std::string folder, std::string targetPath,
                                       bool before, std::optional<std::vector<std::string>> baseline,
                                       FileBrowserSortField previousField, BrowserSortDirection previousDirection) {
    QPointer<FilesGalleryView> self(this);
    auto finish = [self, folder, baseline, previousField, previousDirection](std::map<std::string, double> ranks,
                                                                          std::optional<std::string> error) {
        if (!self) return;
        if (!error) {
            if (self->shell_.currentDirectory() == folder) self->manualOrderRanks_ = std::move(ranks);
        } else {
            if (baseline) {
                self->state_.setSortField(previousField);
                self->state_.setSortDirection(previousDirection);
            }
            self->manualOrderError_ = error;
        }
        self->manualOrderOverridePaths_.reset();
        self->isSavingManualOrder_ = false;
        self->refresh();
        if (error) self->showOrderError();
    };
    auto store = shell_.store;
    if (!store) {
        shell_.postToMain([finish] { finish({}, std::nullopt); });
        return;
    }
    AppShellState* shell = &shell_;
    shell_.startTask([shell, store, movingRun, folder, targetPath, before, baseline, finish](platform::TaskContext&) {
        std::map<std::string, double> ranks;
        std::optional<std::string> error;
        try {
            ranks = store->setManualOrder(movingRun, folder, targetPath, before, baseline);
        } catch (...) {
            error = L10n::userMessage(std::current_exception());
        }
        shell->postToMain([finish, ranks, error] { finish(ranks, error); });
    });
}

void FilesGalleryView::showOrderError() {
    if (!manualOrderError_) return;
    if (orderAlert_) orderAlert_->deleteLater();
    auto* alert = new QMessageBox(QMessageBox::Warning, text("无法调整文件顺序"), qs(*manualOrderError_),
                                  QMessageBox::NoButton, this);
    alert->setObjectName("files.orderError");
    alert->addButton(text("好"), QMessageBox::AcceptRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    connect(alert, &QMessageBox::finished, this, [this] { manualOrderError_.reset(); });
    orderAlert_ = alert;
    alert->open();
}

// MARK: selection, keys, rename, trash

void FilesGalleryView::selectEntry(const std::string& selectionID) {
    cancelPendingInlineRename();
    const auto ids = visibleSelectionIDs();
    const auto before = selection_.ids;
    selection_.select(selectionID, ids);
    selectionIDsChanged(before);
    browser_->viewport()->update();
}

void FilesGalleryView::handleKey(QKeyEvent* event) {
    // While a rename runs its field takes the keys; a share being created over the window takes the rest,
    // except Return, which still renames.
    if (inlineRenameID_ || isManualOrderLoading()) return;
    const bool sharing = shell_.isShareCreationPresented();
    const auto modifiers = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (!selection_.activeID || selection_.ids.size() != 1) return;
        event->accept();
        if (!event->isAutoRepeat()) beginInlineRename(*selection_.activeID);
        return;
    }
    if (sharing) return;
    const bool trashKey = (event->key() == Qt::Key_Delete && modifiers == Qt::NoModifier) ||
                          (event->key() == Qt::Key_Backspace && modifiers == Qt::ControlModifier);
    if (trashKey) {
        if (selectedManagedPaths().empty()) return;
        event->accept();
        if (!event->isAutoRepeat()) moveSelectionToTrash();  // a held key acts once
        return;
    }
    if (event->key() == Qt::Key_Space) {
        if (!selection_.activeID) return;
        event->accept();
        if (!event->isAutoRepeat()) toggleQuickLookForActiveEntry();
        return;
    }
    // Ctrl+O and Ctrl+Down open the one selected entry.
    if ((event->key() == Qt::Key_O || event->key() == Qt::Key_Down) && modifiers == Qt::ControlModifier) {
        event->accept();
        if (selection_.ids.size() != 1) return;
        if (auto entry = entryWithID(*selection_.ids.begin())) openEntry(*entry);
        return;
    }
    const auto ids = visibleSelectionIDs();
    if (event->key() == Qt::Key_A && (event->modifiers() & Qt::ControlModifier)) {
        event->accept();
        const auto before = selection_.ids;
        selection_.selectAll(ids);
        selectionIDsChanged(before);
        browser_->viewport()->update();
        return;
    }
    if (event->key() == Qt::Key_I && modifiers == Qt::ControlModifier) {
        event->accept();
        if (selection_.activeID)
            if (auto entry = entryWithID(*selection_.activeID))
                showInfo(entry->isFolder() ? browser::BrowserInfoTarget{entry->folderPath()}
                                           : browser::BrowserInfoTarget{entry->item()});
        return;
    }
    std::optional<BrowserArrow> arrow;
    switch (event->key()) {
        case Qt::Key_Up: arrow = BrowserArrow::up; break;
        case Qt::Key_Down: arrow = BrowserArrow::down; break;
        case Qt::Key_Left: arrow = BrowserArrow::left; break;
        case Qt::Key_Right: arrow = BrowserArrow::right; break;
        default: break;
    }
    if (!arrow || modifiers != Qt::NoModifier) return;  // arrows never extend a selection
    event->accept();
    if (!selection_.activeID && !ids.empty()) {
        const auto before = selection_.ids;
        selection_.select(ids.front(), ids);
        selectionIDsChanged(before);
        browser_->viewport()->update();
        return;
    }
    moveActiveAndReveal(*arrow);
}

void FilesGalleryView::selectionIDsChanged(const std::set<std::string>& before) {
    // Another selection: a pending rename is dropped and the information cards close.
    if (selection_.ids == before) return;
    cancelPendingInlineRename();
    for (auto* card : infoCards_) card->deleteLater();
    infoCards_.clear();
}

void FilesGalleryView::moveActiveAndReveal(BrowserArrow arrow) {
    const auto ids = visibleSelectionIDs();
    const auto before = selection_.ids;
    const auto index = selection_.moveActive(arrow, ids, state_.viewMode() == FilesViewMode::list, columns_);
    selectionIDsChanged(before);
    browser_->viewport()->update();
    if (!index) return;
    revealRequest_ = browser::BrowserRevealRequest::make(*index);
    browser_->reveal(*revealRequest_);
    if (shell_.isQuickLookVisible()) quickLookActiveEntry();  // the preview follows the active entry
}

std::optional<VisibleEntry> FilesGalleryView::entryWithID(const std::string& selectionID) {
    for (const auto& entry : visibleEntries())
        if (entry.selectionID() == selectionID) return entry;
    return std::nullopt;
}

std::vector<std::string> FilesGalleryView::selectedManagedPaths() {
    std::vector<std::string> folders, files;
    for (const auto& entry : visibleEntries()) {
        if (!selection_.ids.count(entry.selectionID())) continue;
        (entry.isFolder() ? folders : files).push_back(entry.orderKey());
    }
    folders.insert(folders.end(), files.begin(), files.end());
    return folders;
}

// MARK: Quick Look, delayed rename, reveal

void FilesGalleryView::toggleQuickLookForActiveEntry() {
    if (!selection_.activeID) return;
    const auto entry = entryWithID(*selection_.activeID);
    if (!entry) return;
    QPointer<FilesGalleryView> self(this);
    shell_.toggleQuickLook(entry->orderKey(), true, [self](tessaril::BrowserArrow arrow) {
        if (self) self->moveActiveAndReveal(browserArrow(arrow));
    });
}

void FilesGalleryView::quickLookActiveEntry() {
    if (!selection_.activeID) return;
    const auto entry = entryWithID(*selection_.activeID);
    if (!entry) return;
    const auto url = shell_.managedFileURL(entry->orderKey());
    if (!url) return;
    QPointer<FilesGalleryView> self(this);
    shell_.showQuickLook(*url, [self](tessaril::BrowserArrow arrow) {
        if (self) self->moveActiveAndReveal(browserArrow(arrow));
    });
}

void FilesGalleryView::quickLookEntry(const std::string& selectionID, bool isMultiSelection) {
    if (!isMultiSelection) {
        if (!selection_.ids.count(selectionID)) selectEntry(selectionID);
        browser_->setFocus(Qt::OtherFocusReason);
    }
    quickLookActiveEntry();
}

void FilesGalleryView::renameAfterClickDelay(const std::string& selectionID, int delayMilliseconds) {
    cancelPendingInlineRename();
    pendingInlineRenameID_ = selectionID;
    pendingInlineRename_->start(std::max(0, delayMilliseconds));
}

bool FilesGalleryView::hasPendingInlineRename() const { return pendingInlineRename_->isActive(); }

void FilesGalleryView::cancelPendingInlineRename() {
    if (pendingInlineRename_) pendingInlineRename_->stop();
    pendingInlineRenameID_.reset();
}

void FilesGalleryView::schedulePendingReveal() {
    if (!isActive_ || !shell_.fileBrowserRevealItemID()) return;
    if (usesManualOrder() && manualOrderLoadedDirectory_ != shell_.currentDirectory()) return;
    QPointer<FilesGalleryView> self(this);
    const std::string id = *shell_.fileBrowserRevealItemID();
    QTimer::singleShot(0, this, [self, id] {
        if (self) self->revealRequestedFile(id);
    });
}

void FilesGalleryView::revealRequestedFile(const std::string& itemID) {
    if (!isActive_ || isManualOrderLoading()) return;
    if (shell_.fileBrowserRevealItemID() != itemID) return;
    const auto ids = visibleSelectionIDs();
    const auto found = std::find(ids.begin(), ids.end(), "file:" + itemID);
    if (found == ids.end()) return;  // stays pending until the file is listed
    selection_.select(*found, ids);
    revealRequest_ = browser::BrowserRevealRequest::make(int(found - ids.begin()));
    browser_->reveal(*revealRequest_);
    browser_->viewport()->update();
    browser_->setFocus(Qt::OtherFocusReason);
    shell_.fileBrowserRevealItemID = std::nullopt;
}

void FilesGalleryView::beginInlineRename(const std::string& selectionID) {
    const auto& entries = visibleEntries();
    auto it = std::find_if(entries.begin(), entries.end(), [&](const VisibleEntry& e) { return e.selectionID() == selectionID; });
    if (it == entries.end()) return;
    const VisibleEntry entry = *it;
    selectEntry(selectionID);
    inlineRenameID_ = selectionID;
    QString extension;
    if (entry.isFolder()) {
        inlineRenameDraft_ = qs(lastPathComponent(entry.folderPath()));
    } else {
        inlineRenameDraft_ = qs(baseName(entry.item()));
        extension = qs(entry.item().dottedExtension());
    }
    renameField_->setAlignment(state_.viewMode() == FilesViewMode::grid ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
    renameField_->setText(inlineRenameDraft_);
    renameField_->selectAll();
    renameExtension_->setText(extension);
    renameExtension_->setVisible(!extension.isEmpty());
    renameField_->show();
    placeRenameField();
    renameField_->setFocus();
}

void FilesGalleryView::placeRenameField() {
    if (!inlineRenameID_) return;
    const auto index = listedIndex(*inlineRenameID_);
    if (!index) return;
    const QRect cell = browser_->cellRectInViewport(*index);
    if (state_.viewMode() == FilesViewMode::grid) {
        renameField_->setGeometry(cell.left(), cell.top() + kThumbnailHeight + 6, cell.width(), 24);
        renameExtension_->setGeometry(cell.left(), cell.top() + kThumbnailHeight + 32, cell.width(), 16);
    } else {
        renameField_->setGeometry(cell.left() + 50, cell.top() + 8, std::min(240, cell.width() / 2), 24);
        renameExtension_->setGeometry(cell.left() + 50 + std::min(240, cell.width() / 2) + 4, cell.top() + 8, 60, 24);
    }
}

void FilesGalleryView::commitInlineRename() {
    if (!inlineRenameID_) return;
    const std::string id = *inlineRenameID_;
    const QString name = renameField_->text().trimmed();
    inlineRenameID_.reset();
    renameField_->hide();
    renameExtension_->hide();
    browser_->setFocus();
    if (name.isEmpty()) return;
    for (const auto& entry : visibleEntries()) {
        if (entry.selectionID() != id) continue;
        if (!shell_.store) return;
        if (entry.isFolder()) {
            if (name.toStdString() == lastPathComponent(entry.folderPath())) return;
            shell_.renameDirectory(entry.folderPath(), name.toStdString(), shell_.store);
        } else {
            if (name.normalized(QString::NormalizationForm_C) == qs(baseName(entry.item())).normalized(QString::NormalizationForm_C))
                return;
            shell_.renameItem(entry.item(), name.toStdString(), shell_.store);
        }
        return;
    }
}

void FilesGalleryView::cancelInlineRename() {
    inlineRenameID_.reset();
    renameField_->hide();
    renameExtension_->hide();
}

bool FilesGalleryView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == renameField_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape) {
            cancelInlineRename();
            browser_->setFocus();
            return true;
        }
        // Return commits here and goes no further: passed on, the browser would take it as a new rename.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            commitInlineRename();
            return true;
        }
    }
    if (watched == renameField_ && event->type() == QEvent::FocusOut && inlineRenameID_) {
        QTimer::singleShot(0, this, [this] {
            if (inlineRenameID_ && !renameField_->hasFocus()) commitInlineRename();
        });
    }
    return QWidget::eventFilter(watched, event);
}

void FilesGalleryView::moveSelectionToTrash() {
    // Folders first, then files, each in display order: one trash call for the whole selection.
    const auto paths = selectedManagedPaths();
    if (paths.empty()) return;
    shell_.moveToTrashShowingErrors(paths, [](std::vector<std::string>) {});
}

void FilesGalleryView::openEntry(const VisibleEntry& entry) {
    if (entry.isFolder()) {
        shell_.openDirectory(entry.folderPath());
        return;
    }
    shell_.openItem(entry.item());
}

// MARK: drops

bool FilesGalleryView::acceptExternalDrop(const QMimeData& data) {
    if (!shell_.store) return false;
    std::vector<fs::path> files;
    for (const QUrl& url : data.urls())
        if (url.isLocalFile()) files.push_back(url.toLocalFile().toStdString());
    const std::string folder = shell_.currentDirectory();
    if (!files.empty()) {
        shell_.importDroppedItems(files, folder, {}, fs::path());
        return true;
    }
    // A browser's picture: no file behind it, only the image data (and a web address).
    if (!data.hasImage()) return false;
    const QImage image = qvariant_cast<QImage>(data.imageData());
    if (image.isNull()) return false;
    std::string pattern = (fs::temp_directory_path() / "tessaril-drop-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return false;  // 0700, private in the shared /tmp
    const fs::path staging(pattern);
    QString name = QStringLiteral("image.png");
    for (const QUrl& url : data.urls()) {
        const QString last = url.fileName();
        if (!last.isEmpty()) name = QFileInfo(last).completeBaseName() + QStringLiteral(".png");
    }
    const fs::path file = staging / name.toStdString();
    if (!image.save(QString::fromStdString(file.string()), "PNG")) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return false;
    }
    shell_.importDroppedItems({file}, folder, {}, staging);
    return true;
}

void FilesGalleryView::dragEnterEvent(QDragEnterEvent* event) {
    if (isInternalDrag(event->mimeData())) {
        updateInternalDrag(event->position().toPoint());
        event->setDropAction(Qt::CopyAction);
        event->accept();
        return;
    }
    clearDragTargets();
    if (event->mimeData()->hasUrls() || event->mimeData()->hasImage()) event->acceptProposedAction();
}

void FilesGalleryView::dragMoveEvent(QDragMoveEvent* event) {
    if (isInternalDrag(event->mimeData())) {
        // Accepted everywhere on the page so that the targets follow the pointer; a drop with no target is
        // refused then.
        updateInternalDrag(event->position().toPoint());
        event->setDropAction(Qt::CopyAction);
        event->accept();
        return;
    }
    if (event->mimeData()->hasUrls() || event->mimeData()->hasImage()) event->acceptProposedAction();
}

void FilesGalleryView::dragLeaveEvent(QDragLeaveEvent* event) {
    clearDragTargets();
    QWidget::dragLeaveEvent(event);
}

void FilesGalleryView::dropEvent(QDropEvent* event) {
    if (isInternalDrag(event->mimeData())) {
        updateInternalDrag(event->position().toPoint());
        const auto folder = dropTargetFolder_;
        const auto target = reorderTarget_;
        const auto tag = pendingQuickTagDrop_ ? std::nullopt : dropTargetTagID_;
        const std::vector<std::string> paths = dragSession_.managedPaths;
        const std::vector<std::string> fileIDs = dragSession_.fileItemIDs;
        clearDragTargets();
        dragSession_.clear();
        bool done = false;
        if (tag)
            done = handleTagDrop(fileIDs, *tag);
        else if (folder)
            done = handleFolderDrop(paths, *folder);
        else if (target)
            done = handleReorderDrop(paths, target->managedPath, target->before);
        if (done) {
            event->setDropAction(Qt::CopyAction);
            event->accept();
        } else {
            event->ignore();
        }
        return;
    }
    if (acceptExternalDrop(*event->mimeData())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

bool FilesGalleryView::isInternalDrag(const QMimeData* data) const {
    return data && !dragSession_.managedPaths.empty() && data->hasFormat(kManagedItemsMimeType);
}

std::map<std::string, std::string> FilesGalleryView::pathsBySelectionID() {
    std::map<std::string, std::string> paths;
    for (const auto& entry : visibleEntries()) paths.emplace(entry.selectionID(), entry.orderKey());
    return paths;
}

bool FilesGalleryView::updateInternalDrag(const QPoint& pagePoint) {
    const QPointF pointer = QPointF(browser_->viewport()->mapFrom(this, pagePoint) + browser_->contentOffset());
    const bool isGrid = state_.viewMode() == FilesViewMode::grid;
    const bool reordering = !shell_.hasActiveItemFilter();
    std::map<std::string, QRectF> contextFrames, folderFrames;
    for (const auto& [id, frame] : browser_->reportedFrames()) {
        contextFrames.emplace(id, QRectF(frame));
        if (id.rfind("folder:", 0) == 0) folderFrames.emplace(id.substr(7), QRectF(frame));
    }
    const std::vector<std::string> paths = dragSession_.managedPaths;
    // Files only (never a folder) may be dropped onto a tag of the open tag panel.
    std::optional<std::string> tag;
    if (tagPanel_->isVisible() && !paths.empty() && dragSession_.fileItemIDs.size() == paths.size()) {
        const QPoint inPanel = tagPanel_->mapFrom(this, pagePoint);
        for (const auto& [id, frame] : tagPanel_->chipFrames())
            if (frame.contains(inPanel)) tag = id;
    }
    if (!pendingQuickTagDrop_ && tag != dropTargetTagID_) {
        dropTargetTagID_ = tag;
        updateTagHighlight();
    }
    if (tag) {
        if (dropTargetFolder_ || reorderTarget_) {
            dropTargetFolder_.reset();
            reorderTarget_.reset();
            shownGap_ = {};
            browser_->viewport()->update();
        }
        return true;
    }
    std::optional<std::string> folder;
    if (!paths.empty())
        folder = browser::browserFolderTarget(folderFrames, reordering, isGrid, pointer, [&](const std::string& path) {
            return canMoveDroppedPaths(paths, path);
        });
    std::optional<browser::BrowserReorderTarget> target;
    const auto listed = pathsBySelectionID();
    std::set<std::string> dragged(paths.begin(), paths.end());
    bool fromListing = !dragged.empty();
    std::set<std::string> listedPaths;
    for (const auto& [id, path] : listed) listedPaths.insert(path);
    for (const auto& path : dragged) fromListing = fromListing && listedPaths.count(path);
    if (!folder && reordering && fromListing)
        target = browser::browserReorderTarget(contextFrames, isGrid, listed, dragged, pointer);
    if (folder != dropTargetFolder_ || target != reorderTarget_) {
        dropTargetFolder_ = folder;
        reorderTarget_ = target;
        shownGap_ = reorderGap();
        browser_->viewport()->update();
    }
    return folder || target;
}

void FilesGalleryView::clearDragTargets() {
    if (!pendingQuickTagDrop_ && dropTargetTagID_) {  // a tag awaiting confirmation stays lit
        dropTargetTagID_.reset();
        updateTagHighlight();
    }
    if (!dropTargetFolder_ && !reorderTarget_) return;
    dropTargetFolder_.reset();
    reorderTarget_.reset();
    shownGap_ = {};
    browser_->viewport()->update();
}

ReorderGap FilesGalleryView::reorderGap() {
    if (!reorderTarget_) return {};
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& entry : visibleEntries()) entries.emplace_back(entry.selectionID(), entry.orderKey());
    std::map<std::string, QRectF> frames;
    for (const auto& [id, frame] : browser_->reportedFrames()) frames.emplace(id, QRectF(frame));
    return files::reorderGap(entries, {dragSession_.managedPaths.begin(), dragSession_.managedPaths.end()}, frames,
                             reorderTarget_->selectionID, reorderTarget_->before,
                             state_.viewMode() == FilesViewMode::grid);
}

void FilesGalleryView::paintReorderGap(QPainter& painter, const QPoint& contentOffset) {
    const auto& gap = shownGap_;
    if (!gap.frame) return;
    // A soft glow of the accent colour: an ellipse filling the gap, stretched a little along the gap's length.
    QRectF frame = gap.frame->translated(-QPointF(contentOffset));
    const bool isGrid = state_.viewMode() == FilesViewMode::grid;
    const QPointF centre = frame.center();
    frame.setSize(QSizeF(frame.width() * (isGrid ? 1.0 : 1.2), frame.height() * (isGrid ? 1.35 : 1.0)));
    frame.moveCenter(centre);
    const double m = std::max(frame.width(), frame.height());
    QRadialGradient glow(QPointF(0, 0), m * 0.5);
    const QColor accent = palette::accent();
    glow.setColorAt(0, palette::withOpacity(accent, 0.65));
    glow.setColorAt(0.25, palette::withOpacity(accent, 0.36));
    glow.setColorAt(0.6, palette::withOpacity(accent, 0.08));
    glow.setColorAt(1, palette::withOpacity(accent, 0));
    painter.save();
    painter.translate(centre);
    painter.scale(frame.width() / m, frame.height() / m);
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawEllipse(QPointF(0, 0), m * 0.5, m * 0.5);
    painter.restore();
}

bool FilesGalleryView::canMoveDroppedPaths(const std::vector<std::string>& paths, const std::string& folderPath) const {
    if (!shell_.dragExportRootURL) return false;
    const auto valid = library::resolveInboxPaths(paths, *shell_.dragExportRootURL, {folderPath});
    return std::find(valid.begin(), valid.end(), folderPath) != valid.end();
}

bool FilesGalleryView::handleFolderDrop(const std::vector<std::string>& paths, const std::string& folderPath) {
    shell_.moveItemsToFolder(paths, folderPath);
    selection_ = {};
    browser_->viewport()->update();
    return true;
}

std::unique_ptr<QMimeData> FilesGalleryView::prepareDrag(int index) {
    const auto& entries = visibleEntries();
    if (index < 0 || size_t(index) >= entries.size()) return nullptr;
    const VisibleEntry entry = entries[size_t(index)];
    std::vector<std::string> paths;
    if (selection_.ids.count(entry.selectionID())) {
        for (const auto& other : entries)
            if (selection_.ids.count(other.selectionID())) paths.push_back(other.orderKey());
    } else {
        paths.push_back(entry.orderKey());
    }
    dragSession_.managedPaths = paths;
    dragSession_.fileItemIDs.clear();
    std::map<std::string, std::string> fileIDs;
    for (const auto& other : entries)
        if (!other.isFolder()) fileIDs.emplace(other.orderKey(), other.item().id);
    for (const auto& path : paths)
        if (auto it = fileIDs.find(path); it != fileIDs.end()) dragSession_.fileItemIDs.push_back(it->second);
    // Leaving the application exports the one file (or folder) under the pointer.
    const auto url = shell_.managedFileURL(entry.orderKey());
    if (!url) return nullptr;
    auto drag = std::make_shared<GraphTrashDrag>(window(), paths, [this, paths] {
        shell_.moveToTrashShowingErrors(paths, [](std::vector<std::string>) {});
    });
    drag->canExport = true;
    drag->canCollect = false;
    drag->previewOpacity = 1;
    GraphTrashDrag::current() = drag;
    return std::unique_ptr<QMimeData>(
        makeGraphTrashMimeData(drag->token(), QUrl::fromLocalFile(QString::fromStdString(url->string()))));
}

QPixmap FilesGalleryView::dragPreview(int index, int count) {
    const auto& entries = visibleEntries();
    if (index < 0 || size_t(index) >= entries.size()) return {};
    const VisibleEntry& entry = entries[size_t(index)];
    const int layers = std::min(std::max(count, 1), 3);
    const QSize art(132, 154);
    const int pad = 12;
    const qreal ratio = devicePixelRatioF();
    const QSize size(art.width() + 2 * pad + 5 * (layers - 1) + 12, art.height() + 2 * pad + 5 * (layers - 1) + 12);
    // Drawn whole at full strength, then laid down at 0.7 so that the layers do not show through each other.
    QImage stack(size * ratio, QImage::Format_ARGB32_Premultiplied);
    stack.setDevicePixelRatio(ratio);
    stack.fill(Qt::transparent);
    QPainter painter(&stack);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    const int top = pad + 12 + 5 * (layers - 1);
    std::optional<QImage> picture;
    if (!entry.isFolder()) picture = thumbnails_->image(entry.item());
    const QString name = entry.isFolder() ? qs(lastPathComponent(entry.folderPath())) : qs(entry.item().name);
    // Deeper layers to the right and above; layer 0 in front.
    for (int i = layers - 1; i >= 0; --i) {
        const QRect frame(pad + 5 * i, top - 5 * i, art.width(), art.height());
        if (entry.isFolder()) {
            paintFolderArtwork(painter, QRect(frame.left(), frame.top() + (frame.height() - 132) / 2, 132, 132));
            continue;
        }
        QRect target = frame.adjusted(8, 4, -8, -4);
        if (picture) {
            const QSize fitted = picture->size().scaled(frame.size(), Qt::KeepAspectRatio);
            target = QRect(frame.center() - QPoint(fitted.width() / 2, fitted.height() / 2), fitted);
        }
        painter.setPen(QPen(palette::themeBorderColor(), 1));
        painter.setBrush(palette::themeChromeColor());
        painter.drawRoundedRect(target, 6, 6);
        if (picture)
            painter.drawImage(target, *picture);
        else
            systemFileIcon(name, std::nullopt).paint(&painter, target.adjusted(20, 30, -20, -30));
    }
    if (count >= 2) {
        painter.setFont(uiFont(11, QFont::Bold));
        const QString badge = QString::number(count);
        const int side = std::max(painter.fontMetrics().horizontalAdvance(badge), painter.fontMetrics().height()) + 10;
        const QPoint corner(pad + art.width() + 5 * (layers - 1), top - 5 * (layers - 1));
        const QRect circle(corner.x() + 10 - side, corner.y() - 10, side, side);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(235, 64, 52));
        painter.drawEllipse(circle);
        painter.setPen(Qt::white);
        painter.drawText(circle, Qt::AlignCenter, badge);
    }
    painter.end();
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter out(&pixmap);
    out.setOpacity(0.7);
    out.drawImage(QPoint(0, 0), stack);
    out.end();
    return pixmap;
}

void FilesGalleryView::startDrag(int index) {
    if (GraphTrashDrag::current()) return;  // another drag of the app is under way
    auto data = prepareDrag(index);
    if (!data) return;
    auto drag = GraphTrashDrag::current();
    const int count = int(dragSession_.managedPaths.size());
    auto* qdrag = new QDrag(this);
    const QPixmap preview = dragPreview(index, count);
    qdrag->setPixmap(preview);
    const QSizeF size = preview.deviceIndependentSize();
    qdrag->setHotSpot(QPoint(int(size.width() * 0.35), int(size.height() * 0.6)));
    qdrag->setMimeData(data.release());
    // Other applications may copy a vault file, never take it away; drops within the page act on the session.
    qdrag->exec(Qt::CopyAction);
    if (drag) drag->ended();
    clearDragTargets();
}

// MARK: painting

void FilesGalleryView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette::themeChromeColor());
    for (QLabel* label : {title_, count_, emptyTitle_, emptyMessage_, loadingLabel_}) {
        QPalette colours = label->palette();
        const bool secondary = label == count_ || label == emptyMessage_ || label == loadingLabel_;
        colours.setColor(QPalette::WindowText, secondary ? palette::secondaryText() : palette::primaryText());
        label->setPalette(colours);
    }
}

void FilesGalleryView::paintCell(QPainter& painter, int index, const QRect& slot, bool hovered) {
    const auto& entries = visibleEntries();
    if (size_t(index) >= entries.size()) return;
    const VisibleEntry& entry = entries[size_t(index)];
    // The neighbours of a reorder gap in the grid step aside.
    const QRect cell = state_.viewMode() == FilesViewMode::grid ? slot.translated(shownGap_.shift(entry.selectionID()), 0) : slot;
    const bool dropTarget = entry.isFolder() && dropTargetFolder_ == entry.folderPath();
    const bool selected = selection_.ids.count(entry.selectionID()) > 0;
    const bool renaming = inlineRenameID_ == entry.selectionID();
    const QString name = entry.isFolder() ? qs(lastPathComponent(entry.folderPath())) : qs(entry.item().name);
    std::optional<QImage> picture;
    if (!entry.isFolder()) picture = thumbnails_->image(entry.item());
    const QIcon icon = entry.isFolder() ? QIcon() : systemFileIcon(name, std::nullopt);
    QString detail;
    if (entry.isFolder()) {
        const auto sizes = shell_.directorySizeCache();
        auto it = sizes.find(entry.folderPath());
        detail = it != sizes.end() && it->second.byteCount && !it->second.isPending ? byteCountText(*it->second.byteCount)
                                                                                  : QStringLiteral("…");
    } else {
        detail = byteCountText(entry.item().sizeBytes);
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (state_.viewMode() == FilesViewMode::list) {
        if (dropTarget) {
            painter.setPen(QPen(palette::accent(), 2));
            painter.setBrush(palette::withOpacity(palette::accent(), 0.16));
            painter.drawRoundedRect(cell.adjusted(1, 2, -1, -2), 6, 6);
        } else if (selected || hovered) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(selected ? palette::withOpacity(palette::accent(), 0.22) : palette::themeSelectionColor());
            painter.drawRoundedRect(cell.adjusted(0, 2, 0, -2), 6, 6);
        }
        // Padding 12, the artwork in 26 × 28, the name taking the free width, then the columns, 12 apart.
        const QRect iconRect(cell.left() + 12, cell.center().y() - 14, 26, 28);
        if (entry.isFolder()) {
            paintFolderArtwork(painter, QRect(iconRect.left(), iconRect.top() + 1, 26, 26));
        } else if (picture) {
            const QSize fitted = picture->size().scaled(iconRect.size(), Qt::KeepAspectRatio);
            painter.drawImage(QRect(iconRect.center() - QPoint(fitted.width() / 2, fitted.height() / 2), fitted), *picture);
        } else {
            icon.paint(&painter, iconRect);
        }
        const bool showsLocation = shell_.hasActiveItemFilter();
        QString columns[3];
        if (entry.isFolder()) {
            columns[0] = text("文件夹");
            columns[2] = detail;
        } else {
            const VaultItem& item = entry.item();
            columns[0] = item.fileExtension.empty() ? text("文件") : qs(item.fileExtension).toUpper();
            if (showsLocation) {
                columns[1] = qs(parentPath(item.managedPath));
            } else {
                const auto modified = QDateTime::fromMSecsSinceEpoch(item.fileModifiedAt.value_or(item.updatedAt));
                columns[1] = QLocale(qs(L10n::currentLanguageCode())).toString(modified, QLocale::ShortFormat);
            }
            columns[2] = qs(L10n::byteCountString(item.sizeBytes));
        }
        int right = cell.left() + cell.width() - 12;
        painter.setFont(uiFont(12));
        painter.setPen(palette::secondaryText());
        for (int k = 2; k >= 0; --k) {
            const int width = listColumnWidths[k];
            const QRect box(right - width, cell.top(), width, cell.height());
            painter.drawText(box, Qt::AlignVCenter | Qt::AlignLeft,
                             painter.fontMetrics().elidedText(columns[k], Qt::ElideMiddle, width));
            right -= width + 12;
        }
        painter.setFont(browser::filenameFont());
        painter.setPen(palette::primaryText());
        const int nameLeft = iconRect.right() + 1 + 12;
        const QRect nameRect(nameLeft, cell.top(), right - nameLeft, cell.height());  // `right`: 12 before the columns
        if (!renaming)
            painter.drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft,
                             painter.fontMetrics().elidedText(name, Qt::ElideMiddle, nameRect.width()));
        return;
    }
    // Grid tile: the picture (or icon) on top, the name below in up to two lines, the size under it.
    const QRect art(cell.left(), cell.top(), cell.width(), kThumbnailHeight);
    if (dropTarget) {
        painter.setPen(QPen(palette::accent(), 2));
        painter.setBrush(palette::withOpacity(palette::accent(), 0.16));
        painter.drawRoundedRect(art.adjusted(-6, -6, 6, 6), 10, 10);
    } else if (selected || hovered) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette::themeSelectionColor());
        painter.drawRoundedRect(art.adjusted(-6, -6, 6, 6), 10, 10);
    }
    if (picture) {
        const QSize fitted = picture->size().scaled(art.size() - QSize(8, 8), Qt::KeepAspectRatio);
        const QRect target(art.center() - QPoint(fitted.width() / 2, fitted.height() / 2), fitted);
        QPainterPath clip;
        clip.addRoundedRect(target, 6, 6);
        painter.save();
        painter.setClipPath(clip);
        painter.drawImage(target, *picture);
        painter.restore();
        painter.setPen(QPen(palette::themeBorderColor(), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(target, 6, 6);
    } else {
        const int side = entry.isFolder() ? 112 : 88;
        const QRect square(art.center() - QPoint(side / 2, side / 2), QSize(side, side));
        if (entry.isFolder())
            paintFolderArtwork(painter, square);
        else
            icon.paint(&painter, square);
    }
    // Reading progress of a document of this version: a thin bar under the picture.
    if (!entry.isFolder() && browser::showsReadingDecoration(entry.item().fileExtension)) {
        const auto progress = shell_.readingProgress();
        auto it = progress.find(entry.item().id);
        if (it != progress.end() && it->second.contentVersion == entry.item().contentVersion) {
            const QRectF bar(art.center().x() - art.width() * 0.3, art.bottom() - 3, art.width() * 0.6, 5);
            painter.setPen(Qt::NoPen);
            painter.setBrush(palette::withOpacity(palette::secondaryText(), 0.22));
            painter.drawRoundedRect(bar, 2.5, 2.5);
            painter.setBrush(palette::accent());
            painter.drawRoundedRect(QRectF(bar.topLeft(), QSizeF(bar.width() * browser::readingProgressFraction(it->second), 5)),
                                    2.5, 2.5);
        }
    }
    const QRect label(cell.left(), art.bottom() + 6, cell.width(), 40);
    if (!renaming) browser::paintFilenameLabel(painter, label, name, selected);
    if (renaming) return;  // the field and its extension take the label's place
    painter.setFont(uiFont(11));
    painter.setPen(palette::secondaryText());
    painter.drawText(QRect(cell.left(), label.bottom() + 2, cell.width(), 16), Qt::AlignHCenter | Qt::AlignTop, detail);
}

void registerFilesPage() {
    registerFilesPageActions();
    registerPageView(AppPageID::files, [](AppShellState& shell, QWidget* parent) -> QWidget* {
        // One page state for the window's lifetime: the page's choices outlive the page view.
        static FilesPageState state(platform::SettingsStore::standard());
        return new FilesGalleryView(shell, state, parent);
    });
}

}  // namespace tessaril::ui::files
