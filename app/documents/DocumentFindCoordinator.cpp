/*
 * Finds the query in the attached text or PDF view, keeps the matches and the current index, and
 * replaces matches in Markdown text. At most one view is attached at a time, and the query
 * outlives it, so attaching the next view repeats the search there. Every search starts by
 * clearing the old results, which also resets the index; callers that want to keep their place
 * save it first. Counts pass through setCounts, which signals the change.
 */
#include "app/documents/DocumentFindCoordinator.hpp"

#include <algorithm>

#include "app/documents/TextMatching.hpp"
#include "localization/L10n.hpp"

namespace tessaril {

// All three values are stored before the one signal, so a listener never reads a mix of old and
// new counts.
void DocumentFindCoordinator::setCounts(int matches, int replaceable, int current) {
    const bool changed = matches != matchCount_ || replaceable != replaceableCount_ || current != currentIndex_;
    matchCount_ = matches;
    replaceableCount_ = replaceable;
    currentIndex_ = current;
    if (changed) emit findStateChanged();
}

// An empty query ends with the cleared state. With no view the query is still remembered, for the
// next attach to use.
void DocumentFindCoordinator::search(const QString& text, bool selectFirst) {
    clearHighlights();
    query = text;
    if (query.isEmpty()) return;
    if (auto* view = textView()) {
        const QString whole = view->findText();
        // The views borrow the UTF-16 buffers of whole and query without copying, so both strings
        // must stay alive and unchanged during the matching. Locations and lengths are in UTF-16
        // units.
        for (const auto& match : findTextMatches(
                 std::u16string_view(reinterpret_cast<const char16_t*>(whole.utf16()), static_cast<std::size_t>(whole.size())),
                 std::u16string_view(reinterpret_cast<const char16_t*>(query.utf16()), static_cast<std::size_t>(query.size()))))
            textRanges_.push_back({static_cast<qsizetype>(match.location), static_cast<qsizetype>(match.length)});
        view->setFindHighlights(textRanges_);
        // The count is worked out for an empty replacement, as the real one is not known here;
        // replace asks again with the actual text.
        const int replaceable = static_cast<int>(replaceableRanges(textRanges_, QString(), &whole).size());
        setCounts(static_cast<int>(textRanges_.size()), replaceable, 0);
    } else if (auto* pdf = pdfView()) {
        if (pdf->hasFindDocument()) pdfMatches_ = pdf->findAllMatches(query);
        setCounts(pdfMatches_, 0, 0);
    } else {
        return;
    }
    if (selectFirst) revealCurrentMatch();
}

void DocumentFindCoordinator::clearHighlights() {
    if (auto* view = textView()) {
        if (!textRanges_.empty()) view->setFindHighlights({});
    }
    if (auto* pdf = pdfView()) pdf->clearFindMatches();
    textRanges_.clear();
    pdfMatches_ = 0;
    setCounts(0, 0, 0);
}

// Selection and index are read before the search, which resets the index. The index is then
// clamped: at index 4 with only 3 matches left, it becomes 2. The selection is put back without
// scrolling, so a refresh does not move the reader.
void DocumentFindCoordinator::refreshMatches() {
    if (query.isEmpty()) return;
    auto* view = textView();
    const FindTextRange selection = view ? view->findSelection() : FindTextRange{};
    const int remembered = currentIndex_;
    search(query, false);
    if (matchCount_ > 0) setCounts(matchCount_, replaceableCount_, std::min(remembered, matchCount_ - 1));
    if (view) view->setFindSelection(selection, false);
}

void DocumentFindCoordinator::moveMatch(int step) {
    if (matchCount_ <= 0) return;
    // Wraps at both ends. The second addition is needed because % keeps the sign in C++: index 0,
    // step -1 and 5 matches give -1, then 4.
    setCounts(matchCount_, replaceableCount_, ((currentIndex_ + step) % matchCount_ + matchCount_) % matchCount_);
    revealCurrentMatch();
}

void DocumentFindCoordinator::revealCurrentMatch() {
    if (auto* view = textView()) {
        if (currentIndex_ >= 0 && currentIndex_ < static_cast<int>(textRanges_.size()))
            view->setFindSelection(textRanges_[static_cast<std::size_t>(currentIndex_)], true);
    } else if (auto* pdf = pdfView()) {
        if (currentIndex_ >= 0 && currentIndex_ < pdfMatches_) pdf->revealFindMatch(currentIndex_);
    }
}

// Nothing is replaceable without an editable Markdown view, or when the replacement holds a line
// break. Ranges that are empty, outside the text or across a newline are dropped before the view
// judges the rest; with 12 units of text, location 8 and length 5 end at 13 and are dropped.
std::vector<FindTextRange> DocumentFindCoordinator::replaceableRanges(const std::vector<FindTextRange>& ranges,
                                                                     const QString& replacement, const QString* given) const {
    std::vector<FindTextRange> kept;
    auto* view = textView();
    if (ranges.empty() || !view || !view->isMarkdownTextView() || !view->isFindEditable()) return kept;
    if (replacement.contains(QLatin1Char('\n')) || replacement.contains(QLatin1Char('\r'))) return kept;
    const QString text = given ? *given : view->findText();
    std::vector<FindTextRange> candidates;
    for (const auto& range : ranges) {
        if (range.length < 1 || range.location < 0 || range.end() > text.size()) continue;
        if (QStringView(text).mid(range.location, range.length).contains(QLatin1Char('\n'))) continue;
        candidates.push_back(range);
    }
    const auto accepted = view->acceptsFindReplacements(candidates, replacement);
    // Stops at the shorter list, so a candidate the view gave no answer for counts as refused.
    for (std::size_t index = 0; index < candidates.size() && index < accepted.size(); ++index)
        if (accepted[index]) kept.push_back(candidates[index]);
    return kept;
}

int DocumentFindCoordinator::replace(const QString& replacement, bool all) {
    auto* view = textView();
    if (!view || !view->isMarkdownTextView() || query.isEmpty() || view->hasMarkedText()) return 0;
    const int remembered = currentIndex_;
    // Searches again so that the ranges fit the text as it is now, not as it was at the last
    // search.
    search(query, false);
    std::vector<FindTextRange> candidates;
    if (all) candidates = textRanges_;
    else if (matchCount_ > 0) candidates.push_back(textRanges_[static_cast<std::size_t>(std::min(remembered, matchCount_ - 1))]);
    std::vector<FindTextRange> kept = replaceableRanges(candidates, replacement);
    if (kept.empty()) return 0;
    const QString undoName =
        QString::fromStdString(L10n::localizedString("markdown.find.replace", L10n::currentLanguageCode()));
    // Last first, so that replacing one range does not shift those still to come.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.location > b.location; });
    const FindTextRange& lowest = kept.back();
    // Nothing before the lowest range changes, so its location also holds in the new text.
    // Replacing matches at 4 and 20 with a 5-unit word puts the caret at 9.
    const qsizetype caret = lowest.location + replacement.size();
    view->applyFindReplacement(kept, replacement, undoName, caret);
    search(query, false);
    // Once the replaced match is gone, the same index names the one that followed it; after the
    // last match the clamp steps back to the new last.
    if (!all && matchCount_ > 0) {
        setCounts(matchCount_, replaceableCount_, std::min(remembered, matchCount_ - 1));
        revealCurrentMatch();
    }
    return static_cast<int>(kept.size());
}

void DocumentFindCoordinator::attach(FindableTextView* view) {
    // Attaching the current view again changes nothing, so the reader's place among the matches is
    // kept.
    if (!view || (textView() == view)) return;
    // Must run while the old pointers are still set, or the previous view would keep its
    // highlights.
    clearHighlights();
    textView_ = view;
    textObject_ = view->findViewObject();
    pdfView_ = nullptr;
    pdfObject_.clear();
    const bool replaces = view->isMarkdownTextView();
    if (replaces != supportsReplacement_) {
        supportsReplacement_ = replaces;
        emit findStateChanged();
    }
    search(query, true);
}

void DocumentFindCoordinator::attach(FindablePDFView* view) {
    if (!view || (pdfView() == view)) return;
    clearHighlights();
    pdfView_ = view;
    pdfObject_ = view->findViewObject();
    textView_ = nullptr;
    textObject_.clear();
    if (supportsReplacement_) {
        supportsReplacement_ = false;
        emit findStateChanged();
    }
    search(query, true);
}

void DocumentFindCoordinator::detach(FindableTextView* view) {
    // A view that is no longer current is ignored, so an old view detaching late does not
    // disconnect its successor.
    if (!view || textView() != view) return;
    clearHighlights();
    textView_ = nullptr;
    textObject_.clear();
    supportsReplacement_ = false;
    setCounts(0, 0, 0);
    emit findStateChanged();
}

// Replacement support needs no reset here, because attaching a PDF view already turned it off.
void DocumentFindCoordinator::detach(FindablePDFView* view) {
    if (!view || pdfView() != view) return;
    clearHighlights();
    pdfView_ = nullptr;
    pdfObject_.clear();
    setCounts(0, 0, 0);
}

}  // namespace tessaril
