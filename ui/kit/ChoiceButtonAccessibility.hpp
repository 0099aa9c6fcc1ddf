#pragma once

class QAbstractButton;

namespace tessaril::ui {

// A checkable button that stands for one choice of several (a tab, a row of a list of choices): a screen
// reader meets it as a button that is selected while it is checked, rather than as a check box, and hears
// when the choice moves. Call once on each such button, on the main thread, first thing after making it: a
// screen reader's face asked for before (setText asks for one) would stay a check box's.
void makeChoiceButton(QAbstractButton* button);

}  // namespace tessaril::ui
