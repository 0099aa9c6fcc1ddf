/*
 * Lets the user walk the folders, filter by text and tick the files and folders that a share
 * package should gain. The current folder, the search text and the ticked paths live in state_,
 * and the widgets mirror it: a click or keystroke changes state_ first, then rebuild() brings the
 * field, the location line, the rows and the add button into step. The list asks for its rows
 * through makeRow, which reads entries_ and hasUpRow_, so those two must be current before the
 * list is told of a change. The picker neither alters the package nor closes itself; the result
 * leaves through onAdd or onCancel, and the owner does the rest.
 */
#include "ui/sharing/ShareRootPicker.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/VisibleRowList.hpp"
#include "thumbnails/ThumbnailCache.hpp"
#include "ui/sharing/ShareCreationChoices.hpp"
#include "ui/sharing/ShareNodePictures.hpp"
#include "ui/sharing/ShareNodeTiles.hpp"
#include "ui/sharing/ShareText.hpp"
#include "ui/window/StandardModalOverlay.hpp"

namespace tessaril::ui {
using namespace palette;

namespace {

using share_text::filled;
using share_text::qtext;

constexpr int kRowHeight = 47;
constexpr qreal kRowSpacing = 2.4;
constexpr int kRowsBeyondView = 6;        // made above and below the visible part, for smooth scrolling

// The 60 × 42 picture of a row: the node's artwork as the drawer's rows show it (the folder icon, the file's
// thumbnail when it is at hand, else the document symbol), the row's mark over its bottom-trailing corner.
QPixmap artwork(bool isDirectory, const QImage* thumbnail, const char* mark, const QColor& markColour, qreal ratio) {
    // The pixmap is sized in device pixels but drawn in points: at ratio 2 it is 120 × 84 pixels,
    // while the drawing below still works in 60 × 42. Without the ratio set on it, the drawing
    // would fill only a quarter of that pixmap.
    QPixmap picture(QSize(60, 42) * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    paintShareNodeArtwork(painter, QRectF(0, 0, 60, 42), isDirectory, isDirectory ? nullptr : thumbnail);
    // The mark's 18 point square ends exactly in the corner: 42 + 18 = 60 across and 24 + 18 = 42
    // down. It is painted after the artwork so that it lies on top.
    Symbols::paint(painter, QRectF(42, 24, 18, 18), mark, 16, markColour, 2.4);
    return picture;
}

// Rows are thrown away and made again after nearly every click, so their buttons take no focus:
// the keyboard stays with the search field or the picker, and Esc goes on working.
QPushButton* plainButton(QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

}  // namespace

// The callbacks onCancel and onAdd are set by the owner after construction, so each use checks
// them first. list_ does not exist yet when the arrived connection is made; its lambda reads the
// member only when the signal comes, and pictures are first asked for by rows, which need the
// list.
ShareRootPicker::ShareRootPicker(AppShellState& shell, std::vector<SharePackageNode> existingRoots, QWidget* parent)
    : QWidget(parent), shell_(shell), state_(std::move(existingRoots)), pictures_(new ShareNodePictures(this)) {
    setObjectName("shares.picker");
    // A row's thumbnail arrives after its row was made: the rows are made again with it.
    connect(pictures_, &ShareNodePictures::arrived, this, [this] { list_->remakeRows(); });
    setAutoFillBackground(true);
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 20, 20, 20);
    auto* title = new QLabel(qtext("添加到分享包"), this);
    title->setObjectName("shares.picker.title");
    title->setFont(uiFont(19, QFont::DemiBold));
    header->addWidget(title);
    header->addStretch();
    auto* close = makeModalCloseButton(qtext("关闭文件选择窗口"), this);
    close->setObjectName("shares.picker.close");
    connect(close, &QAbstractButton::clicked, this, [this] {
        if (onCancel) onCancel();
    });
    header->addWidget(close);
    layout->addLayout(header);

    search_ = new QLineEdit(this);
    search_->setObjectName("shares.picker.search");
    search_->setPlaceholderText(qtext("搜索文件或文件夹"));
    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(20, 0, 20, 10);
    searchRow->addWidget(search_);
    layout->addLayout(searchRow);
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Skips text that state_ already holds, so rebuild() runs only for a real change of the
        // filter.
        if (state_.searchText == text.toStdString()) return;
        state_.searchText = text.toStdString();
        rebuild();
    });

    auto* panel = new QWidget(this);
    panel->setObjectName("shares.picker.panel");
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->setSpacing(0);
    location_ = new QLabel(panel);
    location_->setObjectName("shares.picker.location");
    location_->setFont(uiFont(11));
    location_->setFixedHeight(30);
    location_->setContentsMargins(12, 0, 12, 0);
    location_->setForegroundRole(QPalette::PlaceholderText);
    panelLayout->addWidget(location_);
    auto* divider = new QWidget(panel);
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    QPalette dividerPalette = divider->palette();
    dividerPalette.setColor(QPalette::Window, withOpacity(themeBorderColor(), 0.5));
    divider->setPalette(dividerPalette);
    panelLayout->addWidget(divider);
    VisibleRowList::Metrics metrics;
    metrics.rowHeight = kRowHeight;
    metrics.spacing = kRowSpacing;
    metrics.rowsBeyondView = kRowsBeyondView;
    list_ = new VisibleRowList(metrics, panel);
    list_->setObjectName("shares.picker.list");
    // The panel's tint is painted by the picker itself, beneath its children, so the viewport must
    // not fill its own background over it.
    list_->viewport()->setAutoFillBackground(false);
    // List indexes count the up row, entries_ does not. Inside a folder, index 0 gives entry -1
    // and so the up row, and index 3 gives entries_[2]; in the root folder, index 0 is
    // entries_[0].
    list_->makeRow = [this](int index, QWidget* parent) {
        const int entry = index - (hasUpRow_ ? 1 : 0);
        return entry < 0 ? makeUpRow(parent) : makeRow(entries_[static_cast<std::size_t>(entry)], parent);
    };
    panelLayout->addWidget(list_, 1);
    auto* panelRow = new QHBoxLayout;
    panelRow->setContentsMargins(20, 0, 20, 0);
    panelRow->addWidget(panel);
    layout->addLayout(panelRow, 1);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(20, 20, 20, 32);
    auto* hint = new QLabel(qtext("所选项目加入后会作为分享包的顶层项目。"), this);
    hint->setObjectName("shares.picker.hint");
    hint->setFont(uiFont(11));
    hint->setForegroundRole(QPalette::PlaceholderText);
    footer->addWidget(hint);
    footer->addStretch();
    auto* cancel = makeModalActionButton(qtext("取消"), false, this);
    cancel->setObjectName("shares.picker.cancel");
    connect(cancel, &QAbstractButton::clicked, this, [this] {
        if (onCancel) onCancel();
    });
    add_ = makeModalActionButton(filled("share.addItems", {"0"}), true, this);
    add_->setObjectName("shares.picker.add");
    connect(add_, &QAbstractButton::clicked, this, [this] {
        // An empty selection never reaches onAdd, whatever the button's enabled state.
        if (state_.selectedPaths.empty()) return;
        // The paths go out as a separate vector, not a view of state_, so the handler can close
        // the sheet that holds this picker before it uses them.
        if (onAdd) onAdd(std::vector<std::string>(state_.selectedPaths.begin(), state_.selectedPaths.end()));
    });
    footer->addWidget(cancel);
    footer->addWidget(add_);
    layout->addLayout(footer);

    // Only these two publications change what can be listed. The rebuild they cause keeps the
    // folder, the search and the scroll position, so a refresh in the background does not disturb
    // the user.
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == "items" || name == "directoryPaths") rebuild();
    });
    // Shows what the shell has at hand first, then asks for a load if there is a store; lists
    // published later come in through the connection above.
    rebuild();
    if (shell_.store) shell_.loadShareableFiles();
}

// Finds only rows the list has made at the moment. A path scrolled well out of view gives null
// even though it is among entries_.
QWidget* ShareRootPicker::rowFor(const std::string& path) const {
    for (auto* row : list_->madeRows())
        if (row->property("path").toString().toStdString() == path) return row;
    return nullptr;
}

// A tick changes marks and the count but not which entries are listed, so entries_ is kept and the
// rows are merely made again.
void ShareRootPicker::toggle(const std::string& path) {
    state_.toggle(path);
    rebuild(false);
}

void ShareRootPicker::openFolder(const std::string& path) {
    state_.openFolder(path);
    rebuild();
}

void ShareRootPicker::goUp() {
    state_.goUp();
    rebuild();
}

void ShareRootPicker::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Esc ends here even when onCancel is unset; it is not handed on to the parent sheet,
        // which would otherwise close on the same key press.
        if (onCancel) onCancel();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ShareRootPicker::paintEvent(QPaintEvent*) {
    // The list panel's faint rounded backing.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The panel is a direct child, so its geometry is already in the coordinates this painter
    // uses.
    if (auto* panel = findChild<QWidget*>("shares.picker.panel")) {
        const QPainterPath backing = continuousRoundedRect(QRectF(panel->geometry()), 8);
        painter.fillPath(backing, withOpacity(primaryText(), 0.025));
    }
}

// The thumbnail cache's file of the first vault item at the path; empty for a path without an item.
QString ShareRootPicker::thumbnailPath(const std::string& path) const {
    for (const auto& item : shell_.items()) {
        if (item.managedPath != path) continue;
        // The first item at the path decides: if the cache has no file location for it, the result
        // is empty and later items with the same path are not tried.
        const auto file = thumbnails::ThumbnailCacheLayout::standard().thumbnailURL(item.id);
        return file ? QString::fromStdString(file->string()) : QString();
    }
    return {};
}

QWidget* ShareRootPicker::makeUpRow(QWidget* parent) {
    auto* up = plainButton(parent);
    up->setObjectName("shares.picker.up");
    up->setFixedHeight(kRowHeight);
    up->setIcon(QIcon(Symbols::pixmap("arrow.uturn.backward", 16, secondaryText(), devicePixelRatioF())));
    up->setText(qtext(".. 返回上一级"));
    up->setStyleSheet("text-align: left; padding-left: 12px; padding-right: 12px;");
    // goUp() makes the list again and with it this button, so the call is queued until the click
    // has been delivered. Being posted to the picker, it is dropped if the picker is deleted
    // first.
    connect(up, &QPushButton::clicked, this, [this] { QMetaObject::invokeMethod(this, [this] { goUp(); }, Qt::QueuedConnection); });
    return up;
}

// Builds a row from state_ as it is now; a row is never updated in place, so any change of mark or
// thumbnail needs a new one. A folder row has two buttons, one to tick and one to open, while a
// file row is a single button.
QWidget* ShareRootPicker::makeRow(const ShareRootPickerEntry& entry, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName("shares.picker.row");
    // rowFor() finds the row again by this property.
    row->setProperty("path", QString::fromStdString(entry.path));
    row->setFixedHeight(kRowHeight);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 0, 12, 0);
    layout->setSpacing(8);
    const char* mark = state_.mark(entry.path);
    const bool accentMark = state_.markIsAccent(entry.path);
    const QString name = QString::fromStdString(shareLastComponent(entry.path));

    auto* tick = plainButton(row);
    tick->setObjectName("shares.picker.tick");
    tick->setProperty("mark", QString::fromLatin1(mark));
    tick->setProperty("accent", accentMark);
    const QImage* thumbnail = nullptr;
    if (!entry.isDirectory) {
        const QString file = thumbnailPath(entry.path);
        // Null while the picture is not at hand; the row then shows the document symbol until the
        // arrived signal has the rows made again. The pointer is used only within this call.
        if (!file.isEmpty()) thumbnail = pictures_->picture(file);
        tick->setProperty("thumbnail", thumbnail != nullptr);
    }
    const QPixmap picture = artwork(entry.isDirectory, thumbnail, mark, accentMark ? accent() : secondaryText(), devicePixelRatioF());
    // A row that cannot be ticked shows the same picture: its grey mark already says so.
    QIcon icon(picture);
    icon.addPixmap(picture, QIcon::Disabled);
    tick->setIcon(icon);
    tick->setIconSize(QSize(60, 42));
    tick->setEnabled(state_.canToggle(entry.path));
    tick->setAccessibleName(name);
    tick->setMinimumHeight(42);
    // Copied because entry refers into entries_, which a rebuild may replace before the queued
    // call runs.
    const auto path = entry.path;
    // Rebuilding replaces the button being clicked, so the change waits for the click to finish.
    const auto toggleLater = [this, path] { QMetaObject::invokeMethod(this, [this, path] { toggle(path); }, Qt::QueuedConnection); };
    connect(tick, &QPushButton::clicked, this, toggleLater);
    if (entry.isDirectory) {
        // The picture starts where a file row's does, so folders and files line up.
        tick->setStyleSheet("text-align: left;");
        layout->addWidget(tick);
        // Separate from the tick button, so a folder that cannot be ticked can still be opened and
        // its contents chosen.
        auto* open = plainButton(row);
        open->setObjectName("shares.picker.open");
        open->setMinimumHeight(42);
        auto* openLayout = new QHBoxLayout(open);
        openLayout->setContentsMargins(0, 0, 0, 0);
        auto* label = new QLabel(name, open);
        label->setFont(uiFont(12));
        // The labels lie over the button; without this they would be the widgets under the pointer
        // instead of it.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* chevron = new QLabel(open);
        chevron->setPixmap(Symbols::pixmap("chevron.right", 10, secondaryText(), devicePixelRatioF()));
        chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
        openLayout->addWidget(label);
        openLayout->addStretch();
        openLayout->addWidget(chevron);
        connect(open, &QPushButton::clicked, this,
                [this, path] { QMetaObject::invokeMethod(this, [this, path] { openFolder(path); }, Qt::QueuedConnection); });
        layout->addWidget(open, 1);
    } else {
        // The whole row is the one button: the picture and the name.
        tick->setText(name);
        tick->setFont(uiFont(12));
        tick->setStyleSheet("text-align: left;");
        tick->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        layout->addWidget(tick, 1);
    }
    return row;
}

void ShareRootPicker::setExistingRoots(std::vector<SharePackageNode> existingRoots) {
    // The sheet passes the roots on at every rebuild of the page, mostly unchanged; leaving early
    // spares making all the rows again each time.
    if (existingRoots == state_.existingRoots()) return;
    state_.setExistingRoots(std::move(existingRoots));
    rebuild(false);
}

// Brings the widgets into step with state_. With listAgain the entries are worked out anew from
// the shell's lists; without it entries_ stays and only the rows' looks, the location and the add
// button are refreshed.
void ShareRootPicker::rebuild(bool listAgain) {
    if (search_->text().toStdString() != state_.searchText) {
        // The text is being written back from state_, so textChanged must stay silent or it would
        // start another rebuild inside this one.
        const QSignalBlocker blocker(search_);
        search_->setText(QString::fromStdString(state_.searchText));
    }
    location_->setText(state_.currentDirectory == "inbox"
                           ? qtext("根目录")
                           : QString::fromStdString(shareLastComponent(state_.currentDirectory)));
    if (listAgain) {
        entries_ = state_.visibleEntries(shell_.directoryPaths(), shell_.items());
        // Depends on the folder alone, so the way up remains while a search is typed inside a
        // folder.
        hasUpRow_ = state_.currentDirectory != "inbox";
        // Another folder or search starts at the top; the shell's new lists keep the place.
        const bool samePlace = state_.currentDirectory == shownDirectory_ && state_.searchText == shownSearch_;
        // Noted only after the comparison: stored before it, every change of folder or search
        // would count as the same place and keep the old scroll position.
        shownDirectory_ = state_.currentDirectory;
        shownSearch_ = state_.searchText;
        // Comes last because the rows it leads to are made from entries_ and hasUpRow_.
        list_->setRowCount(rowCount(), samePlace);
    } else {
        // A tick keeps the place.
        list_->remakeRows();
    }
    // Counts the whole selection, not just the ticked rows in the list, so it can exceed the ticks
    // in view.
    setModalActionButtonTitle(add_, filled("share.addItems", {std::to_string(state_.selectedPaths.size())}));
    add_->setEnabled(!state_.selectedPaths.empty());
}

}  // namespace tessaril::ui
