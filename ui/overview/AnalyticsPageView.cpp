#include "ui/kit/TintedPanel.hpp"
#include "ui/overview/AnalyticsPageView.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/overview/AdaptiveGridLayout.hpp"
#include "ui/overview/AnalyticsFailureDrawer.hpp"
#include "ui/overview/DependencyModelsSection.hpp"
#include "ui/overview/TagOverviewSection.hpp"
#include "ui/overview/UsageOverviewSection.hpp"
#include "ui/overview/OverviewValues.hpp"
#include "ui/window/PageViews.hpp"

namespace tessaril::ui {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }
QString localizedText(std::string_view key) { return qs(L10n::localizedString(key, L10n::currentLanguageCode())); }

void colour(QWidget* widget, const QColor& value) {
    QPalette colours = widget->palette();
    colours.setColor(QPalette::WindowText, value);
    colours.setColor(QPalette::ButtonText, value);
    widget->setPalette(colours);
}

// Digits of equal width: the tiles and headlines use DejaVu Sans Mono for their figures.
QFont figureFont(double size) {
    QFont font("DejaVu Sans Mono");
    font.setPixelSize(static_cast<int>(size));
    font.setWeight(QFont::Medium);
    return font;
}

// A rounded panel filled with the primary text colour at a low opacity.
class Panel final : public TintedPanel {
public:
    explicit Panel(QWidget* parent = nullptr) : TintedPanel(12, 0.035, parent) {}
};

class ProgressBar final : public QWidget {
public:
    ProgressBar(double value, bool complete, QWidget* parent) : QWidget(parent), value_(value), complete_(complete) {
        setFixedHeight(6);
        setObjectName("analytics.progress");
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath track;
        track.addRoundedRect(QRectF(rect()), 3, 3);
        painter.fillPath(track, palette::withOpacity(palette::primaryText(), 0.08));
        QPainterPath bar;
        bar.addRoundedRect(QRectF(0, 0, width() * std::clamp(value_, 0.0, 1.0), height()), 3, 3);
        painter.fillPath(bar, complete_ ? QColor(52, 168, 83) : palette::accent());
    }

private:
    double value_;
    bool complete_;
};

// The translucent layer under the drawer; a click on it closes the drawer.
class Backdrop final : public QWidget {
public:
    std::function<void()> onClick;
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette::withOpacity(palette::primaryText(), 0.12));
    }
    void mousePressEvent(QMouseEvent* event) override {
        event->accept();
        if (onClick) onClick();
    }
};

}  // namespace

struct CardView {
    overview::TaskCard card;
};

AnalyticsPageView::AnalyticsPageView(AppShellState& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName("page.analytics");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("analytics.scroll");
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(scroll_);
    content_ = new QWidget(scroll_);
    content_->setObjectName("analytics.content");
    content_->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setStyleSheet("QScrollArea{background:transparent;}");
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(30, 28, 30, 28);
    column->setSpacing(42);
    auto* header = new QVBoxLayout();
    header->setSpacing(6);
    title_ = new QLabel(content_);
    title_->setObjectName("analytics.title");
    subtitle_ = new QLabel(content_);
    subtitle_->setObjectName("analytics.subtitle");
    header->addWidget(title_);
    header->addWidget(subtitle_);
    column->addLayout(header);
    tiles_ = new QWidget(content_);
    tiles_->setObjectName("analytics.tiles");
    tileGrid_ = new AdaptiveGridLayout(150, 12, 12, tiles_);
    column->addWidget(tiles_);
    usage_ = new UsageOverviewSection(shell_, content_);
    column->addWidget(usage_);
    tags_ = new TagOverviewSection(shell_, content_);
    column->addWidget(tags_);
    auto* tasks = new QVBoxLayout();
    tasks->setSpacing(12);
    tasksTitle_ = new QLabel(content_);
    tasksTitle_->setObjectName("analytics.tasksTitle");
    tasks->addWidget(tasksTitle_);
    cards_ = new QWidget(content_);
    cards_->setObjectName("analytics.taskCards");
    cardGrid_ = new AdaptiveGridLayout(200, 16, 16, cards_);
    cardGrid_->setFixedColumns(3);
    tasks->addWidget(cards_);
    column->addLayout(tasks);
    dependencies_ = new DependencyModelsSection(shell_, platform::systemClock(), content_);
    dependencies_->openFailureDrawer = [this] { openFailureDrawer(); };
    column->addWidget(dependencies_);
    column->addStretch(1);
    scroll_->setWidget(content_);

    auto* backdrop = new Backdrop(this);
    backdrop->setObjectName("analytics.failure.backdrop");
    backdrop->onClick = [this] { closeFailureDrawer(); };
    backdrop_ = backdrop;
    backdrop_->hide();
    drawer_ = new AnalyticsFailureDrawer(this);
    drawer_->onClose = [this] { closeFailureDrawer(); };
    drawer_->hide();
    drawerAnimation_ = new QPropertyAnimation(drawer_, "pos", this);
    drawerAnimation_->setDuration(250);
    drawerAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(drawerAnimation_, &QPropertyAnimation::finished, this, [this] {
        if (isFailureDrawerPresented_) return;
        drawer_->hide();
        backdrop_->hide();
    });

    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        // A model that downloads again loses its earlier verification result at once.
        if (name == "dependencyDownloadSnapshots") dependencies_->snapshotsChanged();
        if (refreshQueued_) return;
        refreshQueued_ = true;
        QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
    });
    render();
}

AnalyticsPageView::~AnalyticsPageView() = default;

// The usage cards load while the page is shown and drop their loads when it is left.
void AnalyticsPageView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    usage_->pageShown();
}

void AnalyticsPageView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    usage_->pageHidden();
}

void AnalyticsPageView::refresh() {
    refreshQueued_ = false;
    render();
}

void AnalyticsPageView::render() {
    title_->setText(localizedText("统计"));
    // The page scrolls with the keyboard once its scroll area has the focus; it is announced by the title.
    scroll_->setAccessibleName(title_->text());
    title_->setFont(uiFont(26, QFont::DemiBold));
    colour(title_, palette::primaryText());
    subtitle_->setText(localizedText("资料概览与后台任务"));
    subtitle_->setFont(uiFont(13));
    colour(subtitle_, palette::secondaryText());

    // Tiles.
    while (auto* item = tileGrid_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto tiles = overview::metricTiles(shell_.items(), shell_.directoryPaths().size(), shell_.vaultSummary(),
                                             shell_.allLinks(), shell_.semanticLinkProgress(), shell_.allTags().size());
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        auto* tile = new Panel(tiles_);
        tile->setObjectName(QString("analytics.tile.%1").arg(i + 1));
        tile->setMinimumHeight(96);
        auto* tileLayout = new QVBoxLayout(tile);
        tileLayout->setContentsMargins(16, 14, 16, 14);
        tileLayout->setSpacing(10);
        auto* value = new QLabel(qs(tiles[i].value), tile);
        value->setObjectName("analytics.tileValue");
        value->setTextFormat(Qt::PlainText);
        value->setFont(figureFont(27));
        colour(value, palette::primaryText());
        auto* label = new QLabel(qs(tiles[i].title), tile);
        label->setObjectName("analytics.tileTitle");
        label->setFont(uiFont(12));
        colour(label, palette::secondaryText());
        tileLayout->addStretch(1);
        tileLayout->addWidget(value);
        tileLayout->addWidget(label);
        tileLayout->addStretch(1);
        tileGrid_->addWidget(tile);
    }

    // Background-task cards.
    tasksTitle_->setText(localizedText("后台任务"));
    tasksTitle_->setFont(uiFont(16, QFont::DemiBold));
    colour(tasksTitle_, palette::primaryText());
    while (auto* item = cardGrid_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    overview::TaskCardInputs inputs;
    inputs.items = shell_.items();
    inputs.extractedContentFileCount = shell_.extractedContentFileCount();
    inputs.summaryQueue = shell_.summaryQueueProgress();
    inputs.visual = shell_.visualDescriptionProgress();
    inputs.search = shell_.semanticIndexProgress();
    inputs.links = shell_.semanticLinkProgress();
    inputs.folders = shell_.directorySizeProgress();
    inputs.backup = shell_.backupTaskProgress();
    for (const auto& card : overview::backgroundTaskCards(inputs)) cardGrid_->addWidget(makeCard(CardView{card}));
    usage_->render();
    tags_->render();
    dependencies_->render();
    tiles_->updateGeometry();
    cards_->updateGeometry();
    content_->adjustSize();
}

QWidget* AnalyticsPageView::makeCard(const CardView& view) {
    const auto& card = view.card;
    auto* panel = new Panel(cards_);
    panel->setObjectName(qs("analytics.card." + card.id));
    panel->setMinimumHeight(156);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(8);
    auto* header = new QHBoxLayout();
    auto* title = new QLabel(qs(card.title), panel);
    title->setFont(uiFont(14, QFont::Medium));
    colour(title, palette::primaryText());
    auto* status = new QLabel(qs(card.status), panel);
    status->setObjectName("analytics.cardStatus");
    status->setFont(uiFont(12));
    colour(status, palette::secondaryText());
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(status);
    layout->addLayout(header);
    auto* headline = new QHBoxLayout();
    headline->setContentsMargins(0, 12, 0, 0);
    headline->setSpacing(8);
    auto* figure = new QLabel(qs(overview::groupedInteger(card.headline)), panel);
    figure->setObjectName("analytics.cardHeadline");
    figure->setFont(figureFont(30));
    colour(figure, palette::primaryText());
    headline->addWidget(figure, 0, Qt::AlignBottom);
    auto* labels = new QVBoxLayout();
    labels->setSpacing(2);
    auto* headlineLabel = new QLabel(qs(card.headlineLabel), panel);
    headlineLabel->setFont(uiFont(12));
    colour(headlineLabel, palette::secondaryText());
    labels->addStretch(1);
    labels->addWidget(headlineLabel);
    if (card.headlineDetail) {
        auto* detail = new QLabel(qs(*card.headlineDetail), panel);
        detail->setFont(uiFont(11));
        colour(detail, palette::withOpacity(palette::secondaryText(), 0.7));
        labels->addWidget(detail);
    }
    headline->addLayout(labels);
    headline->addStretch(1);
    layout->addLayout(headline);
    int index = 0;
    for (const auto& row : card.rows) {
        auto* line = new QHBoxLayout();
        line->setSpacing(12);
        auto* label = new QLabel(qs(row.label), panel);
        label->setFont(uiFont(12));
        colour(label, palette::secondaryText());
        line->addWidget(label);
        line->addStretch(1);
        if (row.isFailureRow) {
            auto* value = new QPushButton(qs(row.value), panel);
            value->setObjectName(qs("analytics.failureRow." + card.id));
            value->setFlat(true);
            value->setCursor(Qt::PointingHandCursor);
            value->setFont(uiFont(12));
            value->setStyleSheet("QPushButton{border:0;padding:0;}QPushButton:hover{text-decoration:underline;}");
            colour(value, palette::accent());
            connect(value, &QPushButton::clicked, this, [this] { openFailureDrawer(); });
            line->addWidget(value);
        } else {
            auto* value = new QLabel(qs(row.value), panel);
            value->setObjectName(qs("analytics.row." + card.id + "." + std::to_string(index)));
            value->setFont(uiFont(12));
            value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            colour(value, palette::secondaryText());
            line->addWidget(value);
        }
        layout->addLayout(line);
        ++index;
    }
    if (card.progress) {
        layout->addSpacing(3);
        layout->addWidget(new ProgressBar(*card.progress, card.complete, panel));
    }
    layout->addStretch(1);
    return panel;
}

void AnalyticsPageView::openFailureDrawer() {
    QPointer<AnalyticsPageView> self(this);
    shell_.loadAnalyticsFailures([self](std::vector<AnalyticsFailure> failures) {
        if (!self) return;
        ++self->failureLoads_;
        self->drawer_->setFailures(std::move(failures));
        self->drawerAnimation_->stop();
        self->isFailureDrawerPresented_ = true;
        self->placeOverlay();
        self->backdrop_->show();
        self->backdrop_->raise();
        self->drawer_->show();
        self->drawer_->raise();
    });
}

void AnalyticsPageView::closeFailureDrawer() {
    if (!isFailureDrawerPresented_) return;
    isFailureDrawerPresented_ = false;
    drawerAnimation_->stop();
    drawerAnimation_->setStartValue(drawer_->pos());
    drawerAnimation_->setEndValue(QPoint(width(), 0));
    drawerAnimation_->start();
}

void AnalyticsPageView::placeOverlay() {
    backdrop_->setGeometry(rect());
    if (isFailureDrawerPresented_) drawer_->setGeometry(width() - AnalyticsFailureDrawer::drawerWidth, 0,
                                                      AnalyticsFailureDrawer::drawerWidth, height());
}

void AnalyticsPageView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeOverlay();
}

void AnalyticsPageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette::themeChromeColor());
}

void AnalyticsPageView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) render();
}

void registerAnalyticsPage() {
    registerPageView(AppPageID::analytics, [](AppShellState& shell, QWidget* parent) -> QWidget* {
        return new AnalyticsPageView(shell, parent);
    });
}

}  // namespace tessaril::ui
