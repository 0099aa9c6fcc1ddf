#pragma once

#include <QList>

#include <functional>

class QAbstractButton;

namespace tessaril::ui {

// A button that stands for one choice of several (a tab, a swatch, a row of a list of choices): a screen reader
// meets it as a button that is selected while it is the chosen one, rather than as a check box, and hears when
// the choice moves. `chosen` says whether it is the chosen one; without it the button's checked state does.
// Call once on each such button, on the main thread, before its text is set: a screen reader's face asked for
// before (setText asks for one) would stay a check box's.
void makeChoiceButton(QAbstractButton* button, std::function<bool()> chosen = {});
// Tells screen readers that the chosen one of `buttons` may have changed, and repaints them (for choices that
// `chosen` decides, which no toggle announces).
void announceChoice(const QList<QAbstractButton*>& buttons);

}  // namespace tessaril::ui
