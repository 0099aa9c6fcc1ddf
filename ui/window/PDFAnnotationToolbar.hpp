#pragma once

#include <QAbstractButton>
#include <QIcon>
#include <QPointer>
#include <QWidget>

#include "app/shell/ShellValues.hpp"

class QMenu;
class QToolButton;

namespace tessaril {
class AppShellState;
}

// The thin toolbar the PDF reader's reading page places above its pages: one control per markup tool
// (highlight, underline, strike-out), each a glyph button drawn in the tool's colour that applies the tool
// and a chevron menu with the tool's colours, the underline styles and the clear-markup items; then the
// reader's note control (plugged in by the PDF reader). 42 high. Glyph buttons are disabled until the open
// PDF reports its page count; the menus stay available. Main thread only.
namespace tessaril::ui {

// The colours a tool's menu offers: all seven in raw-value order, without black for highlight.
std::vector<PDFMarkupColor> pdfMarkupMenuColors(PDFMarkupTool tool);
QColor pdfHighlightFillColor(PDFMarkupColor color);
QColor pdfLineColor(PDFMarkupColor color);
// A colour's localised display name, and its 16 × 16 menu image: a 12-point disc with a faint dark outline,
// in the highlight fill colour (variant 0) or the line colour (variant 1).
QString pdfMarkupColorName(PDFMarkupColor color);
QIcon pdfMarkupSwatchImage(PDFMarkupColor color, int variant);
// "preview.pdf.markup." followed by the tool's raw value.
QString pdfMarkupLocalizationKey(PDFMarkupTool tool);
// The small chevron of the toolbar's menu buttons (12 × 16), in the secondary text colour.
QIcon pdfMenuChevronIcon();
// The two clear items of a category's menu: the markup of the current colour, and all of it.
void addPDFClearMenuItems(QMenu& menu, AppShellState& shell, PDFAnnotationCategory category, PDFMarkupColor current);

class PDFMarkupGlyphButton : public QAbstractButton {
    Q_OBJECT
public:
    PDFMarkupGlyphButton(AppShellState& shell, PDFMarkupTool tool, QWidget* parent);
    PDFMarkupTool tool() const { return tool_; }  // test seam
    bool isActiveTool() const;
    void setRowHovered(bool hovered);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppShellState& shell_;
    PDFMarkupTool tool_;
    bool rowHovered_ = false;
};

class PDFAnnotationToolbar : public QWidget {
    Q_OBJECT
public:
    explicit PDFAnnotationToolbar(AppShellState& shell, QWidget* parent = nullptr);

    PDFMarkupGlyphButton* glyphButton(PDFMarkupTool tool) const;  // test seam
    QToolButton* menuButton(PDFMarkupTool tool) const;  // test seam
    // The menu of a tool, built from the current state (as it is each time it opens).
    QMenu* buildMenu(PDFMarkupTool tool, QWidget* parent) const;
    // Where the PDF reader puts its note control.
    void setNoteControl(QWidget* control);
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    AppShellState& shell_;
    std::vector<PDFMarkupGlyphButton*> glyphs_;
    std::vector<QToolButton*> menus_;
    QPointer<QWidget> noteControl_;
};

}  // namespace tessaril::ui
