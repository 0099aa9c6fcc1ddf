/*
 * Builds the statistics page once and then refreshes it in place, with a sliding failure drawer on
 * top. A signal from the shell queues a refresh; render reads the current counters, has the
 * overview functions turn them into tile and card data, and applies these by position to the
 * widgets, adding new ones when the data has more entries. The drawer opens when the shell
 * delivers the failures and closes through an animation whose end hides it.
 * isFailureDrawerPresented_ tells the two states apart and has to be set before the overlay is
 * placed.
 */
#include "ui/kit/TintedPanel.hpp"
#include "ui/overview/AnalyticsPageView.hpp"

#include <cmath>

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLinearGradient>
#include <QParallelAnimationGroup>
#include <QFontMetricsF>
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
#include "ui/overview/OverviewColours.hpp"
#include "ui/overview/ShrinkingLabel.hpp"
#include "ui/overview/TagOverviewSection.hpp"
#include "ui/overview/UsageOverviewSection.hpp"
#include "ui/overview/OverviewValues.hpp"
#include "ui/window/PageViews.hpp"

namespace tessaril::ui {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }
QString localizedText(std::string_view key) { return qs(L10n::localizedString(key, L10n::currentLanguageCode())); }


// Digits of equal width: the tiles and headlines use DejaVu Sans Mono for their figures.
QFont figureFont(double size) {
    QFont font("DejaVu Sans Mono");
    font.setPixelSize(static_cast<int>(size));
    font.setWeight(QFont::Medium);
    return font;
}

// Keeps the fraction as given and clamps it for painting: on a bar 200 wide, 0.25 fills 50 pixels
// and 1.2 fills all 200. Complete work is green, other work has the accent colour.
class ProgressBar final : public QWidget {
public:
    ProgressBar(double value, bool complete, QWidget* parent) : QWidget(parent), value_(value), complete_(complete) {
        setFixedHeight(6);
        setObjectName("analytics.progress");
    }
    void setValue(double value, bool complete) {
        // render passes the value in on each refresh, so an unchanged one is dropped here without
        // a repaint.
        if (value == value_ && complete == complete_) return;
        value_ = value;
        complete_ = complete;
        update();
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

// The translucent layer under the drawer; a click on it closes the drawer. A thin veil of the window's own
// colour stands in for the platform's frosted material (there is no blur here), and the drawer's shadow falls
// on it: black at 9 %, 10 points soft, 5 points towards the leading side, following the drawer as it moves.
class Backdrop final : public QWidget {
public:
    std::function<void()> onClick;
    // Not owned here; the pointer turns null when the drawer is destroyed, which paintEvent checks
    // for.
    QPointer<QWidget> drawer;
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette::withOpacity(palette::themeChromeColor(), 0.32));
        if (!drawer || !drawer->isVisible()) return;
        // For a drawer starting at 700 the edge is 695 and the gradient runs from 685 to 705,
        // darkest at 695. The part from 700 on lies beneath the drawer, which is raised above this
        // layer.
        const double edge = drawer->geometry().left() - 5;
        // The shadow fades along with the drawer. The cast relies on the page giving the drawer no
        // other kind of graphics effect than an opacity effect.
        const double opacity = drawer->graphicsEffect() ? static_cast<QGraphicsOpacityEffect*>(drawer->graphicsEffect())->opacity() : 1.0;
        QLinearGradient shade(edge - 10, 0, edge + 10, 0);
        shade.setColorAt(0, QColor(0, 0, 0, 0));
        // 23 of 255 is the 9 %; at half opacity 11.5 is rounded to 12.
        shade.setColorAt(0.5, QColor(0, 0, 0, static_cast<int>(std::lround(23 * opacity))));
        shade.setColorAt(1, QColor(0, 0, 0, 0));
        painter.fillRect(QRectF(edge - 10, 0, 20, height()), shade);
    }
    void mousePressEvent(QMouseEvent* event) override {
        // Accepted so that the press is not passed on to the page behind.
        event->accept();
        if (onClick) onClick();
    }
};

// One metric tile: its figure and its title, changed in place.
class MetricTileView final : public TintedPanel {
public:
    // The order counts from 1 and serves only to name the tile; the content comes later through
    // apply.
    MetricTileView(int order, QWidget* parent) : TintedPanel(12, 0.035, parent) {
        setObjectName(QString("analytics.tile.%1").arg(order));
        setMinimumHeight(96);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(16, 14, 16, 14);
        layout->setSpacing(10);
        // A figure too wide for the tile shrinks, down to three quarters of its size; only then is it cut.
        value_ = new ShrinkingLabel(figureFont(27), 0.75, this);
        value_->setObjectName("analytics.tileValue");
        title_ = new QLabel(this);
        title_->setObjectName("analytics.tileTitle");
        title_->setFont(uiFont(12));
        layout->addStretch(1);
        layout->addWidget(value_);
        layout->addWidget(title_);
        layout->addStretch(1);
    }
    void apply(const overview::MetricTile& tile) {
        value_->setFullText(qs(tile.value));
        setText(title_, qs(tile.title));
        // Colours are set on each apply, not once in the constructor, so that a render after a
        // palette change brings in the new ones.
        setTextColour(value_, palette::primaryText());
        setTextColour(title_, palette::secondaryText());
    }
    // Also used by BackgroundTaskCard for its labels. Leaving equal text alone saves a relayout
    // and keeps what the user has selected in a row's value while the page refreshes.
    static void setText(QLabel* label, const QString& text) {
        if (label->text() != text) label->setText(text);
    }

private:
    ShrinkingLabel* value_ = nullptr;
    QLabel* title_ = nullptr;
};

// A card row that counts failures: the label, then the count in the accent colour, underlined under the pointer.
// The whole row is one button that opens the failure list.
class FailureInfoRow final : public QPushButton {
public:
    explicit FailureInfoRow(QWidget* parent) : QPushButton(parent) {
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        setFont(uiFont(12));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void set(const QString& label, const QString& value) {
        if (label_ == label && value_ == value) return;
        label_ = label;
        value_ = value;
        // The button's own text is the count alone; paintEvent draws label and count itself, and
        // the accessible name joins the two for screen readers.
        setText(value);
        setAccessibleName(label + " " + value);
        // sizeHint is computed from both strings, so the layout has to be told to ask for it
        // again.
        updateGeometry();
        update();
    }
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        // The 8 is the least gap between the two parts: a label 60 wide and a count 20 wide ask
        // for 88.
        return {metrics.horizontalAdvance(label_) + 8 + metrics.horizontalAdvance(value_), metrics.height()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(palette::secondaryText());
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, label_);
        QFont valueFont = font();
        // Read while painting; enterEvent and leaveEvent ask for the repaint that shows or removes
        // the line.
        valueFont.setUnderline(underMouse());
        painter.setFont(valueFont);
        painter.setPen(palette::accent());
        painter.drawText(rect(), Qt::AlignRight | Qt::AlignVCenter, value_);
        // The base class paints nothing here, so keyboard focus needs a frame of its own. The
        // inset of 0.75 is half the pen's width, which keeps the stroke inside the widget.
        if (hasFocus()) {
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(palette::accent(), 1.5));
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 4, 4);
        }
    }
    void enterEvent(QEnterEvent* event) override {
        QPushButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent* event) override {
        QPushButton::leaveEvent(event);
        update();
    }

private:
    QString label_;
    QString value_;
};

// One background-task card. Its widgets are made once and changed in place as the counters move, so the
// page neither jumps nor moves a control away from under the pointer while work is listed.
class BackgroundTaskCard final : public TintedPanel {
public:
    std::function<void()> onFailureRow;

    BackgroundTaskCard(const std::string& id, QWidget* parent) : TintedPanel(12, 0.035, parent), id_(id) {
        setObjectName(qs("analytics.card." + id));
        setMinimumHeight(156);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(16, 16, 16, 16);
        layout->setSpacing(8);
        auto* header = new QHBoxLayout();
        title_ = new QLabel(this);
        title_->setFont(uiFont(14, QFont::Medium));
        status_ = new QLabel(this);
        status_->setObjectName("analytics.cardStatus");
        status_->setFont(uiFont(12));
        header->addWidget(title_);
        header->addStretch(1);
        header->addWidget(status_);
        layout->addLayout(header);
        auto* headline = new QHBoxLayout();
        headline->setContentsMargins(0, 12, 0, 0);
        headline->setSpacing(8);
        figure_ = new QLabel(this);
        figure_->setObjectName("analytics.cardHeadline");
        figure_->setFont(figureFont(30));
        headline->addWidget(figure_, 0, Qt::AlignBottom);
        auto* labels = new QVBoxLayout();
        labels->setSpacing(2);
        headlineLabel_ = new QLabel(this);
        headlineLabel_->setFont(uiFont(12));
        detail_ = new QLabel(this);
        detail_->setObjectName("analytics.cardDetail");
        detail_->setFont(uiFont(11));
        labels->addStretch(1);
        labels->addWidget(headlineLabel_);
        labels->addWidget(detail_);
        headline->addLayout(labels);
        headline->addStretch(1);
        layout->addLayout(headline);
        rows_ = new QVBoxLayout();
        rows_->setContentsMargins(0, 0, 0, 0);
        rows_->setSpacing(8);
        layout->addLayout(rows_);
        // A widget and not a fixed spacing, so that it can be hidden along with the bar. With the
        // layout's spacing of 8 on both sides, the bar starts 8 + 3 + 8 = 19 pixels below the
        // rows.
        barGap_ = new QWidget(this);
        barGap_->setFixedHeight(3);
        layout->addWidget(barGap_);
        bar_ = new ProgressBar(0, false, this);
        layout->addWidget(bar_);
        layout->addStretch(1);
    }

    void apply(const overview::TaskCard& card) {
        MetricTileView::setText(title_, qs(card.title));
        MetricTileView::setText(status_, qs(card.status));
        MetricTileView::setText(figure_, qs(overview::groupedInteger(card.headline)));
        MetricTileView::setText(headlineLabel_, qs(card.headlineLabel));
        // The detail is optional: without one the label is hidden and keeps its old text, and the
        // value is read only after the check.
        detail_->setVisible(card.headlineDetail.has_value());
        if (card.headlineDetail) MetricTileView::setText(detail_, qs(*card.headlineDetail));
        setTextColour(title_, palette::primaryText());
        setTextColour(status_, palette::secondaryText());
        setTextColour(figure_, palette::primaryText());
        setTextColour(headlineLabel_, palette::secondaryText());
        setTextColour(detail_, palette::tertiaryText());
        while (rowViews_.size() < card.rows.size()) addRow();
        // Runs over the row widgets and not over the data, so that rows left from a longer card
        // are hidden and kept for later. With four widgets and two data rows, rows 2 and 3 are
        // hidden.
        for (std::size_t i = 0; i < rowViews_.size(); ++i) {
            Row& row = rowViews_[i];
            const bool present = i < card.rows.size();
            // present has to be tested first: it keeps card.rows[i] from being read past its end.
            row.plain->setVisible(present && !card.rows[i].isFailureRow);
            if (!present) {
                if (row.failure) row.failure->hide();
                continue;
            }
            const auto& data = card.rows[i];
            MetricTileView::setText(row.label, qs(data.label));
            setTextColour(row.label, palette::secondaryText());
            if (data.isFailureRow) {
                // A row can change between the two kinds on any refresh. Once made, the button
                // stays and is shown or hidden opposite to the plain part, so the two are never
                // visible together.
                if (!row.failure) makeFailureButton(row);
                row.failure->set(qs(data.label), qs(data.value));
                row.failure->show();
            } else {
                if (row.failure) row.failure->hide();
                MetricTileView::setText(row.value, qs(data.value));
                setTextColour(row.value, palette::secondaryText());
            }
        }
        // Without a progress value both the gap and the bar give up their space.
        barGap_->setVisible(card.progress.has_value());
        bar_->setVisible(card.progress.has_value());
        if (card.progress) bar_->setValue(*card.progress, card.complete);
    }

private:
    // Holds plain pointers only: the widgets and layouts belong to the card through Qt's parent
    // ownership, so copying a Row into the vector copies no widget.
    struct Row {
        QHBoxLayout* line = nullptr;
        QWidget* plain = nullptr;  // the label and the value of an ordinary row
        QLabel* label = nullptr;
        QLabel* value = nullptr;
        FailureInfoRow* failure = nullptr;  // made once the row first counts failures
    };

    void addRow() {
        Row row;
        // This layout holds the row's place in the card. The plain part and a button made later
        // both go into it with stretch 1, so whichever is visible fills the same line.
        row.line = new QHBoxLayout();
        row.line->setSpacing(0);
        row.plain = new QWidget(this);
        auto* plain = new QHBoxLayout(row.plain);
        plain->setContentsMargins(0, 0, 0, 0);
        plain->setSpacing(12);
        row.line->addWidget(row.plain, 1);
        row.label = new QLabel(row.plain);
        row.label->setFont(uiFont(12));
        plain->addWidget(row.label);
        plain->addStretch(1);
        row.value = new QLabel(row.plain);
        // The size is read before the row is added, so numbering starts at 0: the first row of a
        // card with the id "search" is named "analytics.row.search.0".
        row.value->setObjectName(qs("analytics.row." + id_ + "." + std::to_string(rowViews_.size())));
        row.value->setFont(uiFont(12));
        row.value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        plain->addWidget(row.value);
        rows_->addLayout(row.line);
        rowViews_.push_back(row);
    }

    void makeFailureButton(Row& row) {
        row.failure = new FailureInfoRow(this);
        row.failure->setObjectName(qs("analytics.failureRow." + id_));
        // The callback is looked up at the click, because the page sets onFailureRow only after
        // the card has been built.
        QObject::connect(row.failure, &QPushButton::clicked, this, [this] {
            if (onFailureRow) onFailureRow();
        });
        row.line->addWidget(row.failure, 1);
    }

    std::string id_;
    QLabel* title_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* figure_ = nullptr;
    QLabel* headlineLabel_ = nullptr;
    QLabel* detail_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    std::vector<Row> rowViews_;
    QWidget* barGap_ = nullptr;
    ProgressBar* bar_ = nullptr;
};

}  // namespace

AnalyticsPageView::AnalyticsPageView(AppShellState& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName("page.analytics");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("analytics.scroll");
    // The content follows the width of the viewport, from which the tile grid derives its number
    // of columns.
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
    // At a width of 840 the tiles get (840 + 12) / (150 + 12) = 5 columns.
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
    // With three fixed columns the 200 above no longer decides the column count; it remains the
    // minimum width the layout reports.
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
    backdrop->drawer = drawer_;
    // The drawer leaves towards the trailing edge while it fades.
    drawerFade_ = new QGraphicsOpacityEffect(drawer_);
    drawerFade_->setOpacity(1);
    drawer_->setGraphicsEffect(drawerFade_);
    auto* slide = new QPropertyAnimation(drawer_, "pos");
    slide->setDuration(250);
    slide->setEasingCurve(QEasingCurve::InOutQuad);
    auto* fade = new QPropertyAnimation(drawerFade_, "opacity");
    fade->setDuration(250);
    fade->setEasingCurve(QEasingCurve::InOutQuad);
    // The fade has fixed ends, while the slide gets its own in closeFailureDrawer, where the
    // drawer's position and the page's width are known.
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    drawerSlide_ = slide;
    drawerAnimation_ = new QParallelAnimationGroup(this);
    drawerAnimation_->addAnimation(slide);
    drawerAnimation_->addAnimation(fade);
    // The backdrop paints the drawer's shadow, so it has to repaint at each step of the slide.
    connect(slide, &QPropertyAnimation::valueChanged, backdrop_, qOverload<>(&QWidget::update));
    connect(drawerAnimation_, &QParallelAnimationGroup::finished, this, [this] {
        // Hides the overlay only if it is still meant to be closed when the animation ends; a
        // drawer that was opened again stays up.
        if (isFailureDrawerPresented_) return;
        drawer_->hide();
        backdrop_->hide();
    });

    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        // A model that downloads again loses its earlier verification result at once.
        if (name == "dependencyDownloadSnapshots") dependencies_->snapshotsChanged();
        // A burst of signals leads to one refresh: the first sets the flag and queues the call,
        // and later ones return here until refresh clears the flag. The queued call runs from the
        // event loop, after the publishing code has returned, and is dropped if the page is
        // destroyed first.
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
    // Cleared before rendering, so that a change published during render queues another pass and
    // is not lost.
    refreshQueued_ = false;
    render();
}

// Writes all texts, fonts and colours again, whatever has changed, so the constructor, a queued
// refresh and a palette change can share it. Widgets are added where the data has more entries,
// and none are removed.
void AnalyticsPageView::render() {
    title_->setText(localizedText("统计"));
    // The page scrolls with the keyboard once its scroll area has the focus; it is announced by the title.
    scroll_->setAccessibleName(title_->text());
    title_->setFont(uiFont(26, QFont::DemiBold));
    setTextColour(title_, palette::primaryText());
    subtitle_->setText(localizedText("资料概览与后台任务"));
    subtitle_->setFont(uiFont(13));
    setTextColour(subtitle_, palette::secondaryText());

    // Tiles and cards keep their widgets; only what they show changes.
    const auto tiles = overview::metricTiles(shell_.items(), shell_.directoryPaths().size(), shell_.vaultSummary(),
                                             shell_.allLinks(), shell_.semanticLinkProgress(), shell_.allTags().size());
    while (tileViews_.size() < tiles.size()) {
        // The number is the count before the push plus 1, so the first tile is named
        // "analytics.tile.1".
        auto* tile = new MetricTileView(static_cast<int>(tileViews_.size()) + 1, tiles_);
        tileGrid_->addWidget(tile);
        tileViews_.push_back(tile);
    }
    // Data and widgets are matched by position. The loop above makes the elements MetricTileView
    // objects, which the cast relies on.
    for (std::size_t i = 0; i < tiles.size(); ++i) static_cast<MetricTileView*>(tileViews_[i])->apply(tiles[i]);

    // Background-task cards.
    tasksTitle_->setText(localizedText("后台任务"));
    tasksTitle_->setFont(uiFont(16, QFont::DemiBold));
    setTextColour(tasksTitle_, palette::primaryText());
    // Gathers what the cards depend on into one struct, so that backgroundTaskCards works without
    // access to the shell.
    overview::TaskCardInputs inputs;
    inputs.items = shell_.items();
    inputs.extractedContentFileCount = shell_.extractedContentFileCount();
    inputs.summaryQueue = shell_.summaryQueueProgress();
    inputs.visual = shell_.visualDescriptionProgress();
    inputs.search = shell_.semanticIndexProgress();
    inputs.links = shell_.semanticLinkProgress();
    inputs.folders = shell_.directorySizeProgress();
    inputs.backup = shell_.backupTaskProgress();
    const auto cards = overview::backgroundTaskCards(inputs);
    while (cardViews_.size() < cards.size()) {
        // A view takes its id once, when it is made, but its data by position on each refresh. The
        // cards therefore have to come in the same order every time, or object names and content
        // would no longer belong together.
        auto* view = new BackgroundTaskCard(cards[cardViews_.size()].id, cards_);
        view->onFailureRow = [this] { openFailureDrawer(); };
        cardGrid_->addWidget(view);
        cardViews_.push_back(view);
    }
    for (std::size_t i = 0; i < cards.size(); ++i) static_cast<BackgroundTaskCard*>(cardViews_[i])->apply(cards[i]);
    usage_->render();
    tags_->render();
    dependencies_->render();
    // The height of both grids depends on their content, so the outer column is told to ask for it
    // again.
    tiles_->updateGeometry();
    cards_->updateGeometry();
}

void AnalyticsPageView::openFailureDrawer() {
    // The failures may arrive after the page has been destroyed; the guarded pointer is null then
    // and the callback returns at once.
    QPointer<AnalyticsPageView> self(this);
    shell_.loadAnalyticsFailures([self](std::vector<AnalyticsFailure> failures) {
        if (!self) return;
        ++self->failureLoads_;
        self->drawer_->setFailures(std::move(failures));
        // A closing animation may still be running. It has to be stopped before the opacity is
        // restored, or it would go on moving and fading the drawer that is being opened.
        self->drawerAnimation_->stop();
        self->drawerFade_->setOpacity(1);
        // Set before placeOverlay, which positions the drawer only while this flag is true.
        self->isFailureDrawerPresented_ = true;
        self->placeOverlay();
        self->backdrop_->show();
        // The order of the two raise calls makes the stack: the backdrop covers the page, and the
        // drawer lies above the backdrop, so a click inside the drawer does not close it.
        self->backdrop_->raise();
        self->drawer_->show();
        self->drawer_->raise();
    });
}

void AnalyticsPageView::closeFailureDrawer() {
    // A further request while the drawer is sliding out, such as a second click on the backdrop,
    // is ignored; otherwise the animation would start over.
    if (!isFailureDrawerPresented_) return;
    isFailureDrawerPresented_ = false;
    drawerAnimation_->stop();
    // The slide runs from the drawer's present place to just outside the page's right edge: on a
    // page 1200 wide, from x = 700 to x = 1200.
    drawerSlide_->setStartValue(drawer_->pos());
    drawerSlide_->setEndValue(QPoint(width(), 0));
    drawerAnimation_->start();
}

void AnalyticsPageView::placeOverlay() {
    backdrop_->setGeometry(rect());
    // While the drawer is closed or sliding out, a resize moves the backdrop alone, so that the
    // running animation keeps control of the drawer's position.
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
    // render writes the theme's colours into the labels, so a palette change has to run it again;
    // this happens directly, without the queue.
    if (event->type() == QEvent::PaletteChange) render();
}

void registerAnalyticsPage() {
    // Registers a factory and builds nothing yet: the page is made when the function is called and
    // then belongs to the parent passed in. The page takes its data from the shell and has no use
    // for the state store.
    registerPageView(AppPageID::analytics, [](PageStateStore&, AppShellState& shell, QWidget* parent) -> QWidget* {
        return new AnalyticsPageView(shell, parent);
    });
}

}  // namespace tessaril::ui
