// The create dialog (its form and its created view), the page registration and the sharing submenu.

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QAbstractButton>
#include <QEnterEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidgetAction>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/sharing/ShareNodeTiles.hpp"
#include "ui/sharing/ShareCreationBrowser.hpp"
#include "ui/sharing/ShareViews.hpp"
#include "ui/window/PageViews.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/StandardModalOverlay.hpp"
#include "vault/UnicodeText.hpp"
#include "ui/sharing/ShareText.hpp"

namespace tessaril::ui {
using namespace palette;
namespace {

using share_text::filled;
using share_text::qtext;

// Sets the WindowText role for the active, inactive and disabled groups alike, so a label coloured
// here keeps its colour even when its row is disabled. The rest of the palette is written back as
// it was read.
void colour(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(uiFont(13, QFont::Medium));
    return label;
}

// A button that copies one text (ShareCopyButton) with its value and name.
QAbstractButton* makeCopyButton(const QString& value, const QString& label, const QString& objectName, QWidget* parent) {
    auto* button = new ShareCopyButton(label, parent);
    button->setObjectName(objectName);
    button->setValue(value);
    return button;
}

// Seconds and label of each validity. A combo box selects the first item it is given, so the
// dialog opens on 600 seconds. createPackage reads the seconds back from the chosen item and does
// not look at the label.
const std::vector<std::pair<std::int64_t, const char*>> validityChoices = {
    {600, "10 分钟"}, {1800, "30 分钟"}, {3600, "1 小时"}, {21600, "6 小时"}};

}  // namespace

// Builds the form's widgets before anything can call renderForm, which writes to the labels, the
// name field and the create button without testing them. Setting the default name already triggers
// it through textChanged, at a moment when browser_ has not been made yet, so renderForm must not
// touch browser_.
ShareCreateDialog::ShareCreateDialog(AppShellState& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName("shares.createDialog");
    self_ = this;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 32);
    layout->setSpacing(0);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(qtext("创建分享包"), this);
    title->setFont(uiFont(19, QFont::DemiBold));
    header->addWidget(title);
    header->addStretch();
    auto* close = makeModalCloseButton(qtext("关闭创建分享包窗口"), this);
    close->setObjectName("shares.create.close");
    connect(close, &QPushButton::clicked, this, [this] { dismiss(); });
    header->addWidget(close);
    layout->addLayout(header);
    layout->addSpacing(20);

    // The whole form hangs under one widget, so showCreated can swap it for the created view by
    // hiding it, while the header and its close button stay in place.
    form_ = new QWidget(this);
    auto* formLayout = new QVBoxLayout(form_);
    formLayout->setContentsMargins(0, 0, 0, 0);
    formLayout->setSpacing(0);
    formLayout->addWidget(caption(qtext("名称"), form_));
    formLayout->addSpacing(6);
    name_ = new QLineEdit(form_);
    name_->setObjectName("shares.create.name");
    name_->setPlaceholderText(qtext("分享包名称"));
    formLayout->addWidget(name_);
    auto* hintRow = new QHBoxLayout;
    hint_ = new QLabel(form_);
    hint_->setObjectName("shares.create.nameHint");
    hint_->setFont(uiFont(11));
    hint_->setWordWrap(true);
    counter_ = new QLabel(form_);
    counter_->setObjectName("shares.create.counter");
    counter_->setFont(withMonospacedDigits(uiFont(11)));
    hintRow->addWidget(hint_, 1);
    hintRow->addWidget(counter_);
    formLayout->addSpacing(5);
    formLayout->addLayout(hintRow);
    formLayout->addSpacing(20);
    formLayout->addWidget(caption(qtext("有效期"), form_));
    formLayout->addSpacing(6);
    expiration_ = new QComboBox(form_);
    expiration_->setObjectName("shares.create.validity");
    // The seconds go in as a qlonglong, the type that currentData().toLongLong() takes out again
    // in createPackage.
    for (const auto& [seconds, title] : validityChoices) expiration_->addItem(qtext(title), QVariant::fromValue<qlonglong>(seconds));
    expiration_->setFixedWidth(150);
    formLayout->addWidget(expiration_, 0, Qt::AlignLeft);
    formLayout->addSpacing(20);
    formLayout->addWidget(caption(qtext("访问密码"), form_));
    formLayout->addSpacing(6);
    password_ = new QCheckBox(qtext("访问时需要密码"), form_);
    password_->setObjectName("shares.create.password");
    formLayout->addWidget(password_);
    formLayout->addSpacing(20);
    // What the selection holds, and on the right the limit it breaks, if any.
    auto* contentsRow = new QHBoxLayout;
    contentsRow->setSpacing(8);
    contentsHeader_ = new QLabel(form_);
    contentsHeader_->setObjectName("shares.create.contentsHeader");
    contentsHeader_->setFont(uiFont(13, QFont::Medium));
    contentsRow->addWidget(contentsHeader_);
    contentsRow->addStretch();
    contentsRow->addSpacing(4);
    selectionIssue_ = new QLabel(form_);
    selectionIssue_->setObjectName("shares.create.selectionIssue");
    selectionIssue_->setFont(uiFont(11));
    colour(selectionIssue_, red());
    selectionIssue_->hide();
    contentsRow->addWidget(selectionIssue_);
    formLayout->addLayout(contentsRow);
    formLayout->addSpacing(7);
    search_ = new QLineEdit(form_);
    search_->setObjectName("shares.create.search");
    search_->setPlaceholderText(qtext("搜索文件或文件夹"));
    search_->setClearButtonEnabled(true);
    formLayout->addWidget(search_);
    formLayout->addSpacing(7);
    error_ = new QLabel(form_);
    error_->setObjectName("shares.create.error");
    error_->setFont(uiFont(12));
    error_->setWordWrap(true);
    colour(error_, red());
    // The 8 points above the error belong to the label, so they go away with it while there is no error.
    error_->setContentsMargins(0, 8, 0, 0);
    formLayout->addWidget(error_);
    auto* footer = new QHBoxLayout;
    auto* warning = new QLabel(qtext("局域网链接未加密，请仅在可信网络中使用。"), form_);
    warning->setObjectName("shares.create.networkWarning");
    warning->setFont(uiFont(10));
    warning->setWordWrap(true);
    colour(warning, QColor(255, 149, 0));
    footer->addWidget(warning, 1);
    footer->addSpacing(8);
    auto* cancel = makeModalActionButton(qtext("取消"), false, form_);
    cancel->setObjectName("shares.create.cancel");
    connect(cancel, &QAbstractButton::clicked, this, [this] { dismiss(); });
    create_ = makeModalActionButton(qtext("创建分享包"), true, form_);
    create_->setObjectName("shares.create.submit");
    connect(create_, &QAbstractButton::clicked, this, [this] { createPackage(); });
    footer->addWidget(cancel);
    footer->addWidget(create_);
    formLayout->addSpacing(20);
    formLayout->addLayout(footer);
    layout->addWidget(form_, 1);

    // start() on a running timer begins the 120 ms anew, so a burst of ticks leads to one preview.
    // Ticks at 0, 50 and 100 ms give a single refreshPreview at about 220 ms.
    previewTimer_ = new QTimer(this);
    previewTimer_->setSingleShot(true);
    previewTimer_->setInterval(120);
    connect(previewTimer_, &QTimer::timeout, this, [this] { refreshPreview(); });
    connect(name_, &QLineEdit::textChanged, this, [this] { renderForm(); });
    // These three lists feed the form's checks: the packages go into the name check, the items and
    // folders into the selection's metrics. The verdict may change while the user touches nothing.
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == "items" || name == "directoryPaths" || name == "sharePackages") renderForm();
    });

    // Opening: the default name (made unique), the pending selection without nested paths, the candidates.
    name_->setText(QString::fromStdString(defaultShareName(std::chrono::system_clock::now(), shell_.sharePackages())));
    // Filled before the browser is made, which takes this set and excludedAutoPaths by reference
    // and builds its first rows from them.
    selectedPaths = outermostSharePaths(shell_.pendingSharePaths());
    browser_ = new ShareCreationContentBrowser(shell_, selectedPaths, excludedAutoPaths, search_, form_);
    // The search field is at index i and the 7 points of spacing after it at i + 1, so i + 2 puts
    // the browser between that spacing and the error label. With a stretch of 1 it takes the
    // form's spare height.
    formLayout->insertWidget(formLayout->indexOf(search_) + 2, browser_, 1);
    connect(browser_, &ShareCreationContentBrowser::edited, this, [this] { selectionEdited(); });
    if (shell_.store) shell_.loadShareableFiles();
    // An empty selection has nothing to preview, so the timer stays idle until the first tick.
    if (!selectedPaths.empty()) previewTimer_->start();
    renderForm();
}

// Holds no value when the name can be used. The existing packages are an input too, so the answer
// may change while the text stays the same.
std::optional<std::string> ShareCreateDialog::nameErrorText() const {
    return shareNameError(name_->text().toStdString(), shell_.sharePackages());
}

// Works from the last preview that arrived as well as from the current selection. After a tick the
// two can be out of step for the 120 ms of the timer plus the time the vault takes; the figures
// settle when refreshPreview renders the form again.
ShareSelectionMetrics ShareCreateDialog::selectionMetrics() const {
    return shareSelectionMetrics(previewRoots, selectedPaths, shell_.directoryPaths(), shell_.items());
}

std::optional<std::string> ShareCreateDialog::selectionIssue() const { return shareSelectionIssue(selectionMetrics()); }

// Brings the form in line with the dialog's state: name, selection, error and a creation under
// way. It leaves the text of the name field alone, so textChanged can call it without setting it
// off again, and it may be called as often as needed.
void ShareCreateDialog::renderForm() {
    const auto nameError = nameErrorText();
    const QColor hintColour = nameError ? red() : secondaryText();
    hint_->setText(nameError ? QString::fromStdString(*nameError) : qtext("可用文字、数字、Emoji 和词间空格"));
    colour(hint_, hintColour);
    // The 120 shown here is text and enforces nothing. nameErrorText decides whether the name is
    // accepted, and its verdict also gives the counter its colour.
    counter_->setText(filled("common.countLimit",
                             {std::to_string(unicode_text::characterCount(name_->text().toStdString())), std::string("120")}));
    colour(counter_, hintColour);
    // The hint beside the counter stretches and wraps, so the counter claims the width of its
    // present text plus 4 pixels. It is measured after the text is set, since the text gets wider
    // with more digits.
    counter_->setMinimumWidth(counter_->fontMetrics().horizontalAdvance(counter_->text()) + 4);
    name_->setStyleSheet(nameError ? "QLineEdit { border: 1px solid #e5484d; border-radius: 5px; padding: 3px; }" : "");
    // One set of metrics serves both the header and the limit check, so the size shown and the
    // limit named come from the same numbers.
    const auto metrics = selectionMetrics();
    const auto issue = shareSelectionIssue(metrics);
    contentsHeader_->setText(
        filled("share.selectContentsWithSize", {std::to_string(metrics.itemCount), L10n::byteCountString(metrics.totalBytes)}));
    colour(contentsHeader_, primaryText());
    selectionIssue_->setText(issue ? QString::fromStdString(*issue) : QString());
    selectionIssue_->setVisible(issue.has_value());
    error_->setText(errorText_ ? QString::fromStdString(*errorText_) : QString());
    error_->setVisible(errorText_.has_value());
    setModalActionButtonTitle(create_, isCreating_ ? qtext("正在创建…") : qtext("创建分享包"));
    // An empty selection is tested apart from the issue. createPackage repeats the name and issue
    // tests but not the other two, so the disabled button is what holds back a second click during
    // a creation.
    create_->setEnabled(!isCreating_ && !nameError && !issue && !selectedPaths.empty());
}

// Runs on the browser's edited signal, after the browser has changed selectedPaths or
// excludedAutoPaths in place. With something selected the preview waits for the timer, and until
// then the closing renderForm shows the new selection against the old preview.
void ShareCreateDialog::selectionEdited() {
    // A newer selection supersedes a preview under way; an empty one empties the preview at once.
    ++previewGeneration_;
    if (selectedPaths.empty()) {
        // Stops a shot left over from an earlier tick, which would run refreshPreview a second
        // time for the same empty selection.
        previewTimer_->stop();
        refreshPreview();
    } else {
        previewTimer_->start();
    }
    renderForm();
}

// Asks the vault for the node tree of the selected paths and hands it to the browser and the form.
// With no selection or no vault the preview is emptied at once; otherwise a task builds the tree
// and the main thread takes it in.
void ShareCreateDialog::refreshPreview() {
    // Numbers this request. If it gets 4 and the user ticks again, selectionEdited moves the
    // counter to 5, and the tree for request 4 is dropped when it arrives, even if it arrives
    // last.
    const int generation = ++previewGeneration_;
    if (selectedPaths.empty()) {
        previewRoots.clear();
        browser_->setPreview(previewRoots);
        renderForm();
        return;
    }
    auto vault = shell_.store;
    if (!vault) {
        previewRoots.clear();
        browser_->setPreview(previewRoots);
        renderForm();
        return;
    }
    // The task gets copies, because the user can go on ticking and change both sets while it runs.
    std::vector<std::string> paths(selectedPaths.begin(), selectedPaths.end());
    std::vector<std::string> excluded(excludedAutoPaths.begin(), excludedAutoPaths.end());
    // The dialog may be closed before the task ends. This pointer turns null with it and is tested
    // on the main thread, where the dialog lives.
    QPointer<ShareCreateDialog> self(this);
    shell_.startTask([self, vault, paths, excluded, generation, shell = &shell_](platform::TaskContext&) {
        std::vector<SharePackageNode> roots;
        // A build that throws a standard exception leaves roots empty. The empty tree is delivered
        // like any other, so the form does not keep the figures of an older preview.
        try {
            roots = vault->buildShareNodes(paths, std::set<std::string>(excluded.begin(), excluded.end()));
        } catch (const std::exception&) {
        }
        shell->postToMain([self, roots, generation] {
            // The null test must come first, since previewGeneration_ belongs to a dialog that may
            // be gone.
            if (!self || generation != self->previewGeneration_) return;
            // Replaced before renderForm runs, because the metrics are taken from it.
            self->previewRoots = roots;
            self->browser_->setPreview(self->previewRoots);
            self->renderForm();
        });
    });
}

// Checks the form again, makes the access code if one is wanted and passes the choices to the
// shell. The result comes back through applyCreationResult, and so does a failure to make the
// code, which leaves one place where isCreating_ is cleared.
void ShareCreateDialog::createPackage() {
    if (nameErrorText() || selectionIssue()) return;
    std::string cleaned;
    try {
        // The package gets the name as validatedShareName returns it, not the raw text of the
        // field. If that throws, the method leaves before isCreating_ is set, so the button stays
        // usable.
        cleaned = validatedShareName(name_->text().toStdString());
    } catch (const std::exception&) {
        return;
    }
    // From here on each way out has to reach applyCreationResult. A return that skipped it would
    // leave the button disabled under its "creating" title.
    isCreating_ = true;
    errorText_.reset();
    const auto seconds = expiration_->currentData().toLongLong();
    // No value stands for a package without a password.
    std::optional<std::string> code;
    if (password_->isChecked()) {
        try {
            code = makeShareAccessCode();
        } catch (...) {
            // The secure random source failed: nothing is created.
            applyCreationResult(std::nullopt, std::current_exception());
            return;
        }
    }
    std::vector<std::string> paths(selectedPaths.begin(), selectedPaths.end());
    std::vector<std::string> excluded(excludedAutoPaths.begin(), excludedAutoPaths.end());
    // Rendered before the request goes out, so the button is disabled and the message of an
    // earlier try is gone while the shell works.
    renderForm();
    // Nothing here cancels the request when the dialog closes. A result that comes later finds a
    // null pointer and is ignored.
    QPointer<ShareCreateDialog> self(this);
    shell_.createSharePackage(cleaned, seconds, code, paths, excluded,
                              [self](std::optional<ShareCreationResult> result, std::exception_ptr error) {
                                  if (self) self->applyCreationResult(std::move(result), error);
                              });
}

// Ends a creation either way. On failure the form keeps the user's name, ticks and choices,
// renderForm enables the button again if the form is still valid, and the message stays until the
// next try. On success the form gives way to the created view.
void ShareCreateDialog::applyCreationResult(std::optional<ShareCreationResult> result, std::exception_ptr error) {
    isCreating_ = false;
    // A missing result counts as a failure even without an error, so showCreated can rely on
    // created_ holding a value.
    if (error || !result) {
        errorText_ = L10n::userMessage(error);
        renderForm();
        return;
    }
    created_ = std::move(result);
    showCreated();
}

// Builds the second view from created_, which must be set first. The form stays hidden from then
// on, so the user cannot submit it again from this dialog.
void ShareCreateDialog::showCreated() {
    // Hidden, not deleted: the timer and the shell's published signal can still reach renderForm,
    // which writes to the form's widgets.
    form_->hide();
    createdView_ = new QWidget(this);
    createdView_->setObjectName("shares.created");
    auto* layout = new QVBoxLayout(createdView_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    const auto& package = created_->package;
    const QColor green(52, 199, 89);
    auto* headingRow = new QHBoxLayout;
    headingRow->setSpacing(6);
    auto* mark = new QLabel(createdView_);
    mark->setObjectName("shares.created.mark");
    mark->setPixmap(Symbols::pixmap("checkmark.circle.fill", 15, green, 2));
    headingRow->addWidget(mark);
    auto* heading = new QLabel(qtext("分享包已创建"), createdView_);
    heading->setObjectName("shares.created.title");
    heading->setFont(uiFont(15, QFont::DemiBold));
    colour(heading, green);
    headingRow->addWidget(heading);
    headingRow->addStretch();
    layout->addLayout(headingRow);
    layout->addSpacing(20);

    // The details: name, validity, link and code, each under its caption.
    auto* details = new QVBoxLayout;
    details->setSpacing(16);
    // Adds a captioned column to the details and returns it, so that the caller can put the value
    // under its caption. The order of the calls is the order on screen, with 5 between caption and
    // value and 16 between groups.
    const auto group = [&](const QString& title) {
        auto* rows = new QVBoxLayout;
        rows->setSpacing(5);
        rows->addWidget(caption(title, createdView_));
        details->addLayout(rows);
        return rows;
    };
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(12);
    auto* name = new QLabel(createdView_);
    name->setObjectName("shares.created.name");
    name->setFont(uiFont(12, QFont::Medium));
    name->setFixedHeight(25);
    // A QLabel cuts off text that is too long, so the name is shortened by hand. 550 is the
    // modal's width of 590 less the dialog's margin of 20 on each side. The label's own metrics do
    // the measuring, so its font has to be set first; the tooltip keeps the full name.
    name->setText(name->fontMetrics().elidedText(QString::fromStdString(package.name), Qt::ElideMiddle, 550));
    name->setToolTip(QString::fromStdString(package.name));
    group(qtext("名称"))->addWidget(name);
    auto* expiry = new QLabel(QString::fromStdString(shareDateTimeText(package.expiresAt)), createdView_);
    expiry->setObjectName("shares.created.expiry");
    expiry->setFont(uiFont(12, QFont::Medium));
    expiry->setFixedHeight(25);
    // The caption over the end time: one text of its own, since the form's "valid for" caption stands over a
    // length of time.
    group(qtext("share.validUntil"))->addWidget(expiry);
    // May hold no link. The row then carries a message in its place, and the copy button and the
    // QR code are both left out, so neither takes the message for a link.
    const auto link = shell_.shareLinkURL(package.id);
    auto* linkRow = new QHBoxLayout;
    linkRow->setSpacing(6);
    auto* linkLabel = new ShareLinkText(link ? QString::fromStdString(*link) : qtext("分享服务暂不可用，请检查局域网连接"), createdView_);
    linkLabel->setObjectName("shares.created.link");
    linkLabel->setFont(mono);
    // Keeps the length of the link out of the layout: the text gets the width that is left over,
    // so a long link cannot widen the dialog or push the copy button out of it.
    linkLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    linkLabel->setFixedHeight(25);
    linkRow->addWidget(linkLabel, 1);
    if (link)
        linkRow->addWidget(makeCopyButton(QString::fromStdString(*link), qtext("复制链接"), "shares.created.copyLink", createdView_));
    group(qtext("访问链接"))->addLayout(linkRow);
    auto* codeRow = new QHBoxLayout;
    codeRow->setSpacing(8);
    // Six dashes stand where the package has no code, in a label of the same fixed size, so the
    // row looks alike in both cases.
    auto* code = new QLabel(created_->pin ? QString::fromStdString(*created_->pin) : QString("------"), createdView_);
    code->setObjectName("shares.created.code");
    QFont codeFont = mono;
    codeFont.setWeight(QFont::Medium);
    code->setFont(codeFont);
    code->setFixedSize(64, 25);
    codeRow->addWidget(code);
    if (created_->pin) {
        codeRow->addWidget(makeCopyButton(QString::fromStdString(*created_->pin), qtext("复制访问密码"),
                                          "shares.created.copyCode", createdView_));
    } else {
        // A clear stand-in keeps the row's shape.
        codeRow->addSpacing(20);
    }
    codeRow->addStretch();
    group(qtext("访问密码"))->addLayout(codeRow);
    layout->addLayout(details);
    if (link) {
        layout->addSpacing(20);
        auto* qr = new ShareQRCodeView(createdView_);
        qr->setObjectName("shares.created.qr");
        qr->setFixedSize(160, 160);
        qr->setValue(*link);
        layout->addWidget(qr, 0, Qt::AlignLeft);
    }
    auto* note = new QLabel(qtext("接收者需要连接到同一局域网。链接将在有效期结束后自动失效。"), createdView_);
    note->setObjectName("shares.created.note");
    note->setFont(uiFont(11));
    note->setWordWrap(true);
    colour(note, secondaryText());
    layout->addSpacing(10);
    layout->addWidget(note);
    layout->addSpacing(20);
    // Takes up spare height, so the footer stays at the bottom whether or not the QR code is
    // there.
    layout->addStretch();
    auto* footer = new QHBoxLayout;
    footer->addStretch();
    auto* done = makeModalActionButton(qtext("完成"), true, createdView_);
    done->setObjectName("shares.created.done");
    connect(done, &QAbstractButton::clicked, this, [this] { finish(); });
    footer->addWidget(done);
    layout->addLayout(footer);
    // The local variable hides the member function, hence this->. The cast is needed because
    // QLayout::addWidget takes no stretch, and it holds because the constructor installs a
    // QVBoxLayout. The view fills the room the form had.
    static_cast<QVBoxLayout*>(this->layout())->addWidget(createdView_, 1);
}

// Does not close the widget itself. The layer set up in registerSharePages is shown while
// isShareCreationPresented is true, so clearing the flag takes the dialog down. Clearing the paths
// keeps this selection from turning up in the next dialog.
void ShareCreateDialog::dismiss() {
    shell_.isShareCreationPresented = false;
    shell_.pendingSharePaths = std::vector<std::string>{};
}

// Leaves the dialog the way a cancel does, then shows the page with the share packages, whichever
// page the dialog was opened over.
void ShareCreateDialog::finish() {
    dismiss();
    shell_.showPage(AppPageID::shares);
}

// MARK: Registration

namespace {

// The Shares page's top-bar action: no chrome, the symbol in the secondary colour and, while the pointer is
// over it, a rounded 40 x 40 fill. Painted, so both follow the current theme.
class ShareCreateButton : public QAbstractButton {
public:
    explicit ShareCreateButton(AppShellState& shell, QWidget* parent) : QAbstractButton(parent), shell_(shell) {
        setObjectName("shares.create");
        setFixedSize(40, 40);
        setAttribute(Qt::WA_Hover);
        setAccessibleName(qtext("创建分享包"));
        attachTooltip(this, qtext("创建分享包"), TooltipPlacement::bottom);
        connect(this, &QAbstractButton::clicked, this, [this] {
            // The paths are emptied before the flag is raised, because the dialog's constructor
            // reads pendingSharePaths. In the other order it could open with a selection left from
            // an earlier request.
            shell_.pendingSharePaths = std::vector<std::string>{};
            shell_.isShareCreationPresented = true;
        });
    }
    QSize sizeHint() const override { return {40, 40}; }
    bool isHovered() const { return hovered_; }

protected:
    void enterEvent(QEnterEvent* event) override {
        hovered_ = true;
        update();
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        hovered_ = false;
        update();
        QAbstractButton::leaveEvent(event);
    }
    // The whole square takes clicks, its transparent corners included.
    bool hitButton(const QPoint& position) const override { return rect().contains(position); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (hovered_) {
            QPainterPath background;
            background.addRoundedRect(QRectF(rect()), 9, 9);
            painter.fillPath(background, withOpacity(primaryText(), 0.045));
        }
        // Semibold: a little heavier than the symbol set's regular stroke.
        Symbols::paint(painter, QRectF(rect()), "rectangle.stack.badge.plus", 17, secondaryText(), 2.4);
    }

private:
    AppShellState& shell_;
    bool hovered_ = false;
};

}  // namespace

// Ties sharing into the window with a page, its top-bar action and a modal layer. The factories
// capture nothing and get the shell and the parent as arguments when they are called.
void registerSharePages() {
    installShareDocumentSymbol();
    registerPageView(AppPageID::shares, [](PageStateStore&, AppShellState& shell, QWidget* parent) -> QWidget* {
        return new SharePackagesPage(shell, shell.shareClock, parent);
    });
    registerPageActions(AppPageID::shares, [](PageStateStore&, AppShellState& shell, bool, QWidget* parent) -> QWidget* {
        return new ShareCreateButton(shell, parent);
    });
    // The predicate ties the layer to isShareCreationPresented, so code that wants the dialog
    // raises that flag instead of building a ShareCreateDialog. The factory makes a new dialog
    // each time it runs, so the state of one form does not carry over to the next.
    registerRootLayer(RootLayerRow{
        24, "layer.shareCreation", 44, true,
        [](const AppShellState& shell) { return shell.isShareCreationPresented(); },
        [](AppShellState& shell, QWidget* parent) -> QWidget* {
            // onDismiss is stored in the overlay's options and could be called after the shell is
            // gone, so it tests a guarded pointer instead of holding the reference.
            QPointer<AppShellState> guard(&shell);
            auto* dialog = new ShareCreateDialog(shell);
            StandardModalOptions options;
            // showCreated shortens the package's name to 550, which is this width less the
            // dialog's side margins, so the two numbers have to change together.
            options.width = 590;
            options.maxHeight = 690;
            options.closePriority = 44;
            // A dismissal by the overlay does the same two things as ShareCreateDialog::dismiss,
            // so the next opening starts without old paths whichever way this one ended.
            options.onDismiss = [guard] {
                if (!guard) return;
                guard->isShareCreationPresented = false;
                guard->pendingSharePaths = std::vector<std::string>{};
            };
            return new StandardModalOverlay(options, dialog, parent);
        },
        nullptr, nullptr, nullptr});
}

// MARK: Sharing menu

namespace {

// Shows a title with a smaller line under it by placing a widget inside a QWidgetAction. The menu
// owns the action, and the action takes over the row in setDefaultWidget, so both go away with the
// menu.
QWidgetAction* twoLineItem(const QString& title, const QString& subtitle, const char* symbol, bool enabled,
                           const QString& objectName, QMenu* menu) {
    auto* action = new QWidgetAction(menu);
    action->setObjectName(objectName);
    auto* row = new QWidget(menu);
    row->setObjectName(objectName + ".row");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 6, 14, 6);
    auto* icon = new QLabel(row);
    icon->setFixedSize(16, 16);
    // Without a symbol the 16 × 16 label stays blank but keeps its place, so the titles of the
    // entries line up.
    if (symbol) icon->setPixmap(Symbols::pixmap(symbol, 16, primaryText(), 2));
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* first = new QLabel(title, row);
    auto* second = new QLabel(subtitle, row);
    second->setFont(uiFont(11));
    colour(second, secondaryText());
    texts->addWidget(first);
    texts->addWidget(second);
    layout->addLayout(texts, 1);
    // The flag is needed in two places: on the row it greys the title, on the action it keeps the
    // menu from triggering the entry.
    row->setEnabled(enabled);
    action->setDefaultWidget(row);
    action->setEnabled(enabled);
    return action;
}

}  // namespace

// Builds the menu and leaves showing it to the caller. The handlers run after this call has
// returned, so they hold their own copy of the paths and a guarded pointer to the shell.
QMenu* makeFileSharingMenu(AppShellState& shell, const std::vector<std::string>& paths, QWidget* parent) {
    auto* menu = new QMenu(qtext("分享"), parent);
    menu->setObjectName("share.menu");
    QPointer<AppShellState> guard(&shell);
    // No AirDrop service exists here: the item stays disabled, without an image.
    auto* airDrop = twoLineItem(qtext("share.airdrop.title"), qtext("share.airdrop.subtitle"), nullptr, false,
                                "share.menu.airdrop", menu);
    QObject::connect(airDrop, &QAction::triggered, menu, [guard, paths] {
        if (guard) guard->sendAirDrop(paths);
    });
    menu->addAction(airDrop);
    auto* local = twoLineItem(qtext("share.lan.title"), qtext("share.lan.subtitle"), "archivebox", true,
                              "share.menu.local", menu);
    // The menu is the context object, so the connection ends with it.
    QObject::connect(local, &QAction::triggered, menu, [guard, paths] {
        if (guard) guard->presentLocalShareCreation(paths);
    });
    menu->addAction(local);
    return menu;
}

}  // namespace tessaril::ui
