// The detail drawer of one share package: the header (name, validity, link, code and QR code), the action
// bar with its confirmations and the frame of the three content tabs.

#include <QFontDatabase>
#include <QFrame>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cmath>

#include "ui/sharing/ShareViews.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/RenameIcon.hpp"
#include "ui/kit/SymbolView.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/sharing/ShareAccessHistoryList.hpp"
#include "ui/sharing/ShareContentTabBar.hpp"
#include "ui/sharing/ShareDrawerParts.hpp"
#include "ui/sharing/ShareNameBubble.hpp"
#include "ui/sharing/ShareNodePictures.hpp"
#include "ui/sharing/ShareText.hpp"

namespace tessaril::ui {
using namespace palette;
using namespace share_drawer;
namespace {

using share_text::filled;
using share_text::qtext;

const std::vector<std::pair<std::int64_t, const char*>> expiryOptions = {
    {600, "有效期 10 分钟"}, {1800, "有效期 30 分钟"}, {3600, "有效期 1 小时"}, {21600, "有效期 6 小时"}};

}  // namespace

QString ShareLinkText::shownText() const { return fontMetrics().elidedText(text(), Qt::ElideMiddle, width()); }
QSize ShareLinkText::sizeHint() const { return {200, std::max(fontMetrics().height() + 2, minimumHeight())}; }
QSize ShareLinkText::minimumSizeHint() const { return {40, std::max(fontMetrics().height() + 2, minimumHeight())}; }
void ShareLinkText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, shownText());
}

// A confirmation panel: Escape dismisses it like its cancel button.
class ShareConfirmationFrame : public QFrame {
public:
    using QFrame::QFrame;
    std::function<void()> onEscape;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape && onEscape) {
            onEscape();
            return;
        }
        QFrame::keyPressEvent(event);
    }
};

// MARK: Drawer

QString SharePackageDrawer::shownLink() const { return link_->shownText(); }

SharePackageDrawer::SharePackageDrawer(AppShellState& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName("share.detail.drawer");
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, themeChromeColor());
    setPalette(palette);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The header: the settings column (name, validity, link, code) and the right column (close, QR code).
    auto* header = new QHBoxLayout;
    header->setContentsMargins(26, 28, 22, 14);
    header->setSpacing(14);
    auto* fields = new QVBoxLayout;
    fields->setSpacing(16);
    const auto group = [&](const QString& title, int spacing) {
        auto* rows = new QVBoxLayout;
        rows->setSpacing(spacing);
        rows->addWidget(caption(title, this));
        fields->addLayout(rows);
        return rows;
    };
    rightColumn_ = new QWidget(this);
    rightColumn_->setObjectName("shares.drawer.rightColumn");
    auto* right = new QVBoxLayout(rightColumn_);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(15);
    closeSlot_ = new QWidget(rightColumn_);
    closeSlot_->setObjectName("shares.drawer.closeSlot");
    closeSlot_->setFixedHeight(28);
    closeSlot_->installEventFilter(this);
    rightColumn_->installEventFilter(this);
    right->addWidget(closeSlot_);
    close_ = new KitButton(ButtonStyle::icon, QString(), this);
    close_->setObjectName("shares.drawer.close");
    close_->setFixedSize(28, 28);
    close_->setSymbol("xmark", 13);
    close_->setAccessibleName(qtext("关闭分享包详情"));
    connect(close_, &QToolButton::clicked, this, [this] {
        if (onClose) onClose();
    });
    // The name line: the name with its edit button, or while editing the field with its save button.
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(8);
    nameLabel_ = new QLabel(this);
    nameLabel_->setObjectName("shares.drawer.nameText");
    nameLabel_->setFont(uiFont(12, QFont::Medium));
    nameLabel_->setFixedSize(190, 25);
    nameLine->addWidget(nameLabel_);
    renameButton_ = new QToolButton(this);
    renameButton_->setObjectName("shares.drawer.rename");
    renameButton_->setAutoRaise(true);
    renameButton_->setFixedSize(28, 28);
    QIcon renameIcon(renameIconImage(primaryText()));
    renameIcon.addPixmap(renameIconImage(withOpacity(primaryText(), 0.45)), QIcon::Disabled);
    renameButton_->setIcon(renameIcon);
    renameButton_->setIconSize(QSize(16, 16));
    renameButton_->setAccessibleName(qtext("修改"));
    attachTooltip(renameButton_, qtext("修改"), TooltipPlacement::bottom);
    connect(renameButton_, &QToolButton::clicked, this, [this] { beginRename(); });
    nameLine->addWidget(renameButton_);
    name_ = new QLineEdit(this);
    name_->setObjectName("shares.drawer.name");
    name_->setPlaceholderText(qtext("分享包名称"));
    name_->setFont(uiFont(12));
    name_->setFixedSize(190, 25);
    // The typed name is checked on every keystroke: the outline and the bubble come and go while typing.
    connect(name_, &QLineEdit::textEdited, this, [this] {
        if (!editingName_) return;
        const auto error = nameErrorText();
        showNameError(error);
        saveName_->setEnabled(!error);
    });
    connect(name_, &QLineEdit::returnPressed, this, [this] { commitRename(); });
    nameLine->addWidget(name_);
    saveName_ = new KitButton(ButtonStyle::icon, QString(), this);
    saveName_->setObjectName("shares.drawer.saveName");
    saveName_->setFixedSize(28, 28);
    saveName_->setSymbol("checkmark", 13);
    saveName_->setAccessibleName(qtext("保存"));
    attachTooltip(saveName_, qtext("保存"), TooltipPlacement::bottom);
    connect(saveName_, &QToolButton::clicked, this, [this] { commitRename(); });
    nameLine->addWidget(saveName_);
    nameLine->addStretch();
    group(qtext("名称"), 6)->addLayout(nameLine);
    auto* validity = group(qtext("有效期"), 5);
    status_ = new QLabel(this);
    status_->setObjectName("shares.drawer.status");
    status_->setFont(uiFont(12, QFont::Medium));
    validity->addWidget(status_);
    lockNote_ = new QLabel(this);
    lockNote_->setObjectName("shares.drawer.lockNote");
    lockNote_->setWordWrap(true);
    lockNote_->setFont(uiFont(10));
    colour(lockNote_, shareOrange);
    validity->addWidget(lockNote_);
    auto* linkGroup = group(qtext("访问链接"), 5);
    link_ = new ShareLinkText(this);
    link_->setObjectName("shares.drawer.link");
    // The link, or the text standing in for it, in the monospaced face at 12 points.
    QFont linkFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    linkFont.setPixelSize(12);
    link_->setFont(linkFont);
    link_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* linkRow = new QHBoxLayout;
    linkRow->setSpacing(6);
    linkRow->addWidget(link_, 1);
    linkCopy_ = new ShareCopyButton(qtext("复制链接"), this);
    linkCopy_->setObjectName("shares.drawer.copyLink");
    linkRow->addWidget(linkCopy_);
    linkGroup->addLayout(linkRow);
    auto* codeGroup = group(qtext("访问密码"), 5);
    auto* codeRow = new QHBoxLayout;
    codeRow->setSpacing(8);
    code_ = new QLabel(this);
    code_->setObjectName("shares.drawer.code");
    code_->setMinimumSize(42, 25);
    codeRow->addWidget(code_);
    codeCopy_ = new ShareCopyButton(qtext("复制访问密码"), this);
    codeCopy_->setObjectName("shares.drawer.copyCode");
    codeRow->addWidget(codeCopy_);
    // A link-like switch: the kit's accent text, underlined while hovered.
    passwordSwitch_ = new KitButton(ButtonStyle::hoverLink, QString(), this);
    passwordSwitch_->setObjectName("shares.drawer.password");
    passwordSwitch_->setCursor(Qt::PointingHandCursor);
    passwordSwitch_->setLabelFont(uiFont(12));
    connect(passwordSwitch_, &QPushButton::clicked, this,
            [this] {
                if (onSetPassword) onSetPassword(!package_.requiresPassword);
            });
    codeRow->addWidget(passwordSwitch_);
    codeRow->addStretch();
    codeGroup->addLayout(codeRow);
    header->addLayout(fields, 1);
    qr_ = new ShareQRCodeView(rightColumn_);
    qr_->setObjectName("shares.drawer.qr");
    qr_->setFixedSize(119, 119);
    // The code sits 7 points lower than the column places it.
    auto* qrRoom = new QVBoxLayout;
    qrRoom->setContentsMargins(0, 7, 0, 0);
    qrRoom->addWidget(qr_, 0, Qt::AlignRight);
    right->addLayout(qrRoom);
    right->addStretch();
    rightColumn_->setFixedWidth(140);
    header->addWidget(rightColumn_, 0, Qt::AlignTop);
    layout->addLayout(header);
    nameOutline_ = new ShareFieldErrorOutline(name_);
    nameOutline_->setObjectName("shares.drawer.nameOutline");
    nameBubble_ = new ShareNameValidationBubble(this);
    nameBubble_->setObjectName("shares.drawer.nameBubble");
    nameBubble_->hide();
    name_->installEventFilter(this);
    showNameEditing(false);

    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(26, 5, 22, 8);
    actions->setSpacing(8);
    copy_ = new ShareCopyInfoButton(false, this);
    copy_->setObjectName("shares.drawer.copy");
    actions->addWidget(copy_, 1);
    pause_ = new KitButton(ButtonStyle::secondary, QString(), this);
    pause_->setObjectName("shares.drawer.pause");
    pause_->setFixedHeight(36);
    pause_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(pause_, &QAbstractButton::clicked, this, [this] {
        const auto control = sharePauseControl(package_, now_);
        if (!control.enabled) return;
        if (control.resumes) {
            if (onResume) onResume();
        } else if (onStop) {
            onStop();
        }
    });
    actions->addWidget(pause_, 1);
    reset_ = new KitButton(ButtonStyle::secondary, qtext("重置"), this);
    reset_->setObjectName("shares.drawer.reset");
    reset_->setFixedHeight(36);
    reset_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    attachTooltip(reset_, qtext("重置分享"), TooltipPlacement::bottom);
    resetChevron_ = new SymbolView("chevron.down", 9, [] { return primaryText(); }, QSize(9, 9), reset_);
    resetChevron_->setObjectName("shares.drawer.reset.chevron");
    reset_->installEventFilter(this);
    // The four validity choices in a popover under the button; a choice asks for confirmation.
    resetOptions_ = new QFrame(this, Qt::Popup);
    resetOptions_->setObjectName("shares.drawer.resetOptions");
    resetOptions_->setFixedWidth(190);
    resetOptions_->setAutoFillBackground(true);
    auto* optionsColumn = new QVBoxLayout(resetOptions_);
    optionsColumn->setContentsMargins(8, 8, 8, 8);
    optionsColumn->setSpacing(4);
    for (const auto& [seconds, title] : expiryOptions) {
        auto* option = new KitButton(ButtonStyle::compactSecondary, qtext(title), resetOptions_);
        option->setObjectName(QString("shares.drawer.reset.%1").arg(seconds));
        option->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        option->setTitleAlignment(Qt::AlignLeft);
        connect(option, &QAbstractButton::clicked, this, [this, seconds = seconds] {
            resetOptions_->hide();
            askReset(seconds);
        });
        optionsColumn->addWidget(option);
    }
    connect(reset_, &QAbstractButton::clicked, this, [this] { showResetOptions(); });
    actions->addWidget(reset_, 1);
    delete_ = new KitButton(ButtonStyle::destructive, qtext("删除"), this);
    delete_->setObjectName("shares.drawer.delete");
    delete_->setFixedHeight(36);
    delete_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(delete_, &QAbstractButton::clicked, this, [this] { askDelete(); });
    actions->addWidget(delete_, 1);
    layout->addLayout(actions);

    // The content region: the tab bar over the body of the chosen tab.
    auto* content = new QVBoxLayout;
    content->setContentsMargins(22, 39, 22, 0);
    content->setSpacing(10);
    layout->addLayout(content, 1);
    tabs_ = new ShareContentTabBar(this);
    tabs_->setObjectName("shares.drawer.tabs");
    tabs_->setAccessibleName(qtext("share.contentTabs"));
    tabs_->addTab(QString());
    tabs_->addTab(QString());
    tabs_->addTab(QString());
    content->addWidget(tabs_, 0, Qt::AlignHCenter);
    pictures_ = new ShareNodePictures(this);
    connect(pictures_, &ShareNodePictures::arrived, this, [this] {
        updateContentPictures();
        updateReviewPictures();
    });
    pages_ = new QStackedWidget(this);
    contents_ = makeContentsTree(this, nullptr);
    contents_->setAccessibleName(qtext("文件"));
    // Only a folder's open button (artwork, name, chevron) opens it: the space after it, its size and the
    // removal beside it do not.
    connect(contents_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item, int column) {
        if (item->data(0, contentsUpRole).toBool()) return leaveFolder();
        const auto id = item->data(0, contentsIDRole).toString().toStdString();
        if (column == 0 && contentsClickOpensFolder(contents_, item)) openFolder(id);
        else if (column == 2) quickLookNode(id);
        else if (column == 3) removeNode(id);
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
    summary_ = new ShrinkingLineLabel(11, contentsHeader);
    summary_->setObjectName("shares.drawer.summary");
    colour(summary_, secondaryText());
    contentsHeaderRow->addWidget(summary_, 1);
    auto* add = new KitButton(ButtonStyle::compactSecondary, qtext("添加"), contentsHeader);
    add->setObjectName("shares.drawer.add");
    add->setSymbol("plus");
    add->setMinimumWidth(67);
    add->setAccessibleName(qtext("添加"));
    connect(add, &QAbstractButton::clicked, this, [this] {
        if (onAdd) onAdd();
    });
    add_ = add;
    contentsHeaderRow->addWidget(add);
    contentsLayout->addWidget(contentsHeader);
    auto* contentsDivider = new QFrame(contentsPage_);
    contentsDivider->setFrameShape(QFrame::HLine);
    contentsDivider->setFrameShadow(QFrame::Plain);
    colour(contentsDivider, themeBorderColor());
    contentsLayout->addWidget(contentsDivider);
    contentsEmpty_ = emptyState(qtext("分享包为空"), qtext("添加文件或文件夹后即可分享。"), "shares.drawer.contents.empty",
                                contentsPage_, "folder");
    contentsLayout->addWidget(contentsEmpty_);
    contentsLayout->addWidget(contents_, 1);
    pages_->addWidget(contentsPage_);
    // Each of the other two tabs: its header over its list.
    auto* reviewsPage = new QWidget(pages_);
    auto* reviewsPageLayout = new QVBoxLayout(reviewsPage);
    reviewsPageLayout->setContentsMargins(0, 0, 0, 0);
    reviewsPageLayout->setSpacing(0);
    auto* recheck = addTabHeader(reviewsPageLayout, reviewsPage, qtext("待确认的文件不会对访问者开放，整包下载会跳过这些文件。"),
                                 QFont::Normal, qtext("share.recheck"), qtext("重新检查分享文件"),
                                 "shares.drawer.reviews.recheck");
    connect(recheck, &QAbstractButton::clicked, this, [this] {
        if (onLoadReviews) onLoadReviews();
    });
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
    // The empty state keeps its own 28 points from the top; rows sit 8 points in (updateReviews).
    reviewsLayout->setContentsMargins(0, 0, 0, 0);
    reviewsLayout->setSpacing(0);
    reviewsEmpty_ = emptyState(qtext("没有待确认文件"), qtext("已分享文件当前都与确认时一致。"), "shares.drawer.reviews.empty",
                               reviews_, "checkmark.shield");
    reviewsLayout->addWidget(reviewsEmpty_);
    reviewsLayout->addStretch();
    pages_->addWidget(reviewsPage);
    auto* historyPage = new QWidget(pages_);
    auto* historyPageLayout = new QVBoxLayout(historyPage);
    historyPageLayout->setContentsMargins(0, 0, 0, 0);
    historyPageLayout->setSpacing(0);
    auto* refresh = addTabHeader(historyPageLayout, historyPage, qtext("最近访问"), QFont::Medium, qtext("share.refresh"),
                                 qtext("刷新访问记录"), "shares.drawer.history.refresh");
    connect(refresh, &QAbstractButton::clicked, this, [this] {
        if (onLoadAccessEvents) onLoadAccessEvents();
    });
    history_ = new QWidget(historyPage);
    history_->setObjectName("shares.drawer.history");
    historyPageLayout->addWidget(history_, 1);
    auto* historyLayout = new QVBoxLayout(history_);
    historyLayout->setContentsMargins(0, 0, 0, 0);
    historyEmpty_ = emptyState(qtext("暂无访问记录"), qtext("访问者打开页面或下载内容后会显示在这里。"),
                               "shares.drawer.history.empty", history_, "person.crop.circle.badge.questionmark");
    historyLayout->addWidget(historyEmpty_, 0, Qt::AlignTop);
    historyList_ = new ShareAccessHistoryList(history_);
    historyList_->setObjectName("shares.drawer.history.list");
    historyList_->setAccessibleName(qtext("访问历史"));
    historyLayout->addWidget(historyList_, 1);
    pages_->addWidget(historyPage);
    content->addWidget(pages_, 1);
    connect(tabs_, &QTabBar::currentChanged, this, [this](int index) { selectTab(index); });
}

void SharePackageDrawer::selectTab(int index) {
    // A new index comes back here through the tab bar's signal: the switch and the load run once, from there.
    if (tabs_->currentIndex() != index) {
        tabs_->setCurrentIndex(index);
        return;
    }
    pages_->setCurrentIndex(index);
    // Only the history loads when its tab is chosen (every time); the reviews load when a package is shown.
    if (index == 2 && onLoadAccessEvents) onLoadAccessEvents();
}

void SharePackageDrawer::setPackage(const SharePackageSummary& package, ShareTime now) {
    const bool switched = package.id != package_.id;
    const bool shown = switched || showPending_;
    showPending_ = false;
    // The contents tree shows the files waiting for review below each folder: new reviews redraw it too.
    std::set<std::string> pending;
    for (const auto& review : packageReviews_) pending.insert(review.nodeID);
    const bool contentsChanged = switched || package.roots != package_.roots || pending != contentsPending_;
    // The contents tab watches for another package or a changed manifest only while it is shown: another
    // package starts at the top level, a changed manifest keeps the open folder while it still resolves.
    const bool contentsShown = pages_->currentIndex() == 0;
    const bool manifestChanged = !switched && package.manifestVersion != package_.manifestVersion;
    if (switched && contentsShown) folderIDs_.clear();
    // Another package or a new manifest ends a drag under way in the contents list.
    if ((switched || manifestChanged) && contentsShown) clearContentsDrag();
    contentsPending_ = std::move(pending);
    const bool renamed = switched || package.name != package_.name;
    package_ = package;
    now_ = now;
    // A new name (a rename here or elsewhere) replaces what was typed and its error, while the editing
    // itself stays as it was; otherwise the typing stays.
    if (renamed) {
        const auto name = QString::fromStdString(package.name);
        name_->setText(name);
        nameLabel_->setText(nameLabel_->fontMetrics().elidedText(name, Qt::ElideRight, nameLabel_->width()));
        nameLabel_->setToolTip(name);
        nameLabel_->setAccessibleName(name);
        showNameError(std::nullopt);
        saveName_->setEnabled(true);
    }
    // A required code that the store no longer holds waits for a reset.
    const auto codeText = !package.requiresPassword ? qtext("无密码")
                          : package.pin             ? QString::fromStdString(*package.pin)
                                                    : qtext("待重置");
    if (code_->text() != codeText) code_->setText(codeText);
    // A code in the monospaced face, the "no code" text in the ordinary one and the secondary colour.
    QFont codeFont = package.requiresPassword ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : uiFont(12, QFont::Medium);
    codeFont.setPixelSize(12);
    codeFont.setWeight(QFont::Medium);
    code_->setFont(codeFont);
    colour(code_, package.requiresPassword ? primaryText() : secondaryText());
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
    const std::size_t reviewCount = packageReviews_.size();
    tabs_->setTabText(0, qtext("文件"));
    tabs_->setTabText(1, qtext("待确认"));
    tabs_->setBadgeCount(1, static_cast<int>(reviewCount));
    tabs_->setTabText(2, qtext("访问记录"));
    applyTime();
    if (contentsChanged) rebuildContents(manifestChanged && contentsShown);
    // The shell writes thumbnails after a package changes: the rows that still lack theirs look again.
    pictures_->retryMissing();
    updateContentPictures();
    contents_->viewport()->update();
    updateReviews();
    // A package shown (the drawer opened, or switched to another package) loads its reviews, and its history
    // too while that tab is chosen.
    if (shown) {
        if (tabs_->currentIndex() == 2 && onLoadAccessEvents) onLoadAccessEvents();
        if (onLoadReviews) onLoadReviews();
    }
    updateHistory();
}

std::optional<std::string> SharePackageDrawer::nameErrorText() const {
    std::vector<SharePackageSummary> others(existingNames_.size());
    for (std::size_t i = 0; i < others.size(); ++i) others[i].name = existingNames_[i];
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

// Under the field: its top-leading corner, 27 points down and 16 to the left, offered the field's width.
void SharePackageDrawer::placeNameBubble() {
    nameBubble_->setOfferedWidth(name_->width());
    const QPoint corner = name_->mapTo(this, QPoint(0, 0));
    nameBubble_->move(corner.x() - 16, corner.y() + 27);
}

void SharePackageDrawer::beginRename() {
    name_->setText(QString::fromStdString(package_.name));
    showNameError(std::nullopt);
    saveName_->setEnabled(true);
    showNameEditing(true);
    name_->setFocus(Qt::OtherFocusReason);
    name_->selectAll();
}

// Return or the save button: an invalid name keeps the editing with the outline and the bubble; a valid one
// is stored when it differs from the current name, and the editing ends.
void SharePackageDrawer::commitRename() {
    if (!editingName_) return;
    if (const auto error = nameErrorText()) {
        showNameError(error);
        return;
    }
    const auto cleaned = validatedShareName(name_->text().toStdString());
    if (cleaned != package_.name) {
        if (onRename) onRename(cleaned);
        name_->setText(QString::fromStdString(cleaned));
    }
    showNameEditing(false);
    showNameError(std::nullopt);
}

void SharePackageDrawer::showNameEditing(bool editing) {
    editingName_ = editing;
    const bool hadFocus = name_->hasFocus() || saveName_->hasFocus();
    nameLabel_->setVisible(!editing);
    renameButton_->setVisible(!editing);
    name_->setVisible(editing);
    saveName_->setVisible(editing);
    if (!editing && hadFocus) renameButton_->setFocus(Qt::OtherFocusReason);
}

void SharePackageDrawer::resetViewState() {
    showNameEditing(false);
    showNameError(std::nullopt);
    delete confirmation_;
    confirmation_ = nullptr;
    if (tabs_->currentIndex() != 0) tabs_->setCurrentIndex(0);
    pages_->setCurrentIndex(0);
    showPending_ = true;
}

bool SharePackageDrawer::eventFilter(QObject* watched, QEvent* event) {
    // The chevron stands 13 points in from the reset button's trailing edge.
    if (watched == reset_ && event->type() == QEvent::Resize)
        resetChevron_->move(reset_->width() - 13 - resetChevron_->width(), (reset_->height() - resetChevron_->height()) / 2);
    if (watched == name_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize) && nameBubble_->isVisible())
        placeNameBubble();
    if ((watched == closeSlot_ || watched == rightColumn_) && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        placeCloseButton();
    return QWidget::eventFilter(watched, event);
}

void SharePackageDrawer::placeCloseButton() {
    const QPoint slot = closeSlot_->mapTo(this, QPoint(0, 0));
    const int width = closeSlot_->width();
    const int x = width >= close_->width() ? slot.x() + width - close_->width() : slot.x() + (width - close_->width()) / 2;
    close_->move(x, slot.y());
    close_->raise();
}

// In the dark appearance a faint light line marks the drawer's leading edge against the glass.
void SharePackageDrawer::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (currentAppearance() != ThemeAppearance::dark) return;
    QPainter painter(this);
    painter.fillRect(QRect(0, 0, 1, height()), withOpacity(QColor(Qt::white), 0.08));
}

void SharePackageDrawer::setCurrentTime(std::function<ShareTime()> currentTime) {
    copy_->currentTime = std::move(currentTime);
}

void SharePackageDrawer::setWorking(bool working) { add_->setEnabled(!working); }

void SharePackageDrawer::setTime(ShareTime now) {
    now_ = now;
    applyTime();
}

// What the time decides: the status with its remaining time, the link line, the QR code, copy and pause.
// Each widget is written only when its value changed, so a tick repaints only what moved.
void SharePackageDrawer::applyTime() {
    const auto& package = package_;
    const auto now = now_;
    const bool isLink = shareURL_.starts_with("http://") || shareURL_.starts_with("https://");
    const bool live = isShareLive(package, now);
    const bool linkAvailable = live && isLink;
    // A locked package shows why until it expires; the code switch is offered only while neither holds.
    const bool beforeExpiry = now < package.expiresAt;
    lockNote_->setVisible(package.state == "locked" && beforeExpiry);
    passwordSwitch_->setVisible(package.state != "locked" && package.state != "expired" && beforeExpiry);
    // The validity: a shared package without a usable link says so with its remaining time; otherwise the
    // state with the remaining time before the expiry, the state alone after it. Green only while the link works.
    const auto statusText = live && !linkAvailable
                                ? filled("share.unavailableRemaining", {remainingText(package.expiresAt, now)})
                                : QString::fromStdString(package.expiryLabel(now));
    if (status_->text() != statusText) status_->setText(statusText);
    colour(status_, linkAvailable ? share_drawer::shareGreen : shareOrange);
    const auto linkText = QString::fromStdString(shareURL_);
    if (link_->text() != linkText) {
        link_->setText(linkText);
        link_->update();
    }
    link_->setAccessibleName(linkText);
    qr_->setVisible(linkAvailable);
    // The right column holds the close button alone while there is no working link.
    rightColumn_->setFixedWidth(linkAvailable ? 140 : 20);
    // The link and the code copy alone while they work.
    linkCopy_->setVisible(linkAvailable);
    if (isLink) linkCopy_->setValue(QString::fromStdString(shareURL_));
    codeCopy_->setVisible(live && package.requiresPassword && package.pin.has_value());
    codeCopy_->setValue(package.pin ? QString::fromStdString(*package.pin) : QString());
    if (linkAvailable && qr_->value() != shareURL_) qr_->setValue(shareURL_);
    copy_->setPackage(package, shareURL_);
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

void SharePackageDrawer::showConfirmation(const QString& title, const QString& message, std::function<void()> confirm,
                                          const QString& confirmTitle, bool confirmFirst) {
    delete confirmation_;
    auto* frame = new ShareConfirmationFrame(this);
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
    // The reset and delete questions confirm with the kit's destructive button; the auto-share question's
    // answer carries no role.
    QAbstractButton* ok = confirmFirst ? static_cast<QAbstractButton*>(new KitButton(ButtonStyle::destructive, confirmTitle, confirmation_))
                                       : new QPushButton(confirmTitle, confirmation_);
    ok->setObjectName("shares.confirm.ok");
    // A destructive confirmation leads with its action; the auto-share question leads with 取消.
    buttons->addWidget(confirmFirst ? ok : cancel);
    buttons->addWidget(confirmFirst ? cancel : ok);
    layout->addLayout(buttons);
    const auto dismiss = [this] {
        if (!confirmation_) return;
        confirmation_->deleteLater();
        confirmation_ = nullptr;
    };
    connect(cancel, &QPushButton::clicked, this, dismiss);
    frame->onEscape = dismiss;
    connect(ok, &QAbstractButton::clicked, this, [this, confirm] {
        confirm();
        confirmation_->deleteLater();
        confirmation_ = nullptr;
    });
    const int w = std::min(width() - 40, 360);
    confirmation_->setGeometry((width() - w) / 2, 120, w, 160);
    confirmation_->show();
    confirmation_->raise();
    // The keyboard goes to the panel, so that Escape reaches it.
    cancel->setFocus(Qt::OtherFocusReason);
}

void SharePackageDrawer::removeNode(const std::string& nodeID) {
    if (const auto* node = shareNodeWithID(nodeID, package_.roots); node && onRemove) onRemove(*node);
}

void SharePackageDrawer::quickLookNode(const std::string& nodeID) {
    const auto* node = shareNodeWithID(nodeID, package_.roots);
    if (!node || node->isDirectory) return;
    if (onQuickLook) onQuickLook(*node);
}

void SharePackageDrawer::showResetOptions() {
    QPalette palette = resetOptions_->palette();
    palette.setColor(QPalette::Window, themeRaisedSurfaceColor());
    resetOptions_->setPalette(palette);
    resetOptions_->adjustSize();
    resetOptions_->move(reset_->mapToGlobal(QPoint((reset_->width() - resetOptions_->width()) / 2, reset_->height() + 4)));
    resetOptions_->show();
}

void SharePackageDrawer::askReset(std::int64_t seconds) {
    showConfirmation(qtext("确认重置分享？"), filled("share.resetMessage", {shareResetDurationText(seconds)}),
                     [this, seconds] {
                         if (onReset) onReset(static_cast<double>(seconds));
                     }, qtext("确认"), true);
}

void SharePackageDrawer::askDelete() {
    showConfirmation(qtext("确认删除分享包？"),
                     qtext("删除后分享链接将立即失效，访问历史和缩略图也会删除。原始文件不会被删除。"),
                     [this] {
                         if (onDelete) onDelete();
                     }, qtext("确认"), true);
}

void SharePackageDrawer::askAutoApproval(const std::string& nodeID) {
    showConfirmation(qtext("自动分享后续更新"), qtext("以后此文件的更新会自动对访问者开放，可能包含新写入的私人内容。"),
                     [this, nodeID] {
                         if (onApprove) onApprove(nodeID, true);
                     }, qtext("启用自动分享"), false);
}

}  // namespace tessaril::ui
