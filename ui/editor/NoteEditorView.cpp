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
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

#include "app/notes/ComparableText.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "markdown/model/MarkdownCodeBlocks.hpp"
#include "markdown/model/MarkdownTheme.hpp"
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
#include "ui/kit/Symbols.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/kit/ZoomControls.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;

namespace {

QString l10n(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

QFrame* statusSeparator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedSize(9, 16);
    line->setFrameShape(QFrame::VLine);
    line->setStyleSheet(QStringLiteral("color: %1;").arg(palette::themeBorderColor().name()));
    return line;
}

}  // namespace

void registerNoteEditorPage() {
    registerPDFExportLayer();
    registerOrganizationLayer();
    registerNoteContent([](AppShellState& shell, const std::string& noteID, QWidget* parent) -> QWidget* {
        return new NoteEditorView(shell, noteID, parent);
    });
}

void setRelayCreationPresenter(std::function<void()> present) {
    MarkdownEditorToolbar::setRelayCreationPresenter(std::move(present));
}

// MARK: Settings

int NoteEditorView::readingZoomPercent() {
    const auto value = platform::SettingsStore::standard()->number("markdownReadingZoomPercent");
    return value ? int(*value) : 100;
}

bool NoteEditorView::showsOutline() {
    return platform::SettingsStore::standard()->boolean("markdownShowsOutline").value_or(false);
}

double NoteEditorView::outlineWidth() {
    const double stored = platform::SettingsStore::standard()->number("markdownOutlineWidth").value_or(234);
    return std::clamp(stored, 150.0, 420.0);
}

void NoteEditorView::setReadingZoomPercent(int percent) {
    platform::SettingsStore::standard()->set("markdownReadingZoomPercent", percent);
}

void NoteEditorView::setShowsOutline(bool shows) { platform::SettingsStore::standard()->set("markdownShowsOutline", shows); }

int NoteEditorView::percentForZoom(double factor) { return int(std::round(factor * 100)); }

// MARK: Page

namespace {
NoteEditorView::AccessoryFactory& accessoryFactory() {
    static NoteEditorView::AccessoryFactory factory;
    return factory;
}
}  // namespace

void NoteEditorView::setAccessoryFactory(AccessoryFactory factory) { accessoryFactory() = std::move(factory); }

NoteEditorView::NoteEditorView(AppShellState& shell, const std::string& itemID, QWidget* parent)
    : QWidget(parent), shell_(shell), itemID_(itemID) {
    setObjectName(QStringLiteral("note-editor-page"));
    setAutoFillBackground(true);
    controller_ = new MarkdownEditorController(this);
    auto* column = new QVBoxLayout(this);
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
    errorLine_->setStyleSheet(QStringLiteral("color: #d70015;"));
    errorLine_->hide();
    column->addWidget(errorLine_);

    toolbar_ = new MarkdownEditorToolbar(shell, *controller_, NoteReadAloudSource::shared().reader(), this);
    connect(&NoteReadAloudSource::shared(), &NoteReadAloudSource::changed, toolbar_,
            [this] { toolbar_->setSpeechReader(NoteReadAloudSource::shared().reader()); });
    toolbar_->onOrganize = [this] { organizeSelection(); };
    column->addWidget(toolbar_);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("color: %1;").arg(palette::themeBorderColor().name()));
    column->addWidget(divider);

    auto* mainRow = new QHBoxLayout;
    mainRow->setSpacing(0);
    outlinePanel_ = new NoteOutlinePanel(this);
    mainRow->addWidget(outlinePanel_);
    // The width follows the pointer and is stored at once; the page draws it clamped.
    auto* handle = new NoteOutlineResizeHandle(
        [] { return platform::SettingsStore::standard()->number("markdownOutlineWidth").value_or(234); },
        [this](double width) {
            platform::SettingsStore::standard()->set("markdownOutlineWidth", width);
            applySettings();
        },
        this);
    // The row keeps 1 point for the line; the handle's drag zone lies over it and reaches over its neighbours.
    auto* edge = new QWidget(this);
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
    if (accessoryFactory())
        if (QWidget* accessory = accessoryFactory()(*this)) column->addWidget(accessory);

    // The status bar's top edge: a 1-point line in the separator colour.
    auto* statusEdge = new QFrame(this);
    statusEdge->setObjectName(QStringLiteral("markdown.statusBarEdge"));
    statusEdge->setFrameShape(QFrame::HLine);
    statusEdge->setFixedHeight(1);
    statusEdge->setStyleSheet(QStringLiteral("color: %1;").arg(palette::themeBorderColor().name()));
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
        setReadingZoomPercent(percentForZoom(factor));
        applySettings();
    };
    statusRow->addWidget(zoom_);
    column->addWidget(statusBar);

    connect(controller_, &MarkdownEditorController::selectionStateChanged, this, &NoteEditorView::refreshStatus);
    connect(controller_, &MarkdownEditorController::outlineChanged, this, &NoteEditorView::refreshOutlinePanel);
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == u"noteSaveError" || name == u"activeNote") refresh();
        if (name == u"noteText" || name == u"activeNote" || name == u"detailFileURL") {
            // The wrapper has taken the new text (it listens first); the controller follows its view.
            controller_->attach(editor_->textView());
            controller_->refreshSelectionState();
            controller_->refreshOutline();
        }
    });
    controller_->attach(editor_->textView());
    applySettings();
    applyColours();
    refresh();
    refreshOutlinePanel();
    refreshStatus();
}

NoteEditorView::~NoteEditorView() = default;

bool NoteEditorView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && watched->objectName() == QLatin1String("note-editor")) {
        const double width = static_cast<QResizeEvent*>(event)->size().width();
        if (width > 0 && shell_.markdownEditorWidth() != std::optional<double>(width)) shell_.markdownEditorWidth = width;
    }
    return QWidget::eventFilter(watched, event);
}

void NoteEditorView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) applyColours();
    if (event->type() == QEvent::LanguageChange) retranslate();
}

// The texts set once, again in the interface language now chosen.
void NoteEditorView::retranslate() {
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
    if (!status_) return;
    QPalette colours = palette();
    colours.setColor(QPalette::Window, palette::themeChromeColor());
    setPalette(colours);
    QPalette text = status_->palette();
    QColor secondary = palette::themeStrongTextColor();
    secondary.setAlphaF(0.7);
    text.setColor(QPalette::WindowText, secondary);
    status_->setPalette(text);
    outlineToggle_->update();
    returnToTop_->update();
    if (toolbar_) toolbar_->refresh();
    if (outlinePanel_) outlinePanel_->refresh();
}

void NoteEditorView::applySettings() {
    const bool shows = showsOutline();
    outlinePanel_->setVisible(shows);
    if (auto* edge = findChild<QWidget*>(QStringLiteral("markdown.outlineEdge"))) edge->setVisible(shows);
    if (auto* handle = findChild<QFrame*>(QStringLiteral("markdown.outlineHandle"))) handle->setVisible(shows);
    outlinePanel_->setFixedWidth(int(outlineWidth()));
    const QString toggleTitle = shows ? l10n("隐藏大纲") : l10n("显示大纲");
    attachTooltip(outlineToggle_, toggleTitle, TooltipPlacement::bottom);
    outlineToggle_->setAccessibleName(toggleTitle);
    outlineToggle_->update();
    const int percent = readingZoomPercent();
    zoom_->setZoom(percent / 100.0);
    if (auto* view = editor_->textView()) view->applyReadingZoom(percent / 100.0);
}

void NoteEditorView::refresh() {
    QPalette colours = palette();
    colours.setColor(QPalette::Window, palette::themeChromeColor());
    setPalette(colours);
    const auto& error = shell_.noteSaveError();
    errorLine_->setVisible(error.has_value());
    errorLine_->setText(error ? QString::fromStdString(*error) : QString());
    const auto& note = shell_.activeNote();
    // Another note in this page: no heading is marked as chosen.
    if (note && note->id != itemID_) outlinePanel_->setSelectedHeading(std::nullopt);
    if (note) itemID_ = note->id;
}

void NoteEditorView::refreshOutlinePanel() { outlinePanel_->setEntries(controller_->outlineEntries()); }

void NoteEditorView::refreshStatus() { status_->setText(controller_->selectionState().status.displayText()); }

namespace {

// The grapheme clusters of a text with their UTF-16 offsets.
std::vector<std::pair<qsizetype, QString>> characters(const QString& text) {
    std::vector<std::pair<qsizetype, QString>> result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1 && end <= text.size(); end = finder.toNextBoundary()) {
        if (end > start) result.emplace_back(start, text.mid(start, end - start));
        start = end;
    }
    return result;
}

bool hasOrganizationContent(const QString& character) { return !comparableText(character.toStdString()).empty(); }

// The rebuilt text is laid out as the editor lays out a parsed note: an indented Chinese paragraph sits right
// under the one before it, and code blocks get their block layout.
md::AttributedText laidOut(md::AttributedText text) {
    md::MarkdownTheme::joinChineseIndentedParagraphs(text);
    md::MarkdownCodeBlocks::normalize(text, 1.0);
    return text;
}

}  // namespace

md::AttributedText transferOrganizedTextAttributes(const QString& tidied, const md::AttributedText& source) {
    md::AttributedText result;
    if (tidied.isEmpty()) return result;
    const auto sourceCharacters = characters(source.string());
    const auto tidiedCharacters = characters(tidied);
    // The content/gap form of both texts: content characters, and the runs of gap characters around them.
    struct Form {
        std::vector<std::size_t> contents;
        std::vector<std::vector<std::size_t>> gaps{1};
    };
    const auto formOf = [](const std::vector<std::pair<qsizetype, QString>>& list) {
        Form form;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (hasOrganizationContent(list[i].second)) {
                form.contents.push_back(i);
                form.gaps.emplace_back();
            } else {
                form.gaps.back().push_back(i);
            }
        }
        return form;
    };
    const Form from = formOf(sourceCharacters);
    const Form into = formOf(tidiedCharacters);
    bool sameWords = from.contents.size() == into.contents.size();
    for (std::size_t i = 0; sameWords && i < from.contents.size(); ++i)
        sameWords = sourceCharacters[from.contents[i]].second == tidiedCharacters[into.contents[i]].second;
    if (sameWords && !source.isEmpty()) {
        // Words keep their own attributes; a gap the model left alone keeps the source's, a changed one takes
        // those of the source's gap there (so a comma after a link stays outside it), or of the word before.
        for (std::size_t gap = 0; gap < into.gaps.size(); ++gap) {
            const auto& own = into.gaps[gap];
            const auto& old = from.gaps[gap];
            bool same = own.size() == old.size();
            for (std::size_t k = 0; same && k < own.size(); ++k)
                same = tidiedCharacters[own[k]].second == sourceCharacters[old[k]].second;
            for (std::size_t k = 0; k < own.size(); ++k) {
                qsizetype at = 0;
                if (same) at = sourceCharacters[old[k]].first;
                else if (!old.empty()) at = sourceCharacters[old.front()].first;
                else if (gap > 0) at = sourceCharacters[from.contents[gap - 1]].first;
                result.append(tidiedCharacters[own[k]].second, source.attributesAt(at));
            }
            if (gap < into.contents.size())
                result.append(tidiedCharacters[into.contents[gap]].second,
                              source.attributesAt(sourceCharacters[from.contents[gap]].first));
        }
        return laidOut(std::move(result));
    }
    // Different words (should not happen): each content character takes the attributes of the same one read
    // forward in the source, everything else those of the character before.
    // An empty selection gives the tidied text the editor's typing attributes.
    md::Attributes current = source.isEmpty() ? md::MarkdownTheme::defaultTypingAttributes() : source.attributesAt(0);
    std::size_t read = 0;
    for (const auto& [offset, character] : tidiedCharacters) {
        if (hasOrganizationContent(character) && read < sourceCharacters.size()) {
            while (read < sourceCharacters.size()) {
                const auto& [at, candidate] = sourceCharacters[read++];
                if (candidate == character) {
                    current = source.attributesAt(at);
                    break;
                }
            }
        }
        result.append(character, current);
    }
    return laidOut(std::move(result));
}

namespace {

// The tidying request for the controller's selection as it is now, handed to the shell with the write-back that
// checks the note is still the one it was made from. False when there is nothing to tidy any more.
bool openOrganizationRequest(AppShellState& shell, MarkdownEditorController& editor,
                             const std::optional<std::filesystem::path>& fileURL) {
    auto* view = editor.attachedView();
    if (!view || !editor.canOrganizeSelection()) return false;
    const md::TextRange range = view->selectedRange();
    const md::AttributedText before = view->text();
    const QString selection = before.string().mid(range.location, range.length);
    QPointer<MarkdownEditorController> controller(&editor);
    {
        MarkdownOrganizationRequest request;
        request.documentURL = fileURL;
        request.location = range.location;
        request.length = range.length;
        request.document = view->markdown().toStdString();
        request.selection = selection.toStdString();
        request.id = freshIdentifier();
        rememberOrganizationSource(request.id, before.substring(range));
        const QString inlineCode = md::MarkdownAttributeKey::inlineMarkKey(md::MarkdownInlineMark::inlineCode);
        for (const auto& [offset, character] : characters(selection)) {
            if (!hasOrganizationContent(character)) continue;
            const md::Attributes& attributes = before.attributesAt(range.location + offset);
            request.protectedContent.push_back(attributes.contains(md::DisplayKey::link) || attributes.contains(inlineCode));
            const auto kind = md::blockKindFromRaw(attributes.value(md::MarkdownAttributeKey::blockKind()).toString());
            request.nonParagraphContent.push_back(kind && *kind != md::MarkdownBlockKind::paragraph);
        }
        const QString& whole = before.string();
        request.startsParagraph = range.location < whole.size() &&
                                  (range.location == 0 || md::isParagraphSeparator(whole.at(range.location - 1)));
        // Where the text lands: the middle of the selection's glyphs where they are visible, in the window's
        // coordinates. A selection over several lines spans their full width, not just its two ends.
        if (QWidget* window = view->window(); window && view->isVisible()) {
            QRectF bounds = view->glyphBounds(range);
            if (const QRectF visible = bounds.intersected(QRectF(view->viewport()->rect())); !visible.isEmpty())
                bounds = visible;
            if (!bounds.isEmpty()) {
                const QPointF centre = QPointF(view->viewport()->mapTo(window, QPoint(0, 0))) + bounds.center();
                request.targetPoint = std::make_pair(centre.x(), centre.y());
            }
        }
        shell.openMarkdownOrganization(request, [controller, range, before, selection, fileURL](const std::string& tidied) {
            if (!controller) return false;
            auto* target = controller->attachedView();
            // Only over the same note at the same address, unchanged, and only when the words are the same.
            const std::optional<QUrl> address =
                fileURL ? std::optional(QUrl::fromLocalFile(QString::fromStdString(fileURL->string()))) : std::nullopt;
            if (!target || target->documentURL() != address || !(target->text() == before)) return false;
            if (range.end() > target->text().length()) return false;
            if (comparableText(tidied) != comparableText(selection.toStdString())) return false;
            const md::AttributedText replacement =
                transferOrganizedTextAttributes(QString::fromStdString(tidied), before.substring(range));
            target->breakUndoCoalescing();
            target->performUndoableChange(l10n("文字整理"), [&] {
                target->replaceCharacters(range, replacement);
                target->setSelectedRange(md::TextRange{range.location + replacement.length(), 0});
            });
            target->setFocus(Qt::OtherFocusReason);
            controller->refreshSelectionState();
            return true;
        });
    }
    return true;
}

}  // namespace

void NoteEditorView::organizeSelection() {
    if (shell_.isReadingAloudActive && shell_.isReadingAloudActive()) return;
    if (!controller_->canOrganizeSelection()) return;
    auto* view = controller_->attachedView();
    if (!view) return;
    const md::TextRange range = view->selectedRange();
    const QString selection = view->text().string().mid(range.location, range.length);
    if (!shell_.beginMarkdownOrganization(selection.toStdString())) return;
    const auto fileURL = shell_.detailFileURL();
    QPointer<MarkdownEditorController> controller(controller_);
    QPointer<AppShellState> shell(&shell_);
    // The waiting dialog shows first; the request follows from the selection as it is then. The wait belongs
    // to the shell, so a page that goes meanwhile still lets the shell's opening end.
    QTimer::singleShot(40, &shell_, [shell, controller, fileURL] {
        if (!shell || !shell->isMarkdownOrganizationOpening()) return;
        if (controller && openOrganizationRequest(*shell, *controller, fileURL)) return;
        shell->isMarkdownOrganizationOpening = false;
        shell->markdownOrganizationOpeningSelection.reset();
    });
}

}  // namespace tessaril::ui::editor
