#include "ui/files/FilesHeaderRow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <functional>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "localization/PercentText.hpp"
#include "ui/browser/ImportReceptionRing.hpp"
#include "ui/files/BrowserMenuControls.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::files {

namespace {

QString text(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }
QString qs(const std::string& value) { return QString::fromStdString(value); }

// The stretch between the location and the controls: a click there clears the page's selection.
class ClickableGap final : public QWidget {
public:
    ClickableGap(std::function<void()> clicked, QWidget* parent) : QWidget(parent), clicked_(std::move(clicked)) {
        setObjectName("files.header.middle");
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        setMinimumWidth(8);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) clicked_();
    }

private:
    std::function<void()> clicked_;
};

// A breadcrumb button: as wide as its whole title while the row has room for it; when the row runs short the
// layout narrows it and the title is cut at its end (its tooltip and accessible name keep it whole).
class BreadcrumbButton final : public QToolButton {
public:
    BreadcrumbButton(const QString& title, QWidget* parent) : QToolButton(parent), title_(title) {
        setAutoRaise(true);
        setFont(uiFont(12));
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        setToolTip(title_);
        setAccessibleName(title_);
        setText(title_);
        ensurePolished();
        fullHint_ = QToolButton::sizeHint();
    }
    QSize sizeHint() const override { return fullHint_; }
    QSize minimumSizeHint() const override {
        return {std::min(fullHint_.width(), padding() + fontMetrics().horizontalAdvance(QStringLiteral("…"))),
                fullHint_.height()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QToolButton::resizeEvent(event);
        const QString shown = width() >= fullHint_.width()
                                  ? title_
                                  : fontMetrics().elidedText(title_, Qt::ElideRight, std::max(width() - padding(), 0));
        // The hints stay those of the whole title, so showing less never asks the layout again.
        if (shown != text()) setText(shown);
    }

private:
    // What the button adds around its text.
    int padding() const { return fullHint_.width() - fontMetrics().size(Qt::TextShowMnemonic, title_).width(); }

    QString title_;
    QSize fullHint_;
};

// The trash button: its symbol on a rounded hover fill (radius 9) that fades in and out over 0.12 seconds.
class TrashActionButton final : public QToolButton {
public:
    explicit TrashActionButton(QWidget* parent) : QToolButton(parent) {
        fade_.setDuration(120);
        fade_.setEasingCurve(easeInOutCurve());
        fade_.setStartValue(0.0);
        fade_.setEndValue(1.0);
        connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            hoverStrength_ = value.toDouble();
            update();
        });
    }
    bool isTrashActionHovered() const { return isHovered_; }
    double hoverStrength() const { return hoverStrength_; }

protected:
    void enterEvent(QEnterEvent* event) override {
        setHovered(true);
        QToolButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        setHovered(false);
        QToolButton::leaveEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (hoverStrength_ > 0) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(palette::withOpacity(palette::chromeHoverFill(), hoverStrength_));
            painter.drawPath(continuousRoundedRect(QRectF(rect()), 9));
        }
        const QSize size = iconSize();
        const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
        icon().paint(&painter, target);  // drawn at the strength the row chose, also while disabled
        if (hasFocus()) {
            painter.setPen(QPen(palette::accent(), 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(continuousRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8));
        }
    }

private:
    void setHovered(bool hovered) {
        if (hovered == isHovered_) return;
        isHovered_ = hovered;
        fade_.stop();
        fade_.setStartValue(hoverStrength_);
        fade_.setEndValue(hovered ? 1.0 : 0.0);
        fade_.start();
    }
    QVariantAnimation fade_{this};
    bool isHovered_ = false;
    double hoverStrength_ = 0;
};

bool isHeaderInput(const QString& name) {
    static const QStringList names = {"currentDirectory", "importStatus",         "isImporting",
                                      "importReceptionProgress", "favoritesOnly", "recentOnly",
                                      "selectedFilterTagIDs",    "filterTags",    "allTags"};
    return names.contains(name);
}

void colour(QLabel* label, const QColor& value) {
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, value);
    label->setPalette(colours);
}

}  // namespace

FilesHeaderRow::FilesHeaderRow(AppShellState& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName("files.header");
    // A row 20 points high between 10 above and 10 below; the 28-point controls stand out of it equally.
    setFixedHeight(40);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(28, 0, 28, 0);
    row->setSpacing(8);

    location_ = new QWidget(this);
    location_->setObjectName("files.location");
    // As wide as its crumbs, never wider; a path too long for the row is cut at its end rather than
    // widening the page.
    location_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    location_->setMinimumWidth(60);
    locationRow_ = new QHBoxLayout(location_);
    locationRow_->setContentsMargins(0, 0, 0, 0);
    // The crumbs, their separators and the filter summary sit in the row as its own items: 8 apart.
    locationRow_->setSpacing(8);
    // The filter summary: its title, a secondary "›" and the labels of the active filters.
    filterTitle_ = new QLabel(location_);
    filterTitle_->setObjectName("files.filterTitle");
    filterTitle_->setFont(uiFont(12));
    locationRow_->addWidget(filterTitle_);
    filterSeparator_ = new QLabel(QStringLiteral("›"), location_);
    filterSeparator_->setObjectName("files.filterSeparator");
    filterSeparator_->setFont(uiFont(12));
    locationRow_->addWidget(filterSeparator_);
    filterSummary_ = new QLabel(location_);
    filterSummary_->setObjectName("files.filterSummary");
    filterSummary_->setFont(uiFont(12));
    locationRow_->addWidget(filterSummary_);
    row->addWidget(location_);

    middle_ = new ClickableGap([this] { emit emptyMiddleClicked(); }, this);
    row->addWidget(middle_, 1);

    viewMode_ = new ViewModeMenuControl(true, this);
    viewMode_->setObjectName("files.viewMode");
    sort_ = new FileSortMenuControl(this);
    sort_->setObjectName("files.sort");
    row->addWidget(viewMode_);
    row->addWidget(sort_);

    trash_ = new TrashActionButton(this);
    trash_->setObjectName("files.trashSelection");
    trash_->setFixedSize(34, 28);
    trash_->setIconSize(QSize(16, 16));
    trash_->setFocusPolicy(Qt::TabFocus);
    connect(trash_, &QToolButton::clicked, this, [this] {
        if (hasSelection_) emit trashRequested();
    });
    row->addWidget(trash_);

    ring_ = new browser::ImportReceptionRing(this);
    status_ = new QLabel(this);
    status_->setObjectName("files.importStatus");
    status_->setFont(uiFont(12));
    percent_ = new QLabel(this);
    percent_->setObjectName("files.importPercent");
    // Monospaced digits: the figure keeps its width while it counts up.
    percent_->setFont(withMonospacedDigits(uiFont(12)));
    percent_->setFixedWidth(36);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(ring_);
    row->addWidget(status_);
    row->addWidget(percent_);

    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (isHeaderInput(name)) refresh();
    });
    retranslateOnLanguageChange(this, [this] {
        trash_->setEnabled(hasSelection_);
        trash_->setToolTip(text("移到回收站"));
        trash_->setAccessibleName(text("移到回收站"));
        update();
        refresh();
    });
}

void FilesHeaderRow::refresh() {
    rebuildLocation();
    refreshImport();
}

void FilesHeaderRow::rebuildLocation() {
    // Rebuilt only when what it shows changes, so a focused crumb keeps the focus across other updates.
    const bool filtered = shell_.hasActiveItemFilter();
    const QString key = (filtered ? QStringLiteral("filter:") + qs(shell_.activeFilterLabels())
                                  : QStringLiteral("folder:") + qs(shell_.currentDirectory())) +
                        QLatin1Char('\x1f') + qs(L10n::currentLanguageCode());
    if (key == locationKey_) return;
    locationKey_ = key;
    // Out of the row at once (deletion waits for the event loop).
    const auto drop = [this](QWidget* widget) {
        locationRow_->removeWidget(widget);
        widget->hide();
        widget->deleteLater();
    };
    for (auto* button : crumbs_) drop(button);
    for (auto* separator : separators_) drop(separator);
    crumbs_.clear();
    separators_.clear();
    // A filter shows its summary instead of the folder.
    if (filtered) {
        filterTitle_->setText(text("筛选结果"));
        filterSummary_->setText(qs(shell_.activeFilterLabels()));
        for (QLabel* label : {filterTitle_, filterSeparator_, filterSummary_}) label->show();
        return;
    }
    for (QLabel* label : {filterTitle_, filterSeparator_, filterSummary_}) label->hide();
    const auto addButton = [this](const QString& title, const std::string& path) {
        auto* button = new BreadcrumbButton(title, location_);
        connect(button, &QToolButton::clicked, this, [this, path] { shell_.currentDirectory = path; });
        locationRow_->addWidget(button);
        crumbs_.push_back(button);
        return button;
    };
    addButton(text("根目录"), "inbox")->setObjectName("files.breadcrumb.root");
    // The first component is the root itself, which the root button stands for.
    const QString directory = qs(shell_.currentDirectory());
    const QStringList components = directory.split('/', Qt::SkipEmptyParts);
    QString path;
    for (int i = 0; i < components.size(); ++i) {
        path += (i ? QStringLiteral("/") : QString()) + components[i];
        if (i == 0) continue;
        auto* separator = new QLabel(QStringLiteral("›"), location_);
        separator->setFont(uiFont(12));
        colour(separator, palette::secondaryText());
        separator->setAccessibleName(QString());
        locationRow_->addWidget(separator);
        separators_.push_back(separator);
        addButton(components[i], path.toStdString())->setObjectName("files.breadcrumb.folder");
    }
}

void FilesHeaderRow::refreshImport() {
    const auto status = shell_.importStatus();
    const bool importing = shell_.isImporting();
    const auto progress = shell_.importReceptionProgress();
    status_->setVisible(status.has_value());
    if (status) status_->setText(qs(status->text()));
    ring_->setVisible(status && importing);
    ring_->setProgress(progress);
    const bool showsPercent = status && importing && progress;
    percent_->setVisible(showsPercent);
    if (showsPercent) percent_->setText(qs(L10n::wholePercentString(*progress)));  // in the system locale's form
}

void FilesHeaderRow::setHasSelection(bool hasSelection) {
    if (hasSelection == hasSelection_ && !trash_->toolTip().isEmpty()) return;
    hasSelection_ = hasSelection;
    trash_->setEnabled(hasSelection);
    trash_->setToolTip(text("移到回收站"));
    trash_->setAccessibleName(text("移到回收站"));
    update();
}

void FilesHeaderRow::paintEvent(QPaintEvent*) {
    // Colours follow the appearance at paint time; the trash symbol is dimmed to 0.4 without a selection.
    const QColor secondary = palette::secondaryText();
    const QColor tint = palette::withOpacity(secondary, hasSelection_ ? 1.0 : 0.4);
    // A new icon repaints the button and so this row again: it is made only when its look changes.
    const QString iconKey = tint.name(QColor::HexArgb) + QLatin1Char('@') + QString::number(devicePixelRatioF());
    if (iconKey != trashIconKey_) {
        trashIconKey_ = iconKey;
        trash_->setIcon(QIcon(Symbols::pixmap("trash", 16, tint, devicePixelRatioF())));
    }
    for (QLabel* label : {status_, percent_, filterSeparator_}) colour(label, secondary);
    for (QLabel* label : {filterTitle_, filterSummary_}) colour(label, palette::primaryText());
    for (auto* separator : separators_) colour(separator, secondary);
}

}  // namespace tessaril::ui::files
