// Notes too large for the rich editor. Every paragraph, and every table cell, of the rendered form is a text
// block with its own layout, style and attributes: a table of a hundred thousand rows would take gigabytes.
// Such a note is shown as its Markdown, one plain paragraph per line, read-only, under a notice.

#include <QLabel>
#include <QStringView>

#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownDocumentLayout.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;

namespace {
// Beyond these the rendered note takes well over a gigabyte (measured by bench/note-editor).
constexpr qsizetype kLargestEditableText = 4'000'000;  // UTF-16 code units
constexpr qsizetype kMostEditableTableCells = 50'000;
}  // namespace

bool MarkdownNativeTextView::isTooLargeToEdit(const QString& markdown) {
    if (markdown.size() > kLargestEditableText) return true;
    // Cells are counted by the bars of lines that start with one, as table rows do.
    qsizetype cells = 0;
    qsizetype start = 0;
    const qsizetype length = markdown.size();
    while (start < length) {
        qsizetype end = markdown.indexOf(u'\n', start);
        if (end < 0) end = length;
        qsizetype first = start;
        while (first < end && (markdown.at(first) == u' ' || markdown.at(first) == u'\t')) ++first;
        if (first < end && markdown.at(first) == u'|') {
            cells += QStringView(markdown).sliced(first, end - first).count(u'|') - 1;
            if (cells > kMostEditableTableCells) return true;
        }
        start = end + 1;
    }
    return false;
}

void MarkdownNativeTextView::loadLargeNoteSource(const QString& markdown) {
    // The layout learns not to keep glyphs before it lays anything out.
    setLargeNoteSource(true);
    loadingLargeNoteSource_ = true;
    loadDocument(md::AttributedText(markdown, md::MarkdownTheme::defaultTypingAttributes()));
    loadingLargeNoteSource_ = false;
}

void MarkdownNativeTextView::placeLargeNoteNotice() {
    if (!largeNoteSource_ || !largeNoteNotice_) return;
    const int wanted = largeNoteNotice_->heightForWidth(width());
    const int height = wanted > 0 ? wanted : largeNoteNotice_->sizeHint().height();
    largeNoteNotice_->setGeometry(0, 0, width(), height);
    setViewportMargins(0, height, 0, 0);
}

void MarkdownNativeTextView::setLargeNoteSource(bool shown) {
    if (shown == largeNoteSource_) return;
    largeNoteSource_ = shown;
    // Glyphs are shaped again for what is drawn instead of being kept for every line.
    if (auto* layout = gridLayout()) layout->cachesGlyphs = !shown;
    if (shown) {
        setReadOnly(true);
        if (!largeNoteNotice_) {
            largeNoteNotice_ = new QLabel(this);
            largeNoteNotice_->setObjectName(QStringLiteral("markdown.largeNoteNotice"));
            largeNoteNotice_->setWordWrap(true);
            largeNoteNotice_->setContentsMargins(12, 6, 12, 6);
            largeNoteNotice_->setAutoFillBackground(true);
        }
        largeNoteNotice_->setText(localized(QStringLiteral("这篇笔记太大，无法在编辑器中编辑：已以只读方式打开，显示其 Markdown 原文。")));
        QPalette colours = largeNoteNotice_->palette();
        colours.setColor(QPalette::Window, palette::themePanelSurfaceColor());
        colours.setColor(QPalette::WindowText, palette::themeStrongTextColor());
        largeNoteNotice_->setPalette(colours);
        largeNoteNotice_->show();
        placeLargeNoteNotice();
        largeNoteNotice_->raise();
    } else {
        if (largeNoteNotice_) largeNoteNotice_->hide();
        setViewportMargins(0, 0, 0, 0);
        setReadOnly(false);
    }
}

}  // namespace tessaril::ui::editor
