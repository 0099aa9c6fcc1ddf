#pragma once

#include <QLabel>
#include <QPointer>
#include <QTextEdit>
#include <QWidget>

#include <filesystem>
#include <optional>

#include "extraction/FallbackTextProbe.hpp"
#include "ui/previews/CodeHighlighting.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril {
class DocumentFindCoordinator;
}

// The read-only text and code page: the notice of a cut file, the line-number gutter and the text in a
// non-wrapping monospaced view, coloured by the shared highlighter when the file name names a language.
// The colouring follows the appearance: a switch shows the cached colouring of the other variant at once,
// else "正在准备代码预览…" until it is ready. Main thread only.
namespace tessaril::ui::previews {

// Selectable, not editable, never wraps; the I-beam only over its text. Its text is replaced only when the
// shown text really changed, so selection, scroll position and find highlights survive a re-render.
class PreviewTextView : public QTextEdit {
    Q_OBJECT
public:
    explicit PreviewTextView(QWidget* parent = nullptr);
    // Installs the display text (plain text, a base colour, colour runs over it); false when unchanged.
    bool setDisplayText(const QString& text, const QColor& base, const std::vector<ColourRun>& runs);
    int contentHeight() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return QSize(1, 1); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitHeight();

    QString sourceText_;
    QColor sourceBase_;
    std::size_t sourceRunsHash_ = 0;
    bool hasSource_ = false;
};

class ReadOnlyTextDocumentView : public QWidget {
    Q_OBJECT
public:
    ReadOnlyTextDocumentView(std::filesystem::path url, extraction::FallbackTextProbe::Result content,
                             DocumentFindCoordinator* findCoordinator, QWidget* parent = nullptr);

    const std::optional<QString>& language() const { return language_; }  // test seam
    // Whether the shown text carries the highlighter's colours for the current appearance.
    bool isStyled() const { return styledIsDark_.has_value(); }  // test seam
    int gutterWidth() const;  // test seam
    PreviewTextView* textView() const { return textView_; }  // test seam
    QLabel* truncatedNotice() const { return notice_; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void followAppearance();
    void showStyledText();
    void startHighlighting();

    std::filesystem::path url_;
    QString text_;
    bool truncated_ = false;
    QPointer<DocumentFindCoordinator> findCoordinator_;
    std::optional<QString> language_;
    std::optional<bool> styledIsDark_;
    std::optional<bool> shownIsDark_;
    int generation_ = 0;
    QWidget* progress_ = nullptr;
    QWidget* scroll_ = nullptr;
    QLabel* gutter_ = nullptr;
    QLabel* notice_ = nullptr;
    PreviewTextView* textView_ = nullptr;
};

}  // namespace tessaril::ui::previews
