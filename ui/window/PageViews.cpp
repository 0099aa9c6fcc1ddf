/*
 * Holds the factories for page views, top-bar actions and the detail area, which the register
 * functions fill and the make functions look up when a widget is wanted. A page view falls back on
 * a drawn placeholder, while actions and the detail area give nullptr, which callers must expect.
 * The tables are process-wide statics, and a later registration replaces an earlier one.
 */
#include "ui/window/PageViews.hpp"

#include <QPainter>

#include <map>

#include "localization/L10n.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

namespace {

// Built on the first call, so registering from another file's static initialiser does not depend
// on initialisation order.
std::map<AppPageID, PageFactory>& pageFactories() {
    static std::map<AppPageID, PageFactory> factories;
    return factories;
}
std::map<AppPageID, PageActionsFactory>& actionFactories() {
    static std::map<AppPageID, PageActionsFactory> factories;
    return factories;
}
DetailFactory& detailFactory() {
    static DetailFactory factory;
    return factory;
}

}  // namespace

void registerPageView(AppPageID page, PageFactory factory) { pageFactories()[page] = std::move(factory); }
void registerPageActions(AppPageID page, PageActionsFactory factory) { actionFactories()[page] = std::move(factory); }
void registerDetailView(DetailFactory factory) { detailFactory() = std::move(factory); }

QWidget* makePageView(AppPageID page, PageStateStore& states, AppShellState& shell, QWidget* parent) {
    // An empty function registered for a page counts as none; calling it would throw
    // std::bad_function_call.
    if (const auto found = pageFactories().find(page); found != pageFactories().end() && found->second)
        return found->second(states, shell, parent);
    return new PagePlaceholderView(page, parent);
}

QWidget* makePageActions(AppPageID page, PageStateStore& states, AppShellState& shell, bool searchExpanded,
                         QWidget* parent) {
    if (const auto found = actionFactories().find(page); found != actionFactories().end() && found->second)
        return found->second(states, shell, searchExpanded, parent);
    return nullptr;
}

QWidget* makeDetailView(AppShellState& shell, const std::string& itemID, bool isNote, QWidget* parent) {
    return detailFactory() ? detailFactory()(shell, itemID, isNote, parent) : nullptr;
}

PagePlaceholderView::PagePlaceholderView(AppPageID page, QWidget* parent) : QWidget(parent), page_(page) {
    setObjectName(QString("page.") + QString::fromLatin1(app_page::rawValue(page).data()));
    setAccessibleName(QString::fromStdString(PageDescriptor::descriptor(page).localizedTitle()));
}

void PagePlaceholderView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const PageDescriptor descriptor = PageDescriptor::descriptor(page_);
    const QString title = QString::fromStdString(descriptor.localizedTitle());
    const QString empty =
        QString::fromStdString(L10n::localizedString("这里暂时还没有内容", L10n::currentLanguageCode()));
    // The three parts are placed from the vertical centre. In a view 600 high the symbol takes 208
    // to 256, the title 264 to 298 and the line below it 306 to 346.
    const QPointF centre = QRectF(rect()).center();
    Symbols::paint(painter, QRectF(centre.x() - 24, centre.y() - 92, 48, 48), descriptor.symbolName, 40,
                   palette::withOpacity(palette::secondaryText(), 0.7), 1.5);
    painter.setPen(palette::primaryText());
    painter.setFont(uiFont(22, QFont::DemiBold));
    // The font is set before this call because the title is measured with the painter's current
    // font; 48 is the 24 margin on both sides.
    painter.drawText(QRectF(24, centre.y() - 36, width() - 48, 34), Qt::AlignCenter | Qt::TextSingleLine,
                     painter.fontMetrics().elidedText(title, Qt::ElideMiddle, width() - 48));
    painter.setPen(palette::secondaryText());
    painter.setFont(uiFont(13));
    painter.drawText(QRectF(24, centre.y() + 6, width() - 48, 40), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, empty);
}

}  // namespace tessaril::ui
