/*
 * Builds the sheet in which files are picked and linked by hand to a source file, and the overlay
 * that carries it. The listing is named by a query key of folder, trimmed search text and refresh
 * number; a change of key starts a new listing, which drops the old pages and any late results.
 * The first page brings the total that sizes the model, and further pages are read when the
 * delegate paints one of their empty rows. Reads run as shell tasks and post their results back to
 * the main thread. Fields hold the state and refresh() derives the widgets from it, so a change of
 * state is followed by a call to it.
 */
#include "ui/window/CustomLinkPicker.hpp"

#include <QAbstractButton>
#include <QAbstractListModel>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "app/search/SearchText.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/DelayedCall.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "ui/detail/LinkedFileRows.hpp"
#include "ui/kit/ContinuousCornerFrame.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/FileIconView.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/SheetRows.hpp"
#include "ui/window/StandardModalOverlay.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::ui {
namespace {

using StoreError = VaultStore::StoreError;

// The colour is copied into the widget's own palette and does not follow the theme, so callers set
// it again after an appearance change.
void setColour(QWidget* widget, const QColor& colour) {
    QPalette colours = widget->palette();
    colours.setColor(QPalette::WindowText, colour);
    colours.setColor(QPalette::ButtonText, colour);
    widget->setPalette(colours);
}

std::string trimmed(const std::string& text) { return search::text::trimmed(text); }

}  // namespace

// Turns a folder path into the name and full path of each step below the root. "inbox/a/b" gives
// ("a", "inbox/a") and ("b", "inbox/a/b"); "inbox" and the empty string give nothing.
std::vector<std::pair<std::string, std::string>> linkPickerPathParts(const std::string& directory) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= directory.size()) {
        const auto slash = directory.find('/', start);
        const auto end = slash == std::string::npos ? directory.size() : slash;
        // Empty pieces, from a doubled or trailing slash, are skipped.
        if (end > start) parts.push_back(directory.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::vector<std::pair<std::string, std::string>> result;
    std::string path = "inbox";
    // The first piece is dropped whatever it says and "inbox" stands in its place;
    // rebuildPathBar() draws the root as a button of its own.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        path += "/" + parts[i];
        result.emplace_back(parts[i], path);
    }
    return result;
}

// Two thirds of the window's width but at least 440; the height less 80, held between 420 and 650.
// A 900 x 600 window gives 600 x 520, a 600 x 480 one gives 440 x 420.
QSize linkPickerFrameSize(int windowWidth, int windowHeight) {
    return {std::max(windowWidth * 2 / 3, 440), std::min(std::max(windowHeight - 80, 420), 650)};
}

// The rows of the listing by position; a row whose page is not cached is a placeholder.
class LinkPickerListModel final : public QAbstractListModel {
public:
    explicit LinkPickerListModel(CustomLinkPicker* picker) : QAbstractListModel(picker), picker_(picker) {}
    // A flat list: only the invisible root has rows. count_ equals the picker's totalCount_,
    // because each change of the total is followed by resetTo().
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : count_; }
    QVariant data(const QModelIndex& index, int role) const override {
        // Empty for a row whose page is not cached; every role then answers with an empty value.
        const auto entry = picker_->entryAt(index.row());
        if (role == Qt::DisplayRole) return entry ? QString::fromStdString(entry->name) : QVariant();
        if (role == Qt::ToolTipRole) return entry ? QString::fromStdString(entry->managedPath) : QVariant();
        if (role == Qt::AccessibleTextRole && entry) {
            if (entry->isDirectory) return sheetTemplate("shell.openFolder", {entry->name});
            const bool source = entry->id == picker_->request_.sourceItemID;
            // The order decides: a linked file is announced as linked even if its ID is also among
            // the selected ones.
            const char* state = source             ? "当前文件"
                                : entry->isLinked  ? "已连接"
                                : picker_->selectedIDs_.count(entry->id) ? "已选择"
                                                                          : "可选择";
            return sheetTemplate("shell.tagAccessibility", {entry->name, sheetText(state).toStdString()});
        }
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        const auto entry = picker_->entryAt(index.row());
        if (!entry) return Qt::NoItemFlags;
        return picker_->isDisabled(*entry) ? Qt::NoItemFlags : Qt::ItemIsEnabled;
    }
    // A new listing: every row changes identity.
    void resetTo(int count) {
        // The picker fills its pages and total before this call, since the model keeps no rows and
        // reads them back through entryAt().
        beginResetModel();
        count_ = count;
        endResetModel();
    }
    // Pages count from 1: page 3 covers rows 2 * pageSize to 3 * pageSize - 1, cut at the end of
    // the list. It is also called for a failed page, whose rows stay placeholders.
    void pageArrived(int page) {
        const int first = (page - 1) * CustomLinkPicker::pageSize;
        const int last = std::min(count_, first + CustomLinkPicker::pageSize) - 1;
        if (first <= last) emit dataChanged(index(first), index(last));
    }
    // Used when only the marks on the rows change. Unlike a reset, it keeps the scroll position.
    void everythingChanged() {
        if (count_ > 0) emit dataChanged(index(0), index(count_ - 1));
    }

private:
    CustomLinkPicker* picker_;
    int count_ = 0;
};

// Paints a row: the icon (with the linked or selected badge), the name truncated in the middle, "当前文件"
// for the source. A placeholder paints nothing and asks the picker for its page.
class LinkPickerRowDelegate final : public QStyledItemDelegate {
public:
    explicit LinkPickerRowDelegate(CustomLinkPicker* picker) : QStyledItemDelegate(picker), picker_(picker) {}
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        // The height must be the same for every row: the view is told that sizes are uniform, and
        // forgetFailedPagesOutOfView() steps down by rowHeight.
        return {100, CustomLinkPicker::rowHeight};
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const int row = index.row();
        const auto entry = picker_->entryAt(row);
        if (!entry) {
            // The request waits for the event loop, so that no read starts and no state changes in
            // the middle of painting. Many rows of one page may ask; loadPage() turns them into
            // one read.
            QPointer<CustomLinkPicker> picker(picker_);
            QTimer::singleShot(0, picker_, [picker, row] {
                if (picker) picker->placeholderShown(row);
            });
            return;
        }
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect rect = option.rect.adjusted(8, 0, -8, 0);
        // The icon is 32 pixels square, centred on the row's height.
        const QRect iconRect(rect.left(), rect.center().y() - 16, 32, 32);
        if (entry->isDirectory) {
            paintPickerFolderArtwork(*painter, QRectF(iconRect));
        } else {
            // The linked-file square of the detail page, drawn in place: the list paints its rows.
            const auto fileURL = picker_->shell_.managedFileURL(entry->managedPath);
            // thumbnailFor() starts loading at the first painting of a file, so rows that are
            // never scrolled into view cost no thumbnail.
            paintLinkedFileSquare(*painter, QRectF(iconRect), picker_->thumbnailFor(*entry),
                                  systemFileIcon(QString::fromStdString(entry->name), fileURL));
        }
        const bool source = !entry->isDirectory && entry->id == picker_->request_.sourceItemID;
        const bool selected = picker_->selectedIDs_.count(entry->id) > 0;
        if (!entry->isDirectory && !source && (entry->isLinked || selected)) {
            // QRect::right() is the last pixel inside, so with the icon at 0 the badge runs from
            // 20 to 33 and sticks out of the icon by one pixel.
            const QRectF badge(iconRect.right() - 11, iconRect.bottom() - 11, 13, 13);
            painter->setPen(Qt::NoPen);
            painter->setBrush(Qt::white);
            painter->drawEllipse(badge);
            // A link that exists wins over a selection: green for linked, the accent colour for
            // selected. The disc is one pixel smaller on each side, which leaves a white ring.
            painter->setBrush(entry->isLinked ? QColor(52, 199, 89) : palette::accent());
            painter->drawEllipse(badge.adjusted(1, 1, -1, -1));
            Symbols::paint(*painter, badge, "checkmark", 8, Qt::white, 3);
        }
        const bool disabled = picker_->isDisabled(*entry);
        painter->setFont(uiFont(15));
        const QString current = source ? sheetText("当前文件") : QString();
        const QFontMetrics metrics(painter->font());
        const int currentWidth = current.isEmpty() ? 0 : metrics.horizontalAdvance(current) + 4;
        // The name gives up the room of the source's label, so the two never overlap. With a row
        // ending at pixel 407, an icon ending at 39 and a label 56 wide, the name takes 50 to 350
        // and the label starts at 351.
        const QRect nameRect(iconRect.right() + 11, rect.top(), rect.right() - iconRect.right() - 11 - currentWidth,
                             rect.height());
        painter->setPen(disabled ? palette::secondaryText() : palette::primaryText());
        painter->drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft,
                          metrics.elidedText(QString::fromStdString(entry->name), Qt::ElideMiddle, nameRect.width()));
        if (!current.isEmpty()) {
            painter->setPen(palette::secondaryText());
            painter->drawText(QRect(rect.right() - currentWidth, rect.top(), currentWidth, rect.height()),
                              Qt::AlignVCenter | Qt::AlignRight, current);
        }
        painter->restore();
    }

private:
    CustomLinkPicker* picker_;
};

// directory_ is read from request_, as the parameter has been moved from by then; request_ must
// therefore stay declared before directory_ in the class.
CustomLinkPicker::CustomLinkPicker(AppShellState& shell, LinkPickerRequest request, QWidget* parent)
    : QWidget(parent), shell_(shell), request_(std::move(request)), directory_(request_.initialDirectory) {
    setObjectName("modal.customLinks");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 32);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(sheetText("手动连接"), this);
    title->setFont(uiFont(19, QFont::DemiBold));
    header->addWidget(title);
    header->addStretch();
    close_ = makeModalCloseButton(sheetText("关闭手动连接窗口"), this);
    close_->setObjectName("links.custom.close");
    // This is the picker's own close(), which hides QWidget::close() and does nothing while links
    // are being added.
    connect(close_, &QAbstractButton::clicked, this, [this] { close(); });
    header->addWidget(close_);
    layout->addLayout(header);
    layout->addSpacing(20);
    // The shortcut belongs to the button, so Escape is also off while a save has the button
    // disabled.
    close_->setShortcut(QKeySequence(Qt::Key_Escape));  // Escape reaches the sheet through its close button

    auto* toolbar = new QHBoxLayout;
    toolbar->setSpacing(8);
    count_ = new QLabel(this);
    count_->setObjectName("links.custom.count");
    count_->setFont(uiFont(13));
    clear_ = new KitButton(ButtonStyle::hoverLink, sheetText("清除选择"), this);
    clear_->setObjectName("links.custom.clear");
    clear_->setFont(uiFont(13));
    clear_->setToolTip(sheetText("清除本次选择，不影响已有连接"));
    connect(clear_, &QAbstractButton::clicked, this, [this] { clearSelection(); });
    search_ = new QLineEdit(this);
    search_->setObjectName("links.custom.search");
    search_->setPlaceholderText(sheetText("搜索文件名或路径"));
    search_->setFixedWidth(260);
    search_->setFont(uiFont(13));
    // Fires on every edit; keyChanged() sorts out which edits change the query.
    connect(search_, &QLineEdit::textChanged, this, [this] { keyChanged(); });
    toolbar->addWidget(count_);
    toolbar->addWidget(clear_);
    toolbar->addSpacing(12);
    toolbar->addStretch();
    toolbar->addWidget(search_);
    layout->addLayout(toolbar);
    layout->addSpacing(8);

    // Clipped to its continuous corners over the sheet's chrome.
    auto* panel = new ContinuousCornerFrame(8, this);
    panel->setObjectName("links.custom.panel");
    panel->setFill([] { return palette::withOpacity(palette::primaryText(), 0.035); });
    panel->setBackdrop([] { return palette::themeChromeColor(); });
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->setSpacing(0);
    pathBar_ = new QWidget(panel);
    pathBar_->setObjectName("links.custom.path");
    pathLayout_ = new QHBoxLayout(pathBar_);
    pathLayout_->setContentsMargins(14, 20, 14, 20);
    pathLayout_->setSpacing(4);
    panelLayout->addWidget(pathBar_);
    list_ = new QListView(panel);
    list_->setObjectName("links.custom.list");
    list_->setAccessibleName(sheetText("手动连接"));  // the list takes the keyboard: it says what it lists
    list_->setFrameShape(QFrame::NoFrame);
    list_->setUniformItemSizes(true);
    list_->setMouseTracking(true);
    // The view's own selection is off: the choice lives in selectedIDs_ by file ID, so it survives
    // model resets and moves to other folders.
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setStyleSheet("QListView { background: transparent; }");
    list_->setContentsMargins(6, 6, 6, 6);
    model_ = new LinkPickerListModel(this);
    list_->setModel(model_);
    list_->setItemDelegate(new LinkPickerRowDelegate(this));
    connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
        // entryAt() returns a copy, which matters here: opening a folder clears cachedPages_ while
        // activateEntry() is still running. A click on a placeholder does nothing.
        if (const auto entry = entryAt(index.row())) activateEntry(*entry);
    });
    // The status and the spinner follow the list's size. (The rows' paths, their item tooltips, show in the
    // kit's bubble below the row.)
    list_->viewport()->installEventFilter(this);
    // Scrolling a failed page out of view allows it to be read again the next time it shows.
    connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { forgetFailedPagesOutOfView(); });
    panelLayout->addWidget(list_, 1);
    // The status and the spinner lie over the rows as children of the viewport, outside any
    // layout; placeStatus() gives them their place.
    status_ = new QLabel(list_->viewport());
    status_->setObjectName("links.custom.status");
    status_->setFont(uiFont(12));
    status_->setAlignment(Qt::AlignCenter);
    spinner_ = new BusySpinner(list_->viewport());
    spinner_->setObjectName("links.custom.loading");
    spinner_->hide();
    layout->addWidget(panel, 1);

    error_ = new QLabel(this);
    error_->setObjectName("links.custom.error");
    error_->setFont(uiFont(11));
    error_->setWordWrap(true);
    retry_ = new QPushButton(sheetText("重试"), this);
    retry_->setObjectName("links.custom.retry");
    retry_->setFont(uiFont(11));
    connect(retry_, &QPushButton::clicked, this, [this] { retry(); });
    // The message, and the retry button below it.
    auto* errorBlock = new QVBoxLayout;
    errorBlock->setSpacing(4);
    errorBlock->addWidget(error_);
    errorBlock->addWidget(retry_, 0, Qt::AlignLeft);
    layout->addLayout(errorBlock);
    result_ = new QLabel(this);
    result_->setObjectName("links.custom.result");
    result_->setFont(uiFont(11));
    layout->addWidget(result_);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(12);
    footer->addStretch();
    cancel_ = makeModalActionButton(sheetText("取消"), false, this);
    cancel_->setObjectName("links.custom.cancel");
    connect(cancel_, &QAbstractButton::clicked, this, [this] { shell_.closeLinkPicker(); });
    confirm_ = makeModalActionButton(sheetText("确定"), true, this);
    confirm_->setObjectName("links.custom.confirm");
    connect(confirm_, &QAbstractButton::clicked, this, [this] { confirmSelection(); });
    footer->addWidget(cancel_);
    footer->addWidget(confirm_);
    layout->addSpacing(20);
    layout->addLayout(footer);
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        // Works wherever the focus is within the sheet, the search field included. The shortcut
        // does not go through the confirm button, so confirmSelection() makes its own checks for
        // an empty choice and a running save.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { confirmSelection(); });
    }

    // The debounced search: the wait runs on the library clock and comes back to the main thread.
    std::weak_ptr<bool> alive = alive_;
    QPointer<CustomLinkPicker> self(this);
    debounce_ = std::make_unique<platform::DelayedCall>(*shell_.libraryClock, [alive, self] {
        // The call is queued on the application object, not on the picker, so it can still run
        // after the picker is gone; the two tests at its start catch that.
        QMetaObject::invokeMethod(qApp, [alive, self] {
            if (alive.expired() || !self) return;
            // Ends here if no search is waiting any more, for instance because the text was
            // cleared and the folder was listed at once.
            if (!self->pendingKey_ || *self->pendingKey_ != self->queryKey()) return;
            self->pendingKey_.reset();
            self->reload(self->queryKey());
        }, Qt::QueuedConnection);
    });
    // A request for another source while the sheet is up reaches this sheet: its count and rows are read again.
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name != QLatin1String("linkPickerRequest")) return;
        const auto& current = shell_.linkPickerRequest();
        // Also leaves when the request was withdrawn, which happens when the sheet is closed.
        if (!current || current->sourceItemID == request_.sourceItemID) return;
        request_ = *current;
        // The key does not contain the source, so folder and text may be unchanged. Without a new
        // number keyChanged() would see the same key and return.
        ++refreshID_;
        keyChanged();
        loadLinkedCount();
    });
    // These calls come last because they use the widgets made above: reload() resets the model and
    // calls refresh(), which touches nearly all of them.
    rebuildPathBar();
    reload(queryKey());
    loadLinkedCount();
}

CustomLinkPicker::~CustomLinkPicker() {
    // Expires first, so a debounced call that is already queued finds the picker gone; then the
    // delayed call itself is dropped.
    alive_.reset();
    debounce_.reset();
}

// The identity of a listing. The text is trimmed, so "a" and " a " are one query; raising
// refreshID_ makes a new key out of the same folder and text.
LinkPickerQueryKey CustomLinkPicker::queryKey() const {
    return {directory_, trimmed(search_->text().toStdString()), refreshID_};
}

void CustomLinkPicker::setDirectory(const std::string& directory) {
    if (directory == directory_) return;
    directory_ = directory;
    keyChanged();
}

// Starts a new listing if the key really changed: at once for a plain folder, after a pause for a
// search. At most one of pendingKey_ and listedKey_ is set: the first while a search waits, the
// second once its read has begun.
void CustomLinkPicker::keyChanged() {
    const auto key = queryKey();
    if (pendingKey_ == key) return;  // blanks around the text keep the key: nothing new starts
    // The key is the one already listed, or being read.
    if (!pendingKey_ && listedKey_ == key) return;
    rebuildPathBar();
    if (key.searchText.empty()) {
        // Without a text there is no typing to wait for. Clearing the field during the wait drops
        // the search and lists the folder straight away.
        debounce_->cancel();
        pendingKey_.reset();
        reload(key);
        return;
    }
    // A new listing starts empty at once; its read waits until the text has rested for 0.25 s.
    ++reloadGeneration_;
    // With no listed key placeholderShown() starts no reads, and the raised generation makes reads
    // still under way drop their results.
    listedKey_.reset();
    cachedPages_.clear();
    loadingPages_.clear();
    failedPages_.clear();
    totalCount_ = 0;
    // Keeps the spinner up through the wait as well, so the empty list does not claim that nothing
    // was found.
    isLoading_ = true;
    errorText_.reset();
    model_->resetTo(0);
    refresh();
    pendingKey_ = key;
    debounce_->schedule(std::chrono::milliseconds(250));
}

// Begins a listing with its first page, whose total sets the number of rows. Neither the selection
// nor the thumbnails are cleared, so both carry over to the new listing.
void CustomLinkPicker::reload(const LinkPickerQueryKey& key) {
    // Each listing has its own number, which publish compares to tell a current result from a late
    // one.
    const int generation = ++reloadGeneration_;
    listedKey_ = key;
    pendingKey_.reset();
    cachedPages_.clear();
    loadingPages_.clear();
    failedPages_.clear();
    totalCount_ = 0;
    isLoading_ = true;
    errorText_.reset();
    model_->resetTo(0);
    refresh();
    auto store = shell_.store;
    QPointer<CustomLinkPicker> self(this);
    const LinkPickerQuery query{key.directory, key.searchText, request_.sourceItemID, 1, pageSize};
    pageReads_.push_back(1);
    const auto publish = [self, generation, key](std::optional<BrowserPage<LinkPickerEntry>> page,
                                                 std::optional<std::string> failure) {
        // Drops results that no longer belong here. If a folder is opened while generation 4 is
        // being read, the new listing is generation 5 and the old rows never appear under the new
        // path.
        if (!self || generation != self->reloadGeneration_ || self->queryKey() != key) return;
        if (page) {
            self->cachedPages_[1] = page->items;
            self->totalCount_ = static_cast<int>(page->total);
            self->errorText_.reset();
        } else {
            // The total stays 0 after a failure, so the list is empty and refresh() shows the
            // message with the retry button instead of the text for an empty folder.
            self->errorText_ = failure;
        }
        self->isLoading_ = false;
        self->model_->resetTo(self->totalCount_);
        self->refresh();
    };
    if (!store) {
        // Without a store the failure still arrives through the event loop, after the caller is
        // done, just as a read's result would.
        QTimer::singleShot(0, this, [publish] { publish(std::nullopt, L10n::userMessage(StoreError(StoreError::Case::itemNotFound))); });
        return;
    }
    // The task works on its copies of the store and the query and leaves the picker's fields
    // alone; publish touches them, back on the main thread.
    shell_.startTask([store, query, publish, &shell = shell_](platform::TaskContext&) {
        std::optional<BrowserPage<LinkPickerEntry>> page;
        std::optional<std::string> failure;
        try {
            page = store->fetchLinkPickerPage(query);
        } catch (const std::exception& error) {
            failure = L10n::userMessage(error);
        }
        shell.postToMain([publish, page, failure] { publish(page, failure); });
    });
}

void CustomLinkPicker::placeholderShown(int row) {
    // Before the first page is in there is no listing to extend.
    if (!listedKey_ || isLoading_) return;
    const int page = row / pageSize + 1;
    // Without this test a failure would loop: the failed page is repainted, its placeholders ask
    // again, and the read fails again.
    if (failedPages_.count(page)) return;  // still in view since its read failed
    loadPage(page, *listedKey_);
}

// Keeps failed pages marked only while one of their rows is in view. With pages 2 and 3 showing,
// failures {1, 3} become {3}, and page 1 is read again when it is scrolled back to.
void CustomLinkPicker::forgetFailedPagesOutOfView() {
    if (failedPages_.empty()) return;
    const QRect viewport = list_->viewport()->rect();
    const int x = viewport.center().x();
    const QModelIndex top = list_->isVisible() ? list_->indexAt(QPoint(x, viewport.top())) : QModelIndex();
    // A second try one row lower, for when the topmost pixel lies on no row.
    const QModelIndex topNext = list_->isVisible() ? list_->indexAt(QPoint(x, viewport.top() + rowHeight)) : QModelIndex();
    const QModelIndex first = top.isValid() ? top : topNext;
    if (!first.isValid()) {
        // No row is in view, because the list is hidden or empty, so no failed page can be in view
        // either.
        failedPages_.clear();
        return;
    }
    const QModelIndex bottom = list_->indexAt(QPoint(x, viewport.bottom()));
    // Below the last row there is no index; the list then ends inside the viewport and its last
    // row counts as the last visible one.
    const int last = bottom.isValid() ? bottom.row() : model_->rowCount(QModelIndex()) - 1;
    const int firstPage = first.row() / pageSize + 1;
    const int lastPage = last / pageSize + 1;
    std::erase_if(failedPages_, [&](int page) { return page < firstPage || page > lastPage; });
}

void CustomLinkPicker::loadPage(int page, const LinkPickerQueryKey& key) {
    if (queryKey() != key || cachedPages_.count(page)) return;
    // insert() reports false for a page that is already being read, so each page has one read at a
    // time.
    if (!loadingPages_.insert(page).second) return;
    // The generation is taken as it stands, not raised: a further page belongs to the listing that
    // is already shown.
    const int generation = reloadGeneration_;
    auto store = shell_.store;
    QPointer<CustomLinkPicker> self(this);
    pageReads_.push_back(page);
    const LinkPickerQuery query{key.directory, key.searchText, request_.sourceItemID, page, pageSize};
    const auto publish = [self, generation, key, page](std::optional<BrowserPage<LinkPickerEntry>> result,
                                                       std::optional<std::string> failure) {
        if (!self || generation != self->reloadGeneration_ || self->queryKey() != key) return;
        if (result) self->cachedPages_[page] = result->items;
        else self->errorText_ = failure;
        // Comes after the generation test on purpose: a late result must not remove the mark of a
        // same-numbered page that the new listing is reading.
        self->loadingPages_.erase(page);
        if (!result) {
            self->failedPages_.insert(page);
            self->forgetFailedPagesOutOfView();  // scrolled away while it was read: its next showing retries
        }
        // On success this repaints the rows; after a failure they are asked for again and
        // placeholderShown() turns them away while the page is marked as failed.
        self->model_->pageArrived(page);
        self->refresh();
    };
    if (!store) {
        QTimer::singleShot(0, this, [publish] { publish(std::nullopt, L10n::userMessage(StoreError(StoreError::Case::itemNotFound))); });
        return;
    }
    shell_.startTask([store, query, publish, &shell = shell_](platform::TaskContext&) {
        std::optional<BrowserPage<LinkPickerEntry>> result;
        std::optional<std::string> failure;
        try {
            result = store->fetchLinkPickerPage(query);
        } catch (const std::exception& error) {
            failure = L10n::userMessage(error);
        }
        shell.postToMain([publish, result, failure] { publish(result, failure); });
    });
}

// Until the count is known, or if it cannot be read, linkedCount_ is empty and refresh() shows "…"
// in its place.
void CustomLinkPicker::loadLinkedCount() {
    QPointer<CustomLinkPicker> self(this);
    shell_.manualLinkCount(request_.sourceItemID, [self](int count, std::exception_ptr failure) {
        if (!self) return;
        if (failure) {
            self->linkedCount_.reset();
            self->errorText_ = L10n::userMessage(failure);
        } else {
            self->linkedCount_ = count;
        }
        self->refresh();
    });
}

std::optional<LinkPickerEntry> CustomLinkPicker::entryAt(int row) const {
    if (row < 0 || row >= totalCount_) return std::nullopt;
    // Row to page and place: were pageSize 100, row 250 would be place 50 on page 3.
    const auto found = cachedPages_.find(row / pageSize + 1);
    // A page that came back shorter than the first page promised leaves placeholders that do not read again.
    if (found == cachedPages_.end() || static_cast<std::size_t>(row % pageSize) >= found->second.size())
        return std::nullopt;
    return found->second[static_cast<std::size_t>(row % pageSize)];
}

// Only looks up and starts no loading. The pointer leads into the loader's own picture, so use it
// at once and do not keep it.
const QImage* CustomLinkPicker::thumbnailOf(const std::string& itemID) const {
    const auto found = thumbnails_.find(itemID);
    if (found == thumbnails_.end() || !found->second->image()) return nullptr;
    return &*found->second->image();
}

// Returns the picture if it is there, else null, and on the first call for a file sets up its
// loader. Loaders stay in thumbnails_ by ID, so scrolling back or listing another folder reuses
// them.
const QImage* CustomLinkPicker::thumbnailFor(const LinkPickerEntry& entry) {
    if (entry.isDirectory || !shell_.thumbnailService) return nullptr;
    auto found = thumbnails_.find(entry.id);
    if (found == thumbnails_.end()) {
        auto loader = std::make_unique<thumbnails::ThumbnailImageLoader>();
        // The picture arrives after the row was painted, so the list has to be repainted to show
        // it.
        connect(loader.get(), &thumbnails::ThumbnailImageLoader::imageChanged, list_->viewport(),
                [viewport = list_->viewport()] { viewport->update(); });
        const QString id = QString::fromStdString(entry.id);
        const auto layout = shell_.thumbnailService->layout();
        // A picture made on our request (or by anyone else) is read again.
        connect(&thumbnails::ThumbnailChangeCenter::shared(), &thumbnails::ThumbnailChangeCenter::thumbnailDidChange,
                loader.get(), [loader = loader.get(), id, layout](const QString& itemID) {
                    if (itemID == id) loader->load(id, layout);
                });
        QPointer<AppShellState> shell(&shell_);
        // The callback may run later, so it holds its own copy of the ID rather than the entry,
        // which is only a reference here.
        const std::string itemID = entry.id;
        loader->load(id, layout, [shell, itemID] {
            if (shell) shell->ensureThumbnail(itemID);
        });
        // Moving the unique_ptr leaves the loader at its address, so the pointer captured above
        // stays valid.
        found = thumbnails_.emplace(entry.id, std::move(loader)).first;
    }
    return found->second->image() ? &*found->second->image() : nullptr;
}

// Files that are already linked, and the source itself, cannot be picked; folders can always be
// opened.
bool CustomLinkPicker::isDisabled(const LinkPickerEntry& entry) const {
    if (entry.isDirectory) return false;
    return entry.isLinked || entry.id == request_.sourceItemID;
}

void CustomLinkPicker::activateEntry(const LinkPickerEntry& entry) {
    if (entry.isDirectory) {
        setDirectory(entry.managedPath);
        return;
    }
    if (isDisabled(entry)) return;
    // Toggles: erase() returns 0 if the ID was not selected, and only then is it added.
    if (!selectedIDs_.erase(entry.id)) selectedIDs_.insert(entry.id);
    model_->everythingChanged();
    refresh();
}

void CustomLinkPicker::clearSelection() {
    selectedIDs_.clear();
    model_->everythingChanged();
    refresh();
}

// A new number makes the key differ, so everything is read again from the first page. With a
// search text this goes through the 0.25 s wait too.
void CustomLinkPicker::retry() {
    ++refreshID_;
    keyChanged();
}

void CustomLinkPicker::confirmSelection() {
    // A second Return during a save ends here, so the same links are not requested twice.
    if (selectedIDs_.empty() || isSaving_) return;
    isSaving_ = true;
    refresh();
    const std::vector<std::string> ids(selectedIDs_.begin(), selectedIDs_.end());  // ascending
    QPointer<CustomLinkPicker> self(this);
    QPointer<AppShellState> shell(&shell_);
    shell_.addManualLinks(request_.sourceItemID, ids, [self, shell](AddManualLinksResult result, std::exception_ptr failure) {
        if (!self) return;
        self->isSaving_ = false;
        if (failure) {
            // The selection is left as it was, so the user can confirm again.
            self->errorText_ = L10n::userMessage(failure);
            self->refresh();
            return;
        }
        if (!result.alreadyLinkedIDs.empty() || !result.unavailableIDs.empty()) {
            // Only the files that could not be linked stay selected. Of a, b and c, with a linked
            // now, b linked before and c unavailable, c remains and the message counts 1, 1 and 1.
            self->selectedIDs_ = std::set<std::string>(result.unavailableIDs.begin(), result.unavailableIDs.end());
            self->resultText_ = sheetTemplate("shell.linkResult", {std::to_string(result.createdIDs.size()),
                                                                    std::to_string(result.alreadyLinkedIDs.size()),
                                                                    std::to_string(result.unavailableIDs.size())})
                                    .toStdString();
            // The rows must be read again to show the new links as linked. The sheet stays open,
            // and the reload's refresh() enables its buttons again.
            ++self->refreshID_;
            self->keyChanged();
            self->loadLinkedCount();
            return;
        }
        if (shell) shell->closeLinkPicker();
    });
}

void CustomLinkPicker::placeStatus() {
    const QRect viewport = list_->viewport()->rect();
    status_->setGeometry(viewport);
    // center() of a viewport 100 wide is 49, hence the added 1: a spinner 20 wide starts at 40 and
    // leaves 40 pixels on both sides.
    spinner_->move(viewport.center().x() + 1 - spinner_->width() / 2, viewport.center().y() + 1 - spinner_->height() / 2);
    // The status label fills the whole viewport, so the spinner has to be lifted above it.
    if (spinner_->isVisible()) spinner_->raise();
}

bool CustomLinkPicker::eventFilter(QObject* watched, QEvent* event) {
    if (watched != list_->viewport()) return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::Resize) {
        placeStatus();  // the status and the spinner stay centred over the list
        forgetFailedPagesOutOfView();
    }
    // The event is only watched; the viewport still handles it itself.
    return false;
}

bool CustomLinkPicker::event(QEvent* event) {
    // Palette events can arrive while the constructor is still at work; confirm_ is the last of
    // the widgets it makes, so by then the others exist. The appearance test lets one switch,
    // which may send several such events, recolour the sheet once.
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) && confirm_ &&
        colouredAppearance_ != currentAppearance()) {
        colouredAppearance_ = currentAppearance();
        rebuildPathBar();
        refresh();
    }
    return QWidget::event(event);
}

// Withdraws the request from the shell instead of closing this widget.
void CustomLinkPicker::close() {
    if (shell_.isAddingCustomLinks()) return;
    shell_.linkPickerRequest = std::nullopt;
}

void CustomLinkPicker::rebuildPathBar() {
    while (auto* item = pathLayout_->takeAt(0)) {
        // The button may be the one whose click is being handled, as a click leads here through
        // setDirectory() and keyChanged(); deleting it at once would pull it away from under its
        // own signal.
        if (auto* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    const auto makeButton = [this](const QString& title, const std::string& path) {
        auto* button = new QPushButton(title, pathBar_);
        button->setFlat(true);
        button->setFont(uiFont(13));
        button->setCursor(Qt::PointingHandCursor);
        // The colour is written into the style sheet as it is now, which is why event() rebuilds
        // the bar when the appearance changes.
        button->setStyleSheet(QString("QPushButton { border: none; padding: 0; color: %1; }")
                                  .arg(palette::secondaryText().name(QColor::HexArgb)));
        connect(button, &QPushButton::clicked, this, [this, path] { setDirectory(path); });
        pathLayout_->addWidget(button);
        return button;
    };
    // A search covers all files, so the folder path gives way to a label while there is a text.
    if (!trimmed(search_->text().toStdString()).empty()) {
        auto* label = new QLabel(sheetText("在全部文件中搜索"), pathBar_);
        label->setObjectName("links.custom.path.searching");
        label->setFont(uiFont(13));
        setColour(label, palette::secondaryText());
        pathLayout_->addWidget(label);
    } else {
        makeButton(sheetText("根目录"), "inbox")->setObjectName("links.custom.path.root");
        for (const auto& [name, path] : linkPickerPathParts(directory_)) {
            auto* separator = new QLabel(QString(QChar(0x203A)), pathBar_);
            setColour(separator, palette::tertiaryText());
            pathLayout_->addWidget(separator);
            // Long names are cut to 160 pixels in the middle; the tooltip keeps the full path.
            auto* button = makeButton(QFontMetrics(uiFont(13)).elidedText(QString::fromStdString(name), Qt::ElideMiddle, 160), path);
            button->setObjectName(QString::fromStdString("links.custom.path." + path));
            button->setToolTip(QString::fromStdString(path));
        }
    }
    pathLayout_->addStretch();
}

// Brings the widgets in line with the fields. It changes none of the fields, so it can be called
// after any change, as often as needed.
void CustomLinkPicker::refresh() {
    const auto linked = linkedCount_ ? std::to_string(*linkedCount_) : std::string("…");
    count_->setText(selectedIDs_.empty()
                        ? sheetTemplate("shell.linkedCount", {linked})
                        : sheetTemplate("shell.linkedAndSelectedCount", {linked, std::to_string(selectedIDs_.size())}));
    count_->setFont(uiFont(13));
    setColour(count_, palette::secondaryText());
    clear_->setVisible(!selectedIDs_.empty());
    close_->setEnabled(!isSaving_);
    cancel_->setEnabled(!isSaving_);
    confirm_->setEnabled(!selectedIDs_.empty() && !isSaving_);

    spinner_->setVisible(isLoading_);
    if (isLoading_) {
        status_->clear();
        status_->hide();
    } else if (totalCount_ > 0 || errorText_) {
        // Rows or an error message already say what there is to say, so the text for an empty list
        // stays away.
        status_->clear();
        status_->hide();
    } else {
        status_->setText(sheetText(queryKey().searchText.empty() ? "这个文件夹中没有文件" : "没有找到匹配的文件"));
        // The list's style sheet reaches its children, so the colour goes through one as well.
        status_->setStyleSheet(QString("QLabel { color: %1; background: transparent; }")
                                   .arg(palette::secondaryText().name(QColor::HexArgb)));
        status_->show();
    }
    placeStatus();
    error_->setVisible(errorText_.has_value());
    retry_->setVisible(errorText_.has_value());
    error_->setText(errorText_ ? QString::fromStdString(*errorText_) : QString());
    setColour(error_, palette::red());
    result_->setVisible(resultText_.has_value());
    result_->setText(resultText_ ? QString::fromStdString(*resultText_) : QString());
    setColour(result_, palette::secondaryText());
    list_->viewport()->update();
}

namespace {

// The standard frame whose panel follows the window's size.
class LinkPickerOverlay final : public StandardModalOverlay {
public:
    using StandardModalOverlay::StandardModalOverlay;

protected:
    void resizeEvent(QResizeEvent* event) override {
        const auto size = linkPickerFrameSize(event->size().width(), event->size().height());
        // The new size is set before the base class handles the resize, so that its handling finds
        // the current numbers.
        setPanelSize(size.width(), size.height());
        StandardModalOverlay::resizeEvent(event);
    }
};

}  // namespace

// The shell must hold a request when this is called, as it is dereferenced without a test. Without
// a parent the size is worked out for a 900 x 600 window, until the first resize event corrects
// it.
QWidget* makeLinkPickerLayer(AppShellState& shell, QWidget* parent) {
    QPointer<AppShellState> guard(&shell);
    StandardModalOptions options;
    // The callback holds a guarded pointer, so a dismissal after the shell is gone does nothing.
    options.onDismiss = [guard] {
        if (guard) guard->closeLinkPicker();
    };
    options.closePriority = 21;
    const auto size = linkPickerFrameSize(parent ? parent->width() : 900, parent ? parent->height() : 600);
    options.width = size.width();
    options.maxHeight = size.height();
    return new LinkPickerOverlay(options, new CustomLinkPicker(shell, *shell.linkPickerRequest()), parent);
}

}  // namespace tessaril::ui
