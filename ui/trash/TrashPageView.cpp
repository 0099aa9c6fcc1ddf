#include "ui/trash/TrashPageView.hpp"

#include <QAbstractListModel>
#include <QContextMenuEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <climits>
#include <cmath>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/browser/CachedThumbnailView.hpp"
#include "ui/kit/FileIconView.hpp"
#include <QFileInfo>
#include "ui/kit/RelationshipGraphFind.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/browser/BrowserValues.hpp"
#include "ui/browser/FileBrowserListHeader.hpp"
#include "ui/browser/FilenameFindText.hpp"
#include "ui/browser/FilenameLabel.hpp"
#include "ui/files/BrowserMenuControls.hpp"
#include "ui/trash/TrashFindText.hpp"
#include "ui/trash/TrashThumbnails.hpp"
#include "ui/window/PageViews.hpp"

namespace tessaril::ui {
namespace {

QString text(const char* key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}
QString filled(const char* key, const std::vector<std::string>& arguments) {
    return QString::fromStdString(
        L10n::fillPlaceholders(L10n::localizedString(key, L10n::currentLanguageCode()), arguments));
}

// Rows are the file browser's: 41 high, the row itself 40 of them, the artwork 12 in, the name at 50, the
// columns 12 apart ending 12 before the right edge.
constexpr int kRowHeight = browser::layout::listRowHeight;
constexpr int kRowInset = 12;
constexpr int kRowNameLeft = 50;
constexpr int kColumnGap = 12;
constexpr int kTileCornerRadius = 16;
constexpr int kHalfSpacingX = browser::layout::columnSpacing / 2;
constexpr int kHalfSpacingY = browser::layout::rowSpacing / 2;
constexpr int kKindWidth = 84;
constexpr int kDateWidth = 104;
constexpr int kPlaceWidth = 180;
constexpr QSize kTileSize{168, 218};
constexpr int kTileArtworkHeight = 132;
constexpr int kRetentionDays = 30;

enum Role { entryIndexRole = Qt::UserRole + 1 };

// The header's empty-trash button: 11-point label 20 in from each side, 18 high, on a rounded plate that
// fills a little more under the pointer and is outlined by the control border; dimmed while disabled.
class TrashEmptyButton final : public QPushButton {
public:
    TrashEmptyButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {
        setFont(uiFont(11));
        setFlat(true);
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::ArrowCursor);
    }
    QSize sizeHint() const override {
        return {static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 40, 18};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }
    double plateOpacity() const { return underMouse() && isEnabled() ? 0.09 : 0.025; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(isEnabled() ? 1.0 : 0.45);
        const QRectF plate = QRectF(rect()).adjusted(0.4, 0.4, -0.4, -0.4);
        painter.setPen(QPen(palette::themeControlBorderColor(), 0.8));
        painter.setBrush(palette::withOpacity(palette::primaryText(), plateOpacity()));
        painter.drawRoundedRect(plate, 8, 8);
        painter.setPen(palette::primaryText());
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
    }
    void enterEvent(QEnterEvent* event) override {
        QPushButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent* event) override {
        QPushButton::leaveEvent(event);
        update();
    }
};

// Fades the bar's shadow effect (and with it the bar) from one opacity to another over `duration`.
void fade(QWidget* bar, double from, double to, int duration) {
    auto* effect = dynamic_cast<TrashFindBarShadow*>(bar->graphicsEffect());
    if (!effect) return;
    effect->setOpacity(from);
    auto* animation = new QVariantAnimation(bar);
    animation->setDuration(duration);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(from);
    animation->setEndValue(to);
    QObject::connect(animation, &QVariantAnimation::valueChanged, bar,
                     [effect](const QVariant& value) { effect->setOpacity(value.toDouble()); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace

// The listing's list view, its insets settable by the page.
class TrashListView final : public QListView {
public:
    using QListView::QListView;
    using QAbstractScrollArea::setViewportMargins;
};

// The entries in display order; the view reads them through the model and paints them with the delegate.
class TrashListModel final : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : static_cast<int>(entries.size()); }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= static_cast<int>(entries.size())) return {};
        const auto& entry = entries[static_cast<std::size_t>(index.row())];
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return QString::fromStdString(entry.name);
        if (role == entryIndexRole) return index.row();
        return {};
    }
    void setEntries(std::vector<VaultTrashEntry> next) {
        beginResetModel();
        entries = std::move(next);
        endResetModel();
    }
    void refreshCountdowns() {
        if (!entries.empty()) emit dataChanged(index(0), index(rowCount() - 1));
    }
    std::vector<VaultTrashEntry> entries;
};

namespace {

// Rows (list view) and tiles (icon view): artwork, name and countdown; rows add kind, date and former place.
class TrashEntryDelegate final : public QStyledItemDelegate {
public:
    TrashEntryDelegate(const TrashListModel& model, const trash::TrashPageState& state, const AppShellState& shell,
                       const RelationshipGraphFindBridge& find, trash::TrashThumbnails& thumbnails, const QSize& gridCell,
                       QObject* parent)
        : QStyledItemDelegate(parent), model_(model), state_(state), shell_(shell), find_(find), thumbnails_(thumbnails),
          gridCell_(gridCell) {}

    // A grid cell is the tile with half the browser's spacing around it.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        if (state_.viewMode() == trash::ViewMode::grid) return gridCell_;
        return {option.rect.width(), kRowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto row = index.data(entryIndexRole).toInt();
        if (row < 0 || row >= static_cast<int>(model_.entries.size())) return;
        const auto& entry = model_.entries[static_cast<std::size_t>(row)];
        const bool selected = option.state & QStyle::State_Selected;
        const double now = trash::seconds(shell_.libraryClock->now());
        const auto name = QString::fromStdString(entry.name);
        const auto countdown = QString::fromStdString(trash::remainingText(entry.purgeAfter, now));
        // Rows: folders draw the folder icon, files their thumbnail once it is there, else their system icon.
        // Tiles: the gallery's artwork for the file's kind (paper, music tile, capped picture, inset picture).
        const auto artwork = [&](const QRect& area, bool gallery) {
            if (entry.isDirectory) {
                const int side = std::min({132, area.width(), area.height()});
                browser::paintBrowserFolderIcon(*painter, QRect(area.center() - QPoint(side / 2, side / 2), QSize(side, side)));
                return;
            }
            const auto picture = thumbnails_.image(entry, gallery);
            if (gallery) {
                const auto look = trash::TrashThumbnails::tileLook(entry, picture.has_value());
                if (look != browser::GalleryArtworkLook::systemIcon) {
                    browser::paintGalleryArtwork(*painter, look, area, picture ? &*picture : nullptr,
                                                 trash::TrashThumbnails::tilePadding(look));
                    return;
                }
                // Without a picture: the desktop's icon of the extension, as large as the artwork area allows.
                const int side = std::min(area.width(), area.height());
                const QString suffix = QFileInfo(name).suffix();
                systemFileIcon(suffix.isEmpty() ? QStringLiteral("file") : QStringLiteral("file.") + suffix, std::nullopt)
                    .paint(painter, QRect(area.center() - QPoint(side / 2, side / 2), QSize(side, side)));
                return;
            }
            if (!picture) {
                browser::SearchResultIcon::paint(*painter, QRectF(area), QFileInfo(name).suffix().toStdString());
                return;
            }
            const QSize fitted = picture->size().scaled(area.size(), Qt::KeepAspectRatio);
            const QRect target(area.center() - QPoint(fitted.width() / 2, fitted.height() / 2), fitted);
            painter->setRenderHint(QPainter::SmoothPixmapTransform);
            painter->drawImage(target, *picture);
        };
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const bool grid = state_.viewMode() == trash::ViewMode::grid;
        const QRect rect = grid ? option.rect.adjusted(kHalfSpacingX, kHalfSpacingY, -kHalfSpacingX, -kHalfSpacingY)
                                : option.rect;
        // As in the Files page: a selected tile sits on the subtle fill; a row is tinted by the accent when
        // selected and, more lightly, under the pointer.
        if (grid && selected) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(palette::themeSubtleFillColor());
            painter->drawRoundedRect(QRectF(rect).adjusted(4, 0, -4, 0), kTileCornerRadius, kTileCornerRadius);
        } else if (const double tint = browser::listRowTintOpacity(selected, bool(option.state & QStyle::State_MouseOver));
                   !grid && tint > 0) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(palette::withOpacity(palette::accent(), tint));
            const double top = rect.top() + (rect.height() - browser::layout::listRowContentHeight) / 2.0;
            painter->drawRoundedRect(QRectF(rect.left(), top, rect.width(), browser::layout::listRowContentHeight), 6, 6);
        }
        // The current find match carries the accent ring; every match marks the matching part of its name.
        if (find_.currentID() == entry.id) {
            painter->setPen(QPen(palette::accent(), 2));
            painter->setBrush(Qt::NoBrush);
            const double radius = grid ? 16 : 6;
            painter->drawRoundedRect(QRectF(rect).adjusted(5, 3, -5, -3), radius, radius);
        }
        // A match shows its find text (the part that matches marked); every other name is cut in the middle.
        const QString findQuery = QString::fromStdString(trash::trashFindQuery(entry.id, find_.query(), find_.matchingIDs()));
        // A name without a find query is the browser's filename label (an accent pill when a tile is selected).
        const auto drawName = [&](const QRect& box, Qt::Alignment alignment, bool pill) {
            if (!findQuery.isEmpty()) {
                browser::paintFilenameFindText(*painter, QRectF(box), name, findQuery, alignment);
                return;
            }
            if (pill) {
                browser::paintFilenameLabel(*painter, box, name, selected);
                return;
            }
            painter->drawText(box, alignment | Qt::AlignVCenter,
                              painter->fontMetrics().elidedText(name, Qt::ElideMiddle, box.width()));
        };
        if (grid) {
            const QRect art(rect.x() + 8, rect.y() + 6, rect.width() - 16, kTileArtworkHeight);
            artwork(art, true);
            painter->setPen(palette::primaryText());
            painter->setFont(browser::filenameFont());
            const QRect nameRect(rect.x() + 12, art.bottom() + 8, rect.width() - 24, 20);
            drawName(nameRect, Qt::AlignHCenter, true);
            painter->setPen(palette::secondaryText());
            painter->setFont(uiFont(11));
            painter->drawText(QRect(rect.x() + 8, nameRect.bottom() + 2, rect.width() - 16, 18), Qt::AlignHCenter, countdown);
        } else {
            const int columns = kKindWidth + kDateWidth + kPlaceWidth + 3 * kColumnGap;
            const int middle = rect.top() + rect.height() / 2;
            artwork(QRect(rect.x() + kRowInset, middle - 14, 26, 28), false);
            const int textLeft = rect.x() + kRowNameLeft;
            const int textWidth = std::max(40, rect.right() + 1 - kRowInset - columns - textLeft);
            painter->setPen(palette::primaryText());
            painter->setFont(browser::filenameFont());
            drawName(QRect(textLeft, middle - 17, textWidth, 18), Qt::AlignLeft, false);
            painter->setPen(palette::secondaryText());
            painter->setFont(uiFont(11));
            painter->drawText(QRect(textLeft, middle + 1, textWidth, 15), Qt::AlignLeft | Qt::AlignVCenter, countdown);
            // The columns from the right, as the list header places their titles.
            int right = rect.right() + 1 - kRowInset;
            const auto column = [&](const QString& value, int width) {
                painter->drawText(QRect(right - width, rect.y(), width, rect.height()), Qt::AlignLeft | Qt::AlignVCenter,
                                  painter->fontMetrics().elidedText(value, Qt::ElideMiddle, width));
                right -= width + kColumnGap;
            };
            painter->setFont(uiFont(12));
            column(QString::fromStdString(trash::formerPlace(entry.originalPath)), kPlaceWidth);
            column(QString::fromStdString(trash::deletionDateText(entry.trashedAt)), kDateWidth);
            column(QString::fromStdString(trash::kindText(entry)), kKindWidth);
            painter->setPen(palette::withOpacity(palette::secondaryText(), 0.25));
            painter->drawLine(rect.x() + 50, rect.bottom(), rect.right(), rect.bottom());
        }
        painter->restore();
    }

private:
    const TrashListModel& model_;
    const trash::TrashPageState& state_;
    const AppShellState& shell_;
    const RelationshipGraphFindBridge& find_;
    trash::TrashThumbnails& thumbnails_;
    const QSize& gridCell_;
};

}  // namespace

TrashPageView::TrashPageView(AppShellState& shell, trash::TrashPageState& state, QWidget* parent)
    : QWidget(parent), shell_(shell), state_(state) {
    setObjectName("page.trash");
    setAccessibleName(text("回收站"));
    model_ = new TrashListModel(this);
    findBridge_ = new RelationshipGraphFindBridge(this);
    countdown_ = new QTimer(this);
    countdown_->setSingleShot(true);
    connect(countdown_, &QTimer::timeout, this, [this] {
        armedMoment_.reset();
        model_->refreshCountdowns();
        armCountdown();
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(makeHeader());
    layout->addWidget(makeListHeader());

    stack_ = new QStackedWidget(this);
    list_ = new TrashListView(stack_);
    list_->setObjectName("trash.list");
    list_->setModel(model_);
    thumbnails_ = new trash::TrashThumbnails(shell_, this);
    list_->setItemDelegate(new TrashEntryDelegate(*model_, state_, shell_, *findBridge_, *thumbnails_, gridCell_, list_));
    connect(thumbnails_, &trash::TrashThumbnails::changed, list_->viewport(), qOverload<>(&QWidget::update));
    for (const auto signal : {&RelationshipGraphFindBridge::matchingIDsChanged, &RelationshipGraphFindBridge::currentIDChanged})
        connect(findBridge_, signal, list_->viewport(), [this] { list_->viewport()->update(); });
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setUniformItemSizes(true);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setContextMenuPolicy(Qt::NoContextMenu);
    list_->setMouseTracking(true);  // rows show the pointer's hover
    list_->viewport()->setAttribute(Qt::WA_Hover);
    list_->installEventFilter(this);
    // An opaque viewport in the page's colour (set with the look): a scrolled cell repaints only the listing,
    // not the page beneath it, and no style sheet sits in the way of the cells' painting.
    list_->viewport()->setAutoFillBackground(true);
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection& deselected) {
                noteSelectionChange(selected, deselected);
                refreshHeader();
            });
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { noteSelectionChange({}, {}); });
    connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        armCountdown();
        retainVisibleLoads();
    });
    stack_->addWidget(list_);

    emptyState_ = new QWidget(stack_);
    emptyState_->setObjectName("trash.emptyState");
    auto* emptyLayout = new QVBoxLayout(emptyState_);
    emptyLayout->addStretch();
    auto* emptyIcon = new QLabel(emptyState_);
    emptyIcon->setObjectName("trash.emptyIcon");
    emptyIcon->setFixedHeight(64);
    emptyIcon->setAlignment(Qt::AlignCenter);
    auto* emptyTitle = new QLabel(text("回收站是空的"), emptyState_);
    emptyTitle->setObjectName("trash.emptyTitle");
    emptyTitle->setAlignment(Qt::AlignCenter);
    emptyTitle->setFont(uiFont(17, QFont::DemiBold));
    auto* emptyDescription = new QLabel(filled("trash.retentionHelp", {std::to_string(kRetentionDays)}), emptyState_);
    emptyDescription->setAlignment(Qt::AlignCenter);
    emptyDescription->setWordWrap(true);
    emptyDescription->setFont(uiFont(13));
    emptyLayout->addWidget(emptyIcon);
    emptyLayout->addWidget(emptyTitle);
    emptyLayout->addWidget(emptyDescription);
    emptyLayout->addStretch();
    stack_->addWidget(emptyState_);
    layout->addWidget(stack_, 1);

    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == QLatin1String("trashEntries")) reload();
        if (name == QLatin1String("trashFindRequestID")) presentFind();
        if (name != QLatin1String("selectedPage")) return;
        const bool shown = shell_.selectedPage() == AppPageID::trash;
        // Leaving the page closes its find bar and takes its Quick Look arrow keys with it.
        if (wasShown_ && !shown) {
            closeFind();
            shell_.removeQuickLookArrowMonitor();
        }
        wasShown_ = shown;
    });
    wasShown_ = shell_.selectedPage() == AppPageID::trash;
    applyViewMode();
    reload();
}

TrashPageView::~TrashPageView() = default;

QWidget* TrashPageView::makeHeader() {
    auto* header = new QWidget(this);
    header->setObjectName("trash.header");
    header->setFixedHeight(40);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(28, 6, 28, 6);
    row->setSpacing(8);
    // The retention hint: the title and its help symbol, 5 apart.
    auto* retention = new QWidget(header);
    auto* retentionRow = new QHBoxLayout(retention);
    retentionRow->setContentsMargins(0, 0, 0, 0);
    retentionRow->setSpacing(5);
    auto* title = new QLabel(text("回收站"), retention);
    title->setFont(uiFont(12));
    auto* hint = new QLabel(retention);  // the "questionmark.circle" symbol, drawn in the look's colour on paint
    hint->setObjectName("trash.retentionHint");
    hint->setAccessibleName(text("trash.retentionLabel"));
    hint->setToolTip(filled("trash.retentionHelp", {std::to_string(kRetentionDays)}));
    retentionRow->addWidget(title);
    retentionRow->addWidget(hint);
    countLabel_ = new QLabel(header);
    countLabel_->setObjectName("trash.countSummary");
    countLabel_->setFont(uiFont(12));
    countLabel_->setMinimumWidth(1);
    countLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    countLabel_->installEventFilter(this);
    auto* viewMode = new files::ViewModeMenuControl(true, header);
    viewModeButton_ = viewMode;
    viewModeButton_->setObjectName("trash.viewMode");
    connect(viewMode, &files::ViewModeMenuControl::modeChosen, this, [this](browser::FilesViewMode mode) {
        setViewMode(mode == browser::FilesViewMode::list ? trash::ViewMode::list : trash::ViewMode::grid);
    });
    emptyButton_ = new TrashEmptyButton(text("清空"), header);
    emptyButton_->setObjectName("trash.empty");
    emptyButton_->setToolTip(text("永久删除回收站中的所有项目"));
    connect(emptyButton_, &QPushButton::clicked, this, [this] { requestEmptyTrash(); });
    row->addWidget(retention);
    row->addWidget(countLabel_, 1);
    row->addWidget(viewModeButton_);
    row->addWidget(emptyButton_);
    return header;
}

// The file browser's list header over the rows: the name (sortable), the kind, the deletion date (sortable)
// and the former place, in the rows' column widths.
QWidget* TrashPageView::makeListHeader() {
    listHeaderHolder_ = new QWidget(this);
    auto* holder = new QHBoxLayout(listHeaderHolder_);
    holder->setContentsMargins(browser::layout::sideInset, browser::layout::listTopInset, browser::layout::sideInset, 0);
    listHeader_ = new browser::FileBrowserListHeader(listHeaderHolder_);
    listHeader_->setObjectName("trash.listHeader");
    holder->addWidget(listHeader_);
    connect(listHeader_, &browser::FileBrowserListHeader::sortRequested, this, [this](int index) {
        if (index == 0) selectSortField(trash::SortField::name);
        if (index == 2) selectSortField(trash::SortField::deletedAt);
    });
    return listHeaderHolder_;
}

void TrashPageView::refreshListHeader() {
    const bool byName = state_.sortField() == trash::SortField::name;
    listHeader_->setColumns(text("名称"), {text("种类"), text("删除日期"), text("原位置")}, {kKindWidth, kDateWidth, kPlaceWidth},
                            {0, 2}, byName ? 0 : 2,
                            state_.sortDirection() == trash::SortDirection::ascending ? BrowserSortDirection::ascending
                                                                                      : BrowserSortDirection::descending,
                            0, list_->verticalScrollBar()->isVisible() ? list_->verticalScrollBar()->width() : 0);
}

const std::vector<VaultTrashEntry>& TrashPageView::sortedEntries() const { return model_->entries; }

std::set<std::string> TrashPageView::selectedIDs() const {
    std::set<std::string> ids;
    for (const auto& index : list_->selectionModel()->selectedIndexes())
        ids.insert(model_->entries[static_cast<std::size_t>(index.row())].id);
    return ids;
}

void TrashPageView::selectIDs(const std::vector<std::string>& ids) {
    QItemSelection selection;
    for (int row = 0; row < model_->rowCount(); ++row)
        if (std::find(ids.begin(), ids.end(), model_->entries[static_cast<std::size_t>(row)].id) != ids.end())
            selection.select(model_->index(row), model_->index(row));
    list_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

void TrashPageView::reload() {
    const auto kept = selectedIDs();
    model_->setEntries(trash::sortedEntries(shell_.trashEntries(), state_.sortField(), state_.sortDirection()));
    // Entries that left the trash leave the selection; the active entry stays or passes to a remaining one.
    std::set<std::string> listed;
    for (const auto& entry : model_->entries)
        if (kept.count(entry.id)) listed.insert(entry.id);
    retainSelection(listed);
    stack_->setCurrentWidget(model_->entries.empty() ? emptyState_ : static_cast<QWidget*>(list_));
    listHeaderHolder_->setVisible(!model_->entries.empty() && state_.viewMode() == trash::ViewMode::list);
    refreshListHeader();
    refreshHeader();
    armCountdown();
}

void TrashPageView::retainSelection(const std::set<std::string>& keep) {
    std::erase_if(selectionHistory_, [&](const std::string& id) { return !keep.count(id); });
    QItemSelection selection;
    std::optional<int> activeRow;
    for (int row = 0; row < model_->rowCount(); ++row) {
        const auto& id = model_->entries[static_cast<std::size_t>(row)].id;
        if (!keep.count(id)) continue;
        selection.select(model_->index(row), model_->index(row));
        if (!selectionHistory_.empty() && id == selectionHistory_.back()) activeRow = row;
    }
    retainingSelection_ = true;
    auto* model = list_->selectionModel();
    model->select(selection, QItemSelectionModel::ClearAndSelect);
    model->setCurrentIndex(activeRow ? model_->index(*activeRow) : QModelIndex(), QItemSelectionModel::NoUpdate);
    retainingSelection_ = false;
}

void TrashPageView::noteSelectionChange(const QItemSelection& selected, const QItemSelection& deselected) {
    if (retainingSelection_) return;
    const auto idAt = [&](const QModelIndex& index) -> const std::string& {
        return model_->entries[static_cast<std::size_t>(index.row())].id;
    };
    const auto forget = [&](const std::string& id) { std::erase(selectionHistory_, id); };
    for (const auto& index : deselected.indexes())
        if (index.row() < model_->rowCount()) forget(idAt(index));
    auto added = selected.indexes();
    std::sort(added.begin(), added.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    for (const auto& index : added) {
        forget(idAt(index));
        selectionHistory_.push_back(idAt(index));
    }
    // The active entry is the most recent one.
    if (const auto active = activeID()) {
        forget(*active);
        selectionHistory_.push_back(*active);
    }
}

void TrashPageView::refreshHeader() {
    const auto summary = QString::fromStdString(trash::countSummary(shell_.trashEntries(), selectedIDs()));
    countSummary_ = summary;
    countLabel_->setToolTip(summary);
    elideCountSummary();
    const bool empty = shell_.trashEntries().empty();
    emptyButton_->setEnabled(!empty);
    update();
}

void TrashPageView::setViewMode(trash::ViewMode mode) {
    state_.setViewMode(mode);
    applyViewMode();
    reload();
    QTimer::singleShot(0, this, [this] { retainVisibleLoads(); });
}

void TrashPageView::selectSortField(trash::SortField field) {
    state_.selectSortField(field);
    reload();
}

// The file browser's layout: 28 in from each side; tiles in columns 156 to 190 wide, 30 apart, with 30
// between lines and 24 above the first; rows the full width between the insets under the list header.
void TrashPageView::layoutListing() {
    namespace layout = browser::layout;
    const bool grid = state_.viewMode() == trash::ViewMode::grid;
    // The list view lays tiles out as if its scroll bar were shown, so the columns are counted that way too.
    const int width = list_->width() - list_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list_->verticalScrollBar());
    if (!grid) {
        gridColumns_ = 1;
        static_cast<TrashListView*>(list_)->setViewportMargins(layout::sideInset, 0, layout::sideInset, 0);
        if (list_->gridSize().isValid()) list_->setGridSize(QSize());
        return;
    }
    gridColumns_ = browser::browserColumnCount(width, browser::FilesViewMode::grid);
    const int inner = width - 2 * layout::sideInset - (gridColumns_ - 1) * layout::columnSpacing;
    // The list view wraps a line once a cell would reach its last pixel: one pixel is left free.
    const int room = (width - 2 * layout::sideInset + layout::columnSpacing - 1) / gridColumns_ - layout::columnSpacing;
    const int column =
        std::clamp(std::min(inner / gridColumns_, room), layout::minimumColumnWidth, layout::maximumColumnWidth);
    static_cast<TrashListView*>(list_)->setViewportMargins(layout::sideInset - kHalfSpacingX,
                                                           layout::gridTopInset - kHalfSpacingY,
                                                           layout::sideInset - kHalfSpacingX, 0);
    const QSize cell(column + layout::columnSpacing, kTileSize.height() + layout::rowSpacing);
    if (cell != gridCell_ || list_->gridSize() != cell) {
        gridCell_ = cell;
        list_->setGridSize(cell);
    }
}

void TrashPageView::applyViewMode() {
    const bool grid = state_.viewMode() == trash::ViewMode::grid;
    list_->setViewMode(grid ? QListView::IconMode : QListView::ListMode);
    list_->setResizeMode(QListView::Adjust);
    list_->setMovement(QListView::Static);
    list_->setWrapping(grid);
    list_->setFlow(grid ? QListView::LeftToRight : QListView::TopToBottom);
    layoutListing();
    static_cast<files::ViewModeMenuControl*>(viewModeButton_)
        ->setMode(grid ? browser::FilesViewMode::grid : browser::FilesViewMode::list);
    viewModeButton_->setAccessibleName(filled("files.viewModeAccessibility",
                                              {L10n::localizedString(grid ? "Icon view" : "List view",
                                                                     L10n::currentLanguageCode())}));
    viewModeButton_->setAccessibleDescription(text("打开菜单以选择图标视图或列表视图"));
}

// The rows of the cells in view, in order.
std::vector<int> TrashPageView::visibleRows() const {
    std::vector<int> rows;
    if (model_->entries.empty()) return rows;
    const QRect visible = list_->viewport()->rect();
    // The visible cells are one run of rows (rows top to bottom, or tiles left to right in lines): find its
    // ends along the top and bottom edges instead of asking every row of a long list.
    const auto rowAlong = [&](int y, bool fromLeft) -> std::optional<int> {
        for (int step = 0; step <= visible.width(); step += 8) {
            const int x = fromLeft ? visible.left() + step : visible.right() - step;
            for (int dy : {0, 4, -4, 12, -12}) {
                const auto index = list_->indexAt(QPoint(x, std::clamp(y + dy, visible.top(), visible.bottom())));
                if (index.isValid()) return index.row();
            }
        }
        return std::nullopt;
    };
    const int first = std::max(0, rowAlong(visible.top(), true).value_or(0) - 1);
    const int last = std::min(model_->rowCount() - 1, rowAlong(visible.bottom(), false).value_or(model_->rowCount() - 1) + 1);
    for (int row = first; row <= last; ++row) {
        const QRect cell = list_->visualRect(model_->index(row));
        if (cell.isValid() && cell.intersects(visible)) rows.push_back(row);
    }
    return rows;
}

// Thumbnail loads of entries scrolled out of view stop, so that the trash lane works for the cells in view.
void TrashPageView::retainVisibleLoads() {
    std::set<std::string> shown;
    for (const int row : visibleRows())
        if (const auto& id = model_->entries[static_cast<std::size_t>(row)].thumbnailItemID) shown.insert(*id);
    thumbnails_->retainLoads(shown);
}

// One timer for the visible cells: it fires when the first of their countdowns changes.
void TrashPageView::armCountdown() {
    countdown_->stop();
    armedMoment_.reset();
    if (model_->entries.empty()) return;
    const double now = trash::seconds(shell_.libraryClock->now());
    std::optional<double> earliest;
    for (const int row : visibleRows()) {
        const auto& entry = model_->entries[static_cast<std::size_t>(row)];
        const auto next = trash::nextUpdate(now, static_cast<double>(entry.purgeAfter) / 1000.0);
        if (next && (!earliest || *next < *earliest)) earliest = next;
    }
    if (!earliest) return;
    armedMoment_ = earliest;
    const double delay = std::max(0.0, (*earliest - now) * 1000.0);
    countdown_->start(static_cast<int>(std::min(delay, static_cast<double>(INT_MAX))));
}

std::vector<std::string> TrashPageView::actionTargetIDs(const std::string& clickedID) const {
    const auto selected = selectedIDs();
    if (!selected.count(clickedID)) return {clickedID};
    std::vector<std::string> ids;
    for (const auto& entry : model_->entries)
        if (selected.count(entry.id)) ids.push_back(entry.id);
    return ids;
}

void TrashPageView::restore(const std::string& clickedID) {
    const auto targets = actionTargetIDs(clickedID);
    auto kept = selectedIDs();
    for (const auto& id : targets) kept.erase(id);
    retainSelection(kept);
    shell_.restoreTrashEntries(targets);
}

void TrashPageView::requestPermanentDelete(const std::string& clickedID) {
    isEmptyingTrash_ = false;
    pendingPermanentDeleteIDs_ = actionTargetIDs(clickedID);
    if (pendingPermanentDeleteIDs_.empty()) return;
    if (confirmation_) confirmation_->deleteLater();
    confirmation_ = new QMessageBox(QMessageBox::Warning, text("永久删除选中的项目？"), text("删除后无法恢复。"),
                                    QMessageBox::NoButton, this);
    confirmation_->setObjectName("trash.confirmDelete");
    auto* destroy = confirmation_->addButton(text("永久删除"), QMessageBox::DestructiveRole);
    destroy->setObjectName("trash.confirmDelete.destructive");
    auto* cancel = confirmation_->addButton(text("取消"), QMessageBox::RejectRole);
    cancel->setObjectName("trash.confirmDelete.cancel");
    connect(destroy, &QPushButton::clicked, this, [this] { confirmPermanentDelete(); });
    connect(confirmation_, &QMessageBox::rejected, this, [this] { cancelPermanentDelete(); });
    appliedLook_.reset();  // the new dialog's labels and buttons take the look at the next paint
    update();
    confirmation_->open();
}

void TrashPageView::requestEmptyTrash() {
    pendingPermanentDeleteIDs_.clear();
    for (const auto& entry : shell_.trashEntries()) pendingPermanentDeleteIDs_.push_back(entry.id);
    isEmptyingTrash_ = true;
    if (pendingPermanentDeleteIDs_.empty()) return;
    if (confirmation_) confirmation_->deleteLater();
    confirmation_ = new QMessageBox(QMessageBox::Warning, text("清空回收站？"),
                                    text("将永久删除回收站中的所有项目，无法恢复。"), QMessageBox::NoButton, this);
    confirmation_->setObjectName("trash.confirmDelete");
    auto* destroy = confirmation_->addButton(text("清空回收站"), QMessageBox::DestructiveRole);
    destroy->setObjectName("trash.confirmDelete.destructive");
    auto* cancel = confirmation_->addButton(text("取消"), QMessageBox::RejectRole);
    cancel->setObjectName("trash.confirmDelete.cancel");
    connect(destroy, &QPushButton::clicked, this, [this] { confirmPermanentDelete(); });
    connect(confirmation_, &QMessageBox::rejected, this, [this] { cancelPermanentDelete(); });
    appliedLook_.reset();  // the new dialog's labels and buttons take the look at the next paint
    update();
    confirmation_->open();
}

void TrashPageView::confirmPermanentDelete() {
    const auto ids = pendingPermanentDeleteIDs_;
    pendingPermanentDeleteIDs_.clear();
    isEmptyingTrash_ = false;
    if (ids.empty()) return;
    shell_.deleteTrashEntriesPermanently(ids);
    auto kept = selectedIDs();
    for (const auto& id : ids) kept.erase(id);
    retainSelection(kept);
}

void TrashPageView::cancelPermanentDelete() {
    pendingPermanentDeleteIDs_.clear();
    isEmptyingTrash_ = false;
}

void TrashPageView::contextMenuEvent(QContextMenuEvent* event) {
    const auto index = list_->indexAt(list_->viewport()->mapFrom(this, event->pos()));
    if (!index.isValid()) return;
    const auto id = model_->entries[static_cast<std::size_t>(index.row())].id;
    QMenu menu(this);
    menu.setObjectName("trash.menu");
    menu.addAction(text("快速预览"), this, [this, id] { quickLook(id); });
    menu.addSeparator();
    menu.addAction(text("恢复"), this, [this, id] { restore(id); });
    menu.addAction(text("永久删除"), this, [this, id] { requestPermanentDelete(id); });
    menu.exec(event->globalPos());
}

void TrashPageView::selectEntry(const std::string& id) {
    const auto& entries = model_->entries;
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const VaultTrashEntry& entry) { return entry.id == id; });
    if (found == entries.end()) return;
    list_->selectionModel()->setCurrentIndex(model_->index(static_cast<int>(found - entries.begin())),
                                             QItemSelectionModel::ClearAndSelect);
    list_->setFocus(Qt::MouseFocusReason);
}

std::optional<std::string> TrashPageView::activeID() const {
    const auto current = list_->selectionModel()->currentIndex();
    if (!current.isValid() || !list_->selectionModel()->isSelected(current)) return std::nullopt;
    return model_->entries[static_cast<std::size_t>(current.row())].id;
}

std::function<void(BrowserArrow)> TrashPageView::arrowHandler() {
    QPointer<TrashPageView> self(this);
    return [self](BrowserArrow arrow) {
        if (self) self->moveSelection(arrow);
    };
}

bool TrashPageView::toggleQuickLookForActiveEntry() {
    const auto active = activeID();
    if (!active) return false;
    shell_.toggleTrashQuickLook(*active, true, arrowHandler());
    return true;
}

void TrashPageView::quickLook(const std::string& id) {
    if (!selectedIDs().count(id)) selectEntry(id);
    if (const auto active = activeID()) shell_.toggleTrashQuickLook(*active, false, arrowHandler());
}

int TrashPageView::browserColumns() const {
    if (state_.viewMode() != trash::ViewMode::grid) return 1;
    return gridColumns_;
}

std::optional<int> TrashPageView::moveSelection(BrowserArrow arrow) {
    const auto active = activeID();
    const int count = model_->rowCount();
    if (!active || count == 0) return std::nullopt;
    const int k = list_->selectionModel()->currentIndex().row();
    const bool grid = state_.viewMode() == trash::ViewMode::grid;
    const int step = grid ? browserColumns() : 1;
    std::optional<int> target;
    switch (arrow) {
        case BrowserArrow::left:
            if (grid && k > 0) target = k - 1;
            break;
        case BrowserArrow::right:
            if (grid && k + 1 < count) target = k + 1;
            break;
        case BrowserArrow::up:
            if (k >= step) target = k - step;
            break;
        case BrowserArrow::down:
            if (k + step < count) target = k + step;
            break;
    }
    if (!target) return std::nullopt;
    const auto index = model_->index(*target);
    list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    list_->scrollTo(index);
    if (shell_.isQuickLookVisible())
        if (const auto moved = activeID()) shell_.toggleTrashQuickLook(*moved, false, arrowHandler());
    return target;
}

// The listing's keys: Space toggles the preview of the active entry (on key down, not on its repeats), a bare
// arrow moves the active entry; select-all and the rest stay with the list view. None act while a share is
// being created.
bool TrashPageView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == countLabel_ && event->type() == QEvent::Resize) {
        elideCountSummary();
        return false;
    }
    if (watched == list_ && event->type() == QEvent::Resize) {
        layoutListing();
        return false;
    }
    if (watched != list_ || event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    // A share being created over the window: the listing neither moves, selects nor previews.
    if (shell_.isShareCreationPresented()) {
        key->ignore();
        return true;
    }
    if (key->key() == Qt::Key_Space) return !key->isAutoRepeat() && toggleQuickLookForActiveEntry();
    // Select all: every entry in display order, the last one active (other modifiers may be held too).
    if (key->key() == Qt::Key_A && (key->modifiers() & Qt::ControlModifier)) {
        if (model_->rowCount() == 0) return false;
        list_->selectionModel()->setCurrentIndex(model_->index(model_->rowCount() - 1), QItemSelectionModel::NoUpdate);
        list_->selectionModel()->select(QItemSelection(model_->index(0), model_->index(model_->rowCount() - 1)),
                                        QItemSelectionModel::ClearAndSelect);
        // The selection history becomes the whole list in display order.
        selectionHistory_.clear();
        for (const auto& entry : model_->entries) selectionHistory_.push_back(entry.id);
        return true;
    }
    const auto held = key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (held != Qt::NoModifier) return false;
    std::optional<BrowserArrow> arrow;
    switch (key->key()) {
        case Qt::Key_Up: arrow = BrowserArrow::up; break;
        case Qt::Key_Down: arrow = BrowserArrow::down; break;
        case Qt::Key_Left: arrow = BrowserArrow::left; break;
        case Qt::Key_Right: arrow = BrowserArrow::right; break;
        default: return false;
    }
    moveSelection(*arrow);
    return true;
}

void TrashPageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette::themeChromeColor());
    applyLook();
}

// The labels' and buttons' colours and the symbols are set again only when the look or the scale has changed.
void TrashPageView::applyLook() {
    const auto look = std::make_tuple(palette::primaryText().rgba(), palette::secondaryText().rgba(),
                                      palette::themeChromeColor().rgba(), devicePixelRatioF());
    if (appliedLook_ == look) return;
    appliedLook_ = look;
    QPalette listColours = list_->palette();
    listColours.setColor(QPalette::Base, palette::themeChromeColor());
    list_->setPalette(listColours);
    for (auto* label : findChildren<QLabel*>()) {
        QPalette colours = label->palette();
        const bool secondary = label == countLabel_ || label->objectName() == "trash.retentionHint";
        colours.setColor(QPalette::WindowText, secondary ? palette::secondaryText() : palette::primaryText());
        label->setPalette(colours);
    }
    for (auto* button : findChildren<QAbstractButton*>()) {
        QPalette colours = button->palette();
        colours.setColor(QPalette::ButtonText, palette::primaryText());
        // A disabled empty-trash button is drawn dimmed.
        colours.setColor(QPalette::Disabled, QPalette::ButtonText, palette::withOpacity(palette::primaryText(), 0.45));
        button->setPalette(colours);
    }
    if (auto* hint = findChild<QLabel*>("trash.retentionHint"))
        hint->setPixmap(Symbols::pixmap("questionmark.circle", 13, palette::secondaryText(), devicePixelRatioF()));
    if (auto* emptyIcon = findChild<QLabel*>("trash.emptyIcon"))
        emptyIcon->setPixmap(Symbols::pixmap("trash", 56, palette::secondaryText(), devicePixelRatioF()));
}

void TrashFindBarShadow::setOpacity(double opacity) {
    opacity_ = opacity;
    update();
}

void TrashFindBarShadow::draw(QPainter* painter) {
    painter->save();
    painter->setOpacity(painter->opacity() * opacity_);
    QGraphicsDropShadowEffect::draw(painter);
    painter->restore();
}

void TrashPageView::presentFind() {
    if (shell_.selectedPage() != AppPageID::trash || shell_.activeItem()) return;
    findBridge_->reset();
    if (findBar_) findBar_->deleteLater();
    QPointer<TrashPageView> self(this);
    findBar_ = new RelationshipGraphFindBar(
        shell_, std::nullopt, true, *findBridge_,
        [self](const std::string& id) {
            if (self) self->revealEntry(id);
        },
        [self] {
            if (self) self->closeFind();
        },
        this);
    // It floats over the listing: black at 0.15, radius 10, 5 down.
    auto* shadow = new TrashFindBarShadow(findBar_);
    shadow->setColor(QColor::fromRgbF(0, 0, 0, 0.15));
    shadow->setBlurRadius(10);
    shadow->setOffset(0, 5);
    findBar_->setGraphicsEffect(shadow);
    placeFindBar();
    appliedLook_.reset();
    findBar_->show();
    findBar_->raise();
    // It comes down from the top edge and fades in over 0.22 s (at once under reduce motion).
    if (const int duration = motionDuration(220); duration > 0) {
        auto* slide = new QPropertyAnimation(findBar_, "pos", findBar_);
        slide->setDuration(duration);
        slide->setEasingCurve(QEasingCurve::OutCubic);
        slide->setStartValue(QPoint(findBar_->x(), -findBar_->height()));
        slide->setEndValue(findBar_->pos());
        slide->start(QAbstractAnimation::DeleteWhenStopped);
        fade(findBar_, 0.0, 1.0, duration);
    }
}

void TrashPageView::closeFind() {
    if (findBar_) {
        // It leaves towards the top edge, fading out; the bar is gone for the page at once.
        QPointer<RelationshipGraphFindBar> leaving = findBar_;
        findBar_ = nullptr;
        leaving->setEnabled(false);
        if (const int duration = motionDuration(220); duration > 0) {
            auto* slide = new QPropertyAnimation(leaving, "pos", leaving);
            slide->setDuration(duration);
            slide->setEasingCurve(QEasingCurve::OutCubic);
            slide->setEndValue(QPoint(leaving->x(), -leaving->height()));
            connect(slide, &QPropertyAnimation::finished, leaving, [leaving] {
                if (leaving) leaving->deleteLater();
            });
            slide->start(QAbstractAnimation::DeleteWhenStopped);
            fade(leaving, 1.0, 0.0, duration);
        } else {
            leaving->hide();
            leaving->deleteLater();
        }
    }
    findBridge_->reset();
}

void TrashPageView::revealEntry(const std::string& id) {
    const auto& entries = model_->entries;
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const VaultTrashEntry& entry) { return entry.id == id; });
    if (found == entries.end()) return;
    const int row = static_cast<int>(found - entries.begin());
    lastRevealedRow_ = row;
    list_->scrollTo(model_->index(row), QAbstractItemView::PositionAtCenter);
}

void TrashPageView::placeFindBar() {
    if (!findBar_) return;
    const int barWidth = findBarWidth(width());
    const int barHeight = findBar_->sizeHint().height();
    findBar_->setGeometry((width() - barWidth) / 2, 0, barWidth, barHeight);
}

void TrashPageView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeFindBar();
    elideCountSummary();
    // Cells the smaller page no longer shows stop their loads once the listing has its new size.
    QTimer::singleShot(0, this, [this] { retainVisibleLoads(); });
}

// One line, cut in the middle when the header is too narrow for it.
void TrashPageView::elideCountSummary() {
    if (!countLabel_) return;
    const int room = std::max(1, countLabel_->width());
    countLabel_->setText(countLabel_->fontMetrics().elidedText(countSummary_, Qt::ElideMiddle, room));
}

void registerTrashPage() {
    registerPageView(AppPageID::trash, [](AppShellState& shell, QWidget* parent) -> QWidget* {
        // One page state for the window's lifetime: the page's choices outlive the page view.
        static trash::TrashPageState state;
        return new TrashPageView(shell, state, parent);
    });
}

}  // namespace tessaril::ui
