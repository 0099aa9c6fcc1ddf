/*
 * Lists the folders and files that a new share can hold, one folder at a time, and turns clicks
 * into ticks or navigation. ShareCreationChoices holds the state: the current folder, the search
 * text and the ticks, which live in two sets passed in by the caller. The browser changes that
 * state and then calls the model's refresh, which turns it into rows for the delegate to paint
 * through the model's roles. Without that refresh a change does not reach the screen. Changes the
 * user makes to the ticks are also announced with edited; new lists and previews from outside are
 * not.
 */
#include "ui/sharing/ShareCreationBrowser.hpp"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "thumbnails/ThumbnailCache.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/sharing/ShareNodeTiles.hpp"
#include "ui/sharing/ShareText.hpp"

namespace tessaril::ui {
using namespace palette;
namespace {

using share_text::filled;
using share_text::qtext;

// leading also sets the title's margins, so the title lines up with the pictures below it.
constexpr int leading = 12;
constexpr int trailing = 18;
// The deepest folder that can be opened, counted in path components: 32 opens, 33 does not.
// canOpenRole, which sets the chevron's strength, and activate share this limit, so the row does
// not promise something the click refuses.
constexpr int deepestOpened = 32;

// A folder alone can be read out as partly selected; a file in that state is read as not selected.
const char* stateWord(ChoiceCheckState state, bool folder) {
    if (state == ChoiceCheckState::ticked) return "已选中";
    if (folder && state == ChoiceCheckState::partial) return "部分选中";
    return "未选中";
}

}  // namespace

// MARK: model

ShareCreationBrowserModel::ShareCreationBrowserModel(ShareCreationChoices& choices, QObject* parent)
    : QAbstractListModel(parent), choices_(choices) {}

// Rebuilds the rows from the choices. Below the root the first row leads back up, and a folder or
// search with nothing to show gets one placeholder row. So there is 1 row at an empty root, 2 in
// an empty subfolder and 4 in a subfolder with three choices.
void ShareCreationBrowserModel::refresh() {
    std::vector<Row> rows;
    if (choices_.currentDirectory() != "inbox") rows.push_back({RowKind::up, {}});
    const auto visible = choices_.visibleChoices();
    if (visible.empty()) rows.push_back({RowKind::empty, {}});
    for (const auto& choice : visible) rows.push_back({RowKind::choice, choice});
    // The sizes are compared first, since std::equal reads as many rows from rows_ as there are
    // new ones.
    const bool same = rows.size() == rows_.size() &&
                      std::equal(rows.begin(), rows.end(), rows_.begin(),
                                 [](const Row& a, const Row& b) { return a.kind == b.kind && a.choice == b.choice; });
    if (same) {
        // Only the check states and what the preview decides can differ: repaint, keep the rows.
        if (!rows_.empty()) emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
        return;
    }
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

int ShareCreationBrowserModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// Throws std::out_of_range for a row outside the list, a negative one included, so it needs the
// row of a valid index.
ShareCreationBrowserModel::RowKind ShareCreationBrowserModel::kindAt(int row) const {
    return rows_.at(static_cast<std::size_t>(row)).kind;
}

// Null for a row outside the list and for the up and empty rows, so a caller can pass the -1 of
// rowOf straight in. The pointer leads into rows_ and must not be used after a refresh.
const ShareCreationChoice* ShareCreationBrowserModel::choiceAt(int row) const {
    if (row < 0 || row >= static_cast<int>(rows_.size()) || rows_[static_cast<std::size_t>(row)].kind != RowKind::choice)
        return nullptr;
    return &rows_[static_cast<std::size_t>(row)].choice;
}

int ShareCreationBrowserModel::rowOf(const std::string& path) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].kind == RowKind::choice && rows_[i].choice.path == path) return static_cast<int>(i);
    return -1;
}

void ShareCreationBrowserModel::requestPicture(const std::string& itemID) const {
    if (pictures_.count(itemID)) return;
    // The empty image marks the ID as asked for. Later paints find it and start no second load,
    // and an item without a readable thumbnail is not tried again by this model.
    pictures_[itemID] = QImage();
    const auto file = thumbnails::ThumbnailCacheLayout::standard().thumbnailURL(itemID);
    if (!file) return;
    QPointer<const ShareCreationBrowserModel> self(this);
    const QString path = QString::fromStdString(file->string());
    // Reading and scaling run on a pool thread, as doing them inside data() would hold up
    // painting. The task has its own copy of the path and leaves the model alone.
    QThreadPool::globalInstance()->start([self, path, itemID] {
        QImage image(path);
        if (image.isNull()) return;
        // Fits the picture into 120 × 84, twice the tile's 60 × 42 in each direction, with its
        // proportions kept: 400 × 200 becomes 120 × 60.
        image = image.scaled(120, 84, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // The receiver is the application object because the model may be gone by now. The queued
        // call runs on the main thread, where self can be tested and pictures_ changed without
        // racing the model's destruction or a paint.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, itemID, image] {
                if (!self) return;
                auto* model = const_cast<ShareCreationBrowserModel*>(self.data());
                model->pictures_[itemID] = image;
                // The rows are searched again by item ID, since they may have changed while the
                // picture loaded. With no match nothing is repainted, but the picture is kept for
                // later.
                for (std::size_t i = 0; i < model->rows_.size(); ++i)
                    if (model->rows_[i].choice.itemID == itemID)
                        emit model->dataChanged(model->index(static_cast<int>(i)), model->index(static_cast<int>(i)));
            },
            Qt::QueuedConnection);
    });
}

// Takes kind, path and name from the row, and asks the choices for what can change under an
// unchanged row. The up and empty rows are dealt with first, because they carry no real choice.
QVariant ShareCreationBrowserModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    if (role == kindRole) return static_cast<int>(row.kind);
    if (row.kind == RowKind::up) {
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return qtext(".. 返回上一级");
        return {};
    }
    if (row.kind == RowKind::empty) {
        if (role == searchingRole) return !choices_.searchText.empty();
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return qtext(choices_.searchText.empty() ? "文件夹为空" : "没有匹配的项目");
        return {};
    }
    const auto& c = row.choice;
    const auto name = QString::fromStdString(shareLastComponent(c.path));
    switch (role) {
        case pathRole: return QString::fromStdString(c.path);
        case Qt::DisplayRole:
        case nameRole: return name;
        case isDirectoryRole: return c.isDirectory;
        // Asked afresh each time and not stored in the row, which is why refresh can keep the rows
        // and just emit dataChanged after a tick.
        case checkStateRole: return static_cast<int>(choices_.checkState(c.path));
        case automaticRole: return !c.isDirectory && choices_.isAutomatic(c.path);
        case canOpenRole: return c.isDirectory && shareComponentCount(c.path) <= deepestOpened;
        case pictureRole:
            if (!c.itemID) return {};
            // The first call starts the load and an empty image is returned; dataChanged brings
            // the view back once the picture is there.
            requestPicture(*c.itemID);
            return pictures_[*c.itemID];
        case Qt::ToolTipRole:
            if (!c.isDirectory && choices_.isAutomatic(c.path)) return qtext("取消此图片后，Markdown 中对应的图片将无法显示。");
            return {};
        case Qt::AccessibleTextRole:
            return filled("share.choiceAccessibility",
                          {name.toStdString(), qtext(stateWord(choices_.checkState(c.path), c.isDirectory)).toStdString()});
        case Qt::AccessibleDescriptionRole:
            // The rest of a folder's row is its open button.
            if (c.isDirectory) return filled("share.enterFolder", {name.toStdString()});
            return {};
        default: return {};
    }
}

// MARK: delegate

QRect ShareCreationBrowserDelegate::pictureRect(const QRect& row) {
    // activate uses this rectangle as the click area of a folder's tick, so a change here moves
    // both the drawing and the click. With row.left() at 0 the picture covers x 12 to 71.
    return QRect(row.left() + leading, row.top() + (row.height() - 42) / 2, 60, 42);
}

// Paints from the model's roles and keeps no state between rows. The empty and up rows return
// early, and each way out has to restore the painter, which the view goes on using.
void ShareCreationBrowserDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const auto kind = static_cast<ShareCreationBrowserModel::RowKind>(index.data(ShareCreationBrowserModel::kindRole).toInt());
    // The row itself; the rest of the item's rectangle is the gap to the next row.
    const QRect r(option.rect.topLeft(),
                  QSize(option.rect.width(), std::min(option.rect.height(),
                                                      kind == ShareCreationBrowserModel::RowKind::empty ? emptyHeight : rowHeight)));
    painter->setFont(uiFont(12));
    if (kind == ShareCreationBrowserModel::RowKind::empty) {
        Symbols::paint(*painter, QRectF(r.left(), r.top() + 22, r.width(), 34), "folder", 30, secondaryText());
        painter->setFont(uiFont(14, QFont::DemiBold));
        painter->setPen(primaryText());
        painter->drawText(QRect(r.left(), r.top() + 64, r.width(), 22), Qt::AlignCenter, index.data().toString());
        painter->setFont(uiFont(11));
        painter->setPen(secondaryText());
        painter->drawText(QRect(r.left() + 20, r.top() + 90, r.width() - 40, 40), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                          qtext("可以返回上一级，或更改搜索内容。"));
        painter->restore();
        return;
    }
    const QRect picture = pictureRect(r);
    // QRect::right() is the last pixel inside, hence the + 1: a picture over x 12 to 71 puts the
    // text at 80, 8 pixels past its edge.
    const int textLeft = picture.right() + 1 + 8;
    if (kind == ShareCreationBrowserModel::RowKind::up) {
        Symbols::paint(*painter, picture, "arrow.uturn.backward", 16, secondaryText());
        painter->setPen(primaryText());
        painter->drawText(QRect(textLeft, r.top(), r.right() - trailing - textLeft, r.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          index.data().toString());
        painter->restore();
        return;
    }
    const bool folder = index.data(ShareCreationBrowserModel::isDirectoryRole).toBool();
    // The picture is the package artwork the root picker and the drawer show: the folder icon, the file's
    // thumbnail filling the tile when it is at hand, else the document symbol.
    const QImage thumbnail = index.data(ShareCreationBrowserModel::pictureRole).value<QImage>();
    paintShareNodeArtwork(*painter, QRectF(picture), folder, folder || thumbnail.isNull() ? nullptr : &thumbnail);
    const auto state = static_cast<ChoiceCheckState>(index.data(ShareCreationBrowserModel::checkStateRole).toInt());
    const char* box = state == ChoiceCheckState::ticked ? "checkmark.square.fill"
                      : state == ChoiceCheckState::partial ? "minus.square.fill" : "square";
    // The tick box sits flush in the picture's lower right corner. With the picture's last pixel
    // at 71 it starts at 54, and its 18 pixels end at 72, where the picture ends.
    const QRectF boxRect(picture.right() - 17, picture.bottom() - 17, 18, 18);
    QPainterPath backing;
    backing.addRoundedRect(boxRect.adjusted(2, 2, -2, -2), 3, 3);
    // A patch in the chrome colour goes under the symbol, so a thumbnail does not show through an
    // unticked box.
    painter->fillPath(backing, themeChromeColor());
    Symbols::paint(*painter, boxRect, box, 16, state == ChoiceCheckState::unticked ? secondaryText() : accent(), 2.4);
    int textRight = r.right() - trailing;
    if (folder) {
        const QRectF chevron(textRight - 12, r.top(), 12, r.height());
        Symbols::paint(*painter, chevron, "chevron.right", 10,
                       index.data(ShareCreationBrowserModel::canOpenRole).toBool() ? withOpacity(secondaryText(), 0.7)
                                                                                 : withOpacity(secondaryText(), 0.3));
        // A folder's name gives up 20 pixels, 12 for the chevron and 8 before it; a file's name
        // runs on to the margin.
        textRight -= 12 + 8;
    }
    painter->setPen(primaryText());
    const QFontMetrics metrics(painter->font());
    const QRect nameRect(textLeft, r.top(), std::max(0, textRight - textLeft), r.height());
    painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                      metrics.elidedText(index.data(ShareCreationBrowserModel::nameRole).toString(), Qt::ElideRight, nameRect.width()));
    painter->restore();
}

// Takes the height as the distance between two rounded edges, so fractions do not add up down the
// list. If a row and its gap came to 47.5, three rows would be 48, 47 and 48 high and end at 143,
// not 144. The last row has no gap below it.
int ShareCreationBrowserDelegate::rowSpan(int row, int rows, int height) {
    // Only the last row can be the empty state, so every row above it is a 47-point row.
    const qreal top = row * (rowHeight + rowSpacing);
    const qreal bottom = row + 1 < rows ? top + rowHeight + rowSpacing : top + height;
    return qRound(bottom) - qRound(top);
}

QSize ShareCreationBrowserDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto kind = static_cast<ShareCreationBrowserModel::RowKind>(index.data(ShareCreationBrowserModel::kindRole).toInt());
    const int height = kind == ShareCreationBrowserModel::RowKind::empty ? emptyHeight : rowHeight;
    const int rows = index.model() ? index.model()->rowCount(index.parent()) : 1;
    return {option.rect.width(), rowSpan(index.row(), rows, height)};
}

// MARK: browser

ShareCreationContentBrowser::ShareCreationContentBrowser(AppShellState& shell, std::set<std::string>& selectedPaths,
                                                         std::set<std::string>& excludedAutoPaths, QLineEdit* searchField,
                                                         QWidget* parent)
    : QWidget(parent), shell_(shell), choices_(selectedPaths, excludedAutoPaths), search_(searchField) {
    // choices_ already refers to the caller's two sets, so a tick is in the dialog's selection by
    // the time edited arrives, and the signal carries no data.
    setObjectName("shares.create.browser");
    auto* layout = new QVBoxLayout(this);
    // Leaves 1 pixel all round for the border that paintEvent draws on this widget.
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);
    title_ = new QLabel(this);
    title_->setObjectName("shares.create.browser.title");
    title_->setFont(uiFont(11));
    title_->setFixedHeight(30);
    title_->setContentsMargins(leading, 0, leading, 0);
    QPalette titlePalette = title_->palette();
    titlePalette.setColor(QPalette::WindowText, secondaryText());
    title_->setPalette(titlePalette);
    layout->addWidget(title_);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QString("background: %1; border: none;").arg(withOpacity(primaryText(), 0.08).name(QColor::HexArgb)));
    layout->addWidget(divider);
    list_ = new QListView(this);
    list_->setObjectName("shares.create.browser.list");
    list_->setFrameShape(QFrame::NoFrame);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setMouseTracking(true);
    // The list and its viewport paint no background of their own, so the panel drawn by paintEvent
    // shows behind the rows.
    list_->viewport()->setAutoFillBackground(false);
    list_->setAutoFillBackground(false);
    list_->setSpacing(0);
    list_->setContextMenuPolicy(Qt::DefaultContextMenu);
    model_ = new ShareCreationBrowserModel(choices_, this);
    list_->setModel(model_);
    list_->setItemDelegate(new ShareCreationBrowserDelegate(list_));
    // Mouse and context menu events of a scroll area arrive at its viewport, so the filter goes
    // there, and their positions are already in the coordinates indexAt expects.
    list_->viewport()->installEventFilter(this);
    layout->addSpacing(6);
    layout->addWidget(list_, 1);
    layout->addSpacing(6);

    if (search_)
        connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
            if (choices_.searchText == text.toStdString()) return;
            choices_.searchText = text.toStdString();
            model_->refresh();
        });
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == "items" || name == "directoryPaths") listsChanged();
    });
    // The choices need the lists before navigated builds the first rows. The first order goes by
    // the paths the dialog was opened with; listsChanged later goes by the ticks.
    choices_.setLists(shell_.directoryPaths(), shell_.items());
    const auto& pending = shell_.pendingSharePaths();
    choices_.refreshPrioritizedPaths(std::set<std::string>(pending.begin(), pending.end()));
    navigated();
}

void ShareCreationContentBrowser::listsChanged() {
    // Read before setLists replaces the lists. If 10 items are still 10 the order stays; an
    // eleventh has it worked out anew from the present ticks.
    const auto before = choices_.itemCount();
    choices_.setLists(shell_.directoryPaths(), shell_.items());
    // Rows move only when the number of files changes, never while the user ticks.
    if (choices_.itemCount() != before) choices_.refreshPrioritizedPaths(choices_.selectedPaths());
    model_->refresh();
}

// Callers move choices_ to the new folder first; this then brings the title, the search field, the
// rows and the scroll position into line with it.
void ShareCreationContentBrowser::navigated() {
    const auto& folder = choices_.currentDirectory();
    title_->setText(folder == "inbox" ? qtext("根目录") : QString::fromStdString(shareLastComponent(folder)));
    if (search_ && !search_->text().isEmpty()) {
        // Keeps clear() from setting off the textChanged handler, so the rows are refreshed once,
        // below.
        const QSignalBlocker block(search_);
        search_->clear();
    }
    model_->refresh();
    list_->scrollToTop();
}

// Must not emit edited: the dialog answers that signal with a new preview, which would come back
// here and go round without end.
void ShareCreationContentBrowser::setPreview(const std::vector<SharePackageNode>& roots) {
    choices_.setPreview(roots);
    model_->refresh();
}

void ShareCreationContentBrowser::refresh() { model_->refresh(); }

void ShareCreationContentBrowser::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in, the 1-pixel line falls on whole pixels and stays inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(withOpacity(primaryText(), 0.08), 1));
    painter.setBrush(withOpacity(primaryText(), 0.025));
    painter.drawPath(continuousRoundedRect(box, 8));
}

// In the coordinates of the list's viewport; a null rectangle when the path is not among the
// present rows.
QRect ShareCreationContentBrowser::rowRect(const std::string& path) const {
    const int row = model_->rowOf(path);
    return row < 0 ? QRect() : list_->visualRect(model_->index(row));
}

// Handles a click at a point of the viewport. The up row and the body of a folder's row navigate,
// which leaves the ticks alone and emits nothing; a folder's picture and the whole of a file's row
// toggle the tick.
void ShareCreationContentBrowser::activate(const QPoint& at) {
    const QModelIndex index = list_->indexAt(at);
    if (!index.isValid()) return;
    const auto kind = model_->kindAt(index.row());
    if (kind == ShareCreationBrowserModel::RowKind::up) {
        choices_.goUp();
        navigated();
        return;
    }
    const auto* choice = model_->choiceAt(index.row());
    if (!choice) return;
    // Copied because choice points into rows_, which a refresh may replace.
    const std::string path = choice->path;
    // A folder has two buttons: its picture ticks it, the rest of the row opens it.
    if (choice->isDirectory && !ShareCreationBrowserDelegate::pictureRect(list_->visualRect(index)).contains(at)) {
        if (shareComponentCount(path) > deepestOpened) return;
        choices_.enterFolder(path);
        navigated();
        return;
    }
    choices_.toggle(path);
    model_->refresh();
    // Comes last, so the dialog finds the sets and the rows already up to date when it reacts.
    emit edited();
}

// Null unless the path is a file shown now and included automatically. A path that is not shown
// needs no test of its own: rowOf gives -1 and choiceAt answers that with null.
QMenu* ShareCreationContentBrowser::contextMenuFor(const std::string& path, QWidget* parent) {
    const int row = model_->rowOf(path);
    const auto* choice = model_->choiceAt(row);
    if (!choice || choice->isDirectory || !choices_.isAutomatic(path)) return nullptr;
    auto* menu = new QMenu(parent);
    menu->setObjectName("shares.create.browser.menu");
    auto* topLevel = menu->addAction(qtext("作为顶层项目分享"));
    topLevel->setObjectName("shares.create.browser.topLevel");
    // Holds the path by value, as the rows may have been replaced by the time the entry is chosen.
    connect(topLevel, &QAction::triggered, this, [this, path] {
        choices_.shareAsTopLevel(path);
        model_->refresh();
        emit edited();
    });
    return menu;
}

bool ShareCreationContentBrowser::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_->viewport()) {
        if (event->type() == QEvent::MouseButtonRelease) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton) {
                activate(mouse->position().toPoint());
                // Consumes the release, so the list view does not act on the same click.
                return true;
            }
        }
        if (event->type() == QEvent::ContextMenu) {
            auto* request = static_cast<QContextMenuEvent*>(event);
            const QModelIndex index = list_->indexAt(request->pos());
            if (const auto* choice = index.isValid() ? model_->choiceAt(index.row()) : nullptr) {
                if (auto* menu = contextMenuFor(choice->path, this)) {
                    // popup returns at once, so the menu has to live on after this block. It
                    // deletes itself on closing; otherwise each request would leave one more child
                    // on the browser.
                    menu->setAttribute(Qt::WA_DeleteOnClose);
                    menu->popup(request->globalPos());
                }
            }
            // Consumed even when the row has no menu to offer.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tessaril::ui
