#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <vector>

// The find-and-replace engine of the detail area. One coordinator lives in the shell; the view that shows the
// current document attaches itself (a text view, or a PDF view) and the find bar drives the search, the
// walk through the matches and, for Markdown notes, the replacement. Views are held weakly: a destroyed view
// counts as no view.
//
// Main thread only.
namespace tessaril {

struct FindTextRange {
    qsizetype location = 0;
    qsizetype length = 0;
    qsizetype end() const { return location + length; }
    bool operator==(const FindTextRange&) const = default;
};

// What a text view offers the coordinator. Highlights are painted outside the text (never in its formats
// or its undo history). Only Markdown text views replace.
class FindableTextView {
public:
    virtual ~FindableTextView() = default;
    virtual QObject* findViewObject() = 0;
    virtual QString findText() const = 0;
    virtual FindTextRange findSelection() const = 0;
    // Selects the range; with `reveal` it is scrolled into view.
    virtual void setFindSelection(FindTextRange range, bool reveal) = 0;
    virtual void setFindHighlights(const std::vector<FindTextRange>& ranges) = 0;

    virtual bool isMarkdownTextView() const { return false; }
    virtual bool isFindEditable() const { return false; }
    // An input-method composition is under way.
    virtual bool hasMarkedText() const { return false; }
    // The document model's guards, for each range: the table rule, and no generated prefix, verbatim block,
    // inline token or attachment in the range. One call for all ranges: the model is read once.
    virtual std::vector<bool> acceptsFindReplacements(const std::vector<FindTextRange>& ranges, const QString&) const {
        return std::vector<bool>(ranges.size(), false);
    }
    // Replaces the ranges (given last first) by the text, keeping each range's formatting, and puts the caret
    // at `caret`: one undo step named `undoName`, none when the document did not change. Returns whether the
    // document changed.
    virtual bool applyFindReplacement(const std::vector<FindTextRange>&, const QString&, const QString&, qsizetype) {
        return false;
    }
};

// What a PDF view offers: finding every occurrence (case ignored) and highlighting them, and showing one.
class FindablePDFView {
public:
    virtual ~FindablePDFView() = default;
    virtual QObject* findViewObject() = 0;
    virtual bool hasFindDocument() const = 0;
    virtual int findAllMatches(const QString& query) = 0;
    virtual void clearFindMatches() = 0;
    virtual void revealFindMatch(int index) = 0;
};

class DocumentFindCoordinator final : public QObject {
    Q_OBJECT
public:
    explicit DocumentFindCoordinator(QObject* parent = nullptr) : QObject(parent) {}

    bool supportsReplacement() const { return supportsReplacement_; }
    int replaceableCount() const { return replaceableCount_; }
    int matchCount() const { return matchCount_; }
    int currentIndex() const { return currentIndex_; }
    const std::vector<FindTextRange>& textRanges() const { return textRanges_; }  // test seam
    QString query;

    void attach(FindableTextView* view);
    void attach(FindablePDFView* view);
    void detach(FindableTextView* view);
    void detach(FindablePDFView* view);
    void search(const QString& text, bool selectFirst);
    void clearHighlights();
    void refreshMatches();
    void moveMatch(int step);
    void revealCurrentMatch();
    // The ranges that the replacement may replace, in their order.
    // `text`: the view's find text when the caller has it already (read from the view otherwise).
    std::vector<FindTextRange> replaceableRanges(const std::vector<FindTextRange>& ranges, const QString& replacement,
                                                 const QString* text = nullptr) const;
    // The number of matches replaced (0 when nothing may be replaced).
    int replace(const QString& replacement, bool all);

signals:
    // One of supportsReplacement, replaceableCount, matchCount, currentIndex changed.
    void findStateChanged();

private:
    FindableTextView* textView() const { return textObject_ ? textView_ : nullptr; }
    FindablePDFView* pdfView() const { return pdfObject_ ? pdfView_ : nullptr; }
    void setCounts(int matches, int replaceable, int current);

    bool supportsReplacement_ = false;
    int replaceableCount_ = 0;
    int matchCount_ = 0;
    int currentIndex_ = 0;
    FindableTextView* textView_ = nullptr;
    QPointer<QObject> textObject_;
    FindablePDFView* pdfView_ = nullptr;
    QPointer<QObject> pdfObject_;
    std::vector<FindTextRange> textRanges_;
    int pdfMatches_ = 0;
};

}  // namespace tessaril
