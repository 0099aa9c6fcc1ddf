#include "ui/files/FilesGalleryView.hpp"

#include <QGraphicsOpacityEffect>
#include <QVariantAnimation>

#include <unordered_set>

#include "ui/files/FilesPrewarm.hpp"

#include "app/AppMenus.hpp"
#include "app/PlainMessageText.hpp"

#include <QApplication>
#include <QDateTime>
#include <QDrag>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QDialog>
#include <QPushButton>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>
#include <cstdlib>
#include <unistd.h>

#include "app/library/LibraryValues.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/OpenWith.hpp"
#include "thumbnails/ThumbnailKinds.hpp"
#include "ui/browser/BrowserInfoCard.hpp"
#include "ui/browser/BrowserInlineRename.hpp"
#include "ui/browser/ContentViewportEdgeFade.hpp"
#include "ui/browser/CachedThumbnailView.hpp"
#include "ui/browser/FileBrowserListHeader.hpp"
#include "ui/browser/FilenameLabel.hpp"
#include "ui/browser/QuickFavoriteButton.hpp"
#include "ui/browser/VirtualFileBrowser.hpp"
#include "ui/files/BrowserMenuControls.hpp"
#include "ui/files/FilesPageActions.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/FileIconView.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/SymbolView.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/GraphTrashDrag.hpp"
#include "ui/files/FilesGalleryView_impl.hpp"
#include "ui/files/FilesHeaderRow.hpp"
#include "ui/sharing/ShareViews.hpp"  // sharing ui

namespace tessaril::ui::files {

namespace fs = std::filesystem;
using browser::BrowserArrow;
using browser::FilesViewMode;
using namespace detail;

namespace {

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
    : QWidget(parent), shell_(shell), state_(state), openWithCache_(*shell.libraryClock) {
    setObjectName("page.files");
    shellGuard_ = &shell_;
    setAcceptDrops(true);
    // Connected before every other slot of this page, so that whatever runs on a change sees the new listing.
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (isListingInput(name)) listingDirty_ = true;
    });
    connect(&state_, &FilesPageState::changed, this, [this] { listingDirty_ = true; });
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column_ = column;

    // The tag panel, open while the top bar's tag button says so, above the header row.
    tagPanel_ = new TagFilterInlinePanel(shell_, this);
    tagPanel_->setVisible(searchFacet(shell_).state().isTagFilterPanelExpanded);
    column->addWidget(tagPanel_);
    // It comes down from the top edge as it fades in, and goes back up as it fades out.
    tagPanelMotion_ = new QVariantAnimation(this);
    tagPanelMotion_->setDuration(220);
    tagPanelMotion_->setEasingCurve(easeInOutCurve());
    connect(tagPanelMotion_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { applyTagPanelPresence(value.toDouble()); });

    // Header row: breadcrumb or filter summary, the view-mode and sort controls, trash, import status.
    headerRow_ = new FilesHeaderRow(shell_, this);
    viewModeControl_ = headerRow_->viewModeControl();
    connect(viewModeControl_, &ViewModeMenuControl::modeChosen, this, [this](FilesViewMode mode) { state_.setViewMode(mode); });
    sortControl_ = headerRow_->sortControl();
    connect(sortControl_, &FileSortMenuControl::fieldChosen, this,
            [this](FileBrowserSortField field) { state_.selectSortField(field); });
    connect(headerRow_, &FilesHeaderRow::emptyMiddleClicked, this, &FilesGalleryView::clearSelection);
    connect(headerRow_, &FilesHeaderRow::trashRequested, this, &FilesGalleryView::moveSelectionToTrash);
    // 4 points between the open tag panel, the header row and the content; none while the panel is closed.
    column->addSpacing(0);
    column->addWidget(headerRow_);
    column->addSpacing(0);

    // Above the list's rows, scrolling with them: the column titles, which sort by their column.
    listHeader_ = new browser::FileBrowserListHeader(this);
    connect(listHeader_, &browser::FileBrowserListHeader::sortRequested, this, [this](int index) {
        if (auto field = sortFieldForListHeaderIndex(index)) state_.selectSortField(*field);
    });

    browser_ = new browser::VirtualFileBrowser(this);
    browser_->setObjectName("files.browser");
    browser_->setAccessibleName(text("文件"));
    browser_->setGridItemHeight(kGridItemHeight);
    browser_->setGridHitCornerRadius(kTileCornerRadius);  // a tile is hit within its rounded shape
    browser_->setHeaderHeight(kHeaderHeight);
    browser_->setHeaderWidget(listHeader_);
    // Every change of the selection repaints the cells: the header's trash button follows it there.
    browser_->viewport()->installEventFilter(this);
    column->addWidget(browser_, 1);

    emptyState_ = new QWidget(this);
    emptyState_->setObjectName("files.emptyState");
    auto* emptyColumn = new QVBoxLayout(emptyState_);
    emptyColumn->addStretch(1);
    // The symbol of the state: the filter's while filters hide everything, a new document's otherwise.
    emptyFilterSymbol_ = new SymbolView("line.3.horizontal.decrease.circle", 40, [] { return palette::secondaryText(); },
                                        QSize(56, 56), emptyState_);
    emptyFilterSymbol_->setObjectName("files.emptySymbol.filter");
    emptyFilesSymbol_ = new SymbolView("doc.badge.plus", 40, [] { return palette::secondaryText(); }, QSize(56, 56),
                                       emptyState_);
    emptyFilesSymbol_->setObjectName("files.emptySymbol.files");
    emptyColumn->addWidget(emptyFilterSymbol_, 0, Qt::AlignHCenter);
    emptyColumn->addWidget(emptyFilesSymbol_, 0, Qt::AlignHCenter);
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

    // While the folder's manual order is read: a turning indicator with its label, centred.
    loading_ = new QWidget(this);
    loading_->setObjectName("files.loading");
    auto* loadingColumn = new QVBoxLayout(loading_);
    loadingColumn->addStretch(1);
    loadingColumn->addWidget(new BusySpinner(loading_), 0, Qt::AlignHCenter);
    loadingLabel_ = new QLabel(text("正在读取手动排序…"), loading_);
    loadingLabel_->setObjectName("files.loadingLabel");
    loadingLabel_->setAlignment(Qt::AlignCenter);
    loadingColumn->addWidget(loadingLabel_);
    loadingColumn->addStretch(1);
    column->addWidget(loading_, 1);

    // The content blends into the page at its four edges; the fade lies under the page's controls.
    edgeFade_ = new browser::ContentViewportEdgeFade(browser_->viewport());
    renameView_ = new browser::BrowserInlineRenameView(browser_->viewport());
    renameView_->setObjectName("files.rename");
    renameField_ = renameView_->field();
    renameField_->setObjectName("files.renameField");
    renameField_->setAccessibleName(text("重命名"));
    renameView_->extensionLabel()->setObjectName("files.renameExtension");
    connect(renameField_, &QPlainTextEdit::textChanged, this, [this] {
        inlineRenameDraft_ = renameField_->text();
        if (inlineRenameID_) placeRenameField();
    });
    connect(renameView_, &browser::BrowserInlineRenameView::commitRequested, this, [this] {
        if (inlineRenameID_) commitInlineRename();  // a commit after the rename ended is ignored
    });
    connect(renameView_, &browser::BrowserInlineRenameView::cancelRequested, this, [this] {
        if (!inlineRenameID_) return;
        cancelInlineRename();
        browser_->setFocus();
    });
    favoriteButton_ = new browser::QuickFavoriteButton(browser_->viewport());
    favoriteButton_->hide();
    connect(favoriteButton_, &QToolButton::clicked, this, [this] {
        if (favoriteItemID_) shell_.toggleFavorite(*favoriteItemID_);
    });

    thumbnails_ = new browser::BrowserThumbnails(shell_, this);
    connect(thumbnails_, &browser::BrowserThumbnails::changed, browser_->viewport(), qOverload<>(&QWidget::update));

    browser::VirtualFileBrowser::Source source;
    source.count = [this] { return int(visibleEntries().size()); };
    source.itemID = [this](int index) { return visibleEntries()[size_t(index)].selectionID(); };
    source.paintCell = [this](QPainter& painter, int index, const QRect& cell, bool hovered) {
        paintCell(painter, index, cell, hovered);
    };
    source.accessibleName = [this](int index) {
        // A row is heard as its name and column texts; a tile by its name, a folder's with its size.
        const auto& entry = visibleEntries()[size_t(index)];
        const std::string name = entry.isFolder() ? lastPathComponent(entry.folderPath()) : entry.item().name;
        if (state_.viewMode() == FilesViewMode::list)
            return qs(browser::browserRowAccessibilityLabel(name, std::nullopt, listColumnTexts(shell_, entry)));
        if (!entry.isFolder()) return qs(name);
        const std::vector<std::string> size{folderSizeText(shell_, entry.folderPath()).toStdString()};
        return qs(browser::browserTileAccessibilityLabel(
            name, L10n::fillPlaceholders(
                      L10n::localizedTemplate("files.folderSizeAccessibility", L10n::currentLanguageCode(), size), size)));
    };
    source.accessibleIdentifier = [this](int index) {
        const auto& entry = visibleEntries()[size_t(index)];
        return entry.isFolder() ? QString() : qs("file.item." + entry.item().id);
    };
    source.toolTip = [this](int index) {
        // A file row names its place in the vault; a document tile with a reading bar says the page it was
        // read to; folders have none.
        const auto& entry = visibleEntries()[size_t(index)];
        if (entry.isFolder()) return QString();
        const VaultItem& item = entry.item();
        if (state_.viewMode() == FilesViewMode::list) return qs(item.managedPath);
        if (!browser::showsReadingDecoration(lowerCased(item.fileExtension))) return QString();
        const auto& progress = shell_.readingProgress();
        const auto it = progress.find(item.id);
        if (it == progress.end() || it->second.contentVersion != item.contentVersion) return QString();
        const std::vector<std::string> values{std::to_string(it->second.pageIndex + 1), std::to_string(it->second.pageCount)};
        return qs(L10n::fillPlaceholders(
            L10n::localizedTemplate("reading.progress.position", L10n::currentLanguageCode(), values), values));
    };
    source.toolTipArea = [this](int index, const QRect& cell) -> std::optional<QRect> {
        // A tile's reading position belongs to the row of its reading decorations on the artwork.
        const auto& entry = visibleEntries()[size_t(index)];
        if (entry.isFolder() || state_.viewMode() == FilesViewMode::list) return std::nullopt;
        const auto artwork = fileArtwork(nullptr, entry.item(), tileArtworkRect(cell));
        if (!artwork) return QRect();  // no artwork shown: no decorations, no tooltip
        return readingDecorationRow(*artwork).toAlignedRect();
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
    // A press only ends a rename; the selection changes when the click is let go, so a press on a selected
    // entry may start a drag of the whole selection and one on another entry a drag of that entry alone.
    connect(browser_, &browser::VirtualFileBrowser::cellPressed, this, [this](int, Qt::KeyboardModifiers, bool) {
        cancelPendingInlineRename();
        if (inlineRenameID_) commitInlineRename();
    });
    connect(browser_, &browser::VirtualFileBrowser::cellClicked, this,
            [this](int index, Qt::KeyboardModifiers modifiers, bool wasSelected) {
                const auto& entries = visibleEntries();
                if (size_t(index) >= entries.size()) return;
                const std::string id = entries[size_t(index)].selectionID();
                // A plain click on the name of the entry that was already selected alone: rename after the
                // double-click interval (a double click meanwhile opens the entry instead).
                if (wasSelected && modifiers == Qt::NoModifier && selection_.ids == std::set<std::string>{id}) {
                    const QRect cell = browser_->cellRectInViewport(index);
                    // On the name label itself, not beside it or on a row's columns.
                    const QRect name = state_.viewMode() == FilesViewMode::grid ? tileNameLabelRect(cell, true)
                                                                                 : listRowNameLabelRect(cell);
                    if (name.contains(browser_->lastReleasePoint())) renameAfterClickDelay(id, QApplication::doubleClickInterval());
                    return;
                }
                const auto before = selection_.ids;
                selection_.select(id, visibleSelectionIDs(),
                                  browser::SelectionModifiers{bool(modifiers & Qt::ShiftModifier), bool(modifiers & Qt::ControlModifier)});
                selectionIDsChanged(before);
                browser_->viewport()->update();
            });
    connect(browser_, &browser::VirtualFileBrowser::dragRequested, this,
            [this](int index, const QPoint&) { startDrag(index); });
    connect(browser_, &browser::VirtualFileBrowser::cellDoubleClicked, this, [this](int index) {
        cancelPendingInlineRename();
        openEntry(visibleEntries()[size_t(index)]);
    });
    // A screen reader's press of a tile or row selects it with the modifiers held at that moment.
    connect(browser_, &browser::VirtualFileBrowser::cellActivated, this, [this](int index) {
        const auto& entries = visibleEntries();
        if (size_t(index) >= entries.size()) return;
        selectEntry(entries[size_t(index)].selectionID(), QGuiApplication::keyboardModifiers());
    });
    connect(browser_, &browser::VirtualFileBrowser::emptySpaceClicked, this, &FilesGalleryView::clearSelection);
    auto marqueeBase = std::make_shared<std::set<std::string>>();
    auto marqueeStarted = std::make_shared<bool>(false);
    connect(browser_, &browser::VirtualFileBrowser::marqueeChanged, this,
            [this, marqueeBase, marqueeStarted](const QRect& rect, bool additive) {
                if (!*marqueeStarted) {
                    *marqueeStarted = true;
                    *marqueeBase = additive ? selection_.ids : std::set<std::string>{};
                }
                const auto ids = visibleSelectionIDs();
                std::set<std::string> hits;
                for (const auto& id : browser_->idsIntersecting(rect))
                    if (std::find(ids.begin(), ids.end(), id) != ids.end()) hits.insert(id);
                // The selection is written only when the marquee changes what is selected.
                std::set<std::string> wouldSelect = *marqueeBase;
                wouldSelect.insert(hits.begin(), hits.end());
                if (wouldSelect == selection_.ids) return;
                const auto before = selection_.ids;
                selection_.applyMarquee(hits, ids, *marqueeBase);
                selectionIDsChanged(before);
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
        keepShownThumbnails();
    });

    connect(&state_, &FilesPageState::changed, this, [this] {
        browser_->setMode(state_.viewMode());
        refresh();  // a new sort field starts the manual-order load again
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
                   name == "recentOnly" || name == "itemTagIDs" || name == "readingProgress" ||
                   name == "favoritePendingItemIDs") {
            refresh();
        } else if (name == "isTagFilterPanelExpanded") {
            updateTagPanel();
        }
    });
    browser_->setMode(state_.viewMode());
    listedDirectory_ = shell_.currentDirectory();
    updateTagPanel();
    listingTaskKey_ = listingTaskKey();
    listingContextKey_ = listingContextKey();
    loadManualOrder();
    // Texts set once are set again in a new interface language; the listing and header follow refresh().
    retranslateOnLanguageChange(this, [this] {
        browser_->setAccessibleName(text("文件"));
        loadingLabel_->setText(text("正在读取手动排序…"));
        renameField_->setAccessibleName(text("重命名"));
        refresh();
    });
    refresh();
}

FilesGalleryView::~FilesGalleryView() {
    ++manualOrderLoadGeneration_;
    // The current page going away takes its Quick Look arrow keys with it.
    if (isActive_ && shellGuard_) shell_.removeQuickLookArrowMonitor();
}

void FilesGalleryView::setPageActive(bool active) {
    const bool became = active && !isActive_;
    isActive_ = active;
    setAcceptDrops(active);  // a page only kept mounted takes no drops
    if (!active) {
        cancelPendingInlineRename();
        // A rename's field loses the focus with the page, and a field that loses the focus commits its name.
        if (inlineRenameID_) commitInlineRename();
        if (browser_->hasFocus()) browser_->clearFocus();
        return;
    }
    // Back on the page: the keys go to the listing again when it has an active entry.
    if (became && selection_.activeID && isVisible()) browser_->setFocus(Qt::OtherFocusReason);
    schedulePendingReveal();
}

// MARK: ordering

bool FilesGalleryView::usesManualOrder() const {
    return state_.sortField() == FileBrowserSortField::manual && !shell_.hasActiveItemFilter();
}

bool FilesGalleryView::isManualOrderLoading() const {
    return usesManualOrder() && manualOrderLoadedDirectory_ != shell_.currentDirectory();
}

std::string FilesGalleryView::listingTaskKey() {
    const bool filterActive = shell_.hasActiveItemFilter();
    const std::string& directory = shell_.currentDirectory();
    auto folders = foldersInDirectory(shell_.directoryPaths(), directory, filterActive);
    std::vector<VaultItem> filtered;
    const std::vector<VaultItem>* source = &shell_.items();
    if (filterActive || searchFacet(shell_).state().hasActiveSearch) {
        filtered = shell_.tagFilteredItems(shell_.quickFilteredItems());
        source = &filtered;
    }
    std::vector<std::string> files;
    for (const auto& item : *source)
        if (filterActive || isDirectChild(item.managedPath, directory)) files.push_back(item.id + ':' + item.managedPath);
    // Sorted, so that only the set of children counts, not their order.
    std::sort(folders.begin(), folders.end());
    std::sort(files.begin(), files.end());
    std::string key = directory + '\x1e' + std::string(rawValue(state_.sortField())) + '\x1e';
    for (size_t i = 0; i < folders.size(); ++i) key += (i ? "\x1f" : "") + folders[i];
    key += '\x1e';
    for (size_t i = 0; i < files.size(); ++i) key += (i ? "\x1f" : "") + files[i];
    return key;
}

std::string FilesGalleryView::listingContextKey() const {
    const auto& filters = searchFacet(shell_).state();
    std::string tags;
    for (const auto& id : filters.selectedFilterTagIDs) tags += (tags.empty() ? "" : ",") + id;  // a sorted set
    return shell_.currentDirectory() + '|' + (filters.favoritesOnly ? "favorite" : "all") + '|' +
           (filters.recentOnly ? "recent" : "any-time") + '|' + tags + '|' + std::string(rawValue(state_.sortField())) +
           '|' + std::string(rawValue(state_.sortDirection()));
}

void FilesGalleryView::updateTagPanel() {
    const double target = searchFacet(shell_).state().isTagFilterPanelExpanded ? 1.0 : 0.0;
    // Only the tag button's flip moves the panel, with reduce motion too; any other change (and any while the
    // page is not on screen, its first build included) shows it at once.
    if (!isVisible() || !isTagPanelChangeAnimated()) {
        tagPanelMotion_->stop();
        applyTagPanelPresence(target);
        return;
    }
    if (tagPanelMotion_->state() == QAbstractAnimation::Running && tagPanelMotion_->endValue().toDouble() == target)
        return;
    tagPanelMotion_->stop();
    if (tagPanelPresence_ == target) {
        applyTagPanelPresence(target);
        return;
    }
    tagPanelMotion_->setStartValue(tagPanelPresence_);
    tagPanelMotion_->setEndValue(target);
    tagPanelMotion_->start();
}

void FilesGalleryView::applyTagPanelPresence(double presence) {
    tagPanelPresence_ = std::clamp(presence, 0.0, 1.0);
    const bool expanded = searchFacet(shell_).state().isTagFilterPanelExpanded;
    tagPanel_->setVisible(expanded || tagPanelPresence_ > 0.001);
    tagPanel_->setMaximumHeight(tagPanelPresence_ >= 0.999
                                    ? QWIDGETSIZE_MAX
                                    : int(std::lround(tagPanel_->sizeHint().height() * tagPanelPresence_)));
    // An opacity effect only while it fades (it renders the panel off screen).
    if (tagPanelPresence_ >= 0.999 || !tagPanel_->isVisible()) {
        if (tagPanel_->graphicsEffect()) tagPanel_->setGraphicsEffect(nullptr);
    } else {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(tagPanel_->graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(tagPanel_);
            tagPanel_->setGraphicsEffect(effect);
        }
        effect->setOpacity(tagPanelPresence_);
    }
    // The spacers after the panel and after the header row: 4 points while the panel is open, none closed.
    for (int index : {1, 3})
        if (auto* spacer = column_->itemAt(index) ? column_->itemAt(index)->spacerItem() : nullptr)
            spacer->changeSize(0, int(std::lround(4 * tagPanelPresence_)), QSizePolicy::Minimum, QSizePolicy::Fixed);
    column_->invalidate();
}

const std::vector<VisibleEntry>& FilesGalleryView::visibleEntries() {
    if (!listingDirty_ && listing_) return *listing_;
    listingDirty_ = false;
    listingPositions_.reset();
    const bool manual = usesManualOrder();
    if (isManualOrderLoading()) {
        // Nothing is listed until the folder's order is in: the items are not even looked through.
        listing_ = &orderCache_.entries({{}, {}, manual, manualOrderRanks_, manualOrderOverridePaths_, true});
        return *listing_;
    }
    const bool filterActive = shell_.hasActiveItemFilter();
    const std::string directory = shell_.currentDirectory();
    const FileBrowserSortField field = state_.sortField();
    const BrowserSortDirection direction = state_.sortDirection();
    // Without a filter or a search the quick and tag filters pass every item: the shell's own list is read in
    // place, and only the folder's items are picked out of it.
    std::vector<VaultItem> filtered;
    const std::vector<VaultItem>* source = &shell_.items();
    if (filterActive || searchFacet(shell_).state().hasActiveSearch) {
        filtered = shell_.tagFilteredItems(shell_.quickFilteredItems());
        source = &filtered;
    }
    // The folder's items are picked as pointers; the memo copies them only when they changed.
    std::vector<const VaultItem*> picked;
    const auto listed = [&](const VaultItem& item) { return filterActive || isDirectChild(item.managedPath, directory); };
    picked.reserve(std::size_t(std::count_if(source->begin(), source->end(), listed)));
    for (const auto& item : *source)
        if (listed(item)) picked.push_back(&item);
    const auto& folders =
        orderCache_.folders({foldersInDirectory(shell_.directoryPaths(), directory, filterActive), field, direction});
    const auto& sortedFiles = orderCache_.files(picked, field, direction, manual, manualOrderRanks_);
    listing_ = &orderCache_.entries({folders, sortedFiles, manual, manualOrderRanks_, manualOrderOverridePaths_, false});
    return *listing_;
}

std::vector<std::string> FilesGalleryView::sortedFileIDs() {
    visibleEntries();  // brings the sort up to date
    std::vector<std::string> ids;
    if (isManualOrderLoading()) return ids;
    const auto& files = orderCache_.sortedFiles();
    ids.reserve(files.size());
    for (std::size_t position = 0; position < files.size(); ++position) ids.push_back(files[position].id);
    return ids;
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
    if (auto taskKey = listingTaskKey(); taskKey != listingTaskKey_) {
        listingTaskKey_ = std::move(taskKey);
        loadManualOrder();
        listingDirty_ = true;
    }
    listingChanged();
    updateHeader();
    const bool loading = isManualOrderLoading();
    const bool empty = !loading && visibleEntries().empty();
    loading_->setVisible(loading);
    emptyState_->setVisible(empty);
    browser_->setVisible(!loading && !empty);
    listHeader_->setVisible(!loading && !empty && state_.viewMode() == FilesViewMode::list);
    if (empty) {
        const bool filtered = shell_.hasActiveItemFilter();
        emptyTitle_->setText(text(filtered ? "没有符合筛选条件的文件" : "还没有文件"));
        emptyMessage_->setText(text(filtered ? "尝试清除部分筛选条件。" : "点击右上角“新建”，或从 Finder、照片拖入文件。"));
        emptyFilterSymbol_->setVisible(filtered);
        emptyFilesSymbol_->setVisible(!filtered);
    }
    browser_->reload();
    keepShownThumbnails();
    // Another folder, filter or sort: the browser starts over at its top.
    if (auto contextKey = listingContextKey(); contextKey != listingContextKey_) {
        listingContextKey_ = std::move(contextKey);
        browser_->verticalScrollBar()->setValue(0);
    }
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

namespace {

// A card as wide as the page allows up to 320 points (12 kept free on either side); a file's card is taller.
QSizeF infoCardSize(const browser::BrowserInfoTarget& target, const QSize& container) {
    const double width = std::min(double(container.width()) - 24, 320.0);
    return {width, std::holds_alternative<std::string>(target.subject) ? 190.0 : 252.0};
}

}  // namespace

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
                                   ? browser::BrowserInfoPlacement::place(anchor, placed, infoCardSize(card->target(), size()),
                                                                          QRectF(rect()))
                                   : std::nullopt;
        card->place(anchor, placement);
        if (placement) placed.push_back(placement->frame);
        ++it;
    }
}

std::string FilesGalleryView::folderSizeTaskKey() const {
    std::vector<std::string> folders = shell_.directoryPaths();
    std::sort(folders.begin(), folders.end());
    std::vector<std::string> items;
    items.reserve(shell_.items().size());
    for (const auto& item : shell_.items())
        items.push_back(item.id + ':' + item.managedPath + ':' + std::to_string(item.sizeBytes));
    std::sort(items.begin(), items.end());
    std::string key = shell_.currentDirectory();
    for (const auto& folder : folders) key += '\x1f' + folder;
    for (const auto& item : items) key += '\x1f' + item;
    return key;
}

void FilesGalleryView::loadFolderSizesWhenChanged() {
    // The listed folders' sizes are loaded again whenever a folder or any item's path or size changes (moves
    // into a folder change its size); a new order of the same listing loads nothing.
    if (!shell_.store) return;
    std::string key = folderSizeTaskKey();
    if (key == folderSizeKey_) return;
    folderSizeKey_ = std::move(key);
    // The folder's subfolders in their sort order, also while the manual order is still being read (the
    // listing is empty then, its folders are not).
    const std::vector<std::string> folders =
        sortFolderPaths(foldersInDirectory(shell_.directoryPaths(), shell_.currentDirectory(), shell_.hasActiveItemFilter()),
                        state_.sortField(), state_.sortDirection());
    // Also with no folder listed: the load brings every stale size up to date, the root's included.
    shell_.loadDirectorySizes(shell_.store, folders);
}

void FilesGalleryView::listingChanged() {
    std::vector<std::string> gone;
    for (const auto& id : selection_.ids)
        if (!listedIndex(id)) gone.push_back(id);
    if (!gone.empty()) {
        const auto before = selection_.ids;
        selection_.deselect(gone);
        selectionIDsChanged(before);
    }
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
    refresh();  // the new folder's manual order is loaded from there
    // Keys keep going to the listing of the folder just opened.
    if (isActive_ && isVisible()) browser_->setFocus(Qt::OtherFocusReason);
}

void FilesGalleryView::updateHeader() {
    headerRow_->refresh();
    headerRow_->setHasSelection(!selection_.ids.empty());
    viewModeControl_->setMode(state_.viewMode());
    viewModeControl_->setAccessibleName(qs(L10n::fillPlaceholders(
        L10n::localizedTemplate("files.viewModeAccessibility", L10n::currentLanguageCode(), {}),
        {L10n::localizedString(state_.viewMode() == FilesViewMode::list ? "List view" : "Icon view",
                               L10n::currentLanguageCode())})));
    viewModeControl_->setAccessibleDescription(text("打开菜单以选择图标视图或列表视图"));
    sortControl_->setSortField(state_.sortField());
    const bool showsLocation = shell_.hasActiveItemFilter();
    listHeader_->setColumns(text("名称"), {text("种类"), text(showsLocation ? "位置" : "修改日期"), text("大小")},
                            {listColumnWidths[0], listColumnWidths[1], listColumnWidths[2]},
                            listHeaderSortableIndexes(showsLocation),
                            listHeaderSelectedIndex(state_.sortField(), showsLocation), state_.sortDirection(),
                            0, 0);
}

// MARK: manual order

void FilesGalleryView::loadManualOrder() {
    // A new run replaces the one before it, also when it has nothing to do.
    const int generation = ++manualOrderLoadGeneration_;
    if (!usesManualOrder()) return;
    const std::string folder = shell_.currentDirectory();
    // Reads and writes of the order may overlap: a read begun while a save runs, or before one starts, may
    // bring older ranks than the save's, which bring their own.
    const int saves =
        isSavingManualOrder_ && manualOrderSavingFolder_ == folder ? -1 : manualOrderSaveGenerations_[folder];
    QPointer<FilesGalleryView> self(this);
    auto finish = [self, folder, generation, saves](std::map<std::string, double> ranks, std::optional<std::string> error) {
        if (!self || generation != self->manualOrderLoadGeneration_ || self->shell_.currentDirectory() != folder) return;
        if (!error && saves != self->manualOrderSaveGenerations_[folder]) {
            self->manualOrderLoadedDirectory_ = folder;
        } else if (error) {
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
    ++manualOrderSaveGenerations_[folder];
    manualOrderSavingFolder_ = folder;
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
    auto* alert = new QMessageBox(QMessageBox::Warning, text("无法调整文件顺序"), QString(), QMessageBox::NoButton, this);
    setPlainMessageText(*alert, qs(*manualOrderError_));
    alert->setObjectName("files.orderError");
    alert->addButton(text("好"), QMessageBox::AcceptRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    connect(alert, &QMessageBox::finished, this, [this] { manualOrderError_.reset(); });
    orderAlert_ = alert;
    alert->open();
}

// MARK: selection, keys, rename, trash

void FilesGalleryView::selectEntry(const std::string& selectionID, Qt::KeyboardModifiers modifiers) {
    cancelPendingInlineRename();
    const auto ids = visibleSelectionIDs();
    const auto before = selection_.ids;
    selection_.select(selectionID, ids,
                      browser::SelectionModifiers{bool(modifiers & Qt::ShiftModifier), bool(modifiers & Qt::ControlModifier)});
    selectionIDsChanged(before);
    browser_->viewport()->update();
    // The keys go to the listing next, whatever had the focus (a cell's accessible press, a button's action).
    if (isActive_ && isVisible() && !browser_->hasFocus()) browser_->setFocus(Qt::OtherFocusReason);
}

void FilesGalleryView::handleKey(QKeyEvent* event) {
    // While a rename runs its field takes the keys; a share being created over the window takes the rest,
    // except Return, which still renames.
    if (inlineRenameID_) return;
    const bool sharing = shell_.isShareCreationPresented();
    const auto modifiers = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (!selection_.activeID || selection_.ids.size() != 1) return;
        event->accept();
        if (!event->isAutoRepeat()) beginInlineRename(*selection_.activeID);
        return;
    }
    if (sharing) return;
    const bool trashKey = event->key() == Qt::Key_Backspace && modifiers == Qt::ControlModifier;
    if (trashKey) {
        if (selectedManagedPaths().empty()) return;
        event->accept();
        if (!event->isAutoRepeat()) moveSelectionToTrash();  // a held key acts once
        return;
    }
    if (event->key() == Qt::Key_Space) {
        // Only the first press toggles; a held Space is passed on.
        if (!selection_.activeID || event->isAutoRepeat()) return;
        event->accept();
        toggleQuickLookForActiveEntry();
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
    std::optional<BrowserArrow> arrow;
    switch (event->key()) {
        case Qt::Key_Up: arrow = BrowserArrow::up; break;
        case Qt::Key_Down: arrow = BrowserArrow::down; break;
        case Qt::Key_Left: arrow = BrowserArrow::left; break;
        case Qt::Key_Right: arrow = BrowserArrow::right; break;
        default: break;
    }
    if (!arrow || modifiers != Qt::NoModifier) return;  // arrows never extend a selection
    event->accept();  // also when nothing moves (no active entry, or the edge of the listing)
    moveActiveAndReveal(*arrow);
}

void FilesGalleryView::selectionIDsChanged(const std::set<std::string>& before) {
    // Another selection: a pending rename is dropped and the information cards close.
    if (selection_.ids == before) return;
    cancelPendingInlineRename();
    for (auto* card : infoCards_) card->deleteLater();
    infoCards_.clear();
}

void FilesGalleryView::clearSelection() {
    if (inlineRenameID_) commitInlineRename();
    const auto before = selection_.ids;
    selection_ = {};
    selectionIDsChanged(before);
    browser_->viewport()->update();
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
    // The folders in their own sort order, also where the manual order interleaves them with the files.
    folders = sortFolderPaths(std::move(folders), state_.sortField(), state_.sortDirection());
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
    const auto before = selection_.ids;
    selection_.select(*found, ids);
    selectionIDsChanged(before);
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
    const auto index = listedIndex(selectionID);
    const QRect cell = index ? browser_->cellRectInViewport(*index) : QRect();
    const bool grid = state_.viewMode() == FilesViewMode::grid;
    renameView_->begin(inlineRenameDraft_, extension,
                       grid ? browser::BrowserInlineRenameView::gridWidth : browser::BrowserInlineRenameView::listWidth,
                       renameFieldOrigin(cell));
}

QPoint FilesGalleryView::renameFieldOrigin(const QRect& cell) const {
    // Over the name area from its top (1 lower while the tile is selected), centred on the tile; in a row,
    // where the name begins.
    if (state_.viewMode() == FilesViewMode::grid) {
        const bool selected = inlineRenameID_ && selection_.ids.count(*inlineRenameID_);
        return {cell.center().x() + 1 - browser::BrowserInlineRenameView::gridWidth / 2,
                tileNameArea(cell, selected).top() + (selected ? 1 : 0)};
    }
    const int field = browser::BrowserInlineRenameView::textFrameHeight(1) + 10;
    return {cell.left() + 50, cell.top() + (browser::layout::listRowContentHeight - field) / 2};
}

void FilesGalleryView::keepShownThumbnails() {
    const auto& entries = visibleEntries();
    const auto [first, last] = browser_->visibleRange();
    std::unordered_set<std::string> shown;
    for (int index = std::max(first, 0); index < last && size_t(index) < entries.size(); ++index)
        if (!entries[size_t(index)].isFolder()) shown.insert(entries[size_t(index)].item().id);
    thumbnails_->keepOnly(shown);
}

void FilesGalleryView::placeRenameField() {
    if (!inlineRenameID_) return;
    const auto index = listedIndex(*inlineRenameID_);
    if (!index) return;
    renameView_->moveTopTo(renameFieldOrigin(browser_->cellRectInViewport(*index)));
}

void FilesGalleryView::placeFavoriteButton() {
    // Kept where it is while the pointer rests on it (the tile under it no longer counts as hovered).
    if (favoriteButton_->isVisible() && favoriteButton_->underMouse() && favoriteItemID_) return;
    std::optional<int> target;
    const auto& entries = visibleEntries();
    const auto isFile = [&](int index) { return size_t(index) < entries.size() && !entries[size_t(index)].isFolder(); };
    if (state_.viewMode() == FilesViewMode::grid && !GraphTrashDrag::current()) {
        if (auto hovered = browser_->hoveredIndex(); hovered && isFile(*hovered)) {
            target = hovered;
        } else if (selection_.activeID && selection_.ids.count(*selection_.activeID)) {
            if (auto active = listedIndex(*selection_.activeID); active && isFile(*active)) target = active;
        }
    }
    // The heart sits on the tile's artwork: a tile still showing its icon has none.
    std::optional<QRectF> picture;
    if (target && inlineRenameID_ != entries[size_t(*target)].selectionID())
        picture = fileArtwork(nullptr, entries[size_t(*target)].item(), tileArtworkRect(browser_->cellRectInViewport(*target)));
    if (!picture) {
        favoriteItemID_.reset();
        if (favoriteButton_->isVisible()) favoriteButton_->hide();
        return;
    }
    const VaultItem& item = entries[size_t(*target)].item();
    favoriteItemID_ = item.id;
    favoriteButton_->setState(item.isFavorite, shell_.favoritePendingItemIDs().count(item.id) > 0);
    const QRectF heart = favoriteHeartFrame(*picture);
    const QPoint corner(int(std::lround(heart.left())), int(std::lround(heart.top())));
    if (favoriteButton_->pos() != corner) favoriteButton_->move(corner);
    if (!favoriteButton_->isVisible()) favoriteButton_->show();
}

void FilesGalleryView::commitInlineRename() {
    if (!inlineRenameID_) return;
    const std::string id = *inlineRenameID_;
    const QString name = renameField_->text().trimmed();
    inlineRenameID_.reset();
    renameView_->end();
    browser_->setFocus();
    if (name.isEmpty()) return;
    for (const auto& entry : visibleEntries()) {
        if (entry.selectionID() != id) continue;
        if (!shell_.store) return;
        // Names compare as text: the same letters composed differently are the same name.
        if (entry.isFolder()) {
            if (name.normalized(QString::NormalizationForm_C) ==
                qs(lastPathComponent(entry.folderPath())).normalized(QString::NormalizationForm_C))
                return;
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
    renameView_->end();
}

bool FilesGalleryView::eventFilter(QObject* watched, QEvent* event) {
    if (browser_ && watched == browser_->viewport() && event->type() == QEvent::Paint) {
        headerRow_->setHasSelection(!selection_.ids.empty());
        placeFavoriteButton();
    }
    return QWidget::eventFilter(watched, event);
}

void FilesGalleryView::moveSelectionToTrash() {
    // Folders first, then files, each in display order: one trash call for the whole selection.
    const auto paths = selectedManagedPaths();
    if (paths.empty()) return;
    shell_.moveToTrashShowingErrors(paths, [](std::vector<std::string>) {});
}

void FilesGalleryView::openEntry(const VisibleEntry& opened) {
    const VisibleEntry entry = opened;  // the listing may be rebuilt while the file opens
    cancelPendingInlineRename();
    if (!isActive_) return;
    if (entry.isFolder()) {
        shell_.openDirectory(entry.folderPath());
        return;
    }
    // The file alone becomes the selection, and the detail page steps through every file of the listing.
    const std::vector<std::string> sequence = sortedFileIDs();
    const auto before = selection_.ids;
    selection_.select(entry.selectionID(), visibleSelectionIDs());
    selectionIDsChanged(before);
    browser_->viewport()->update();
    browser_->setFocus(Qt::OtherFocusReason);
    shell_.openItem(entry.item(), std::nullopt, sequence, true);
}

// MARK: new folder

void FilesGalleryView::beginNewFolder() {
    editDraft_ = text("新建文件夹");
    if (editPrompt_) editPrompt_->deleteLater();
    auto* prompt = new QDialog(this);
    prompt->setObjectName("files.newFolder");
    prompt->setWindowTitle(text("新建文件夹"));
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(prompt);
    auto* title = new QLabel(text("新建文件夹"), prompt);
    title->setFont(uiFont(13, QFont::DemiBold));
    column->addWidget(title);
    auto* name = new QLineEdit(editDraft_, prompt);
    name->setObjectName("files.newFolder.name");
    name->setPlaceholderText(text("名称"));
    name->selectAll();
    connect(name, &QLineEdit::textChanged, this, [this](const QString& value) { editDraft_ = value; });
    column->addWidget(name);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(text("取消"), prompt);
    cancel->setObjectName("files.newFolder.cancel");
    // "创建" alone is also the creation-date column, "Created" in English: the button has its own key.
    auto* create = new QPushButton(text("files.createFolderButton"), prompt);
    create->setObjectName("files.newFolder.create");
    create->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(create);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, prompt, &QDialog::reject);
    connect(create, &QPushButton::clicked, this, &FilesGalleryView::createFolderFromPrompt);
    editPrompt_ = prompt;
    prompt->open();
}

void FilesGalleryView::createFolderFromPrompt() {
    if (!editPrompt_) return;
    // The name as typed: the store judges it and the shell shows its refusal.
    const std::string name = editDraft_.toStdString();
    if (shell_.store) shell_.createFolder(name, shell_.currentDirectory(), [](std::exception_ptr) {});
    editPrompt_->accept();
    editPrompt_ = nullptr;
}

void registerFilesPage() {
    registerFilesPageActions();
    // The File menu's import command opens the same panel, for files and folders, into the folder the page shows.
    AppMenus::setImportPanelPresenter([](AppShellState& shell, QWidget* parent) {
        presentAddToVaultPanel(shell, true, true, shell.currentDirectory(), parent);
    });
    registerInitialGalleryPrewarm();
    // The page's choices live in the main area's page states and so outlive the page view.
    PageStateStore::registerState<FilesPageState>(
        AppPageID::files, [] { return std::make_unique<FilesPageState>(platform::SettingsStore::standard()); });
    registerPageView(AppPageID::files, [](PageStateStore& states, AppShellState& shell, QWidget* parent) -> QWidget* {
        return new FilesGalleryView(shell, states.state<FilesPageState>(AppPageID::files), parent);
    });
}

}  // namespace tessaril::ui::files
