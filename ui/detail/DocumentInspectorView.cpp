/*
 * Builds the scrolling column of information and actions for one vault item, and builds it again
 * whenever something it shows has changed. Shell publications, a new item or width, and appearance
 * or language changes all end in a queued rebuild, which first compares a snapshot of the inputs
 * with the one the present column was built from. A rebuild makes a complete new column from the
 * section builders, carries over the read-aloud controls, copy feedback and scroll position, then
 * swaps it in. Button handlers act on the shell, whose publications start the next round.
 */
#include "ui/kit/ApplicationIcon.hpp"
#include "ui/detail/DocumentInspectorView.hpp"

#include <filesystem>
#include <system_error>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimeZone>
#include <QTimer>
#include <QVBoxLayout>

#include <cctype>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "app/PlainMessageText.hpp"
#include "app/shell/AppShellState.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "ui/detail/DetailSpeechControls.hpp"
#include "ui/detail/DetailText.hpp"
#include "ui/detail/InspectorComponents.hpp"
#include "ui/detail/InspectorWrappingValue.hpp"
#include "ui/detail/LinkedFileRows.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/model/VisualDescriptionSource.hpp"

namespace tessaril::ui {

namespace {

// The function-local static exists from the first call on, so registration does not depend on the
// initialisation order of other translation units. It stays empty until registerInspectorActions
// assigns it, which is why the sections test it before calling it.
InspectorActionsFactory& actionsFactory() {
    static InspectorActionsFactory factory;
    return factory;
}

void stopReadingAloudIfActive(AppShellState& shell) { shell.stopReadingAloudIfActive(); }

// Works byte by byte, so "PDF" becomes "pdf". The cast to unsigned char is required because
// std::tolower is undefined for negative values, which the bytes of non-ASCII UTF-8 text can be
// where char is signed.
std::string lowered(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isNote(const VaultItem& item) { return item.itemKind == "note"; }
bool isFile(const VaultItem& item) { return item.itemKind == "file"; }
// Decides by kind and extension, not by file content. Both the label list in rebuild and the
// capture date row in fileInformation depend on it, so the measured labels and the rows shown stay
// in step.
bool isPhoto(const VaultItem& item) {
    static const std::set<std::string> photo{"jpg", "jpeg", "heic", "heif", "png", "tif", "tiff", "webp", "gif", "bmp", "raw"};
    return isFile(item) && photo.count(lowered(item.fileExtension));
}
// A note passes whatever its extension; other items need a listed one. The list differs from the
// photo list: "webp" is a photo but not summarisable. It governs the summary label and the summary
// row of the status section, while the summary section itself is built without asking it.
bool isSummarisable(const VaultItem& item) {
    static const std::set<std::string> extensions{"txt", "text", "rtf", "pdf", "png", "jpg", "jpeg", "heic",
                                                  "tiff", "tif", "doc", "docx", "xlsx", "pptx", "pages", "numbers"};
    return isNote(item) || extensions.count(lowered(item.fileExtension));
}
// The files the visual description pipeline takes: its own image and video lists, nothing more.
bool isVisuallyDescribable(const VaultItem& item) {
    return isFile(item) && VisualDescriptionSource::mediaKind(item.fileExtension).has_value();
}

// Formatting a date builds a whole ICU formatter, and a kept tab shown again asks for the same dates: the texts
// are kept by instant, locale and the system's time zone of the moment.
QString dateText(std::optional<EpochMilliseconds> time, bool unknownWhenEmpty) {
    // The map is shared by all inspectors and has no lock, so this must stay on the UI thread. One
    // instant shown in two locales takes two entries, and a changed system time zone leads to new
    // keys instead of stale texts.
    static std::map<std::tuple<EpochMilliseconds, std::string, QByteArray>, QString> texts;
    QString text;
    if (time) {
        const std::string locale = L10n::appLocale().identifier;
        auto key = std::make_tuple(*time, locale, QTimeZone::systemTimeZoneId());
        if (const auto found = texts.find(key); found != texts.end()) {
            text = found->second;
        } else {
            text = QString::fromStdString(formatVaultDateTime(time, locale));
            // Bounds the cache by emptying it whole: the insertion after the 1024th entry starts
            // again with one. The text in hand is a separate QString, so clearing does not touch
            // it.
            if (texts.size() >= 1024) texts.clear();
            texts.emplace(std::move(key), text);
        }
    }
    // Tests the text and not the time, so a formatter that gives an empty string ends here as well
    // as a missing date. Callers passing false get the empty text and a blank value.
    if (text.isEmpty() && unknownWhenEmpty) return detailText("未知");
    return text;
}

KitButton* linkButton(const char* key, QWidget* parent) {
    auto* button = new KitButton(ButtonStyle::hoverLink, detailText(key), parent);
    button->setLabelFont(uiFont(11));
    return button;
}

KitButton* compactButton(const QString& title, const char* name, QWidget* parent) {
    auto* button = new KitButton(ButtonStyle::compactSecondary, title, parent);
    button->setObjectName(name);
    button->setElidesTitle(true);
    return button;
}

// The layout is returned without a parent. The caller has to hand it on, through addLayout or
// wrap, for it to be owned and for its widgets to be arranged.
QHBoxLayout* row(QWidget* host, int spacing) {
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    Q_UNUSED(host);
    return layout;
}

// The path actions' Open With label: "•••" in the accent colour, darker and underlined while hovered; a press
// opens a menu of the applications the shell offers for the detail file, asked afresh each time.
class OpenWithMenuButton final : public QAbstractButton {
public:
    OpenWithMenuButton(AppShellState& shell, QWidget* parent) : QAbstractButton(parent), shell_(shell) {
        setObjectName("detail.path.openWith");
        setText(detailText("•••"));
        setAccessibleName(detailText("选择打开方式"));
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // Makes Qt send the hover events that event() answers with a repaint; the painted colour
        // and underline depend on them.
        setAttribute(Qt::WA_Hover);
        attachTooltip(this, detailText("选择其他应用打开"), TooltipPlacement::bottom);
        connect(this, &QAbstractButton::clicked, this, &OpenWithMenuButton::showMenu);
    }

    // Measured with the same labelFont that paintEvent draws with, letter spacing included; a
    // different font here would clip the label. The result is at least 20 by 20, which keeps a
    // usable click area around three small dots.
    QSize sizeHint() const override {
        const QFontMetrics metrics(labelFont());
        return {std::max(20, metrics.horizontalAdvance(text()) + 2), std::max(20, metrics.height())};
    }

    // Built on every press from the shell's current answer.
    QMenu* showMenu() {
        // Removes a menu left from an earlier press. A menu that has already deleted itself on
        // close has cleared the QPointer, and deleting null does nothing.
        delete menu_;
        menu_ = new QMenu(this);
        menu_->setObjectName("detail.openWith.menu");
        menu_->setAttribute(Qt::WA_DeleteOnClose);
        const auto applications = shell_.applicationsForDetailFile();
        // The disabled entry gives the user an explanation where the menu would otherwise be
        // empty.
        if (applications.empty()) {
            menu_->addAction(detailText("没有可用的应用"))->setEnabled(false);
        }
        for (const auto& application : applications) {
            const QIcon icon = ui::applicationIcon(application.iconName, application.name);
            QAction* action = menu_->addAction(icon, QString::fromStdString(application.name));
            action->setData(QString::fromStdString(application.desktopFile.string()));
            // The desktop file is copied into the handler because the list of applications is
            // local to this call, while the action fires later, after popup has returned.
            connect(action, &QAction::triggered, this, [this, file = application.desktopFile] {
                stopReadingAloudIfActive(shell_);
                shell_.openDetailFileWithApplication(file);
            });
        }
        // Under the label, moved left when it would pass the window's right edge (the column sits there).
        QPoint at = mapToGlobal(QPoint(0, height()));
        const int windowRight = window()->mapToGlobal(QPoint(window()->width(), 0)).x();
        // With a window spanning x 100 to 1100, a label at 1050 and a menu 200 wide, min(1050,
        // 900) puts the menu at 900. The outer max keeps it from starting left of the window, so a
        // menu wider than the window begins at the left edge and overhangs on the right.
        at.setX(std::max(window()->mapToGlobal(QPoint(0, 0)).x(), std::min(at.x(), windowRight - menu_->sizeHint().width())));
        menu_->popup(at);
        return menu_;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        const bool hovered = underMouse();
        QColor colour = palette::accent();
        if (hovered) colour = palette::withBrightness(colour, -0.12);
        QFont font = labelFont();
        font.setUnderline(hovered);
        painter.setFont(font);
        painter.setPen(colour);
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
    bool event(QEvent* event) override {
        // paintEvent reads underMouse() afresh, so a repaint on enter and leave is enough and no
        // hover state has to be stored.
        if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) update();
        return QAbstractButton::event(event);
    }

private:
    static QFont labelFont() {
        QFont font = uiFont(12, QFont::DemiBold);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
        return font;
    }
    AppShellState& shell_;
    QPointer<QMenu> menu_;
};

// setLayout gives the widget ownership of the layout and reparents the widgets already in it, so a
// tag's label and remove button, created with the section as parent, end up inside this widget.
QWidget* wrap(QLayout* layout, QWidget* parent) {
    auto* widget = new QWidget(parent);
    widget->setLayout(layout);
    return widget;
}

}  // namespace

// The factory is consulted while sections are being built, so a column that already stands does
// not change until its next rebuild.
void registerInspectorActions(InspectorActionsFactory factory) { actionsFactory() = std::move(factory); }
void stopReadingAloudForInspectorAction(AppShellState& shell) { stopReadingAloudIfActive(shell); }

// The first build runs directly and not through the queue, so the column exists when the
// constructor returns. The connection comes first, so a publication made during that build is
// heard and queued.
DocumentInspectorView::DocumentInspectorView(AppShellState& shell, VaultItem item, double inspectorWidth, QWidget* parent)
    : QScrollArea(parent), shell_(shell), item_(std::move(item)), width_(inspectorWidth) {
    setObjectName("document.inspector");
    setAccessibleName(detailText("文件信息"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    connect(&shell_, &AppShellState::published, this, &DocumentInspectorView::published);
    rebuild();
}

// The item changes at once but the column only on a later turn of the event loop. Handlers that
// read item_ at the time of the click therefore already see the new item in between.
void DocumentInspectorView::setItem(VaultItem item) {
    if (item == item_) return;
    item_ = std::move(item);
    queueRebuild();
}

void DocumentInspectorView::setInspectorWidth(double width) {
    // The comparison is with the last accepted width, so small drag steps add up instead of
    // getting lost: from 301, a step to 301.3 is ignored, and the next to 301.6 differs by 0.6 and
    // is taken.
    if (std::abs(width - width_) < 0.5) return;
    width_ = width;
    queueRebuild();
}

// Looks the item up by id in the shell's list, because the copy held here may predate a move. When
// the list does not contain the item, the held path is the fallback.
std::string DocumentInspectorView::liveManagedPath() const {
    for (const auto& live : shell_.items())
        if (live.id == item_.id) return live.managedPath;
    return item_.managedPath;
}

void DocumentInspectorView::published(const QString& name) {
    // These names go together with what currentInputs reads. A section that starts to use another
    // shell property needs its name here, or no rebuild is queued, and a field in BuildInputs, or
    // the queued rebuild is dropped as unchanged.
    static const std::set<QString> watched{"items", "pendingInspectorItemID", "isMovingDetailToTrash", "summaryState",
                                           "isSummaryModelInstalled", "detailVisualDescription", "detailTags",
                                           "detailSemanticLinks", "detailCustomLinks", "detailImportance",
                                           "linkImportanceScores", "activeItem", "activeNote", "favoritePendingItemIDs",
                                           // the processing buttons' state
                                           "isInstallingSummaryModel", "summaryModelInstallProgress",
                                           "summaryModelInstallStage", "summaryModelInstallError",
                                           "isSubmittingVisualDescription", "pdfSummaryProgress", "detailParseFailure"};
    if (watched.count(name)) queueRebuild();
}

void DocumentInspectorView::summarySectionShown() {
    // Once per appearance, not per rebuild: the answer is published and builds the column again.
    if (summaryShownForItemID_ == item_.id) return;
    // Recorded before the call, so a publication during the refresh that leads back here finds the
    // item already handled and does not ask again.
    summaryShownForItemID_ = item_.id;
    shell_.refreshSummaryModelInstalled();
}

bool DocumentInspectorView::event(QEvent* event) {
    // Forgetting the item on hide makes the next appearance ask again whether the summary model is
    // installed.
    if (event->type() == QEvent::Hide) summaryShownForItemID_.clear();
    // While the item's data is pending, the column has no summary section, so showing the view
    // does not count as showing the section. The rebuild that adds the section makes the call
    // then.
    if (event->type() == QEvent::Show && shell_.pendingInspectorItemID() != item_.id) summarySectionShown();
    // The colours are taken when the blocks are built: a switch between light and dark builds them again.
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) &&
        builtAppearance_ != currentAppearance())
        queueRebuild();
    // The blocks are built in the interface language: a new one builds them again.
    if (event->type() == QEvent::LanguageChange) {
        // The accessible name belongs to the view and not to the column, so a rebuild would leave
        // it in the old language. The texts inside the column follow because the language code is
        // part of the compared inputs.
        setAccessibleName(detailText("文件信息"));
        queueRebuild();
    }
    return QScrollArea::event(event);
}

// A snapshot of what the column is built from, compared member by member through the defaulted
// operator. A displayed value without a field here can change without the column following; a
// field that is not displayed costs needless rebuilds.
struct DocumentInspectorView::BuildInputs {
    VaultItem item;
    double width = 0;
    ThemeAppearance appearance = ThemeAppearance::light;
    std::string languageCode;
    // The shell's own entry for the item, kept beside the copy held by the view because the
    // location row takes its path from it. It is empty when the list lacks the item.
    std::optional<VaultItem> liveItem;
    bool pending = false;
    bool movingToTrash = false;
    ItemSummaryState summary;
    bool summaryModelInstalled = false;
    VisualDescriptionState visual;
    std::vector<VaultTag> tags;
    std::vector<CustomLinkDetail> semanticLinks, customLinks;
    std::optional<int> importance;
    std::map<std::string, double> linkImportance;
    std::optional<VaultItem> activeItem, activeNote;
    bool favoritePending = false;
    bool installingSummaryModel = false;
    double summaryModelInstallProgress = 0;
    models::SummaryModelInstallStage summaryModelInstallStage{};
    std::optional<std::string> summaryModelInstallError;
    bool submittingVisualDescription = false;
    std::optional<PDFSummaryProgressValue> pdfSummaryProgress;
    std::optional<AppShellState::ParseFailureNote> parseFailure;
    bool operator==(const BuildInputs&) const = default;
};

namespace {

// The item as the inspector shows it: opening it counts a view and stamps its times, which it does not show.
std::optional<VaultItem> shownPart(std::optional<VaultItem> item) {
    // Levels the fields that opening an item touches. If a view count goes from 4 to 5, both
    // snapshots hold 0 and compare equal, so the column is kept. The reverse also holds: a change
    // confined to these four fields does not rebuild, so they must come out of this list before a
    // row may show them.
    if (item) {
        item->views = 0;
        item->lastOpenedAt.reset();
        item->updatedAt = 0;
        item->meaningUpdatedAt.reset();
    }
    return item;
}

}  // namespace

DocumentInspectorView::BuildInputs DocumentInspectorView::currentInputs() const {
    BuildInputs inputs;
    inputs.item = *shownPart(item_);
    inputs.width = width_;
    inputs.appearance = currentAppearance();
    inputs.languageCode = L10n::currentLanguageCode();
    for (const auto& live : shell_.items())
        if (live.id == item_.id) {
            inputs.liveItem = shownPart(live);
            break;
        }
    // Reduced to whether this very item is pending, so a pending id that moves between two other
    // items leaves the snapshot equal. The favourite flag is narrowed in the same way.
    inputs.pending = shell_.pendingInspectorItemID() == item_.id;
    inputs.movingToTrash = shell_.isMovingDetailToTrash();
    inputs.summary = shell_.summaryState();
    inputs.summaryModelInstalled = shell_.isSummaryModelInstalled();
    inputs.visual = shell_.detailVisualDescription();
    inputs.tags = shell_.detailTags();
    inputs.semanticLinks = shell_.detailSemanticLinks();
    inputs.customLinks = shell_.detailCustomLinks();
    inputs.importance = shell_.detailImportance();
    inputs.linkImportance = shell_.linkImportanceScores();
    inputs.activeItem = shownPart(shell_.activeItem());
    inputs.activeNote = shownPart(shell_.activeNote());
    inputs.favoritePending = shell_.favoritePendingItemIDs().contains(item_.id);
    inputs.installingSummaryModel = shell_.isInstallingSummaryModel();
    inputs.summaryModelInstallProgress = shell_.summaryModelInstallProgress();
    inputs.summaryModelInstallStage = shell_.summaryModelInstallStage();
    inputs.summaryModelInstallError = shell_.summaryModelInstallError();
    inputs.submittingVisualDescription = shell_.isSubmittingVisualDescription();
    inputs.pdfSummaryProgress = shell_.pdfSummaryProgress();
    inputs.parseFailure = shell_.detailParseFailure();
    return inputs;
}

void DocumentInspectorView::queueRebuild() {
    if (rebuildQueued_) return;
    // Several publications of one step become one rebuild.
    rebuildQueued_ = true;
    // The timer has this view as its context, so the call is dropped if the view is destroyed
    // first. The zero delay lets the current event handler finish, which also means a button is
    // not deleted in the middle of its own click.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the comparison and the rebuild, so a change published while the column is
        // being built queues another pass instead of being swallowed.
        rebuildQueued_ = false;
        // Compares with the state at the last build, not at the time of the request: a value that
        // changed and changed back within one step costs nothing.
        if (builtInputs_ && *builtInputs_ == currentInputs()) return;
        rebuild();
    });
}

void DocumentInspectorView::rebuild() {
    const int scroll = verticalScrollBar()->value();
    // Taken before any block is built. If a value changes during the build, the snapshot still
    // holds the old one, so the queued comparison finds a difference and builds again.
    builtInputs_ = std::make_shared<const BuildInputs>(currentInputs());
    builtAppearance_ = builtInputs_->appearance;
    // Has no parent until setWidget takes ownership at the end; up to then the old column stays in
    // place and its widgets can still be read.
    auto* column = new QWidget;
    column->setObjectName("document.inspector.column");
    QPalette colors = column->palette();
    colors.setColor(QPalette::Window, palette::themeChromeColor());
    column->setPalette(colors);
    // The scroll area and its viewport do not fill their background, so the column has to paint
    // its own.
    column->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(33);

    // One label width serves the rows of both the file information and the content status, so
    // their values line up. The conditions below mirror those of the rows: a note, for example,
    // measures nine labels, the eight fixed ones and the summary.
    std::vector<QString> labels;
    for (const char* key : {"detail.importance", "detail.size", "detail.created", "detail.modified", "detail.imported",
                            "detail.path", "detail.extraction", "detail.search"})
        labels.push_back(detailText(key));
    if (isPhoto(item_)) labels.push_back(detailText("detail.taken"));
    if (isSummarisable(item_)) labels.push_back(detailText("detail.summary"));
    if (isVisuallyDescribable(item_)) labels.push_back(detailText("detail.visual"));
    labelWidth_ = inspectorLabelWidth(labels, width_);

    layout->addWidget(fileInformation(column));
    // The read-aloud controls move into the new column (the old one goes with the blocks built for it).
    if (speechControls_ && speechControlsItemID_ != item_.id) delete speechControls_.data();
    // Reached without controls on the first build or after the item has changed; otherwise the
    // existing ones are reused, so a rebuild does not replace them.
    if (!speechControls_ && isReadableAloud(item_)) {
        speechControls_ = makeDetailSpeechControls(shell_, item_, true, column);
        speechControlsItemID_ = item_.id;
    }
    // Adding the kept controls to the new layout reparents them into the new column. This has to
    // happen before setWidget below, or they would be deleted together with the old column.
    if (speechControls_) layout->addWidget(speechControls_);
    if (shell_.pendingInspectorItemID() == item_.id) {
        auto* progress = new QProgressBar(column);
        progress->setObjectName("document.inspector.progress");
        // An equal minimum and maximum of 0 turn QProgressBar into a busy indicator without a
        // percentage.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setFixedSize(60, 6);
        layout->addWidget(progress);
        summaryShownForItemID_.clear();  // the summary section is off screen until the data is there
    } else {
        // A column built while the view is hidden does not ask for the model state; the Show event
        // does so later.
        if (isVisible()) summarySectionShown();
        layout->addWidget(summarySection(column));
        if (isVisuallyDescribable(item_)) layout->addWidget(visualSection(column));
        layout->addWidget(definitionSection(column));
        layout->addWidget(tagsSection(column));
        layout->addWidget(linksSection(false, column));
        layout->addWidget(linksSection(true, column));
        layout->addWidget(statusSection(column));
    }
    // Built outside the branch above, so the item can be moved to the trash even while its details
    // are still pending.
    auto* trash = new KitButton(ButtonStyle::destructive, detailText("移到回收站"), column);
    trash->setObjectName("detail.moveToTrash");
    trash->setMinimumWidth(88);
    trash->setEnabled(!shell_.isMovingDetailToTrash());
    connect(trash, &QAbstractButton::clicked, this, [this] {
        stopReadingAloudIfActive(shell_);
        confirmTrash();
    });
    layout->addWidget(trash, 0, Qt::AlignLeft);
    layout->addStretch(1);
    // A copy confirmed a moment ago stays confirmed in the new column while item and text are the same.
    if (column_ && columnItemID_ == item_.id)
        for (auto* previous : column_->findChildren<InspectorCopyFeedbackButton*>())
            if (auto* next = column->findChild<InspectorCopyFeedbackButton*>(previous->objectName()))
                next->continueFeedbackOf(*previous);
    // Has to follow the feedback handover above, because replacing the widget deletes the old
    // column along with the buttons that are read there.
    setWidget(column);  // the old column goes
    column_ = column;
    columnItemID_ = item_.id;
    // Puts the reader back where they were, since the new widget does not inherit the position.
    // The scroll bar clamps the value to its range at that moment.
    verticalScrollBar()->setValue(scroll);
}

QWidget* DocumentInspectorView::fileInformation(QWidget* parent) {
    auto* heading = new InspectorFileHeading(shell_, item_);
    auto* section = new DetailSection(detailText("文件信息"), heading, parent);
    auto* rows = new QVBoxLayout;
    rows->setSpacing(7);
    auto addRow = [&](const char* key, QWidget* value, const char* name) {
        auto* rowView = new InspectorKeyValueRow(detailText(key), labelWidth_, value, section);
        rowView->setObjectName(name);
        rows->addWidget(rowView);
    };
    // Receives the importance value of the previous build, which still exists here because the old
    // column goes only at the end of rebuild.
    auto* importance = new InspectorImportanceValue(shell_, item_, importanceValue_.data());
    importanceValue_ = importance;
    addRow("detail.importance", importance, "detail.row.importance");
    addRow("detail.size", makeInspectorValue(QString::fromStdString(L10n::byteCountString(item_.sizeBytes)), nullptr),
           "detail.row.size");
    addRow("detail.created", makeInspectorValue(dateText(item_.fileCreatedAt, true), nullptr), "detail.row.created");
    addRow("detail.modified", makeInspectorValue(dateText(item_.fileModifiedAt, true), nullptr), "detail.row.modified");
    // Unlike the file dates above, a missing import date leaves the value blank and does not show
    // the text for unknown.
    addRow("detail.imported", makeInspectorValue(dateText(item_.importedAt, false), nullptr), "detail.row.imported");
    if (isPhoto(item_))
        addRow("detail.taken", makeInspectorValue(dateText(item_.capturedAt, true), nullptr), "detail.row.taken");
    // A file name often has no space to wrap at: the location breaks inside it rather than being cut off.
    auto* path = new InspectorWrappingValue(QString::fromStdString(inspectorDisplayPath(liveManagedPath())), 11);
    path->setObjectName("detail.path");
    addRow("detail.path", path, "detail.row.path");
    section->body()->addLayout(rows);

    auto* actions = row(section, 12);
    auto* move = linkButton("移动", section);
    move->setObjectName("detail.path.move");
    // The path is looked up at the click and not when the row is built, so a move that has not yet
    // been redrawn is taken into account.
    connect(move, &QAbstractButton::clicked, this, [this] { shell_.requestMove({liveManagedPath()}); });
    actions->addWidget(move);
    auto* reveal = linkButton("在 Finder 中显示", section);
    reveal->setObjectName("detail.path.reveal");
    reveal->setElidesTitle(true);  // the long one: a narrow column shortens it instead of overflowing
    connect(reveal, &QAbstractButton::clicked, this, [this] {
        stopReadingAloudIfActive(shell_);
        // Without an open store there is nothing to reveal from, and the click merely stops the
        // reading.
        if (shell_.store) shell_.revealItemInFinder(item_, shell_.store);
    });
    actions->addWidget(reveal);
    auto* open = linkButton("打开", section);
    open->setObjectName("detail.path.open");
    connect(open, &QAbstractButton::clicked, this, [this] {
        stopReadingAloudIfActive(shell_);
        shell_.openDetailFileWithDefaultApplication();
    });
    actions->addWidget(open);
    actions->addWidget(new OpenWithMenuButton(shell_, section), 0, Qt::AlignVCenter);
    actions->addStretch(1);
    section->body()->addLayout(actions);
    return section;
}

QWidget* DocumentInspectorView::summarySection(QWidget* parent) {
    auto* section = new DetailSection(detailText("自动摘要"), nullptr, parent);
    section->setObjectName("detail.section.summary");
    const auto& state = shell_.summaryState();
    // The shell's status line: the stored message or the long-document progress where there is one.
    const QString statusLine = QString::fromStdString(shell_.summaryStatusText());
    // The summary's display form: labels, bullets, emphasis and thinking sections taken out.
    QString cleaned = state.summaryText ? QString::fromStdString(normalizedSummaryText(*state.summaryText)) : QString();
    // Tests the cleaned text, not the stored one: a summary that consists only of parts the
    // cleaning removes counts as absent and the status line stands alone.
    if (!cleaned.isEmpty()) {
        auto* text = makeInspectorValue(cleaned, section, 12);
        text->setObjectName("summary.text");
        section->add(text);
        // An existing summary stays readable while its status is anything but succeeded, for
        // instance after a failed renewal; the line below then tells the state.
        if (state.status != ItemSummaryState::Status::succeeded) {
            // Under the text, smaller and in the tertiary label colour (half the secondary one's alpha).
            auto* status = makeInspectorValue(statusLine, section, 11);
            status->setObjectName("summary.status.underText");
            QPalette colors = status->palette();
            colors.setColor(QPalette::WindowText, palette::withOpacity(palette::secondaryText(), 0.5));
            status->setPalette(colors);
            section->add(status);
        }
    } else {
        auto* status = makeInspectorValue(statusLine, section, 12);
        status->setObjectName("summary.status");
        section->add(status);
    }
    if (state.status == ItemSummaryState::Status::failed) {
        // The failure's message stays copyable.
        const QString message = state.errorMessage ? QString::fromStdString(*state.errorMessage) : detailText("摘要生成失败");
        auto* copyError = linkButton("复制错误", section);
        copyError->setObjectName("summary.copyError");
        // The message is captured by value, so the button copies the failure it was built for even
        // if the shell's summary state has moved on.
        connect(copyError, &QAbstractButton::clicked, this, [this, message] {
            stopReadingAloudIfActive(shell_);
            QApplication::clipboard()->clear();
            QApplication::clipboard()->setText(message);
        });
        section->add(copyError);
        // QLayout::setAlignment looks the widget up in the layout, so it has to come after the
        // add. Without it the link would stretch across the column.
        section->body()->setAlignment(copyError, Qt::AlignLeft);
    }
    // The factory may return null for a slot, in which case nothing is added. The other slots in
    // this file are handled in the same way.
    if (actionsFactory())
        if (QWidget* slot = actionsFactory()(shell_, item_, InspectorActionSlot::summaryModel, section)) section->add(slot);
    auto* actions = row(section, 8);
    // Tells two cases apart for the copy button: nullopt when there is no summary, and the cleaned
    // text otherwise, which may be empty. What gets copied is therefore the text as displayed, not
    // the raw one.
    std::optional<QString> copyText;
    if (state.summaryText) copyText = cleaned;
    actions->addWidget(new InspectorCopyFeedbackButton(copyText, detailText("复制摘要"), "summary.copy",
                                                       [this] { stopReadingAloudIfActive(shell_); }, section));
    if (actionsFactory())
        if (QWidget* slot = actionsFactory()(shell_, item_, InspectorActionSlot::summary, section)) actions->addWidget(slot);
    actions->addStretch(1);
    section->body()->addLayout(actions);
    return section;
}

QWidget* DocumentInspectorView::visualSection(QWidget* parent) {
    auto* section = new DetailSection(detailText("视觉描述"), nullptr, parent);
    section->setObjectName("detail.section.visual");
    const auto& state = shell_.detailVisualDescription();
    if (state.text) section->add(makeInspectorValue(QString::fromStdString(*state.text), section, 12));
    // The message is held back during processing, but a description from an earlier run remains
    // visible above.
    if (state.phase != VisualDescriptionPhase::processing && !state.message.empty())
        section->add(makeInspectorValue(QString::fromStdString(state.message), section, 12));
    if (actionsFactory())
        if (QWidget* slot = actionsFactory()(shell_, item_, InspectorActionSlot::visualDescription, section)) section->add(slot);
    return section;
}

QWidget* DocumentInspectorView::definitionSection(QWidget* parent) {
    auto* section = new DetailSection(detailText("我的定义"), nullptr, parent);
    section->setObjectName("detail.section.meaning");
    const QString meaning = QString::fromStdString(item_.meaning);
    auto* text = makeInspectorValue(
        meaning.isEmpty() ? detailText("由你定义这个文件是什么、用来做什么；不会被自动摘要覆盖。") : meaning, section, 12);
    text->setObjectName("item.meaning.text");
    section->add(text);
    auto* actions = row(section, 8);
    // Gets the real definition, empty if there is none, and not the explanatory text displayed in
    // its place, so that hint cannot be copied as if the user had written it.
    actions->addWidget(new InspectorCopyFeedbackButton(meaning, detailText("复制定义"), "item.meaning.copy",
                                                       [this] { stopReadingAloudIfActive(shell_); }, section));
    auto* edit = compactButton(detailText(meaning.isEmpty() ? "添加定义" : "修改定义"), "item.meaning.open", section);
    connect(edit, &QAbstractButton::clicked, this, [this] {
        stopReadingAloudIfActive(shell_);
        shell_.presentMeaningEditor();
    });
    actions->addWidget(edit);
    actions->addStretch(1);
    section->body()->addLayout(actions);
    return section;
}

QWidget* DocumentInspectorView::tagsSection(QWidget* parent) {
    auto* section = new DetailSection(detailText("标签"), nullptr, parent);
    section->setObjectName("detail.section.tags");
    for (const auto& tag : shell_.detailTags()) {
        auto* line = row(section, 6);
        const QString name = QString::fromStdString(tag.name);
        auto* label = new QLabel(section);
        label->setObjectName("item.tag");
        label->setFont(uiFont(11));
        // The ignored horizontal policy keeps a long tag name from widening the column; the
        // minimum of 20 keeps the label from vanishing.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        label->setMinimumWidth(20);
        QPalette colors = label->palette();
        colors.setColor(QPalette::WindowText, palette::secondaryText());
        label->setPalette(colors);
        // Middle truncation to the room the row leaves (the column minus padding and the button).
        const int room = std::max(20, int(width_) - 48 - 6 - 4 - 22);
        // At the default width of 301 the room is 301 - 48 - 6 - 4 - 22 = 221 pixels, at 260 it is
        // 180; the 48 is the column's two margins of 24. The text is cut once at build time, so it
        // follows a new width only through a rebuild. The font has to match the label's for the
        // measurement to hold.
        label->setText(QFontMetrics(uiFont(11)).elidedText(name, Qt::ElideMiddle, room));
        attachTooltip(label, name, TooltipPlacement::bottom);
        line->addWidget(label, 1);
        line->addSpacing(4);
        // The same plain button as a manual link's remove button.
        auto* remove = new ChromeButton("item.tag.remove", plainRemoveButtonLook(), section);
        remove->setTooltipText(detailText("从当前文件移除标签"), TooltipPlacement::bottom);
        remove->setAccessibleName(detailTemplate("item.removeTag", {tag.name}));
        // The tag is copied because the loop variable refers to the shell's data, which may be
        // replaced before the click.
        connect(remove, &QAbstractButton::clicked, this, [this, tag] {
            stopReadingAloudIfActive(shell_);
            shell_.removeTagFromDetailItem(tag);
        });
        line->addWidget(remove);
        section->add(wrap(line, section));
    }
    auto* add = compactButton(detailText("添加标签"), "item.tag.add", section);
    add->setLabelFont(uiFont(11));
    connect(add, &QAbstractButton::clicked, this, [this] {
        stopReadingAloudIfActive(shell_);
        shell_.presentTagPickerForDetailItem();
    });
    section->add(add);
    section->body()->setAlignment(add, Qt::AlignLeft);
    return section;
}

QWidget* DocumentInspectorView::linksSection(bool manual, QWidget* parent) {
    auto* section = new DetailSection(detailText(manual ? "手动连接" : "语义连接"), nullptr, parent);
    section->setObjectName(manual ? "detail.section.manualLinks" : "detail.section.semanticLinks");
    const auto& links = manual ? shell_.detailCustomLinks() : shell_.detailSemanticLinks();
    for (const auto& link : links) {
        // Stays empty for semantic links, so their rows are given no removal handler; manual links
        // fill it in.
        std::function<void()> onRemove;
        if (manual)
            onRemove = [this, link] {
                stopReadingAloudIfActive(shell_);
                shell_.removeLinkFromDetailItem(link);
            };
        // The other item's picture through the thumbnail service; only the icon while the shell has none.
        std::optional<thumbnails::ThumbnailCacheLayout> cacheLayout;
        if (shell_.thumbnailService) cacheLayout = shell_.thumbnailService->layout();
        // A linked item is a file: a folder now standing at its path gives no file to preview.
        auto fileURL = shell_.managedFileURL(link.managedPath);
        std::error_code kindError;
        // The overload with an error code returns false instead of throwing, so a missing or
        // unreadable path clears the URL just as a folder does.
        if (fileURL && !std::filesystem::is_regular_file(*fileURL, kindError)) fileURL.reset();
        // The handlers keep their own copy of the link, since the shell's list may change while
        // the row stands. The thumbnail request captures the shell and not this view, because it
        // needs nothing else from here.
        auto* linkRow = new DetailLinkedFileRow(
            QString::fromStdString(link.name), link.otherItemID, fileURL,
            [&shell = shell_, link](std::function<void()> done) { shell.ensureLinkedItemThumbnail(link, std::move(done)); },
            [this, link] {
                stopReadingAloudIfActive(shell_);
                shell_.openLinkedFile(link.link);
            },
            onRemove, section, cacheLayout);
        section->add(linkRow);
    }
    if (manual) {
        auto* add = compactButton(detailText("添加连接"), "links.custom.add", section);
        add->setLabelFont(uiFont(11));
        connect(add, &QAbstractButton::clicked, this, [this] {
            stopReadingAloudIfActive(shell_);
            shell_.presentLinkPickerForDetailItem();
        });
        section->add(add);
        section->body()->setAlignment(add, Qt::AlignLeft);
    }
    return section;
}

QWidget* DocumentInspectorView::statusSection(QWidget* parent) {
    auto* section = new DetailSection(detailText("内容状态"), nullptr, parent);
    section->setObjectName("detail.section.status");
    auto addRow = [&](const char* key, const QString& value, const char* name) {
        auto* rowView = new InspectorKeyValueRow(detailText(key), labelWidth_, makeInspectorValue(value, nullptr), section);
        rowView->setObjectName(name);
        section->add(rowView);
    };
    addRow("detail.extraction", parseStatusLabel(item_.parseStatus), "detail.processing.contentExtraction");
    // Added directly after the extraction row so that the reason stands beneath the state it
    // explains; null means there is nothing to show yet.
    if (QWidget* reason = parseFailureReason(section)) section->add(reason);
    if (isSummarisable(item_)) addRow("detail.summary", summaryStatusLabel(shell_.summaryState().status), "detail.processing.summary");
    if (isVisuallyDescribable(item_))
        addRow("detail.visual", visualDescriptionStatusLabel(shell_.detailVisualDescription()), "detail.processing.visualDescription");
    addRow("detail.search", indexStatusLabel(item_.indexStatus), "detail.processing.semanticSearch");
    if (actionsFactory())
        if (QWidget* slot = actionsFactory()(shell_, item_, InspectorActionSlot::contentStatus, section)) section->add(slot);
    return section;
}

QWidget* DocumentInspectorView::parseFailureReason(QWidget* parent) {
    // A failure says why where the user looks: "failed" alone leaves the user guessing whether a retry can
    // help, so the reason the parse recorded is shown in red under the extraction row. It is read once each
    // time the item's version comes to the failed state (a retry that fails again reads anew).
    if (item_.parseStatus != "failed") {
        // Leaving the failed state forgets the request, so a later failure of the same version is
        // read again.
        parseFailureRequested_.reset();
        return nullptr;
    }
    const auto& note = shell_.detailParseFailure();
    const auto key = std::pair(item_.id, item_.contentVersion);
    // An empty optional differs from any key, so the first failure asks too. The key is stored
    // before the request: rebuilds for the same item and version then skip it, where otherwise a
    // publication would rebuild, the rebuild would ask, and the answer would publish again.
    if (parseFailureRequested_ != key) {
        parseFailureRequested_ = key;
        shell_.refreshDetailParseFailure(item_);
        if (note && std::pair(note->itemID, note->contentVersion) == key) return nullptr;  // a note of an earlier failure
    }
    // The shell holds a single note, which may belong to another item or to an older version of
    // this one. Both parts have to match before its message is shown.
    if (!note || note->itemID != item_.id || note->contentVersion != item_.contentVersion) return nullptr;
    auto* reason = makeInspectorValue(QString::fromStdString(note->message), parent, 11);
    reason->setObjectName("detail.processing.parseFailure");
    QPalette colors = reason->palette();
    colors.setColor(QPalette::WindowText, palette::red());
    reason->setPalette(colors);
    return reason;
}

void DocumentInspectorView::confirmTrash() {
    // Keeps a second click from stacking another dialog on the one already open.
    if (confirmation_) return;
    auto* box = new QMessageBox(this);
    box->setObjectName("detail.moveToTrash.confirmation");
    box->setIcon(QMessageBox::Warning);
    setPlainMessageText(*box, detailTemplate("item.moveToTrash", {item_.name}));
    box->setInformativeText(detailText("文件可从回收站恢复。"));
    auto* confirm = box->addButton(detailText("移到回收站"), QMessageBox::DestructiveRole);
    confirm->setObjectName("detail.moveToTrash.confirm");
    auto* cancel = box->addButton(detailText("取消"), QMessageBox::RejectRole);
    cancel->setObjectName("detail.moveToTrash.cancel");
    // Makes Return cancel, so the file is not moved by a reflexive key press.
    box->setDefaultButton(static_cast<QPushButton*>(cancel));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Compares the clicked button itself, so cancelling or dismissing the box changes nothing.
    connect(box, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton* clicked) {
        if (clicked == confirm) shell_.moveDetailItemToTrash();
    });
    confirmation_ = box;
    // open() returns immediately and the answer arrives through the signal. The box therefore
    // lives on the heap and deletes itself on closing; a local one would be gone before the user
    // could answer.
    box->open();
}

}  // namespace tessaril::ui
