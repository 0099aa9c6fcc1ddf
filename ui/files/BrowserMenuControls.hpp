#pragma once

// The two compact pull-down controls of the Files page header (the Trash page reuses the view-mode one): an
// icon with a small chevron on a rounded background that fills while the pointer is over the control or its
// menu is open. A click anywhere on the control opens its menu below it; the current choice carries a check
// mark. The view-mode menu offers "Icon View" and "List View"; the sort menu the six sort fields (choosing
// the current field again reverses the direction, which the page state decides). Main thread only.

#include <QToolButton>

#include "ui/browser/BrowserValues.hpp"
#include "vault/Records.hpp"

class QMenu;

namespace tessaril::ui::files {

// The shared chrome: hover and menu-open fill, the painted icon and chevron. The menu titles are fixed when
// the control is made; check marks, icon, tooltip, accessible name and value follow every change, a change
// of the interface language included.
class BrowserMenuChromeButton : public QToolButton {
    Q_OBJECT
public:
    explicit BrowserMenuChromeButton(QWidget* parent);
    bool isHovered() const { return hovered_; }  // test seam
    bool showsFill() const { return hovered_ || menuOpen_; }
    // Reached with the keyboard (Tab): a ring, not the fill; focus that merely lands here when the window
    // becomes active shows nothing.
    bool showsFocusRing() const { return keyboardFocus_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    // The symbol shown, its square and the chevron's size and gap after it.
    virtual QString symbolName() const = 0;
    virtual double symbolSize() const = 0;
    // The symbol's point size inside its square (the sort symbol is smaller than its frame).
    virtual double symbolPointSize() const { return symbolSize(); }
    // The symbol's stroke on the set's 24 grid: 0 keeps the set's regular stroke; the semibold view-mode
    // symbol is drawn heavier.
    virtual double symbolStrokeWidth() const { return 0; }
    // The icon's frame width, at least the symbol's size (the view-mode icon sits in a 19-wide frame).
    virtual double iconFrameWidth() const { return symbolSize(); }
    virtual double chevronSize() const = 0;
    // The chevron's point size inside its square (the view-mode chevron is a size smaller).
    virtual double chevronPointSize() const { return chevronSize(); }
    virtual double chevronGap() const = 0;
    void attachMenu(QMenu* menu);

private:
    bool hovered_ = false;
    bool menuOpen_ = false;
    bool keyboardFocus_ = false;
};

class ViewModeMenuControl final : public BrowserMenuChromeButton {
    Q_OBJECT
public:
    // Compact: 34 × 28 with the chevron 2 after the icon; regular: 64 × 40 and 6.
    ViewModeMenuControl(bool compact, QWidget* parent);
    void setMode(browser::FilesViewMode mode);
    browser::FilesViewMode mode() const { return mode_; }  // test seam
    QMenu* modeMenu() const { return menu_; }  // test seam
    QSize sizeHint() const override;

signals:
    void modeChosen(browser::FilesViewMode mode);

protected:
    QString symbolName() const override;
    double symbolSize() const override { return 17; }
    double symbolStrokeWidth() const override { return 2.4; }
    double iconFrameWidth() const override { return 19; }
    double chevronSize() const override { return 8; }
    double chevronPointSize() const override { return 7; }
    double chevronGap() const override { return compact_ ? 2 : 6; }

private:
    bool compact_;
    browser::FilesViewMode mode_ = browser::FilesViewMode::grid;
    QMenu* menu_;
};

class FileSortMenuControl final : public BrowserMenuChromeButton {
    Q_OBJECT
public:
    explicit FileSortMenuControl(QWidget* parent);
    void setSortField(FileBrowserSortField field);
    FileBrowserSortField sortField() const { return field_; }  // test seam
    QMenu* sortMenu() const { return menu_; }  // test seam
    QSize sizeHint() const override { return {34, 28}; }

signals:
    void fieldChosen(FileBrowserSortField field);

protected:
    QString symbolName() const override { return QStringLiteral("arrow.up.arrow.down"); }
    double symbolSize() const override { return 15; }
    double symbolPointSize() const override { return 12; }
    double chevronSize() const override { return 8; }
    double chevronGap() const override { return 3; }

private:
    FileBrowserSortField field_ = FileBrowserSortField::manual;
    QMenu* menu_;
};

}  // namespace tessaril::ui::files
