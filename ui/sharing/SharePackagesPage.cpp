// The Shares page: its header, the column of package cards (or the empty state), the glass and the detail
// drawer with its action bar, confirmations and the three content tabs.

#include <QCheckBox>
#include <QDateTime>
#include <QDrag>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QPointer>
#include <QPropertyAnimation>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabBar>
#include <QAbstractTextDocumentLayout>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cmath>

#include "ui/kit/AccessibilityPrefs.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/sharing/ShareAccessHistoryList.hpp"
#include "ui/sharing/ShareNameBubble.hpp"
#include "ui/sharing/ShareRootPicker.hpp"
#include "ui/sharing/ShareViews.hpp"
#include "ui/sharing/ShareText.hpp"

namespace tessaril::ui {
using namespace palette;
namespace {

using share_text::filled;
using share_text::qtext;

const std::vector<std::pair<std::int64_t, const char*>> expiryOptions = {
    {600, "有效期 10 分钟"}, {1800, "有效期 30 分钟"}, {3600, "有效期 1 小时"}, {21600, "有效期 6 小时"}};

const QColor shareOrange(230, 126, 34);

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(uiFont(12, QFont::Medium));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, secondaryText());
    label->setPalette(palette);
    return label;
}

void colour(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

// The contents tree: drags carry the node id as text; a drop on the lower half places after the target.
class ShareContentsTree : public QTreeWidget {
public:
    explicit ShareContentsTree(SharePackageDrawer* drawer, QWidget* parent) : QTreeWidget(parent), drawer_(drawer) {
        setDragEnabled(true);
        setAcceptDrops(true);
        setDropIndicatorShown(true);
        setDragDropMode(QAbstractItemView::DragDrop);
        viewport()->setAcceptDrops(true);
    }

protected:
    QMimeData* mimeData(const QList<QTreeWidgetItem*>& items) const override {
        auto* data = new QMimeData;
        if (!items.isEmpty()) data->setText(items.first()->data(0, Qt::UserRole).toString());
        return data;
    }
    QStringList mimeTypes() const override { return {"text/plain"}; }
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (event->mimeData()->hasText()) event->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        if (event->mimeData()->hasText()) event->acceptProposedAction();
    }
    void dropEvent(QDropEvent* event) override { drawer_->handleContentsDrop(event); }
    // Delete removes the current row from the package, Space previews a file: the row's two icon columns
    // from the keyboard.
    void keyPressEvent(QKeyEvent* event) override {
        auto* item = currentItem();
        const bool up = item && item->data(0, Qt::UserRole + 1).toBool();
        if (event->key() == Qt::Key_Backspace || (up && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter))) {
            drawer_->leaveFolder();
            return;
        }
        if (item && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
            drawer_->openFolder(item->data(0, Qt::UserRole).toString().toStdString());
            return;
        }
        if (item && !up && event->key() == Qt::Key_Delete) {
            drawer_->removeNode(item->data(0, Qt::UserRole).toString().toStdString());
            return;
        }
        if (item && event->key() == Qt::Key_Space) {
            drawer_->quickLookNode(item->data(0, Qt::UserRole).toString().toStdString());
            return;
        }
        QTreeWidget::keyPressEvent(event);
    }

private:
    SharePackageDrawer* drawer_;
};

// The parent of a node (nothing at the top level), and whether it was found.
bool findParent(const std::vector<SharePackageNode>& nodes, const std::string& id,
                std::optional<std::string>& parent, const std::optional<std::string>& current) {
    for (const auto& node : nodes) {
        if (node.id == id) {
            parent = current;
            return true;
        }
        if (findParent(node.children, id, parent, node.id)) return true;
    }
    return false;
}

const std::vector<SharePackageNode>* siblingsOf(const std::vector<SharePackageNode>& roots,
                                                 const std::optional<std::string>& parent) {
    if (!parent) return &roots;
    const auto* node = shareNodeWithID(*parent, roots);
    return node ? &node->children : nullptr;
}

// Files waiting for review below a node (the node itself included).
std::size_t pendingBelow(const SharePackageNode& node, const std::set<std::string>& pending) {
    if (!node.isDirectory) return pending.count(node.id);
    std::size_t count = 0;
    for (const auto& child : node.children) count += pendingBelow(child, pending);
    return count;
}

// A tab's header: the note on the left, a compact button with a symbol on the right, 48 points high.
QPushButton* addTabHeader(QVBoxLayout* layout, QWidget* page, const QString& note, const QString& buttonTitle,
                          const QString& tooltip, const char* buttonName) {
    auto* header = new QWidget(page);
    header->setFixedHeight(48);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(12);
    auto* text = new QLabel(note, header);
    text->setFont(uiFont(11, QFont::Medium));
    text->setWordWrap(true);
    colour(text, secondaryText());
    row->addWidget(text, 1);
    auto* button = new QPushButton(buttonTitle, header);
    button->setObjectName(buttonName);
    button->setIcon(QIcon(Symbols::pixmap("arrow.clockwise", 12, secondaryText(), 2.0)));
    button->setAccessibleName(tooltip);
    attachTooltip(button, tooltip, TooltipPlacement::bottom);
    row->addWidget(button);
    layout->addWidget(header);
    auto* divider = new QFrame(page);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    colour(divider, themeBorderColor());
    layout->addWidget(divider);
    return button;
}

// An empty state: a title and a line under it, 28 points from the top.
QLabel* emptyState(const QString& title, const QString& description, const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::RichText);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setWordWrap(true);
    label->setContentsMargins(12, 28, 12, 0);
    label->setText(QString("<div style='font-size:14px; font-weight:600'>%1</div><div style='font-size:11px'>%2</div>")
                       .arg(title.toHtmlEscaped(), description.toHtmlEscaped()));
    label->setAccessibleName(title + QLatin1Char(' ') + description);
    colour(label, secondaryText());
    return label;
}

}  // namespace

// The link under "访问链接": selectable, and broken anywhere, since a token has no word boundary in it; as
// tall as its lines.
class ShareLinkText : public QTextEdit {
public:
    explicit ShareLinkText(QWidget* parent) : QTextEdit(parent) {
        setReadOnly(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
        setFrameShape(QFrame::NoFrame);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
        setStyleSheet("QTextEdit { background: transparent; }");
        document()->setDocumentMargin(0);
        connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
                [this](const QSizeF& size) { setFixedHeight(static_cast<int>(std::ceil(size.height())) + 2); });
    }
    QSize sizeHint() const override { return {200, height()}; }
    QSize minimumSizeHint() const override { return {40, height()}; }
};

// MARK: Drawer

SharePackageDrawer::SharePackageDrawer(AppShellState& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName("share.detail.drawer");
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, themeChromeColor());
    setPalette(palette);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 18, 22, 18);
    layout->setSpacing(8);

    auto* top = new QHBoxLayout;
    top->addWidget(caption(qtext("名称"), this));
    top->addStretch();
    auto* close = new QPushButton(QString::fromUtf8("\u2715"), this);
    close->setObjectName("shares.drawer.close");
    close->setFlat(true);
    close->setAccessibleName(qtext("关闭分享包详情"));
    connect(close, &QPushButton::clicked, this, [this] {
        if (onClose) onClose();
    });
    top->addWidget(close);
    layout->addLayout(top);

    auto* header = new QHBoxLayout;
    auto* fields = new QVBoxLayout;
    name_ = new QLineEdit(this);
    name_->setObjectName("shares.drawer.name");
    name_->setPlaceholderText(qtext("分享包名称"));
    // The typed name is checked on every keystroke: the outline and the bubble come and go while typing.
    connect(name_, &QLineEdit::textEdited, this, [this] { showNameError(nameErrorText()); });
    connect(name_, &QLineEdit::editingFinished, this, [this] { commitRename(); });
    fields->addWidget(name_);
    status_ = new QLabel(this);
    status_->setObjectName("shares.drawer.status");
    status_->setFont(uiFont(12, QFont::Medium));
    fields->addWidget(status_);
    fields->addWidget(caption(qtext("访问链接"), this));
    link_ = new ShareLinkText(this);
    link_->setObjectName("shares.drawer.link");
    auto* linkRow = new QHBoxLayout;
    linkRow->setSpacing(6);
    linkRow->addWidget(link_, 1);
    linkCopy_ = new ShareCopyButton(qtext("复制链接"), this);
    linkCopy_->setObjectName("shares.drawer.copyLink");
    linkRow->addWidget(linkCopy_, 0, Qt::AlignTop);
    fields->addLayout(linkRow);
    fields->addWidget(caption(qtext("访问密码"), this));
    auto* codeRow = new QHBoxLayout;
    code_ = new QLabel(this);
    code_->setObjectName("shares.drawer.code");
    code_->setFont(uiFont(15, QFont::DemiBold));
    codeRow->addWidget(code_);
    codeCopy_ = new ShareCopyButton(qtext("复制访问密码"), this);
    codeCopy_->setObjectName("shares.drawer.copyCode");
    codeRow->addWidget(codeCopy_);
    codeRow->addStretch();
    passwordSwitch_ = new QPushButton(this);
    passwordSwitch_->setObjectName("shares.drawer.password");
    connect(passwordSwitch_, &QPushButton::clicked, this,
            [this] { shell_.setSharePassword(package_.id, !package_.requiresPassword); });
    codeRow->addWidget(passwordSwitch_);
    fields->addLayout(codeRow);
    lockNote_ = new QLabel(this);
    lockNote_->setObjectName("shares.drawer.lockNote");
    lockNote_->setWordWrap(true);
    colour(lockNote_, shareOrange);
    fields->addWidget(lockNote_);
    header->addLayout(fields, 1);
    qr_ = new ShareQRCodeView(this);
    qr_->setObjectName("shares.drawer.qr");
    qr_->setFixedSize(119, 119);
    header->addWidget(qr_, 0, Qt::AlignTop);
    layout->addLayout(header);
    nameOutline_ = new ShareFieldErrorOutline(name_);
    nameOutline_->setObjectName("shares.drawer.nameOutline");
    nameBubble_ = new ShareNameValidationBubble(this);
    nameBubble_->setObjectName("shares.drawer.nameBubble");
    nameBubble_->hide();
    name_->installEventFilter(this);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    copy_ = new ShareCopyInfoButton(false, this);
    copy_->setObjectName("shares.drawer.copy");
    actions->addWidget(copy_, 1);
    pause_ = new QPushButton(this);
    pause_->setObjectName("shares.drawer.pause");
    pause_->setMinimumHeight(36);
    connect(pause_, &QPushButton::clicked, this, [this] {
        const auto control = sharePauseControl(package_, now_);
        if (!control.enabled) return;
        if (control.resumes) shell_.resumeSharePackage(package_.id);
        else shell_.stopSharePackage(package_.id);
    });
    actions->addWidget(pause_, 1);
    reset_ = new QPushButton(qtext("重置"), this);
    reset_->setObjectName("shares.drawer.reset");
    reset_->setMinimumHeight(36);
    attachTooltip(reset_, qtext("重置分享"), TooltipPlacement::bottom);
    auto* resetMenu = new QMenu(reset_);
    resetMenu->setObjectName("shares.drawer.resetOptions");
    for (const auto& [seconds, title] : expiryOptions) {
        auto* option = resetMenu->addAction(qtext(title));
        option->setObjectName(QString("shares.drawer.reset.%1").arg(seconds));
        connect(option, &QAction::triggered, this, [this, seconds = seconds] { askReset(seconds); });
    }
    reset_->setMenu(resetMenu);
    actions->addWidget(reset_, 1);
    delete_ = new QPushButton(qtext("删除"), this);
    delete_->setObjectName("shares.drawer.delete");
    delete_->setMinimumHeight(36);
    colour(delete_, red());
    QPalette deletePalette = delete_->palette();
    deletePalette.setColor(QPalette::ButtonText, red());
    delete_->setPalette(deletePalette);
    connect(delete_, &QPushButton::clicked, this, [this] { askDelete(); });
    actions->addWidget(delete_, 1);
    layout->addLayout(actions);

    tabs_ = new QTabBar(this);
    tabs_->setObjectName("shares.drawer.tabs");
    tabs_->setAccessibleName(qtext("share.contentTabs"));
    tabs_->addTab(QString());
    tabs_->addTab(QString());
    tabs_->addTab(QString());
    layout->addWidget(tabs_);
    pages_ = new QStackedWidget(this);
    contents_ = new ShareContentsTree(this, nullptr);
    contents_->setObjectName("shares.drawer.contents");
    contents_->setHeaderHidden(true);
    contents_->setUniformRowHeights(true);  // one row height: scrolling a large package lays out no rows
    contents_->setRootIsDecorated(false);    // one level at a time: no branches to draw
    // Name, size (or the files waiting below), quick look (files) and removal.
    contents_->setColumnCount(4);
    contents_->header()->setStretchLastSection(false);
    contents_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    contents_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    for (int column : {2, 3}) {
        contents_->header()->setSectionResizeMode(column, QHeaderView::Fixed);
        contents_->header()->resizeSection(column, 30);
    }
    contents_->setAccessibleName(qtext("文件"));
    connect(contents_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item, int column) {
        if (item->data(0, Qt::UserRole + 1).toBool()) return leaveFolder();
        const auto id = item->data(0, Qt::UserRole).toString().toStdString();
        if (column == 2) quickLookNode(id);
        else if (column == 3) removeNode(id);
        else openFolder(id);  // a folder opens; a file stays
    });
    contentsPage_ = new QWidget(pages_);
    auto* contentsLayout = new QVBoxLayout(contentsPage_);
    contentsLayout->setContentsMargins(0, 0, 0, 0);
    contentsLayout->setSpacing(0);
    // The header: what the package holds, and the button that adds to it.
    auto* contentsHeader = new QWidget(contentsPage_);
    contentsHeader->setFixedHeight(48);
    auto* contentsHeaderRow = new QHBoxLayout(contentsHeader);
    contentsHeaderRow->setContentsMargins(12, 0, 12, 0);
    contentsHeaderRow->setSpacing(12);
    summary_ = new QLabel(contentsHeader);
    summary_->setObjectName("shares.drawer.summary");
    summary_->setFont(uiFont(11));
    colour(summary_, secondaryText());
    contentsHeaderRow->addWidget(summary_, 1);
    auto* add = new QPushButton(qtext("添加"), contentsHeader);
    add->setObjectName("shares.drawer.add");
    add->setIcon(QIcon(Symbols::pixmap("plus", 12, secondaryText(), 2.0)));
    add->setMinimumWidth(67);
    add->setAccessibleName(qtext("添加"));
    connect(add, &QPushButton::clicked, this, [this] {
        if (onAdd) onAdd();
    });
    contentsHeaderRow->addWidget(add);
    contentsLayout->addWidget(contentsHeader);
    auto* contentsDivider = new QFrame(contentsPage_);
    contentsDivider->setFrameShape(QFrame::HLine);
    contentsDivider->setFrameShadow(QFrame::Plain);
    colour(contentsDivider, themeBorderColor());
    contentsLayout->addWidget(contentsDivider);
    contentsEmpty_ = emptyState(qtext("分享包为空"), qtext("添加文件或文件夹后即可分享。"), "shares.drawer.contents.empty",
                                contentsPage_);
    contentsLayout->addWidget(contentsEmpty_);
    contentsLayout->addWidget(contents_, 1);
    pages_->addWidget(contentsPage_);
    // Each of the other two tabs: its header over its list.
    auto* reviewsPage = new QWidget(pages_);
    auto* reviewsPageLayout = new QVBoxLayout(reviewsPage);
    reviewsPageLayout->setContentsMargins(0, 0, 0, 0);
    reviewsPageLayout->setSpacing(0);
    auto* recheck = addTabHeader(reviewsPageLayout, reviewsPage, qtext("待确认的文件不会对访问者开放，整包下载会跳过这些文件。"),
                                 qtext("share.recheck"), qtext("重新检查分享文件"), "shares.drawer.reviews.recheck");
    connect(recheck, &QPushButton::clicked, this, [this] { shell_.checkShareFiles(package_.id); });
    // The rows scroll: a long list keeps every row at its full height.
    auto* reviewsScroll = new QScrollArea(reviewsPage);
    reviewsScroll->setObjectName("shares.drawer.reviews.scroll");
    reviewsScroll->setFrameShape(QFrame::NoFrame);
    reviewsScroll->setWidgetResizable(true);
    reviewsScroll->setFocusPolicy(Qt::NoFocus);  // Tab goes to the rows' buttons, which it scrolls into view
    reviewsScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    reviews_ = new QWidget;
    reviews_->setObjectName("shares.drawer.reviews");
    reviewsScroll->setWidget(reviews_);
    reviewsScroll->viewport()->setAutoFillBackground(false);
    reviews_->setAutoFillBackground(false);
    reviewsPageLayout->addWidget(reviewsScroll, 1);
    auto* reviewsLayout = new QVBoxLayout(reviews_);
    reviewsEmpty_ = emptyState(qtext("没有待确认文件"), qtext("已分享文件当前都与确认时一致。"), "shares.drawer.reviews.empty",
                               reviews_);
    reviewsLayout->addWidget(reviewsEmpty_);
    reviewsLayout->addStretch();
    pages_->addWidget(reviewsPage);
    auto* historyPage = new QWidget(pages_);
    auto* historyPageLayout = new QVBoxLayout(historyPage);
    historyPageLayout->setContentsMargins(0, 0, 0, 0);
    historyPageLayout->setSpacing(0);
    auto* refresh = addTabHeader(historyPageLayout, historyPage, qtext("最近访问"), qtext("share.refresh"), qtext("刷新访问记录"),
                                 "shares.drawer.history.refresh");
    connect(refresh, &QPushButton::clicked, this, [this] { shell_.loadShareAccessEvents(package_.id); });
    history_ = new QWidget(historyPage);
    history_->setObjectName("shares.drawer.history");
    historyPageLayout->addWidget(history_, 1);
    auto* historyLayout = new QVBoxLayout(history_);
    historyLayout->setContentsMargins(0, 0, 0, 0);
    historyEmpty_ = emptyState(qtext("暂无访问记录"), qtext("访问者打开页面或下载内容后会显示在这里。"),
                               "shares.drawer.history.empty", history_);
    historyLayout->addWidget(historyEmpty_, 0, Qt::AlignTop);
    historyList_ = new ShareAccessHistoryList(history_);
    historyList_->setObjectName("shares.drawer.history.list");
    historyList_->setAccessibleName(qtext("访问历史"));
    historyLayout->addWidget(historyList_, 1);
    pages_->addWidget(historyPage);
    layout->addWidget(pages_, 1);
    connect(tabs_, &QTabBar::currentChanged, this, [this](int index) { selectTab(index); });
}

void SharePackageDrawer::selectTab(int index) {
    if (tabs_->currentIndex() != index) tabs_->setCurrentIndex(index);
    pages_->setCurrentIndex(index);
    if (index == 1) shell_.checkShareFiles(package_.id);
    if (index == 2) shell_.loadShareAccessEvents(package_.id);
}

void SharePackageDrawer::setPackage(const SharePackageSummary& package, ShareTime now) {
    const bool switched = package.id != package_.id;
    // The contents tree shows the files waiting for review below each folder: new reviews redraw it too.
    std::set<std::string> pending;
    if (auto found = shell_.shareFileReviews().find(package.id); found != shell_.shareFileReviews().end())
        for (const auto& review : found->second) pending.insert(review.nodeID);
    const bool contentsChanged = switched || package.roots != package_.roots || pending != contentsPending_;
    if (switched) folderIDs_.clear();
    contentsPending_ = std::move(pending);
    const bool renamed = switched || package.name != package_.name;
    package_ = package;
    now_ = now;
    // A new name (a rename here or elsewhere) replaces what was typed; otherwise the typing stays.
    if (renamed) {
        name_->setText(QString::fromStdString(package.name));
        showNameError(std::nullopt);
    }
    // A required code that the store no longer holds waits for a reset.
    const auto codeText = !package.requiresPassword ? qtext("无密码")
                          : package.pin             ? QString::fromStdString(*package.pin)
                                                    : qtext("待重置");
    if (code_->text() != codeText) code_->setText(codeText);
    const auto switchTitle = package.requiresPassword ? qtext("关闭密码") : qtext("启用密码");
    passwordSwitch_->setText(switchTitle);
    passwordSwitch_->setAccessibleName(switchTitle);
    attachTooltip(passwordSwitch_,
                  package.requiresPassword ? qtext("访问者将无需输入密码")
                                           : qtext("访问者需要输入自动生成的六位字母数字密码（区分大小写）"),
                  TooltipPlacement::bottom);
    lockNote_->setText(package.lockReason == std::optional<std::string>("password_attempt_limit")
                           ? filled("share.passwordLimit", {std::to_string(package.failureCount)})
                           : qtext("此分享包已锁定；重置后可重新开启。"));
    std::size_t reviewCount = 0;
    if (auto found = shell_.shareFileReviews().find(package.id); found != shell_.shareFileReviews().end())
        reviewCount = found->second.size();
    tabs_->setTabText(0, qtext("share.contentsTab"));
    tabs_->setTabText(1, reviewCount ? filled("share.pendingTab", {std::to_string(reviewCount)}) : qtext("待确认"));
    tabs_->setTabText(2, qtext("访问记录"));
    applyTime();
    if (contentsChanged) rebuildContents();
    updateReviews();
    updateHistory();
}

std::optional<std::string> SharePackageDrawer::nameErrorText() const {
    std::vector<SharePackageSummary> others;
    for (const auto& p : shell_.sharePackages())
        if (p.id != package_.id) others.push_back(p);
    return shareNameError(name_->text().toStdString(), others);
}

bool SharePackageDrawer::showsNameError() const { return nameBubble_->isVisible(); }

void SharePackageDrawer::showNameError(const std::optional<std::string>& error) {
    nameOutline_->setVisible(error.has_value());
    if (error) {
        nameBubble_->setMessage(QString::fromStdString(*error));
        placeNameBubble();
        nameBubble_->show();
        nameOutline_->raise();
        nameBubble_->raise();
    } else {
        nameBubble_->hide();
    }
}

// Under the field: its top-leading corner, 27 points down and 16 to the left.
void SharePackageDrawer::placeNameBubble() {
    const QPoint corner = name_->mapTo(this, QPoint(0, 0));
    nameBubble_->move(corner.x() - 16, corner.y() + 27);
}

// Return or leaving the field: an invalid name keeps the outline and the bubble; a valid one is stored when
// it differs from the current name.
void SharePackageDrawer::commitRename() {
    const auto typed = name_->text().toStdString();
    if (const auto error = nameErrorText()) {
        if (typed != package_.name) showNameError(error);
        return;
    }
    showNameError(std::nullopt);
    const auto cleaned = validatedShareName(typed);
    if (cleaned != package_.name) shell_.renameSharePackage(package_.id, cleaned);
}

bool SharePackageDrawer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == name_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize) && nameBubble_->isVisible())
        placeNameBubble();
    return QWidget::eventFilter(watched, event);
}

void SharePackageDrawer::setTime(ShareTime now) {
    now_ = now;
    applyTime();
}

// What the time decides: the status with its remaining time, the link line, the QR code, copy and pause.
// Each widget is written only when its value changed, so a tick repaints only what moved.
void SharePackageDrawer::applyTime() {
    const auto& package = package_;
    const auto now = now_;
    const auto link = shell_.shareLinkURL(package.id);
    const bool live = isShareLive(package, now);
    const bool linkAvailable = live && link.has_value();
    // A locked package shows why until it expires; the code switch is offered only while neither holds.
    const bool beforeExpiry = now < package.expiresAt;
    lockNote_->setVisible(package.state == "locked" && beforeExpiry);
    passwordSwitch_->setVisible(package.state != "locked" && package.state != "expired" && beforeExpiry);
    std::size_t reviewCount = 0;
    if (auto found = shell_.shareFileReviews().find(package.id); found != shell_.shareFileReviews().end())
        reviewCount = found->second.size();
    const auto cardStatus = shareCardStatus(package, shell_.shareServiceAddress().has_value(), reviewCount, now);
    const auto statusText =
        QString::fromStdString(cardStatus.text + (cardStatus.remaining ? "  " + *cardStatus.remaining : ""));
    if (status_->text() != statusText) status_->setText(statusText);
    colour(status_, cardStatus.green ? QColor(52, 168, 83) : shareOrange);
    const auto linkText = QString::fromStdString(shareLinkText(package, link, now));
    if (link_->toPlainText() != linkText) link_->setPlainText(linkText);
    link_->setAccessibleName(linkText);
    qr_->setVisible(linkAvailable);
    // The link and the code copy alone while they work.
    linkCopy_->setVisible(linkAvailable);
    if (link) linkCopy_->setValue(QString::fromStdString(*link));
    codeCopy_->setVisible(live && package.requiresPassword && package.pin.has_value());
    codeCopy_->setValue(package.pin ? QString::fromStdString(*package.pin) : QString());
    if (linkAvailable && qr_->value() != *link) qr_->setValue(*link);
    copy_->setPackage(package, link.value_or(""), now);
    copy_->setEnabled(linkAvailable);
    const auto control = sharePauseControl(package, now);
    const auto pauseTitle = QString::fromStdString(control.title);
    if (pause_->text() != pauseTitle) pause_->setText(pauseTitle);
    pause_->setEnabled(control.enabled);
    const auto tooltip = QString::fromStdString(control.tooltip);
    if (pause_->toolTip() != tooltip) {
        pause_->setToolTip(tooltip);
        pause_->setProperty("tooltipText", tooltip);
    }
}

void SharePackageDrawer::rebuildContents() {
    contents_->clear();
    const auto& pending = contentsPending_;
    const QIcon eye(Symbols::pixmap("eye", 15, secondaryText(), 2.0));
    const QIcon minus(Symbols::pixmap("minus.circle", 16, red(), 2.0));
    contentsEmpty_->setVisible(package_.roots.empty());
    summary_->setText(filled("share.drawerSummary", {std::to_string(package_.fileCount), std::to_string(package_.folderCount),
                                                     L10n::byteCountString(package_.totalBytes)}));
    contents_->setVisible(!package_.roots.empty());
    // One folder at a time: the open folder's entries under the row that goes back up. A folder that left
    // the package closes, and its parents with it.
    const std::vector<SharePackageNode>* level = &package_.roots;
    std::vector<std::string> reachable;
    for (const auto& id : folderIDs_) {
        const auto* folder = shareNodeWithID(id, *level);
        if (!folder || !folder->isDirectory) break;
        reachable.push_back(id);
        level = &folder->children;
    }
    folderIDs_ = std::move(reachable);
    if (!folderIDs_.empty()) {
        auto* up = new QTreeWidgetItem(contents_);
        up->setText(0, qtext(".. 返回上一级"));
        up->setIcon(0, QIcon(Symbols::pixmap("arrow.uturn.backward", 13, secondaryText(), 2.0)));
        up->setData(0, Qt::UserRole, QString());
        up->setData(0, Qt::UserRole + 1, true);
        up->setFlags(up->flags() & ~Qt::ItemIsDragEnabled & ~Qt::ItemIsDropEnabled);
    }
    const std::function<void(const std::vector<SharePackageNode>&, QTreeWidgetItem*)> add =
        [&](const std::vector<SharePackageNode>& nodes, QTreeWidgetItem* parent) {
            for (const auto& node : nodes) {
                auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(contents_);
                item->setText(0, QString::fromStdString(node.name));
                if (node.isDirectory) item->setIcon(0, QIcon(Symbols::pixmap("chevron.right", 10, secondaryText(), 2.0)));
                item->setData(0, Qt::UserRole, QString::fromStdString(node.id));
                const auto waiting = pendingBelow(node, pending);
                // A folder counts what waits below it, else its files and size; a waiting file is held back.
                const auto bytes = L10n::byteCountString(node.isDirectory ? node.totalBytes() : node.sizeBytes);
                item->setText(1, waiting && node.isDirectory ? filled("share.pendingCount", {std::to_string(waiting)})
                                 : waiting                   ? qtext("share.pendingPaused")
                                 : node.isDirectory ? filled("share.nodeCountSize", {std::to_string(node.fileCount()), bytes})
                                                    : QString::fromStdString(bytes));
                if (waiting) item->setForeground(1, red());
                if (!node.isDirectory) {
                    item->setIcon(2, eye);
                    item->setToolTip(2, qtext("快速预览"));
                    item->setData(2, Qt::AccessibleTextRole, qtext("快速预览"));
                }
                item->setIcon(3, minus);
                item->setToolTip(3, qtext("从分享包移除，不删除原文件"));
                item->setData(3, Qt::AccessibleTextRole, qtext("从分享包移除，不删除原文件"));
            }
        };
    add(*level, nullptr);
}

void SharePackageDrawer::openFolder(const std::string& folderID) {
    const auto* node = shareNodeWithID(folderID, package_.roots);
    if (!node || !node->isDirectory) return;
    folderIDs_.push_back(folderID);
    rebuildContents();
}

void SharePackageDrawer::leaveFolder() {
    if (folderIDs_.empty()) return;
    folderIDs_.pop_back();
    rebuildContents();
}

QWidget* SharePackageDrawer::makeReviewRow(const SharePendingReviewEntry& entry, ReviewRow& row) {
    auto* widget = new QWidget(reviews_);
    widget->setObjectName(QString::fromStdString("shares.review." + entry.review.nodeID));
    widget->setMinimumHeight(56);
    auto* line = new QHBoxLayout(widget);
    auto* label = new QLabel(widget);
    label->setObjectName("shares.review.path");
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    line->addWidget(label, 1);
    auto* size = new QLabel(widget);
    size->setObjectName("shares.review.size");
    size->setFont(uiFont(10));
    colour(size, withOpacity(secondaryText(), 0.7));
    line->addWidget(size);
    row.size = size;
    const auto id = entry.review.nodeID;
    auto* look = new QToolButton(widget);
    look->setObjectName("shares.review.quickLook");
    look->setAutoRaise(true);
    look->setFixedSize(25, 25);
    look->setIcon(QIcon(Symbols::pixmap("eye", 13, secondaryText(), 2.0)));
    look->setAccessibleName(qtext("快速预览当前文件"));
    attachTooltip(look, qtext("快速预览当前文件"), TooltipPlacement::bottom);
    connect(look, &QToolButton::clicked, this, [this, id] { quickLookNode(id); });
    line->addWidget(look);
    auto* more = new QToolButton(widget);
    more->setObjectName("shares.review.actions");
    more->setAutoRaise(true);
    more->setFixedSize(27, 27);
    more->setPopupMode(QToolButton::InstantPopup);
    more->setStyleSheet("QToolButton::menu-indicator { image: none; }");
    more->setIcon(QIcon(Symbols::pixmap("ellipsis.circle", 13, secondaryText(), 2.0)));
    more->setAccessibleName(qtext("待确认文件操作"));
    attachTooltip(more, qtext("待确认文件操作"), TooltipPlacement::bottom);
    auto* menu = new QMenu(more);
    menu->setObjectName("shares.review.menu");
    connect(menu->addAction(qtext("分享当前版本")), &QAction::triggered, this,
            [this, id] { shell_.approveShareReviews(package_.id, id, false); });
    auto* automatic = menu->addAction(qtext("以后自动分享此文件的更新"));
    automatic->setObjectName("shares.review.auto");
    connect(automatic, &QAction::triggered, this, [this, id] { askAutoApproval(id); });
    menu->addSeparator();
    auto* remove = menu->addAction(qtext("从分享包移除"));
    remove->setObjectName("shares.review.remove");
    connect(remove, &QAction::triggered, this, [this, id] { removeNode(id); });
    more->setMenu(menu);
    line->addWidget(more);
    auto* approve = new QPushButton(qtext("确认分享"), widget);
    approve->setObjectName("shares.review.approve");
    connect(approve, &QPushButton::clicked, this,
            [this, id = entry.review.nodeID] { shell_.approveShareReviews(package_.id, id, false); });
    line->addWidget(approve);
    row.widget = widget;
    row.label = label;
    return widget;
}

// The review rows are kept by node id: a row whose review did not change stays as it is (its buttons too, so
// a click that is under way is not lost), a changed one gets its new texts, and only new reviews get rows.
void SharePackageDrawer::updateReviews() {
    std::vector<ShareFileReview> reviews;
    if (auto found = shell_.shareFileReviews().find(package_.id); found != shell_.shareFileReviews().end())
        reviews = found->second;
    const auto entries = pendingReviewEntries(reviews, package_.roots);
    std::vector<std::string> order;
    std::set<std::string> wanted;
    for (const auto& entry : entries) {
        if (!wanted.insert(entry.review.nodeID).second) continue;
        order.push_back(entry.review.nodeID);
        auto& row = reviewRows_[entry.review.nodeID];
        const bool fresh = row.widget == nullptr;
        if (fresh) makeReviewRow(entry, row);
        if (fresh || row.entry.review != entry.review || row.entry.parentID != entry.parentID) {
            // The path over its reason, in orange and smaller.
            row.label->setText(QString("%1<br><span style='color:%2; font-size:10pt'>%3</span>")
                                   .arg(QString::fromStdString(entry.review.virtualPath).toHtmlEscaped(),
                                        shareOrange.name(), qtext(entry.review.reason.c_str()).toHtmlEscaped()));
            row.label->setAccessibleName(QString::fromStdString(entry.review.virtualPath) + QLatin1Char(' ') +
                                         qtext(entry.review.reason.c_str()));
            attachTooltip(row.label, QString::fromStdString(entry.review.virtualPath), TooltipPlacement::bottom);
            const auto* node = shareNodeWithID(entry.review.nodeID, package_.roots);
            row.size->setText(node ? QString::fromStdString(L10n::byteCountString(node->sizeBytes)) : QString());
            row.widget->layout()->setContentsMargins(entry.parentID ? 24 : 0, 2, 0, 2);
        }
        row.entry = entry;
    }
    for (auto it = reviewRows_.begin(); it != reviewRows_.end();) {
        if (wanted.count(it->first)) {
            ++it;
            continue;
        }
        delete it->second.widget;
        it = reviewRows_.erase(it);
    }
    // The list holds the empty state or the rows, in list order, then a closing stretch.
    auto* layout = static_cast<QVBoxLayout*>(reviews_->layout());
    const bool emptyShown = layout->indexOf(reviewsEmpty_) >= 0;
    if (reviews.empty() != emptyShown) {
        if (reviews.empty()) layout->insertWidget(0, reviewsEmpty_);
        else layout->removeWidget(reviewsEmpty_);
        reviewsEmpty_->setVisible(reviews.empty());
    }
    if (order == reviewOrder_) return;
    const int first = reviews.empty() ? 1 : 0;
    for (const auto& id : order) layout->removeWidget(reviewRows_[id].widget);
    for (std::size_t i = 0; i < order.size(); ++i) {
        auto* widget = reviewRows_[order[i]].widget;
        layout->insertWidget(static_cast<int>(i) + first, widget);
        widget->show();
    }
    reviewOrder_ = order;
}

void SharePackageDrawer::updateHistory() {
    static const std::vector<SharePackageAccessEvent> none;
    const auto found = shell_.shareAccessEvents().find(package_.id);
    const auto& events = found != shell_.shareAccessEvents().end() ? found->second : none;
    historyList_->eventModel()->setEvents(events);
    historyEmpty_->setVisible(events.empty());
    historyList_->setVisible(!events.empty());
}

bool SharePackageDrawer::handleContentsDrop(QDropEvent* event) {
    auto* target = contents_->itemAt(event->position().toPoint());
    if (!target || !event->mimeData()->hasText()) {
        event->ignore();
        return false;
    }
    const QRect row = contents_->visualItemRect(target);
    const bool lower = event->position().y() >= row.center().y();
    // The tree never moves its own rows: the stored order comes back through the package list.
    event->setDropAction(Qt::IgnoreAction);
    event->accept();
    return dropNode(event->mimeData()->text().toStdString(), target->data(0, Qt::UserRole).toString().toStdString(),
                    lower);
}

bool SharePackageDrawer::dropNode(const std::string& nodeID, const std::string& targetID, bool lowerHalf) {
    if (nodeID == targetID) return false;
    std::optional<std::string> parent, targetParent;
    if (!findParent(package_.roots, nodeID, parent, std::nullopt) ||
        !findParent(package_.roots, targetID, targetParent, std::nullopt) || parent != targetParent)
        return false;
    // A drop that leaves the order as it is stores nothing.
    const auto* siblings = siblingsOf(package_.roots, parent);
    if (!siblings) return false;
    std::vector<std::string> order;
    for (const auto& node : *siblings) order.push_back(node.id);
    auto moved = order;
    moved.erase(std::find(moved.begin(), moved.end(), nodeID));
    auto at = std::find(moved.begin(), moved.end(), targetID);
    moved.insert(lowerHalf ? at + 1 : at, nodeID);
    if (moved == order) return false;
    shell_.moveShareNode(package_.id, parent, nodeID, targetID, lowerHalf);
    return true;
}

void SharePackageDrawer::showConfirmation(const QString& title, const QString& message, std::function<void()> confirm,
                                          const QString& confirmTitle) {
    delete confirmation_;
    auto* frame = new QFrame(this);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setLineWidth(1);
    confirmation_ = frame;
    confirmation_->setObjectName("shares.confirm");
    confirmation_->setAutoFillBackground(true);
    QPalette palette = confirmation_->palette();
    palette.setColor(QPalette::Window, themeRaisedSurfaceColor());
    confirmation_->setPalette(palette);
    auto* layout = new QVBoxLayout(confirmation_);
    auto* heading = new QLabel(title, confirmation_);
    heading->setObjectName("shares.confirm.title");
    heading->setFont(uiFont(14, QFont::DemiBold));
    layout->addWidget(heading);
    auto* body = new QLabel(message, confirmation_);
    body->setObjectName("shares.confirm.message");
    body->setWordWrap(true);
    layout->addWidget(body);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(qtext("取消"), confirmation_);
    cancel->setObjectName("shares.confirm.cancel");
    auto* ok = new QPushButton(confirmTitle, confirmation_);
    ok->setObjectName("shares.confirm.ok");
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, [this] {
        confirmation_->deleteLater();
        confirmation_ = nullptr;
    });
    connect(ok, &QPushButton::clicked, this, [this, confirm] {
        confirm();
        confirmation_->deleteLater();
        confirmation_ = nullptr;
    });
    const int w = std::min(width() - 40, 360);
    confirmation_->setGeometry((width() - w) / 2, 120, w, 160);
    confirmation_->show();
    confirmation_->raise();
}

void SharePackageDrawer::removeNode(const std::string& nodeID) {
    if (const auto* node = shareNodeWithID(nodeID, package_.roots)) shell_.removeShareRoot(package_.id, node->managedPath);
}

void SharePackageDrawer::quickLookNode(const std::string& nodeID) {
    const auto* node = shareNodeWithID(nodeID, package_.roots);
    if (!node || node->isDirectory) return;
    if (auto url = shell_.managedFileURL(node->managedPath)) shell_.showQuickLook(*url);
}

void SharePackageDrawer::askReset(std::int64_t seconds) {
    showConfirmation(qtext("确认重置分享？"), filled("share.resetMessage", {shareResetDurationText(seconds)}),
                     [this, seconds] { shell_.resetSharePackage(package_.id, seconds); }, qtext("确认"));
}

void SharePackageDrawer::askDelete() {
    showConfirmation(qtext("确认删除分享包？"),
                     qtext("删除后分享链接将立即失效，访问历史和缩略图也会删除。原始文件不会被删除。"),
                     [this] { shell_.deleteSharePackage(package_.id); }, qtext("确认"));
}

void SharePackageDrawer::askAutoApproval(const std::string& nodeID) {
    showConfirmation(qtext("自动分享后续更新"), qtext("以后此文件的更新会自动对访问者开放，可能包含新写入的私人内容。"),
                     [this, nodeID] { shell_.approveShareReviews(package_.id, nodeID, true); }, qtext("启用自动分享"));
}

// MARK: Page

namespace {

class GlassLayer : public QWidget {
public:
    explicit GlassLayer(QWidget* parent) : QWidget(parent) {}
    std::function<void()> onTap;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), withOpacity(themeChromeColor(), 0.72));
    }
    void mouseReleaseEvent(QMouseEvent*) override {
        if (onTap) onTap();
    }
};

class TapArea : public QWidget {
public:
    explicit TapArea(QWidget* parent) : QWidget(parent) {}
    std::function<void()> onTap;

protected:
    void mouseReleaseEvent(QMouseEvent*) override {
        if (onTap) onTap();
    }
};

}  // namespace

SharePackagesPage::SharePackagesPage(AppShellState& shell, const platform::Clock* clock, QWidget* parent)
    : QWidget(parent), shell_(shell), clock_(clock) {
    setObjectName("shares.page");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new TapArea(this);
    header->setObjectName("shares.header");
    header->onTap = [this] {
        selectedID_.reset();
        closeDrawer();
    };
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(28, 28, 28, 28);
    headerLayout->setSpacing(10);
    auto* title = new QLabel(qtext("分享"), header);
    title->setObjectName("shares.title");
    title->setFont(uiFont(24, QFont::DemiBold));
    headerLayout->addWidget(title);
    auto* subtitle = new QLabel(qtext("通过局域网分享文件和文件夹，链接将在有效期结束后自动失效。"), header);
    subtitle->setWordWrap(true);
    colour(subtitle, secondaryText());
    headerLayout->addWidget(subtitle);
    layout->addWidget(header);

    empty_ = new QWidget(this);
    empty_->setObjectName("shares.empty");
    auto* emptyLayout = new QVBoxLayout(empty_);
    emptyLayout->addStretch();
    auto* emptyTitle = new QLabel(qtext("还没有分享包"), empty_);
    emptyTitle->setFont(uiFont(17, QFont::DemiBold));
    emptyTitle->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptyTitle);
    auto* emptyText = new QLabel(qtext("从文件或文件夹的右键菜单创建一个分享包。"), empty_);
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setWordWrap(true);
    colour(emptyText, secondaryText());
    emptyLayout->addWidget(emptyText);
    emptyLayout->addStretch(2);
    layout->addWidget(empty_, 1);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("shares.list");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* host = new TapArea(scroll);
    host->onTap = [this] {
        selectedID_.reset();
        closeDrawer();
    };
    list_ = new QVBoxLayout(host);
    list_->setContentsMargins(28, 0, 28, 28);
    list_->setSpacing(10);
    list_->addStretch();
    scroll->setWidget(host);
    listHost_ = scroll;
    layout->addWidget(scroll, 1);

    auto* glass = new GlassLayer(this);
    glass->setObjectName("shares.glass");
    glass->setAccessibleName(qtext("关闭分享详情"));
    glass->onTap = [this] { closeDrawer(); };
    glass->hide();
    glass_ = glass;
    glassOpacity_ = new QGraphicsOpacityEffect(glass);
    glassOpacity_->setOpacity(0.0);
    glass->setGraphicsEffect(glassOpacity_);
    glassAnimation_ = new QPropertyAnimation(glassOpacity_, "opacity", this);
    connect(glassAnimation_, &QPropertyAnimation::finished, this, [this] {
        if (!glassShown_) glass_->hide();
    });
    drawer_ = new SharePackageDrawer(shell_, this);
    drawer_->hide();
    drawerAnimation_ = new QPropertyAnimation(drawer_, "geometry", this);
    connect(drawerAnimation_, &QPropertyAnimation::finished, this, [this] {
        if (!drawerPackageID_) drawer_->hide();
    });
    drawer_->onClose = [this] { closeDrawer(); };
    drawer_->onAdd = [this] {
        if (!drawerPackageID_) return;
        const auto id = *drawerPackageID_;
        // The root picker: the vault's folders and files, a folder at a time, ticked and added as new roots.
        const auto* package = findPackage(id);
        if (pickerLayer_) pickerLayer_->deleteLater();
        auto* picker = new ShareRootPicker(shell_, package ? package->roots : std::vector<SharePackageNode>{}, this);
        QPointer<ShareRootPicker> guard(picker);
        picker->onCancel = [this, guard] {
            if (!guard) return;
            guard->hide();
            guard->deleteLater();
            if (pickerLayer_ == guard) pickerLayer_ = nullptr;
        };
        picker->onAdd = [this, guard, id](std::vector<std::string> paths) {
            if (!guard) return;
            guard->onCancel();
            if (!paths.empty()) shell_.addShareRoots(id, paths);
        };
        // 700 × 620, centred, smaller when the page is.
        const QSize size(std::min(700, width() - 40), std::min(620, height() - 40));
        picker->setGeometry(QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size));
        picker->show();
        picker->raise();
        picker->setFocus();
        pickerLayer_ = picker;
    };

    ticker_ = new QTimer(this);
    ticker_->setInterval(1000);
    connect(ticker_, &QTimer::timeout, this, [this] { tick(); });
    ticker_->start();
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == "sharePackages" || name == "shareFileReviews" || name == "shareServiceAddress" ||
            name == "shareAccessEvents")
            rebuild();
    });
    rebuild();
    shell_.refreshShareReviews();
}

const SharePackageSummary* SharePackagesPage::findPackage(const std::string& id) const {
    for (const auto& package : shell_.sharePackages())
        if (package.id == id) return &package;
    return nullptr;
}

// The ticker only moves the clocks: the cards' status columns and the drawer's time-dependent texts.
void SharePackagesPage::tick() {
    const auto now = clock_->now();
    for (auto* card : cards_) card->update(card->package(), selectedID_ == card->package().id, now);
    if (drawerPackageID_ && findPackage(*drawerPackageID_)) drawer_->setTime(now);
}

void SharePackagesPage::rebuild() {
    const auto now = clock_->now();
    const auto& packages = shell_.sharePackages();
    empty_->setVisible(packages.empty());
    listHost_->setVisible(!packages.empty());
    // Cards are kept by package id, in list order.
    std::map<std::string, SharePackageCard*> byID;
    for (auto* card : cards_) byID[card->package().id] = card;
    std::vector<SharePackageCard*> ordered;
    for (const auto& package : packages) {
        SharePackageCard* card = nullptr;
        if (auto found = byID.find(package.id); found != byID.end()) {
            card = found->second;
            byID.erase(found);
        } else {
            card = new SharePackageCard(shell_, list_->parentWidget());
            const auto id = package.id;
            card->action = [this, id] { openDrawer(id); };
            card->onCopyAttempt = [this, id] {
                selectedID_ = id;
                rebuild();
            };
        }
        card->update(package, selectedID_ == package.id, now);
        ordered.push_back(card);
    }
    for (auto& [id, card] : byID) delete card;
    for (auto* card : ordered) list_->removeWidget(card);
    for (std::size_t i = 0; i < ordered.size(); ++i) list_->insertWidget(static_cast<int>(i), ordered[i]);
    cards_ = ordered;
    if (drawerPackageID_) {
        if (const auto* package = findPackage(*drawerPackageID_)) {
            drawer_->setPackage(*package, now);
            drawer_->show();
        } else {
            drawer_->hide();  // orphaned: the glass stays until tapped
        }
    }
    layoutOverlay();
}

// The drawer slides in from the right edge (0.28 s, easing out like a damped spring) and out again (0.28 s,
// ease in and out); the glass fades in (0.18 s) as it opens and fades out 0.07 s after a close, unless an open
// came in between.
void SharePackagesPage::openDrawer(const std::string& packageID) {
    selectedID_ = packageID;
    ++glassTransition_;
    if (!glassShown_) fadeGlass(true);
    const bool changed = drawerPackageID_ != packageID;
    // Open (or opening) already: the drawer switches to the package where it is. Otherwise it slides in from
    // where it is now: off the edge, or part of the way out.
    const bool wasOpen = drawerPackageID_.has_value() && drawer_->isVisible();
    const QRect from = drawer_->isVisible() ? drawer_->geometry() : drawerFrame(false);
    drawerPackageID_ = packageID;
    if (changed) shell_.refreshShareThumbnails(packageID);
    rebuild();
    glass_->raise();
    drawer_->raise();
    if (!wasOpen && drawer_->isVisible()) slideDrawer(from, true);
}

void SharePackagesPage::closeDrawer() {
    if (!drawerPackageID_ && !glassShown_) return;
    const int transition = ++glassTransition_;
    const bool drawerShown = drawerPackageID_.has_value() && drawer_->isVisible();
    drawerPackageID_.reset();
    glassShown_ = false;
    if (drawerShown) slideDrawer(drawer_->geometry(), false);
    else drawer_->hide();
    if (pickerLayer_) pickerLayer_->deleteLater();
    pickerLayer_ = nullptr;
    QTimer::singleShot(70, this, [this, transition] {
        if (transition == glassTransition_ && !drawerPackageID_) fadeGlass(false);
    });
    rebuild();
}

bool SharePackagesPage::isGlassVisible() const { return glassShown_; }

bool SharePackagesPage::isAnimating() const {
    return drawerAnimation_->state() == QAbstractAnimation::Running || glassAnimation_->state() == QAbstractAnimation::Running;
}

QRect SharePackagesPage::drawerFrame(bool open) const {
    const int w = std::min(560, std::max(360, width() * 11 / 20));
    return QRect(open ? width() - w : width(), 0, w, height());
}

void SharePackagesPage::slideDrawer(const QRect& from, bool open) {
    drawerAnimation_->stop();
    // With reduce motion the drawer does not slide: it stands at its place at once (the glass still fades).
    drawerAnimation_->setDuration(AccessibilityPrefs::shared().reduceMotion() ? 0 : 280);
    // Opening: a slight overshoot only, as of a nearly critically damped spring.
    QEasingCurve curve(open ? QEasingCurve::OutBack : QEasingCurve::InOutCubic);
    if (open) curve.setOvershoot(0.6);
    drawerAnimation_->setEasingCurve(curve);
    drawerAnimation_->setStartValue(from);
    drawerAnimation_->setEndValue(drawerFrame(open));
    drawer_->show();
    drawerAnimation_->start();
}

void SharePackagesPage::fadeGlass(bool in) {
    glassAnimation_->stop();
    glassAnimation_->setDuration(180);
    glassAnimation_->setEasingCurve(QEasingCurve::OutCubic);
    glassAnimation_->setStartValue(glass_->isVisible() ? glassOpacity_->opacity() : 0.0);
    glassAnimation_->setEndValue(in ? 1.0 : 0.0);
    if (in) {
        glassShown_ = true;
        glass_->show();
    }
    glassAnimation_->start();
}

void SharePackagesPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutOverlay();
}

void SharePackagesPage::layoutOverlay() {
    glass_->setGeometry(rect());
    // A slide under way keeps its own frame; it ends where the drawer belongs.
    if (drawerAnimation_->state() == QAbstractAnimation::Running) {
        drawerAnimation_->setEndValue(drawerFrame(drawerPackageID_.has_value()));
        return;
    }
    drawer_->setGeometry(drawerFrame(true));
}

}  // namespace tessaril::ui
