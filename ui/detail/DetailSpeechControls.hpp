#pragma once

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "vault/Records.hpp"

class QGraphicsOpacityEffect;

namespace tessaril {
class AppShellState;
}

// The read-aloud controls of the detail area. The read-aloud client registers how they are made (it owns the
// shared reader); while none is registered the detail area shows none. The inspector holds them, with their
// heading, for a note, a PDF or a Markdown file; while the inspector is hidden they float over the bottom of
// the content, and only while the shown document is the one being read. So one reading never has two sets of
// controls on screen. Main thread only.
namespace tessaril::ui {

using DetailSpeechControlsFactory =
    std::function<QWidget*(AppShellState& shell, const VaultItem& item, bool showsHeading, QWidget* parent)>;
void registerDetailSpeechControls(DetailSpeechControlsFactory factory);
bool hasDetailSpeechControls();
// The controls for `item`, or nothing while none are registered.
QWidget* makeDetailSpeechControls(AppShellState& shell, const VaultItem& item, bool showsHeading, QWidget* parent);

// A note, or an item whose extension (in any case) is "pdf" or "md". A plain file renamed to another of a note's
// extensions (".markdown", ".mdown") keeps its kind and is not offered for reading aloud.
bool isReadableAloud(const VaultItem& item);
// Whether two paths or file URLs name one document (compared as standardized paths).
bool isSameDocumentLocation(const std::string& a, const std::string& b);
// Whether reading aloud is active and reads the shown document: the reader's file and the shell's detail file
// compared as standardized paths (neither known counts as the same, one of them alone does not).
bool readsShownDocument(const AppShellState& shell);

// The floating panel around the controls: 250 wide with the controls padded 8, on the floating material with
// corners of 24 and a shadow 5 below, 18 above the bottom of the area it is placed in. It rises in from the
// bottom edge with a fade and leaves the same way, or, when the controls come from (or go back to) a place in
// the page such as the inspector, it moves from (or to) that place while it fades (a plain fade under reduced
// motion).
class FloatingSpeechControls final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 250;
    static constexpr int kBottomGap = 18;

    FloatingSpeechControls(QWidget* controls, QWidget* parent);
    QWidget* controls() const { return controls_; }  // test seam

    // Where it stands: centred at the bottom of `area` (in the parent's coordinates).
    void place(const QRect& area);
    // `place`: where the controls stand elsewhere in the page as they come or go (in the parent's
    // coordinates), nothing for the bottom edge.
    void setPresented(bool presented, std::optional<QRect> place = std::nullopt);
    bool isPresented() const { return presented_; }  // test seam
    // The panel's own rectangle inside the widget (the rest is room for the shadow).
    QRect panelRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void applyProgress();

    QWidget* controls_;
    QGraphicsOpacityEffect* fade_;
    QVariantAnimation motion_;
    double progress_ = 0;  // 0 gone … 1 in place
    bool presented_ = false;
    QRect area_;
    std::optional<QPoint> elsewhere_;  // the panel's top left at the other end of the motion
};

}  // namespace tessaril::ui
