/*
 * Tints the text of marked menu items red. Marking sets a property on the action and gives each
 * menu holding it a proxy style; when that style draws an item, it looks the property up again
 * through the menu's actions.
 */
#include "ui/kit/DestructiveMenuItems.hpp"

#include <QAction>
#include <QMenu>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>

#include "ui/kit/Theme.hpp"

namespace tessaril::ui {
namespace {

constexpr const char* destructiveProperty = "tessaril.destructiveMenuItem";

// The menu's own style over the application's: a menu item carries no action, so the item is found by its
// text among the menu's marked actions (the text before a shortcut's tab).
class DestructiveMenuStyle final : public QProxyStyle {
public:
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
        const auto* menu = qobject_cast<const QMenu*>(widget);
        // Highlighted items keep the normal drawing, so their text stays in the highlight's
        // colours.
        if (element != CE_MenuItem || !item || !menu || (item->state & State_Selected) || !marks(*menu, item->text)) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        // The option arrives const, so the colours are changed on a copy that lasts for this one
        // call.
        QStyleOptionMenuItem tinted(*item);
        const QColor colour = palette::red();
        for (const auto group : {QPalette::Active, QPalette::Inactive})
            for (const auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
                tinted.palette.setColor(group, role, colour);
        QProxyStyle::drawControl(element, &tinted, painter, widget);
    }

private:
    static bool marks(const QMenu& menu, const QString& text) {
        // An item text of "Delete\tCtrl+D" gives the label "Delete", which is what the action's
        // own text is compared with.
        const QString label = text.section(QLatin1Char('\t'), 0, 0);
        for (const QAction* action : menu.actions())
            if (isDestructiveMenuItem(action) && action->text() == label) return true;
        return false;
    }
};

}  // namespace

void markDestructiveMenuItem(QAction* action) {
    if (!action) return;
    action->setProperty(destructiveProperty, true);
    for (QObject* holder : action->associatedObjects()) {
        auto* menu = qobject_cast<QMenu*>(holder);
        // A menu with several marked items needs the style once; it finds them all through the
        // property.
        if (!menu || dynamic_cast<DestructiveMenuStyle*>(menu->style())) continue;
        auto* style = new DestructiveMenuStyle;
        // `setStyle` takes no ownership, so the menu is made the parent and deletes the style with
        // itself.
        style->setParent(menu);
        menu->setStyle(style);
    }
}

bool isDestructiveMenuItem(const QAction* action) {
    return action && action->property(destructiveProperty).toBool();
}

}  // namespace tessaril::ui
