/*
 * Builds the find-and-replace bar and keeps its widgets in step with the find coordinator. Typing,
 * clicks and key presses call the coordinator, and its findStateChanged signal leads back to
 * sync(), which derives visibility, enabled state and label texts afresh from the coordinator, the
 * search text and two pieces of view state: whether the disclosure is open and the last
 * replacement count. Closing is left to the callback handed to the constructor. The layout
 * margins, sizeHint() and paintEvent() share the shadow's room of 10 at the sides and 16 below, so
 * these numbers have to change together.
 */
#include "ui/detail/DocumentContentFindBar.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/detail/DetailText.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

namespace {

// The five icon buttons share the find bars' button style.
RelationshipFindActionButton* iconButton(const char* name, const char* symbol, const char* tip, QWidget* parent) {
    // The name is used as it stands, while the tip is a lookup key, resolved once here in the
    // language current when the bar is built.
    auto* button = new RelationshipFindActionButton(symbol, detailText(tip), parent);
    button->setObjectName(name);
    return button;
}

// The rounded search capsule behind the magnifying glass, the field and the clear button.
class SearchCapsule final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(continuousRoundedRect(QRectF(rect()), 9), palette::withOpacity(palette::primaryText(), 0.055));
        // The glass takes x 10 to 24 and is centred in height: in the capsule's 30 it starts at y
        // 8.
        Symbols::paint(painter, QRectF(10, (height() - 14) / 2.0, 14, 14), "magnifyingglass", 13, palette::secondaryText());
    }
};

class Separator final : public QWidget {
public:
    explicit Separator(QWidget* parent) : QWidget(parent) { setFixedSize(1, 18); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(rect(), palette::withOpacity(palette::primaryText(), 0.14));
    }
};

}  // namespace

DocumentContentFindBar::DocumentContentFindBar(DocumentFindCoordinator& coordinator, int focusRequestID,
                                               std::function<void()> close, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator), focusRequestID_(focusRequestID), close_(std::move(close)) {
    setObjectName("documentContentFindBar");
    setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(this);
    // The outer 10 at the sides and 16 below are what paintEvent() leaves free around the bar; the
    // 12 and 9 are padding inside it.
    column->setContentsMargins(12 + 10, 9, 12 + 10, 9 + 16);  // room for the shadow at the sides and below
    column->setSpacing(8);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    disclosure_ = iconButton("find.disclosure", "chevron.right", "markdown.find.replace", this);
    // The click changes view state alone; sync() then turns the chevron and shows or hides the
    // replacement row.
    connect(disclosure_, &QAbstractButton::clicked, this, [this] {
        showsReplacement_ = !showsReplacement_;
        sync();
    });
    row->addWidget(disclosure_);

    auto* capsule = new SearchCapsule(this);
    capsule->setFixedHeight(30);
    auto* inner = new QHBoxLayout(capsule);
    // The left margin of 30 clears the painted glass (10 + 14) and leaves a gap of 6 before the
    // text.
    inner->setContentsMargins(10 + 14 + 6, 0, 10, 0);
    inner->setSpacing(6);
    field_ = new QLineEdit(capsule);
    field_->setObjectName("documentContentFindField");
    field_->setFrame(false);
    field_->setPlaceholderText(detailText("查找内容"));
    field_->setAccessibleName(detailText("查找内容"));
    field_->setFont(uiFont(13));
    // The filter sees key presses before the line edit does, which is how Return and Escape get
    // their meaning in the bar.
    field_->installEventFilter(this);
    inner->addWidget(field_, 1);
    clear_ = iconButton("find.clear", "delete.backward", "清空搜索文字", capsule);
    // Clearing emits textChanged, so queryChanged() runs the empty search by itself. The focus
    // goes back to the field so that typing can go on.
    connect(clear_, &QAbstractButton::clicked, this, [this] {
        field_->clear();
        field_->setFocus();
    });
    inner->addWidget(clear_);
    row->addWidget(capsule, 1);

    counter_ = new QLabel(this);
    counter_->setObjectName("find.counter");
    QFont mono = uiFont(11);
    mono.setFamilies({"DejaVu Sans Mono", "monospace"});
    mono.setPixelSize(11);
    counter_->setFont(mono);
    // The minimum keeps the buttons beside a short count from shifting as its digits change.
    counter_->setMinimumWidth(40);
    counter_->setAlignment(Qt::AlignCenter);
    row->addWidget(counter_);
    previous_ = iconButton("find.previous", "chevron.left", "上一个匹配项", this);
    connect(previous_, &QAbstractButton::clicked, this, [this] { coordinator_.moveMatch(-1); });
    row->addWidget(previous_);
    next_ = iconButton("find.next", "chevron.right", "下一个匹配项", this);
    connect(next_, &QAbstractButton::clicked, this, [this] { coordinator_.moveMatch(1); });
    row->addWidget(next_);
    row->addWidget(new Separator(this));
    auto* closeButton = iconButton("find.close", "xmark", "关闭", this);
    connect(closeButton, &QAbstractButton::clicked, this, [this] {
        if (close_) close_();
    });
    row->addWidget(closeButton);
    column->addLayout(row);

    replaceRow_ = new QWidget(this);
    auto* replaceColumn = new QVBoxLayout(replaceRow_);
    replaceColumn->setContentsMargins(0, 0, 0, 0);
    replaceColumn->setSpacing(8);
    auto* replaceLine = new QHBoxLayout;
    replaceLine->setSpacing(8);
    replacement_ = new QLineEdit(replaceRow_);
    replacement_->setObjectName("markdown.find.replacement");
    replacement_->setPlaceholderText(detailText("markdown.find.replacement"));
    replacement_->setAccessibleName(detailText("markdown.find.replacement"));
    replacement_->installEventFilter(this);
    replaceLine->addWidget(replacement_, 1);
    replaceOne_ = new QPushButton(detailText("markdown.find.replace"), replaceRow_);  // the standard push button
    replaceOne_->setObjectName("find.replace");
    connect(replaceOne_, &QAbstractButton::clicked, this, [this] { replace(false); });
    replaceLine->addWidget(replaceOne_);
    replaceAll_ = new QPushButton(detailText("markdown.find.replaceAll"), replaceRow_);
    replaceAll_->setObjectName("find.replaceAll");
    connect(replaceAll_, &QAbstractButton::clicked, this, [this] { replace(true); });
    replaceLine->addWidget(replaceAll_);
    replaceColumn->addLayout(replaceLine);
    status_ = new QLabel(replaceRow_);
    status_->setObjectName("find.status");
    status_->setFont(uiFont(11));
    replaceColumn->addWidget(status_);
    column->addWidget(replaceRow_);

    applyColors();
    // Connected after all the widgets exist, because sync() touches nearly every one of them. The
    // direct call below gives the bar its first state.
    connect(field_, &QLineEdit::textChanged, this, &DocumentContentFindBar::queryChanged);
    connect(&coordinator_, &DocumentFindCoordinator::findStateChanged, this, &DocumentContentFindBar::sync);
    sync();
}

// Changes single roles in copies of the current palettes, so the other roles stay as they are. The
// counter and the status line share one secondary palette.
void DocumentContentFindBar::applyColors() {
    QPalette colors = field_->palette();
    colors.setColor(QPalette::Base, Qt::transparent);
    colors.setColor(QPalette::Text, palette::primaryText());
    colors.setColor(QPalette::PlaceholderText, palette::secondaryText());
    field_->setPalette(colors);
    QPalette secondary = counter_->palette();
    secondary.setColor(QPalette::WindowText, palette::secondaryText());
    counter_->setPalette(secondary);
    status_->setPalette(secondary);
}

// Palette events also come without a change of appearance, so the colours are set again only when
// the appearance differs from the one they were last set for.
bool DocumentContentFindBar::event(QEvent* event) {
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) &&
        coloredAppearance_ != currentAppearance()) {
        coloredAppearance_ = currentAppearance();
        applyColors();
    }
    return QWidget::event(event);
}

void DocumentContentFindBar::showEvent(QShowEvent* event) {
    // The timer is bound to this object, so a bar destroyed before it fires gets no call.
    QWidget::showEvent(event);
    // One turn of the event loop, then the field takes the focus.
    QTimer::singleShot(0, this, [this] { field_->setFocus(Qt::OtherFocusReason); });
}

// An ID already handled does nothing, so passing the same one again does not pull the focus back.
// The constructor's ID counts as handled, since showEvent() takes the focus for it.
void DocumentContentFindBar::setFocusRequestID(int id) {
    if (id == focusRequestID_) return;
    focusRequestID_ = id;
    field_->setFocus(Qt::OtherFocusReason);
}

// The coordinator's index counts from zero: index 2 of 7 matches reads "3/7", and no matches read
// "0/0".
QString DocumentContentFindBar::counterText() const {
    const int total = coordinator_.matchCount();
    return QStringLiteral("%1/%2").arg(total > 0 ? coordinator_.currentIndex() + 1 : 0).arg(total);
}

void DocumentContentFindBar::queryChanged(const QString& text) {
    // Dropped before the search, so that a sync() set off during it no longer shows the count of
    // an earlier replacement.
    replacementResult_.reset();
    coordinator_.search(text, true);
    sync();
}

void DocumentContentFindBar::replace(bool all) {
    replacementResult_ = coordinator_.replace(replacement_->text(), all);
    // Needed even if the coordinator signals a change during the call: that sync() would run
    // before the new result is stored.
    sync();
}

// Can be called at any time and any number of times, as it sets everything from current values. An
// open disclosure is remembered while the view does not support replacement, so the row returns
// once a view does.
void DocumentContentFindBar::sync() {
    const bool hasQuery = !field_->text().isEmpty();
    const bool supports = coordinator_.supportsReplacement();
    disclosure_->setVisible(supports);
    disclosure_->setSymbol(showsReplacement_ ? "chevron.down" : "chevron.right");
    clear_->setVisible(hasQuery);
    counter_->setVisible(hasQuery);
    counter_->setText(counterText());
    previous_->setEnabled(coordinator_.matchCount() >= 1);
    next_->setEnabled(coordinator_.matchCount() >= 1);
    replaceRow_->setVisible(supports && showsReplacement_);
    replaceOne_->setEnabled(coordinator_.replaceableCount() > 0);
    replaceAll_->setEnabled(coordinator_.replaceableCount() > 0);
    // The test is for a stored result, not for its value: a stored 0 still shows the count text,
    // and no result shows the scope text.
    status_->setText(replacementResult_ ? detailTemplate("markdown.find.replaced", {std::to_string(*replacementResult_)})
                                        : detailText("markdown.find.scope"));
    // Showing or hiding the replacement row changes the height the bar needs.
    if (parentWidget()) adjustSize();
}

QSize DocumentContentFindBar::sizeHint() const {
    // The search field takes what the row leaves: the bar is 450 wide (and its shadow's room) wherever the
    // content has the room; the layout narrows it otherwise.
    QSize hint = QWidget::sizeHint();
    // Gives 470 in all; the height stays what the layout asks for.
    hint.setWidth(450 + 2 * 10);
    return hint;
}

// Installed on both line edits. Escape closes from either; Return and the keypad's Enter are taken
// in the search field alone and pass through in the replacement field. Returning true keeps the
// key from the line edit.
bool DocumentContentFindBar::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape) {
            if (close_) close_();
            return true;
        }
        if (watched == field_ && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            coordinator_.moveMatch(1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Catches Escape when the focus is on a button, whose unhandled keys travel up to the bar.
// Returning without the base call leaves the event accepted, so it goes no further up.
void DocumentContentFindBar::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (close_) close_();
        return;
    }
    QWidget::keyPressEvent(event);
}

void DocumentContentFindBar::paintEvent(QPaintEvent*) {
    // The bar's fill: square top, continuous bottom corners of 16, a soft shadow 5 below.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A widget 470 wide gives a bar of 450; the rest is for the shadow.
    const QRectF bar = QRectF(rect()).adjusted(10, 0, -10, -16);
    // Square on top, continuous corners below.
    auto shape = [](const QRectF& r, double radius) { return continuousRoundedRect(r, CornerRadii{0, 0, radius, radius}); };
    // Five layers from the widest to the narrowest, each with more alpha: step 10 reaches 5 out at
    // the sides and 10 below with alpha 1, step 2 reaches 1 and 6 with alpha 11. They overlap, so
    // the shadow thickens towards the bar, and they stay inside the room of 10 and 16.
    for (int step = 10; step > 0; step -= 2)
        painter.fillPath(shape(bar.adjusted(-step / 2.0, 0, step / 2.0, step / 2.0 + 5), 16 + step / 2.0),
                         QColor(0, 0, 0, int(0.15 * 255 * (11 - step) / 30.0)));
    // The kit's floating glass, its border inside the shape.
    paintGlass(painter, shape(bar, 16), palette::themePanelSurfaceColor(), GlassRole::floating);
}

}  // namespace tessaril::ui
