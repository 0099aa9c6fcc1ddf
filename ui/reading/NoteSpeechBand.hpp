#pragma once

#include <QRectF>

#include <optional>
#include <vector>

#include "speech/reading/MarkdownSpeechSnapshot.hpp"

namespace tessaril::ui::editor {
class MarkdownNativeTextView;
}

// Where the spoken part of a note is shown: one coarse band over whole lines across the text column (at most
// five lines with text; a single line takes a neighbour with text for context, never across code, rules,
// raw blocks, tables or pictures), over a whole table when the speech is in one, or over a picture. And the
// follow scrolling that keeps the band in view. Document coordinates of the view. Main thread.
namespace tessaril::ui {

class SpeechFollowScrollAnimator;

std::optional<QRectF> noteSpeechBand(editor::MarkdownNativeTextView& view, const std::vector<speech::TextRange>& ranges);

// Scrolls `view` so the band is centred (or, when taller than the view, its top 16 below the visible top);
// nothing when it is within 12 of that already.
void followNoteSpeechBand(editor::MarkdownNativeTextView& view, const QRectF& band, SpeechFollowScrollAnimator& animator,
                          std::function<void()> onFrame);

}  // namespace tessaril::ui
