/*
 * Builds the page for one note: toolbar, outline, editor and status bar in a column, with a line
 * for save errors on top. A controller sits between the text view and the rest, and its signals
 * refill the outline and the status text. The shell announces changes by name, and the page then
 * reads the new state from it and attaches the controller to the current text view again. Zoom and
 * outline settings live in the settings store, so a change is stored first and then spread by
 * applySettings(). Tidying a selection passes through the shell, which receives a callback for
 * writing the result back.
 */
#include "ui/editor/NoteEditorView.hpp"

#include "ui/editor/NoteReadAloudSource.hpp"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "ui/editor/MarkdownEditorController.hpp"
#include "ui/editor/MarkdownEditorToolbar.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/MarkdownEditorScrollView.hpp"
#include "ui/editor/MarkdownOrganizationModal.hpp"
#include "ui/editor/MarkdownPDFExportModal.hpp"
#include "ui/editor/MarkdownReturnToTopButton.hpp"
#include "ui/editor/NoteOutlinePanel.hpp"
#include "ui/detail/ItemDetailView.hpp"
#include "ui/editor/WYSIWYGMarkdownTextView.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/SeparatorLine.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/kit/ZoomControls.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;

namespace {

// The language is read at each call, so a text already set on a widget keeps its old language
// until retranslate() sets it again.
QString l10n(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

// A 1 x 16 line in the separator colour with 4 points on each side.
QWidget* statusSeparator(QWidget* parent) {
    auto* line = new SeparatorLine(parent);
    line->setObjectName(QStringLiteral("markdown.statusSeparator"));
    line->setFixedSize(9, 16);
    return line;
}

}  // namespace

void registerNoteEditorPage() {
    registerPDFExportLayer();
    registerOrganizationLayer();
    // The shell state is passed by reference and kept that way by the page, so it must outlive the
    // page. The page itself belongs to `parent`.
    registerNoteContent([](AppShellState& shell, const std::string& noteID, QWidget* parent) -> QWidget* {
        return new NoteEditorView(shell, noteID, parent);
    });
}

void setRelayCreationPresenter(std::function<void()> present) {
    MarkdownEditorToolbar::setRelayCreationPresenter(std::move(present));
}

// MARK: Settings

int NoteEditorView::readingZoomPercent() {
    // Without a stored value the zoom is 100 percent; a stored fraction is cut off, so 112.9 reads
    // as 112.
    const auto value = platform::SettingsStore::standard()->number("markdownReadingZoomPercent");
    return value ? int(*value) : 100;
}

bool NoteEditorView::showsOutline() {
    return platform::SettingsStore::standard()->boolean("markdownShowsOutline").value_or(false);
}

double NoteEditorView::outlineWidth() {
    const double stored = platform::SettingsStore::standard()->number("markdownOutlineWidth").value_or(234);
    // The limits apply on reading, not on storing: a stored 600 stays 600 in the settings and is
    // drawn as 420.
    return std::clamp(stored, 150.0, 420.0);
}

void NoteEditorView::setReadingZoomPercent(int percent) {
    platform::SettingsStore::standard()->set("markdownReadingZoomPercent", percent);
}

void NoteEditorView::setShowsOutline(bool shows) { platform::SettingsStore::standard()->set("markdownShowsOutline", shows); }

// Rounds because a factor times 100 can fall just short of the whole number: 1.15 * 100 gives
// slightly less than 115, and plain truncation would make it 114.
int NoteEditorView::percentForZoom(double factor) { return int(std::round(factor * 100)); }

// MARK: Page

namespace {
NoteEditorView::AccessoryFactory& accessoryFactory() {
    // One factory shared by all pages. As a static inside the function it is created at first use,
    // so it can be set from other static initialization too.
    static NoteEditorView::AccessoryFactory factory;
    return factory;
}
}  // namespace

// Pages read the factory once, while they are built, so a new one has no effect on pages already
// open.
void NoteEditorView::setAccessoryFactory(AccessoryFactory factory) { accessoryFactory() = std::move(factory); }

NoteEditorView::NoteEditorView(AppShellState& shell, const std::string& itemID, QWidget* parent)
    : QWidget(parent), shell_(shell), itemID_(itemID) {
    setObjectName(QStringLiteral("note-editor-page"));
    // Created before the toolbar, which takes it by reference.
    controller_ = new MarkdownEditorController(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    content_ = new QWidget(this);
    content_->setObjectName(QStringLiteral("note-editor-content"));
    content_->setAutoFillBackground(true);
    outer->addWidget(content_);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    errorLine_ = new QLabel(this);
    errorLine_->setObjectName(QStringLiteral("markdown.saveError"));
    errorLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorLine_->setContentsMargins(8, 8, 8, 8);
    errorLine_->setWordWrap(true);
    QFont errorFont = errorLine_->font();
    errorFont.setPixelSize(12);
    errorLine_->setFont(errorFont);
    errorLine_->hide();
    column->addWidget(errorLine_);

    toolbar_ = new MarkdownEditorToolbar(shell, *controller_, NoteReadAloudSource::shared().reader(), this);
    // With the toolbar as context object, the connection ends when the toolbar is destroyed.
    connect(&NoteReadAloudSource::shared(), &NoteReadAloudSource::changed, toolbar_,
            [this] { toolbar_->setSpeechReader(NoteReadAloudSource::shared().reader()); });
    toolbar_->onOrganize = [this] { organizeSelection(); };
    column->addWidget(toolbar_);
    auto* divider = new SeparatorLine(this);
    divider->setObjectName(QStringLiteral("markdown.toolbarEdge"));
    divider->setFixedHeight(1);
    column->addWidget(divider);

    auto* mainRow = new QHBoxLayout;
    mainRow->setSpacing(0);
    outlinePanel_ = new NoteOutlinePanel(this);
    mainRow->addWidget(outlinePanel_);
    // The width follows the pointer and is stored at once; the page draws it clamped.
    auto* handle = new NoteOutlineResizeHandle(
        [] { return platform::SettingsStore::standard()->number("markdownOutlineWidth").value_or(234); },
        [this](double width) {
            // Stored first, because applySettings() takes the width from the settings rather than
            // from an argument. The handle's own fallback of 234 matches the one in
            // outlineWidth().
            platform::SettingsStore::standard()->set("markdownOutlineWidth", width);
            applySettings();
        },
        this);
    // The row keeps 1 point for the line; the handle's drag zone lies over it and reaches over its neighbours.
    auto* edge = new QWidget(this);
    // applySettings() finds this widget by its object name, so the two must stay the same.
    edge->setObjectName(QStringLiteral("markdown.outlineEdge"));
    edge->setFixedWidth(1);
    mainRow->addWidget(edge);
    handle->follow(edge);
    connect(outlinePanel_, &NoteOutlinePanel::headingChosen, this, [this](const QString& anchor) {
        // The heading is found by its anchor, as a link to it would be; without a text view only the mark moves.
        auto* view = controller_->attachedView();
        if (!view) return;
        if (auto* scroll = MarkdownEditorScrollView::of(view)) scroll->revealFragment(anchor);
    });

    auto* editorColumn = new QWidget(this);
    // eventFilter() and retranslate() both look for this name; after a change here alone, the
    // editor width would no longer reach the shell.
    editorColumn->setObjectName(QStringLiteral("note-editor"));
    editorColumn->setAccessibleName(l10n("Markdown 所见即所得编辑器"));
    auto* editorLayout = new QVBoxLayout(editorColumn);
    editorLayout->setContentsMargins(0, 14, 0, 14);
    editor_ = WYSIWYGMarkdownTextView::makeNoteEditor(shell, editorColumn);
    editor_->setEditorController(controller_);
    editorLayout->addWidget(editor_);
    mainRow->addWidget(editorColumn, 1);
    editorColumn->installEventFilter(this);
    column->addLayout(mainRow, 1);
    // The factory may return null, and then nothing is added. It runs while the page is still
    // being built: the editor exists, but the status bar and its controls do not yet.
    if (accessoryFactory())
        if (QWidget* accessory = accessoryFactory()(*this)) column->addWidget(accessory);

    // The status bar's top edge: a 1-point line in the separator colour.
    auto* statusEdge = new SeparatorLine(this);
    statusEdge->setObjectName(QStringLiteral("markdown.statusBarEdge"));
    statusEdge->setFixedHeight(1);
    column->addWidget(statusEdge);
    auto* statusBar = new QWidget(this);
    statusBar->setObjectName(QStringLiteral("markdown.statusBar"));
    statusBar->setFixedHeight(42);
    auto* statusRow = new QHBoxLayout(statusBar);
    statusRow->setContentsMargins(14, 0, 14, 0);
    statusRow->setSpacing(5);
    // The panel glyph drawn for the outline's state, with the shared hover highlight.
    outlineToggle_ = new PresentationControlButton(
        QStringLiteral("markdown.toggleOutline"),
        [](QPainter& painter, const QRectF& frame, const QColor& color) {
            // The glyph reads the setting each time it is painted, which is why applySettings()
            // also calls update() on the button.
            paintPresentationThumbnailsGlyph(painter, frame, showsOutline(), color);
        },
        statusBar);
    outlineToggle_->setFixedSize(24, 24);
    outlineToggle_->setFocusPolicy(Qt::NoFocus);
    connect(outlineToggle_, &QAbstractButton::clicked, this, [this] {
        setShowsOutline(!showsOutline());
        applySettings();
    });
    statusRow->addWidget(outlineToggle_);
    statusRow->addWidget(statusSeparator(statusBar));
    // Monospaced digits, so the text does not shift as the caret moves.
    status_ = new QLabel(statusBar);
    status_->setTextFormat(Qt::PlainText);
    status_->setObjectName(QStringLiteral("markdown.editorStatus"));
    QFont statusFont = status_->font();
    statusFont.setPixelSize(11);
    status_->setFont(withMonospacedDigits(statusFont));
    statusRow->addWidget(status_);
    statusRow->addStretch(1);
    returnToTop_ = new MarkdownReturnToTopNativeButton(
        [this] {
            auto* view = controller_->attachedView();
            auto* scroll = view ? MarkdownEditorScrollView::of(view) : nullptr;
            if (!scroll) return;
            // The callback can run after scrolling, when the page may be closed, so it holds a
            // guarded pointer rather than `this`.
            QPointer<MarkdownEditorController> controller(controller_);
            scroll->returnToTop([controller] {
                if (controller) controller->refreshSelectionState();
            });
        },
        statusBar);
    statusRow->addWidget(returnToTop_);
    statusRow->addWidget(statusSeparator(statusBar));
    zoom_ = new DocumentZoomControls(QStringLiteral("markdown"), statusBar);
    zoom_->setZoomRange(ZoomRange{0.5, 4.0});
    zoom_->setResetTitle(l10n("原始大小"));
    zoom_->setZoomTitle(l10n("缩放文档"));
    zoom_->onReset = [this] {
        setReadingZoomPercent(100);
        applySettings();
    };
    zoom_->onSetZoom = [this](double factor) {
        // Zoom is stored in whole percent, so the factor shown afterwards is the rounded one:
        // 1.234 becomes 123 and returns as 1.23.
        setReadingZoomPercent(percentForZoom(factor));
        applySettings();
    };
    statusRow->addWidget(zoom_);
    column->addWidget(statusBar);

    connect(controller_, &MarkdownEditorController::selectionStateChanged, this, &NoteEditorView::refreshStatus);
    connect(controller_, &MarkdownEditorController::outlineChanged, this, &NoteEditorView::refreshOutlinePanel);
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        // "activeNote" matters to both conditions: first the page's visibility and error line are
        // refreshed, then the controller is attached again.
        if (name == u"noteSaveError" || name == u"activeNote") refresh();
        if (name == u"noteText" || name == u"activeNote" || name == u"detailFileURL") {
            // The wrapper has taken the new text (it listens first); the controller follows its view.
            controller_->attach(editor_->textView());
            controller_->refreshSelectionState();
            controller_->refreshOutline();
        }
    });
    // The signals report later changes, so the first state has to be fetched here. Attaching comes
    // first because outline and status are read from the controller.
    controller_->attach(editor_->textView());
    applySettings();
    applyColours();
    refresh();
    refreshOutlinePanel();
    refreshStatus();
}

NoteEditorView::~NoteEditorView() = default;

// Reports the editor column's width to the shell. Widths of 0 and widths the shell already holds
// are left out, and the event goes on to its normal handling.
bool NoteEditorView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && watched->objectName() == QLatin1String("note-editor")) {
        const double width = static_cast<QResizeEvent*>(event)->size().width();
        if (width > 0 && shell_.markdownEditorWidth() != std::optional<double>(width)) shell_.markdownEditorWidth = width;
    }
    return QWidget::eventFilter(watched, event);
}

void NoteEditorView::changeEvent(QEvent* event) {
    // The base class handles the event first. applyColours() sets palettes itself, so a palette
    // change can lead back here; setting an equal palette then changes nothing, which ends the
    // round.
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) applyColours();
    if (event->type() == QEvent::LanguageChange) retranslate();
}

// The texts set once, again in the interface language now chosen.
void NoteEditorView::retranslate() {
    // The column is not kept as a member, so it is found by name. The calls at the end refill the
    // texts that other methods compose, such as the outline button's title.
    if (auto* editorColumn = findChild<QWidget*>(QStringLiteral("note-editor")))
        editorColumn->setAccessibleName(l10n("Markdown 所见即所得编辑器"));
    returnToTop_->retranslate();
    zoom_->setResetTitle(l10n("原始大小"));
    zoom_->setZoomTitle(l10n("缩放文档"));
    applySettings();
    refresh();
    refreshOutlinePanel();
    refreshStatus();
}

// The chrome's colours and the status bar's pictures for the current appearance.
void NoteEditorView::applyColours() {
    // A palette event can arrive before the constructor has made the status label; there is
    // nothing to colour then.
    if (!status_) return;
    QPalette colours = palette();
    colours.setColor(QPalette::Window, palette::themeChromeColor());
    setPalette(colours);
    QPalette text = status_->palette();
    text.setColor(QPalette::WindowText, palette::secondaryText());
    status_->setPalette(text);
    QPalette error = errorLine_->palette();
    error.setColor(QPalette::WindowText, palette::red());
    errorLine_->setPalette(error);
    outlineToggle_->update();
    returnToTop_->update();
    if (toolbar_) toolbar_->refresh();
    if (outlinePanel_) outlinePanel_->refresh();
}

// Brings the widgets in line with the stored settings. It takes no arguments and compares nothing
// with the former state, so it can be called after any setter, as often as needed.
void NoteEditorView::applySettings() {
    const bool shows = showsOutline();
    outlinePanel_->setVisible(shows);
    if (auto* edge = findChild<QWidget*>(QStringLiteral("markdown.outlineEdge"))) edge->setVisible(shows);
    // The panel, its edge line and the drag handle are separate widgets and have to be shown or
    // hidden together; a handle left visible would still take drags.
    if (auto* handle = findChild<QFrame*>(QStringLiteral("markdown.outlineHandle"))) handle->setVisible(shows);
    outlinePanel_->setFixedWidth(int(outlineWidth()));
    const QString toggleTitle = shows ? l10n("隐藏大纲") : l10n("显示大纲");
    attachTooltip(outlineToggle_, toggleTitle, TooltipPlacement::bottom);
    outlineToggle_->setAccessibleName(toggleTitle);
    outlineToggle_->update();
    const int percent = readingZoomPercent();
    // Dividing by 100.0 keeps the fraction: 110 gives 1.1, where integer division would give 1.
    zoom_->setZoom(percent / 100.0);
    if (auto* view = editor_->textView()) view->applyReadingZoom(percent / 100.0);
}

void NoteEditorView::refresh() {
    QPalette colours = palette();
    colours.setColor(QPalette::Window, palette::themeChromeColor());
    setPalette(colours);
    const auto& error = shell_.noteSaveError();
    // The error line lies in the column of `content_`, so it is hidden along with the rest while
    // this page's note is not the active one.
    errorLine_->setVisible(error.has_value());
    errorLine_->setText(error ? QString::fromStdString(*error) : QString());
    // While no note or another one is active, the page draws nothing rather than another note's text.
    const auto& note = shell_.activeNote();
    content_->setVisible(note && note->id == itemID_);
}

// Changes which note the page stands for, without loading any text: the text follows the shell's
// active note. Until that note has the new id, refresh() keeps the content hidden.
void NoteEditorView::setItemID(const std::string& itemID) {
    if (itemID == itemID_) return;
    itemID_ = itemID;
    // Another note in this page: no heading is marked as chosen.
    outlinePanel_->setSelectedHeading(std::nullopt);
    refresh();
}

void NoteEditorView::refreshOutlinePanel() { outlinePanel_->setEntries(controller_->outlineEntries()); }

void NoteEditorView::refreshStatus() { status_->setText(controller_->selectionState().status.displayText()); }

namespace {

// Hands the controller's tidying request for the selection as it is now to the shell, with the controller's
// write-back. False when there is nothing to tidy any more.
bool openOrganizationRequest(AppShellState& shell, MarkdownEditorController& editor,
                             const std::optional<std::filesystem::path>& fileURL) {
    // The request is made from the controller's present state, so a selection that has become
    // unsuitable during the wait gives nothing here.
    auto handOver = editor.makeOrganizationRequest(fileURL);
    if (!handOver) return false;
    // The selection is filed under the request's id before the shell opens the request, so it is
    // there by the time the dialog may ask for it.
    rememberOrganizationSource(handOver->request.id, handOver->selection);
    QPointer<MarkdownEditorController> controller(&editor);
    // The callback outlives this function, so it carries its own copy of the hand-over and a
    // guarded controller pointer. If the page has closed by then, it returns false and writes
    // nothing.
    shell.openMarkdownOrganization(handOver->request, [controller, handOver = *handOver](const std::string& tidied) {
        return controller && controller->applyOrganizationResult(tidied, handOver);
    });
    return true;
}

}  // namespace

// Starts tidying in two steps. The shell is first told of the selected text and may refuse; 40 ms
// later the actual request is made. Nothing happens while reading aloud, without a suitable
// selection or without a text view.
void NoteEditorView::organizeSelection() {
    if (shell_.isReadingAloudActive && shell_.isReadingAloudActive()) return;
    if (!controller_->canOrganizeSelection()) return;
    auto* view = controller_->attachedView();
    if (!view) return;
    const md::TextRange range = view->selectedRange();
    const QString selection = view->text().string().mid(range.location, range.length);
    if (!shell_.beginMarkdownOrganization(selection.toStdString())) return;
    // The file is taken now, but the selection is read again when the timer fires.
    const auto fileURL = shell_.detailFileURL();
    QPointer<MarkdownEditorController> controller(controller_);
    QPointer<AppShellState> shell(&shell_);
    // The waiting dialog shows first; the request follows from the selection as it is then. The wait belongs
    // to the shell, so a page that goes meanwhile still lets the shell's opening end.
    QTimer::singleShot(40, &shell_, [shell, controller, fileURL] {
        // The shell may have ended the opening during the wait, in which case no request may
        // follow.
        if (!shell || !shell->isMarkdownOrganizationOpening()) return;
        if (controller && openOrganizationRequest(*shell, *controller, fileURL)) return;
        // No request came about, so the opening state is cleared here; otherwise the shell would
        // go on waiting for one.
        shell->isMarkdownOrganizationOpening = false;
        shell->markdownOrganizationOpeningSelection.reset();
    });
}

}  // namespace tessaril::ui::editor
