#pragma once

#include <functional>

#include <QObject>
#include <QPointer>
#include <QTextEdit>

#include "app/documents/DocumentFindCoordinator.hpp"

// A QTextEdit as the find coordinator sees it. Matches are painted as extra selections (outside the text and
// its undo history), those near the visible part only. With `markdown` set the edit holds a Markdown note in the model's document form
// (character formats carrying the model's keys) and accepts replacements: a match in a generated prefix (a
// list marker), a verbatim block, an inline token or on an attachment, or one that would break a table, is
// refused; a replacement is one undo step of the document.
//
// Main thread only; the target is a child of its edit and goes with it.
namespace tessaril::ui {

class TextEditFindTarget : public QObject, public FindableTextView {
    Q_OBJECT
public:
    TextEditFindTarget(QTextEdit* edit, bool markdown);

    QObject* findViewObject() override { return this; }
    QString findText() const override;
    FindTextRange findSelection() const override;
    void setFindSelection(FindTextRange range, bool reveal) override;
    void setFindHighlights(const std::vector<FindTextRange>& ranges) override;
    bool isMarkdownTextView() const override { return markdown_; }
    bool isFindEditable() const override { return edit_ && !edit_->isReadOnly(); }
    bool hasMarkedText() const override;
    std::vector<bool> acceptsFindReplacements(const std::vector<FindTextRange>& ranges,
                                              const QString& replacement) const override;
    bool applyFindReplacement(const std::vector<FindTextRange>& descending, const QString& replacement,
                              const QString& undoName, qsizetype caret) override;

    // Called before the edit's document is read or searched as a whole: an edit that fills its document a
    // piece at a time puts the rest in.
    std::function<void()> beforeWholeDocument;

    // The highlight colour: yellow at alpha 0.42.
    static QColor highlightColor();
    // The name of the last replacement's undo step.
    const QString& lastUndoName() const { return lastUndoName_; }  // test seam

private:
    // Paints the matches near the visible part of the edit (a long note can hold tens of thousands); scrolling
    // and resizing paint the ones that come into view.
    void paintVisibleHighlights();
    void prepareWholeDocument() const {
        if (beforeWholeDocument) beforeWholeDocument();
    }
    bool eventFilter(QObject* watched, QEvent* event) override;

    QPointer<QTextEdit> edit_;
    std::vector<FindTextRange> highlights_;
    // The character window painted last; nothing is painted again while the view stays inside it.
    qsizetype paintedFrom_ = 0;
    qsizetype paintedTo_ = -1;
    bool markdown_;
    QString lastUndoName_;
};

}  // namespace tessaril::ui
