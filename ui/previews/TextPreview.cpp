/*
 * Shows a text file read-only beside a gutter of line numbers, coloured when a language is known
 * for its path. The page picks light or dark in followAppearance(), which takes coloured runs from
 * the cache, starts a worker while a progress widget shows, or puts in plain text. Each of these
 * routes ends in setDisplayText() on the text view, and the find coordinator is refreshed only
 * when that call reports a change. The page scrolls vertically as a whole, so the text view keeps
 * itself exactly as tall as its content. Text and gutter share one font and one fixed line height,
 * which keeps numbers and lines level.
 */
#include "ui/previews/TextPreview.hpp"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QFontDatabase>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

#include "app/documents/DocumentFindCoordinator.hpp"
#include "ui/detail/TextEditFindTarget.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/previews/CodeHighlighting.hpp"
#include "ui/previews/PreviewCommon.hpp"

namespace tessaril::ui::previews {

namespace {

QFont previewMonospacedFont() {
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(13);
    return font;
}

bool isDarkNow() { return currentAppearance() == ThemeAppearance::dark; }

// Decimal digits of `value`, at least 1: 1234 is divided down through 123 and 12 to 1 and gives 4,
// while 0 gives 1.
int digits(std::size_t value) {
    int count = 1;
    while (value >= 10) {
        value /= 10;
        ++count;
    }
    return count;
}

// Every line of the preview is the monospaced font's own line height, also where a fallback font (Han text
// in the monospaced face) would make a line taller, so the gutter's numbers stay beside their lines.
int previewLineHeight() { return QFontMetrics(previewMonospacedFont()).lineSpacing(); }

// The numbers, one per line at the fixed line height, right-aligned; its text holds them for assistive
// technology.
class LineGutter : public QLabel {
public:
    LineGutter(const QString& numbers, int lines, QWidget* parent) : QLabel(numbers, parent), lines_(lines) {
        // The height is exactly one row per line, matching the text beside it; zero lines still
        // leave one row.
        setFixedHeight(std::max(1, lines) * previewLineHeight());
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setFont(previewMonospacedFont());
        painter.setPen(palette().color(QPalette::WindowText));
        const int height = previewLineHeight();
        // Only rows touched by the exposed rectangle are drawn, so a long file costs no more per
        // repaint than what is visible. With 16-pixel rows, an exposure from y 40 to 79 draws rows
        // 2 to 4, numbered 3 to 5. The upper bound stops at the last line, so with zero lines the
        // loop does not run.
        const int first = std::max(0, event->rect().top() / height);
        const int last = std::min(lines_ - 1, event->rect().bottom() / height);
        for (int line = first; line <= last; ++line)
            painter.drawText(QRect(0, line * height, width(), height), Qt::AlignRight | Qt::AlignVCenter, QString::number(line + 1));
    }

private:
    int lines_;
};

// Paints the theme's chrome colour behind the gutter and the text view, both of which leave their
// own background unfilled. The colour is looked up at every paint, so nothing has to be stored
// when the theme changes.
class ChromePage : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), palette::themeChromeColor()); }
};

}  // namespace

// MARK: the text view

PreviewTextView::PreviewTextView(QWidget* parent) : QTextEdit(parent) {
    setObjectName("preview.text.body");
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setAcceptRichText(false);
    // Without wrapping, one line of the file is one row on screen; a wrapped line would push the
    // following lines below their gutter numbers.
    setLineWrapMode(QTextEdit::NoWrap);
    setWordWrapMode(QTextOption::NoWrap);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The first line must start at the very top, since the gutter draws its first number at y 0.
    document()->setDocumentMargin(0);
    // Read-only: no undo history, which would record every colour run of a long file.
    document()->setUndoRedoEnabled(false);
    setFont(previewMonospacedFont());
    document()->setDefaultFont(previewMonospacedFont());
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    viewport()->setCursor(Qt::IBeamCursor);
}

// Replaces the whole text and returns true, or returns false and leaves document and selection
// alone when text, base colour and runs are the same as last time. Runs are expected in ascending
// order of start; characters outside them take the base colour from the palette.
bool PreviewTextView::setDisplayText(const QString& text, const QColor& base, const std::vector<ColourRun>& runs) {
    // The runs are compared through this hash of count, positions and colours, so no second copy
    // of them has to be kept.
    std::size_t runsHash = runs.size();
    for (const auto& run : runs)
        runsHash = runsHash * 1'000'003u ^ (static_cast<std::size_t>(run.start) * 31u + static_cast<std::size_t>(run.length) * 7u + run.colour.rgba());
    if (hasSource_ && sourceText_ == text && sourceBase_ == base && sourceRunsHash_ == runsHash) return false;
    // Anchor and position are read before clear(), which would collapse the selection.
    const QTextCursor old = textCursor();
    const int anchor = old.anchor();
    const int position = old.position();
    QPalette colours = palette();
    colours.setColor(QPalette::Text, base);
    setPalette(colours);
    // The text goes in piece by piece, each coloured run with its colour, appended in order: colouring a
    // long file's runs after the fact costs far more.
    document()->clear();
    {
        QTextCursor cursor(document());
        // One edit block around all the insertions makes the document report a single change
        // instead of one per run.
        cursor.beginEditBlock();
        QTextBlockFormat fixed;
        fixed.setLineHeight(previewLineHeight(), QTextBlockFormat::FixedHeight);
        // Set on the first block before any text goes in: the blocks that insertText() creates at
        // line breaks take over its format.
        cursor.setBlockFormat(fixed);
        const QTextCharFormat plain;
        qsizetype at = 0;
        // `at` is the end of what has been inserted and only moves forward, so no character goes
        // in twice. For 10 characters with runs 2–5 and 4–8, the pieces are 0–2 plain, 2–5 and 5–8
        // coloured, and 8–10 plain. A run reaching past the end is cut at the text's size, which
        // also keeps the bounds of the clamp in order.
        const auto append = [&](qsizetype end, const QTextCharFormat& format) {
            if (end > at) cursor.insertText(text.mid(at, end - at), format);
            at = std::max(at, end);
        };
        for (const auto& run : runs) {
            const qsizetype start = std::clamp<qsizetype>(run.start, at, text.size());
            append(start, plain);
            QTextCharFormat coloured;
            coloured.setForeground(run.colour);
            append(std::min<qsizetype>(run.start + run.length, text.size()), coloured);
        }
        append(text.size(), plain);
        cursor.endEditBlock();
    }
    // The selection comes back clamped to the new text.
    const int length = std::max(0, document()->characterCount() - 1);
    // The anchor is set first and the position moved with KeepAnchor, so a selection made
    // backwards stays backwards.
    QTextCursor restored(document());
    restored.setPosition(std::min(anchor, length));
    restored.setPosition(std::min(position, length), QTextCursor::KeepAnchor);
    setTextCursor(restored);
    sourceText_ = text;
    sourceBase_ = base;
    sourceRunsHash_ = runsHash;
    hasSource_ = true;
    fitHeight();
    return true;
}

// Adds room for the horizontal scroll bar only when the widest line exceeds the viewport, so the
// bar does not cover the last line. setFixedHeight() triggers resizeEvent(), which calls this
// again; the comparison ends that loop once the height fits. The minimum height is checked too,
// because a layout may have given the right height without its being fixed.
void PreviewTextView::fitHeight() {
    // The page scrolls vertically; this view only scrolls sideways, so it is as tall as its text.
    const bool wide = document()->idealWidth() > viewport()->width();
    const int bar = wide ? horizontalScrollBar()->sizeHint().height() : 0;
    if (height() != contentHeight() + bar || minimumHeight() != contentHeight() + bar) setFixedHeight(contentHeight() + bar);
}

void PreviewTextView::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    fitHeight();
}

// Rounded up so that a fractional layout height does not clip the last row, and never less than
// one line of the font.
int PreviewTextView::contentHeight() const {
    const QFontMetrics metrics(previewMonospacedFont());
    return std::max(static_cast<int>(std::ceil(document()->documentLayout()->documentSize().height())), metrics.height());
}

QSize PreviewTextView::sizeHint() const {
    const int scrollBar = horizontalScrollBar()->isVisible() ? horizontalScrollBar()->sizeHint().height() : 0;
    const int width = std::max(1, static_cast<int>(std::ceil(document()->idealWidth())));
    return QSize(width, contentHeight() + scrollBar);
}

// MARK: the page

ReadOnlyTextDocumentView::ReadOnlyTextDocumentView(std::filesystem::path url, extraction::FallbackTextProbe::Result content,
                                                   DocumentFindCoordinator* findCoordinator, QWidget* parent)
    : QWidget(parent), url_(std::move(url)), text_(QString::fromStdString(content.text)), truncated_(content.isTruncated),
      findCoordinator_(findCoordinator) {
    setObjectName("preview.text");
    if (const auto language = extraction::codeLanguage(url_)) language_ = QString::fromStdString(*language);
    auto* stack = new QStackedLayout(this);
    stack->setStackingMode(QStackedLayout::StackOne);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("preview.text.scroll");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new ChromePage;
    page->setObjectName("preview.text.page");
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(20, 40, 20, 40);
    column->setSpacing(14);
    if (truncated_) {
        notice_ = new QLabel(page);
        notice_->setObjectName("preview.text.truncatedNotice");
        notice_->setFont(uiFont(11));
        retranslateOnLanguageChange(notice_, [notice = notice_] {
            notice->setText(previewText("文件较大，仅显示前 512 KB；可用默认应用查看全文。"));
        });
        column->addWidget(notice_);
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    const std::size_t lines = extraction::previewLineCount(content.text);
    QString numbers;
    // Room for five digits and a line break per line; the string still grows if the numbers need
    // more.
    numbers.reserve(static_cast<qsizetype>(lines * 6));
    for (std::size_t line = 1; line <= lines; ++line) {
        if (line > 1) numbers += u'\n';
        numbers += QString::number(line);
    }
    gutter_ = new LineGutter(numbers, static_cast<int>(lines), page);
    gutter_->setObjectName("preview.text.gutter");
    retranslateOnLanguageChange(gutter_, [gutter = gutter_] { gutter->setAccessibleName(previewText("行号")); });
    gutter_->setFont(previewMonospacedFont());
    gutter_->setAlignment(Qt::AlignRight | Qt::AlignTop);
    // Nine pixels per digit plus 8, at least 20: 120 lines give 35, and 7 lines give 20 instead of
    // 17.
    gutter_->setFixedWidth(std::max(9 * digits(lines) + 8, 20));
    gutter_->setAutoFillBackground(false);
    row->addWidget(gutter_, 0, Qt::AlignTop);
    textView_ = new PreviewTextView(page);
    row->addWidget(textView_, 1, Qt::AlignTop);
    column->addLayout(row);
    column->addStretch(1);
    scroll->setWidget(page);
    scroll_ = scroll;
    progress_ = makeLocalizedPreviewProgress("正在准备代码预览…", this);
    stack->addWidget(scroll_);
    stack->addWidget(progress_);

    // Attached before followAppearance(), which may fill the text view at once and then refresh
    // the matches.
    if (findCoordinator_) findCoordinator_->attach(new TextEditFindTarget(textView_, false));
    followAppearance();
}

int ReadOnlyTextDocumentView::gutterWidth() const { return gutter_->width(); }

// Does its work once per change between light and dark, so the constructor, show, paint and change
// events can all call it freely. An unset shownIsDark_ equals neither value, so it does not stop
// the first call.
void ReadOnlyTextDocumentView::followAppearance() {
    const bool dark = isDarkNow();
    if (shownIsDark_ == dark) return;
    shownIsDark_ = dark;
    // The gutter's numbers and the notice of a cut file are secondary text of the appearance now shown.
    for (QLabel* label : {gutter_, notice_}) {
        if (!label) continue;
        QPalette colours = label->palette();
        colours.setColor(QPalette::WindowText, palette::secondaryText());
        label->setPalette(colours);
    }
    styledIsDark_.reset();
    // Raised before the cache is consulted, so a worker still running for the previous appearance
    // is dropped even when the new colours are ready immediately.
    ++generation_;
    const bool highlights = language_ && !text_.isEmpty();
    if (highlights) {
        if (const auto cached = cachedHighlight(text_, *language_, dark)) {
            const QColor base = QColor::fromRgbF(dark ? 0.9f : 0.1f, dark ? 0.9f : 0.1f, dark ? 0.9f : 0.1f);
            if (textView_->setDisplayText(cached->text, base, cached->runs) && findCoordinator_) findCoordinator_->refreshMatches();
            styledIsDark_ = dark;
            static_cast<QStackedLayout*>(layout())->setCurrentWidget(scroll_);
            return;
        }
        static_cast<QStackedLayout*>(layout())->setCurrentWidget(progress_);
        startHighlighting();
        return;
    }
    showStyledText();
}

// The uncoloured route, for a file without a known language or without text; an empty file shows a
// placeholder in place of its content.
void ReadOnlyTextDocumentView::showStyledText() {
    const bool dark = isDarkNow();
    const QColor base = QColor::fromRgbF(dark ? 0.9f : 0.1f, dark ? 0.9f : 0.1f, dark ? 0.9f : 0.1f);
    const QString shown = text_.isEmpty() ? previewText("（空文件）") : text_;
    if (textView_->setDisplayText(shown, base, {}) && findCoordinator_) findCoordinator_->refreshMatches();
    static_cast<QStackedLayout*>(layout())->setCurrentWidget(scroll_);
}

// Expects shownIsDark_ to be set, as followAppearance() does before calling.
void ReadOnlyTextDocumentView::startHighlighting() {
    // The progress shows while the highlighter runs on a worker (half a second for a 512 KiB file); a result
    // made for an appearance that is no longer current is dropped.
    const int generation = generation_;
    const bool dark = *shownIsDark_;
    auto* watcher = new QFutureWatcher<HighlightedText>(this);
    // With the view as context object, the handler runs on the view's thread and not at all once
    // the view is gone. It is connected before setFuture(), so even a very quick result is not
    // missed.
    connect(watcher, &QFutureWatcher<HighlightedText>::finished, this, [this, watcher, generation, dark] {
        const HighlightedText coloured = watcher->result();
        watcher->deleteLater();
        if (generation != generation_) return;
        const QColor base = QColor::fromRgbF(dark ? 0.9f : 0.1f, dark ? 0.9f : 0.1f, dark ? 0.9f : 0.1f);
        if (textView_->setDisplayText(coloured.text, base, coloured.runs) && findCoordinator_) findCoordinator_->refreshMatches();
        styledIsDark_ = dark;
        static_cast<QStackedLayout*>(layout())->setCurrentWidget(scroll_);
    });
    // The worker gets its own copies of text and language and touches no member of the view, which
    // may be destroyed while it runs.
    watcher->setFuture(QtConcurrent::run([text = text_, language = *language_, dark] { return highlightedText(text, language, dark); }));
}

void ReadOnlyTextDocumentView::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), palette::themeChromeColor());
    // Deferred to the event loop, because switching appearance changes palettes and the visible
    // page, which must not happen in the middle of a paint. Several queued calls do no harm: the
    // first does the work and the others return early.
    if (shownIsDark_ != isDarkNow()) QTimer::singleShot(0, this, [this] { followAppearance(); });
}

void ReadOnlyTextDocumentView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        QTimer::singleShot(0, this, [this] { followAppearance(); });
    // The placeholder of an empty file is text of the interface language.
    if (event->type() == QEvent::LanguageChange && text_.isEmpty() && textView_) showStyledText();
}

// Catches a change of appearance that happened while the view was hidden and received no paint.
void ReadOnlyTextDocumentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    followAppearance();
}

}  // namespace tessaril::ui::previews
