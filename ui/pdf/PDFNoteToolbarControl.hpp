#pragma once

#include <QAbstractButton>
#include <QToolButton>
#include <QWidget>

#include "app/shell/ShellValues.hpp"

namespace tessaril {
class AppShellState;
}

// The sticky-note control of the PDF markup toolbar: a button that adds a note in the current note colour
// (the note flies from the button onto the page) and a menu that picks the note colour, recolours the note
// whose editor is open, and clears notes. The colour is the "pdfNoteColor" setting (blue when missing or out
// of range), which the note context menu writes too. Disabled while no PDF is loaded.
namespace tessaril::ui {

// The current note colour from the settings.
PDFMarkupColor currentPDFNoteColor();
// Stores the note colour (the toolbar's menu and a note's context menu) and redraws every note control's
// glyph at once. Main thread only.
void setCurrentPDFNoteColor(PDFMarkupColor color);

class PDFNoteToolbarControl : public QWidget {
    Q_OBJECT
public:
    explicit PDFNoteToolbarControl(AppShellState& shell, QWidget* parent = nullptr);
    ~PDFNoteToolbarControl() override;
    QAbstractButton* addButton() const { return add_; }
    QToolButton* menuButton() const { return menu_; }  // test seam
    void refresh();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildMenu();
    AppShellState& shell_;
    QAbstractButton* add_ = nullptr;
    QToolButton* menu_ = nullptr;
};

}  // namespace tessaril::ui
