#include "ui/previews/PreviewCommon.hpp"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QVBoxLayout>

#include <cstdlib>

#include "localization/L10n.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/LoadingOverlay.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/ZoomControls.hpp"

namespace tessaril::ui::previews {

// The caller keeps `remainder` between events, so small touchpad deltas add up to a notch and a
// turn back first cancels what was saved. With remainder 50, delta 200 and zoom 1.0, the sum 250
// gives two steps up, to 1.5, and leaves 10. Each further step starts from the previous result,
// not from `zoom`. A whole notch at a limit still yields a value.
std::optional<double> wheelZoomStep(int& remainder, int angleDelta, double zoom) {
    remainder += angleDelta;
    std::optional<double> wanted;
    while (std::abs(remainder) >= 120) {
        const bool in = remainder > 0;
        remainder -= in ? 120 : -120;
        wanted = in ? zoomStepUp(wanted.value_or(zoom), {0.5, 4.0}) : zoomStepDown(wanted.value_or(zoom), {0.5, 4.0});
    }
    return wanted;
}

QString previewText(const std::string& key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}

void openWithDefaultApplication(const std::filesystem::path& url) {
    // The path travels as one argument with no shell in between, so spaces and quotes need no
    // escaping. Only a failure to launch is noticed here; what xdg-open does afterwards is not
    // reported back.
    if (!QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(url.string())}))
        qWarning("Tessaril: xdg-open could not be started");
}

namespace {

class ChromeBackdrop : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), palette::themeChromeColor()); }
};

}  // namespace

KitButton* makeOpenDefaultButton(const QString& objectName, const std::filesystem::path& url, QWidget* parent) {
    auto* button = new KitButton(ButtonStyle::secondary, QString(), parent);
    button->setObjectName(objectName);
    // The button is created with an empty title, and this callback is the only place that fills
    // it.
    retranslateOnLanguageChange(button, [button] { button->setText(previewText("用默认应用打开")); });
    // The path is captured by value, because the caller's reference may be gone by the time of a
    // click.
    QObject::connect(button, &QAbstractButton::clicked, button, [url] { openWithDefaultApplication(url); });
    return button;
}

QWidget* makePreviewProgress(const QString& label, QWidget* parent) {
    auto* backdrop = new ChromeBackdrop(parent);
    backdrop->setObjectName("preview.progress");
    backdrop->setAccessibleName(label);
    auto* layout = new QVBoxLayout(backdrop);
    layout->addStretch();
    auto* panel = new LoadingIndicatorPanel(label, backdrop);
    layout->addWidget(panel, 0, Qt::AlignCenter);
    layout->addStretch();
    return backdrop;
}

QWidget* makeLocalizedPreviewProgress(const std::string& key, QWidget* parent) {
    QWidget* backdrop = makePreviewProgress(previewText(key), parent);
    // The panel is a child of the backdrop, so the captured pointer stays good as long as the
    // backdrop keeps it.
    auto* panel = backdrop->findChild<LoadingIndicatorPanel*>();
    retranslateOnLanguageChange(backdrop, [backdrop, panel, key] {
        backdrop->setAccessibleName(previewText(key));
        if (panel) panel->setTitle(previewText(key));
    });
    return backdrop;
}

PreviewFailureView::PreviewFailureView(const QString& objectName, const QString& title, const QString& description,
                                       const std::filesystem::path& url, QWidget* parent, std::string symbol)
    : QWidget(parent), title_(title), description_(description), symbol_(std::move(symbol)) {
    setObjectName(objectName);
    setAccessibleName(title);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    // Reserves the space in which paintEvent draws the symbol and the words, so the button lands
    // below them. These heights belong together with the offsets 40 and 60 there: changing one
    // side alone makes the button overlap the text or drift from it.
    layout->addSpacing(description.isEmpty() ? 96 : 130);
    layout->addWidget(makeOpenDefaultButton(objectName + ".openDefault", url, this), 0, Qt::AlignHCenter);
    layout->addStretch();
}

PreviewFailureView::PreviewFailureView(const QString& objectName, TitleKey title, const QString& description,
                                       const std::filesystem::path& url, QWidget* parent, std::string symbol)
    : PreviewFailureView(objectName, previewText(title.key), description, url, parent, std::move(symbol)) {
    // The delegated constructor has already read the key when this body moves it into the
    // callback. The title is painted rather than held by a label, so a new text needs an explicit
    // repaint.
    retranslateOnLanguageChange(this, [this, key = std::move(title.key)] {
        title_ = previewText(key);
        setAccessibleName(title_);
        update();
    });
}

void PreviewFailureView::setSymbol(std::string symbol) {
    symbol_ = std::move(symbol);
    update();
}

void PreviewFailureView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), palette::themeChromeColor());
    // The top of the title; everything else is placed relative to it. In a view 400 high with a
    // description it is 140, so the symbol spans 88 to 132, the title 140 to 164 and the
    // description 170 to 214.
    const int centreY = height() / 2 - (description_.isEmpty() ? 40 : 60);
    // A name the symbol set does not know falls back to the framed mark, just as an empty one
    // does.
    if (!symbol_.empty() && Symbols::exists(symbol_)) {
        Symbols::paint(painter, QRectF(width() / 2.0 - 22, centreY - 52, 44, 44), symbol_, 44, palette::secondaryText());
    } else {
        // A framed picture with an exclamation mark: the empty-state symbol.
        const QRectF symbol(width() / 2.0 - 22, centreY - 48, 44, 36);
        painter.setPen(QPen(palette::secondaryText(), 2));
        painter.drawRoundedRect(symbol, 5, 5);
        painter.setFont(uiFont(18, QFont::Bold));
        painter.drawText(symbol, Qt::AlignCenter, QStringLiteral("!"));
    }
    painter.setPen(palette::primaryText());
    painter.setFont(uiFont(15, QFont::DemiBold));
    painter.drawText(QRect(20, centreY, width() - 40, 24), Qt::AlignCenter, title_);
    if (!description_.isEmpty()) {
        painter.setPen(palette::secondaryText());
        painter.setFont(uiFont(12));
        painter.drawText(QRect(40, centreY + 30, width() - 80, 44), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                         description_);
    }
}

PreviewMessageView::PreviewMessageView(const QString& objectName, const QString& message, const std::filesystem::path& url,
                                       Look look, QWidget* parent)
    : QWidget(parent), look_(std::move(look)) {
    setObjectName(objectName);
    setAccessibleName(message);
    // Set only when a ground is given, since the attribute promises Qt that paintEvent covers
    // every pixel. Without a ground nothing is filled, and the promise would leave stale pixels
    // behind the text.
    if (look_.ground) setAttribute(Qt::WA_OpaquePaintEvent);
    auto* layout = new QVBoxLayout(this);
    if (look_.margin) layout->setContentsMargins(*look_.margin, *look_.margin, *look_.margin, *look_.margin);
    layout->setSpacing(12);
    layout->addStretch();
    message_ = new QLabel(this);
    message_->setObjectName(objectName + ".message");
    message_->setTextFormat(Qt::PlainText);
    message_->setText(message);
    message_->setWordWrap(true);
    message_->setAlignment(Qt::AlignCenter);
    applyColours();
    layout->addWidget(message_);
    layout->addWidget(makeOpenDefaultButton(objectName + ".openDefault", url, this), 0, Qt::AlignHCenter);
    layout->addStretch();
}

PreviewMessageView::PreviewMessageView(const QString& objectName, MessageKey message, const std::filesystem::path& url,
                                       Look look, QWidget* parent)
    : PreviewMessageView(objectName, previewText(message.key), url, std::move(look), parent) {
    retranslateOnLanguageChange(message_, [this, key = std::move(message.key)] {
        message_->setText(previewText(key));
        setAccessibleName(message_->text());
    });
}

void PreviewMessageView::paintEvent(QPaintEvent*) {
    if (!look_.ground) return;
    QPainter painter(this);
    painter.fillRect(rect(), look_.ground());
}

void PreviewMessageView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) applyColours();
}

// The label keeps a palette of its own, so an appearance switch reaches it only through this view.
void PreviewMessageView::applyColours() {
    // `textColour` is called without a check, already during construction, so each Look must
    // provide it; `ground` and `margin` may be left out.
    const QColor colour = look_.textColour();
    QPalette colours = message_->palette();
    // An unchanged colour ends here, which spares the label a needless palette change.
    if (colours.color(QPalette::WindowText) == colour) return;
    colours.setColor(QPalette::WindowText, colour);
    message_->setPalette(colours);
}

}  // namespace tessaril::ui::previews
