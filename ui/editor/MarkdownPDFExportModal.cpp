/*
 * Builds the dialog that exports a note to PDF: a painted page preview on one side, the export
 * settings on the other, and the layer registration that puts it over the main window. A change to
 * a control is gathered into one options value, handed to the model for rendering, and the model's
 * change signal brings the result back into the widgets. The dialog keeps the options the user
 * wants and compares them with the options last rendered; that comparison decides whether the
 * preview is dimmed and whether Export is enabled. Closing never deletes a widget here: it clears
 * the request in the shell state, which the registered layer tests. Language and appearance
 * switches are handled in place, by walking the labels and reading the properties stored on them.
 */
#include "ui/editor/MarkdownPDFExportModal.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QSaveFile>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "app/shell/AppShellState.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/MarkdownSaveStatusView.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/SegmentedPicker.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/StandardModalContent.hpp"
#include "ui/window/StandardModalOverlay.hpp"

namespace tessaril::ui::editor {

namespace {

// The text is resolved for the language current at the moment of the call and does not follow a
// later switch, which is why the dialog has to fetch its texts again in retranslate().
QString l10n(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

// The colour a label of the dialog is drawn in, looked up again whenever the appearance changes.
enum class Ink { primary, secondary, red };
// Holds an Ink as an int on the label itself. recolour() finds labels by this property, so a label
// without it keeps whatever palette it has.
constexpr const char* kInkProperty = "tessaril.pdfInk";

QColor inkColour(Ink ink) {
    switch (ink) {
    case Ink::primary: return palette::primaryText();
    case Ink::secondary: return palette::secondaryText();
    case Ink::red: return palette::red();
    }
    // Reached only by a value outside the enum, which the cast from a stored int in recolour()
    // makes possible.
    return palette::primaryText();
}

// Changes a copy of the label's own palette, so its other colour roles stay as they were.
// WindowText is the role a QLabel draws its text with.
void paintInk(QLabel* shown, Ink ink) {
    QPalette colours = shown->palette();
    colours.setColor(QPalette::WindowText, inkColour(ink));
    shown->setPalette(colours);
}

// Paints the label at once and also records its ink, so that recolour() can repeat the choice
// later. The parent owns the result.
QLabel* label(const QString& text, double size, QFont::Weight weight, Ink ink, QWidget* parent) {
    auto* shown = new QLabel(text, parent);
    shown->setFont(uiFont(size, weight));
    shown->setProperty(kInkProperty, int(ink));
    paintInk(shown, ink);
    return shown;
}

// The key of a label's text, looked up again whenever the interface language changes.
constexpr const char* kTextKeyProperty = "tessaril.pdfTextKey";

// For fixed texts only. A label whose text is composed from values must not carry a key, since
// retranslate() would overwrite that text with the plain translation.
QLabel* keyedLabel(const char* key, double size, QFont::Weight weight, Ink ink, QWidget* parent) {
    QLabel* shown = label(l10n(key), size, weight, ink, parent);
    shown->setProperty(kTextKeyProperty, QByteArray(key));
    return shown;
}

// The text of a check box, wrapping over as many lines as it needs; a click on it toggles the box.
class CheckBoxCaption final : public QLabel {
public:
    // Plain text format keeps QLabel from reading characters of a translation as markup.
    CheckBoxCaption(const QString& text, QCheckBox* box, QWidget* parent) : QLabel(text, parent), box_(box) {
        setWordWrap(true);
        setTextFormat(Qt::PlainText);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // Acts on release, and only if the pointer is still inside, so a press can be abandoned by
        // dragging away as on a real button. Going through click() makes the box emit toggled,
        // which leads to readSettings() like a click on the box itself.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && box_->isEnabled())
            box_->click();
        QLabel::mouseReleaseEvent(event);
    }

private:
    // Not owned; the box and this caption are both children of the settings widget.
    QCheckBox* box_;
};

// The hairline between the preview and the settings, in the system separator colour of the appearance now.
class SettingsDivider final : public QWidget {
public:
    explicit SettingsDivider(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("markdown.pdf.divider"));
        setFixedWidth(1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }

protected:
    // The colour is fetched at each paint, so an appearance change needs a repaint here and no
    // stored state.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), palette::separatorColor()); }
};

// One section of the settings: its title, then its control.
QVBoxLayout* section(QVBoxLayout* column, const char* titleKey, QWidget* parent) {
    // The new layout is added to the column, which takes ownership. A null titleKey gives an
    // untitled section, for callers that build their own heading row or need none.
    auto* box = new QVBoxLayout;
    box->setSpacing(8);
    if (titleKey) box->addWidget(keyedLabel(titleKey, 14, QFont::Medium, Ink::primary, parent));
    column->addLayout(box);
    return box;
}

// Paired by index with kMarginKeys, so both arrays must be changed together. The values are those
// of allowedMarginsMM, in menu order. The first entry is the default of MarkdownPDFOptions and
// also the one setOptions() falls back to.
const int kMargins[] = {20, 10, 0};
const char* const kMarginKeys[] = {"markdown.pdf.marginStandard", "markdown.pdf.marginNarrow", "markdown.pdf.marginNone"};

}  // namespace

// MARK: Preview area

MarkdownPDFPreviewArea::MarkdownPDFPreviewArea(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("markdown.pdf.preview"));
    setMinimumSize(280, 300);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// A null image is accepted: pageRect() is then empty and only the background is painted.
void MarkdownPDFPreviewArea::setPreview(const QImage& preview, bool stale) {
    preview_ = preview;
    stale_ = stale;
    update();
}

// The page is fitted into the area less 18 on each side, keeping its proportions and growing as
// well as shrinking. For example, an area of 436 × 336 leaves a field of 400 × 300; a 300 × 400
// page becomes 225 × 300 and starts at x = 18 + (400 − 225) / 2 = 105.5, y = 18.
QRectF MarkdownPDFPreviewArea::pageRect() const {
    if (preview_.isNull()) return {};
    const QRectF field = QRectF(rect()).adjusted(18, 18, -18, -18);
    // Image pixels divided by the device pixel ratio give the size in the widget's own units.
    const QSizeF page = QSizeF(preview_.size()) / preview_.devicePixelRatio();
    const QSizeF fitted = page.scaled(field.size(), Qt::KeepAspectRatio);
    return QRectF(field.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
}

void MarkdownPDFPreviewArea::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The clip comes before the fill so that the background gets the rounded corners as well.
    painter.setClipPath(continuousRoundedRect(QRectF(rect()), 8));
    painter.fillRect(rect(), palette::themePanelSurfaceColor());
    const QRectF page = pageRect();
    if (page.isEmpty()) return;
    // Set before the shadow and the page are drawn, so both fade together while the preview no
    // longer matches the settings. The background above is already painted at full strength.
    painter.setOpacity(stale_ ? 0.45 : 1.0);
    // A soft shadow two points below the page.
    for (int step = 4; step >= 1; --step)
        painter.fillRect(page.translated(0, 2).adjusted(-step, -step, step, step), QColor(0, 0, 0, int(0.12 * 255 / 4)));
    // Drawn last because the shadow's rectangles are filled and also cover the page's own area.
    // Each of the four has alpha int(7.65) = 7, and they overlap more towards the page, so the
    // shadow is densest at its edge.
    painter.drawImage(page, preview_);
}

// MARK: Page buttons

MarkdownPDFPageButton::MarkdownPDFPageButton(const QString& symbol, const QString& title, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol) {
    // The object name follows from the symbol: chevron.left is the previous button, and any other
    // symbol is named as the next one.
    setObjectName(symbol == u"chevron.left" ? QStringLiteral("markdown.pdf.previous") : QStringLiteral("markdown.pdf.next"));
    setFixedSize(32, 28);
    setToolTip(title);
    setAccessibleName(title);
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void MarkdownPDFPageButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The opacity holds for everything painted after it, so a disabled button fades as a whole.
    if (!isEnabled()) painter.setOpacity(0.35);
    // The enabled test is needed in addition to hovered_: the button can become disabled under a
    // resting pointer, for instance on reaching the last page.
    if (hovered_ && isEnabled()) {
        painter.fillPath(continuousRoundedRect(QRectF(rect()), 7), palette::withOpacity(palette::primaryText(), 0.09));
    }
    // The outline is inset by 1 because half of its 1.5 pen width falls outside the path and would
    // otherwise be cut off at the widget's edge.
    if (hasFocus()) {
        painter.setPen(QPen(palette::accent(), 1.5));
        painter.drawPath(continuousRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 7));
    }
    // Medium weight: the set's stroke a little heavier.
    Symbols::paint(painter, QRectF(rect()), symbol_.toStdString(), 13, palette::primaryText(), 2.4);
}

// The background depends on hovered_, so a change of it has to request the repaint itself.
void MarkdownPDFPageButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void MarkdownPDFPageButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// MARK: Dialog

QString MarkdownPDFExportModal::paperLabel(MarkdownPDFOptions::Paper paper, bool landscape) {
    using Paper = MarkdownPDFOptions::Paper;
    // Sizes are kept here in millimetres for the label only; the page geometry comes from the
    // options in points.
    std::pair<double, double> mm;
    switch (paper) {
    case Paper::a5: mm = {148, 210}; break;
    case Paper::letter: mm = {215.9, 279.4}; break;
    case Paper::a4: mm = {210, 297}; break;
    case Paper::a3: mm = {297, 420}; break;
    }
    // Landscape swaps the two figures, so A4 reads 297 × 210 instead of 210 × 297.
    if (landscape) std::swap(mm.first, mm.second);
    // The 'g' format drops trailing zeros: 210 stays "210" while letter gives "215.9".
    return MarkdownPDFOptions::localizedName(paper) + QStringLiteral(" (") + QString::number(mm.first, 'g') +
           QStringLiteral(" × ") + QString::number(mm.second, 'g') + QStringLiteral(" mm)");
}

// The request is moved into the model, a child object of the dialog, and must be read back through
// model_->request() from here on. The body builds the widgets first, then connects the settings,
// and last applies the default options, which starts the first rendering.
MarkdownPDFExportModal::MarkdownPDFExportModal(AppShellState& shell, MarkdownPDFExportRequest request, QWidget* parent)
    : QWidget(parent), shell_(shell), model_(new MarkdownPDFExportModel(std::move(request), this)) {
    setObjectName(QStringLiteral("markdown.pdf.modal"));
    // Header: the title and the note's name, the close button.
    auto* headerPart = new QWidget(this);
    auto* header = new QHBoxLayout(headerPart);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(12);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(keyedLabel("markdown.pdf.title", 19, QFont::DemiBold, Ink::primary, this));
    auto* name = label(QString(), 12, QFont::Normal, Ink::secondary, this);
    name->setObjectName(QStringLiteral("markdown.pdf.name"));
    // The name is cut in the middle to at most 420 wide, keeping its beginning and its end
    // readable; the tooltip carries it in full.
    name->setText(name->fontMetrics().elidedText(QString::fromStdString(model_->request().name), Qt::ElideMiddle, 420));
    name->setToolTip(QString::fromStdString(model_->request().name));
    titles->addWidget(name);
    header->addLayout(titles);
    header->addStretch(1);
    close_ = makeModalCloseButton(l10n("关闭"), this);
    // Gives the button a place in the keyboard's tab order.
    close_->setFocusPolicy(Qt::StrongFocus);
    connect(close_, &QAbstractButton::clicked, this, &MarkdownPDFExportModal::dismiss);
    header->addWidget(close_, 0, Qt::AlignTop);

    // Content: the preview column, a divider and the settings column.
    auto* contentPart = new QWidget(this);
    auto* content = new QHBoxLayout(contentPart);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(20);
    auto* previewColumn = new QVBoxLayout;
    previewColumn->setSpacing(12);
    auto* infoRow = new QHBoxLayout;
    info_ = label(QString(), 12, QFont::Normal, Ink::secondary, this);
    info_->setObjectName(QStringLiteral("markdown.pdf.info"));
    fit_ = keyedLabel("markdown.pdf.fitPage", 12, QFont::Normal, Ink::secondary, this);
    infoRow->addWidget(info_);
    infoRow->addStretch(1);
    infoRow->addWidget(fit_);
    previewColumn->addLayout(infoRow);

    preview_ = new MarkdownPDFPreviewArea(this);
    // The busy and error widgets live in a layout inside the preview area and therefore float over
    // the painted page. refresh() shows the busy one only when there is no error, so the two never
    // appear together.
    auto* overlays = new QVBoxLayout(preview_);
    overlays->setContentsMargins(24, 24, 24, 24);
    busy_ = new QWidget(preview_);
    busy_->setObjectName(QStringLiteral("markdown.pdf.busy"));
    auto* busyColumn = new QVBoxLayout(busy_);
    busyColumn->setSpacing(10);
    busyColumn->addWidget(new BusySpinner(busy_), 0, Qt::AlignHCenter);
    busyColumn->addWidget(keyedLabel("markdown.pdf.updating", 12, QFont::Normal, Ink::secondary, busy_), 0,
                          Qt::AlignHCenter);
    errorPanel_ = new QWidget(preview_);
    errorPanel_->setObjectName(QStringLiteral("markdown.pdf.errorPanel"));
    auto* errorColumn = new QVBoxLayout(errorPanel_);
    errorColumn->setSpacing(14);
    warning_ = new QLabel(errorPanel_);
    warning_->setObjectName(QStringLiteral("markdown.pdf.warning"));
    auto* warning = warning_;
    errorColumn->addWidget(warning, 0, Qt::AlignHCenter);
    errorText_ = label(QString(), 14, QFont::Normal, Ink::primary, errorPanel_);
    errorText_->setObjectName(QStringLiteral("markdown.pdf.error"));
    errorText_->setWordWrap(true);
    errorText_->setAlignment(Qt::AlignCenter);
    errorColumn->addWidget(errorText_);
    // The title is set again by key in retranslate(), as a button carries no text key property.
    retry_ = makeModalActionButton(l10n("markdown.pdf.retry"), false, errorPanel_);
    retry_->setObjectName(QStringLiteral("markdown.pdf.retry"));
    connect(retry_, &QAbstractButton::clicked, this, &MarkdownPDFExportModal::retry);
    errorColumn->addWidget(retry_, 0, Qt::AlignHCenter);
    overlays->addStretch(1);
    overlays->addWidget(busy_, 0, Qt::AlignCenter);
    overlays->addWidget(errorPanel_);  // across the page area, so that a long message wraps within it
    overlays->addStretch(1);
    previewColumn->addWidget(preview_, 1);

    auto* navigation = new QHBoxLayout;
    navigation->setSpacing(14);
    previous_ = new MarkdownPDFPageButton(QStringLiteral("chevron.left"), l10n("markdown.pdf.previous"), this);
    next_ = new MarkdownPDFPageButton(QStringLiteral("chevron.right"), l10n("markdown.pdf.next"), this);
    // No range check is made here; refresh() disables each button at its end of the document and
    // while the preview is stale.
    connect(previous_, &QAbstractButton::clicked, this, [this] { model_->movePage(-1); });
    connect(next_, &QAbstractButton::clicked, this, [this] { model_->movePage(1); });
    pageCount_ = label(QString(), 12, QFont::Normal, Ink::primary, this);
    pageCount_->setObjectName(QStringLiteral("markdown.pdf.pageCount"));
    // Counts and percentages change in place: digits of one width.
    const QFont digits = withMonospacedDigits(pageCount_->font());
    pageCount_->setFont(digits);
    // A minimum width keeps the two arrow buttons from shifting as the numbers gain or lose
    // digits.
    pageCount_->setMinimumWidth(110);
    pageCount_->setAlignment(Qt::AlignCenter);
    navigation->addStretch(1);
    navigation->addWidget(previous_);
    navigation->addWidget(pageCount_);
    navigation->addWidget(next_);
    navigation->addStretch(1);
    previewColumn->addLayout(navigation);
    content->addLayout(previewColumn, 1);

    content->addWidget(new SettingsDivider(this));

    // Settings: paper, orientation, margins, scale and the title line; Reset under them.
    auto* settings = new QVBoxLayout;
    settings->setSpacing(0);
    // The dialog shrinks with the window, so the settings scroll vertically when they do not fit,
    // while Reset stays visible below the scroll area.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("markdown.pdf.settings"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // With no horizontal bar, anything wider than the column would be out of reach; long texts in
    // it therefore have to wrap.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // One parent for the settings controls, so that refresh() can disable them together during a
    // save.
    sections_ = new QWidget(scroll);
    sections_->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(sections_);
    column->setContentsMargins(0, 4, 8, 4);
    column->setSpacing(18);

    paper_ = new QComboBox(sections_);
    paper_->setObjectName(QStringLiteral("markdown.pdf.paper"));
    paper_->setAccessibleName(l10n("markdown.pdf.paper"));
    // The items begin without text; relabelPapers() fills it in at the end of construction, since
    // it depends on the orientation. The raw value stored as data is what readSettings() reads,
    // and the item order must stay that of allPapers(), which setOptions() and relabelPapers()
    // index by.
    for (const auto paper : MarkdownPDFOptions::allPapers()) paper_->addItem(QString(), MarkdownPDFOptions::rawValue(paper));
    section(column, "markdown.pdf.paper", sections_)->addWidget(paper_, 0, Qt::AlignLeft);

    orientation_ = new AppSegmentedPicker({l10n("markdown.pdf.portrait"), l10n("markdown.pdf.landscape")}, sections_);
    orientation_->setObjectName(QStringLiteral("markdown.pdf.orientation"));
    orientation_->setAccessibleName(l10n("markdown.pdf.orientation"));
    section(column, "markdown.pdf.orientation", sections_)->addWidget(orientation_);

    margins_ = new QComboBox(sections_);
    margins_->setObjectName(QStringLiteral("markdown.pdf.margins"));
    margins_->setAccessibleName(l10n("markdown.pdf.margins"));
    // The margin in millimetres is stored as item data, so reading the setting does not depend on
    // the translated text.
    for (std::size_t i = 0; i < std::size(kMargins); ++i) margins_->addItem(l10n(kMarginKeys[i]), kMargins[i]);
    section(column, "markdown.pdf.margins", sections_)->addWidget(margins_, 0, Qt::AlignLeft);

    // No title key, because this heading shares its row with the current percentage.
    auto* scaleBox = section(column, nullptr, sections_);
    auto* scaleTitle = new QHBoxLayout;
    scaleTitle->addWidget(keyedLabel("markdown.pdf.scale", 14, QFont::Medium, Ink::primary, sections_));
    scaleTitle->addStretch(1);
    scaleValue_ = label(QString(), 12, QFont::Normal, Ink::primary, sections_);
    scaleValue_->setObjectName(QStringLiteral("markdown.pdf.scaleValue"));
    scaleValue_->setFont(digits);
    scaleTitle->addWidget(scaleValue_);
    scaleBox->addLayout(scaleTitle);
    scale_ = new QSlider(Qt::Horizontal, sections_);
    scale_->setObjectName(QStringLiteral("markdown.pdf.scale"));
    scale_->setAccessibleName(l10n("markdown.pdf.scale"));
    scale_->setRange(10, 30);  // steps of 5 %: 50 … 150
    // A page step of 2 moves the scale by 10 %.
    scale_->setPageStep(2);
    scaleBox->addWidget(scale_);

    auto* titleBox = section(column, nullptr, sections_);
    titleBox->setContentsMargins(0, 5, 0, 0);
    // The box's text wraps within the column instead of widening it: a Qt check box keeps its text on one line.
    title_ = new QCheckBox(sections_);
    title_->setObjectName(QStringLiteral("markdown.pdf.addTitle"));
    title_->setAccessibleName(l10n("markdown.pdf.addTitle"));
    auto* titleText = new CheckBoxCaption(l10n("markdown.pdf.addTitle"), title_, sections_);
    titleText->setObjectName(QStringLiteral("markdown.pdf.addTitleText"));
    titleText->setFont(title_->font());
    // This caption is not made by keyedLabel(), so its ink and text key are set by hand; the
    // colour itself is applied by recolour() at the end of the constructor.
    titleText->setProperty(kInkProperty, int(Ink::primary));
    titleText->setProperty(kTextKeyProperty, QByteArray("markdown.pdf.addTitle"));
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    titleRow->addWidget(title_, 0, Qt::AlignTop);
    titleRow->addWidget(titleText, 1);
    titleBox->addLayout(titleRow);
    auto* hint = keyedLabel("markdown.pdf.titleHint", 12, QFont::Normal, Ink::secondary, sections_);
    hint->setObjectName(QStringLiteral("markdown.pdf.titleHint"));
    hint->setWordWrap(true);
    titleBox->addWidget(hint);
    column->addStretch(1);
    scroll->setWidget(sections_);
    settings->addWidget(scroll, 1);
    auto* resetButton = new KitButton(ButtonStyle::hoverLink, l10n("markdown.pdf.resetDefaults"), this);
    resetButton->setObjectName(QStringLiteral("markdown.pdf.resetDefaults"));
    resetButton->setFont(uiFont(12));
    resetButton->setCursor(Qt::ArrowCursor);
    resetButton->setFocusPolicy(Qt::StrongFocus);
    reset_ = resetButton;
    connect(reset_, &QAbstractButton::clicked, this, &MarkdownPDFExportModal::resetOptions);
    settings->addSpacing(12);
    settings->addWidget(reset_, 0, Qt::AlignLeft);
    settings->addSpacing(4);
    auto* settingsHolder = new QWidget(this);
    // The fixed width leaves all extra room to the preview column, which has the stretch.
    settingsHolder->setFixedWidth(220);
    settingsHolder->setLayout(settings);
    settings->setContentsMargins(0, 0, 0, 0);
    content->addWidget(settingsHolder);

    // Footer: the save failure, Cancel and Export.
    auto* footerPart = new QWidget(this);
    auto* footer = new QVBoxLayout(footerPart);
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(10);
    // Starts empty; refresh() shows it only while the model reports a save error.
    saveError_ = label(QString(), 12, QFont::Normal, Ink::red, this);
    saveError_->setObjectName(QStringLiteral("markdown.pdf.saveError"));
    saveError_->setWordWrap(true);
    footer->addWidget(saveError_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    cancel_ = makeModalActionButton(l10n("取消"), false, this);
    cancel_->setObjectName(QStringLiteral("markdown.pdf.cancel"));
    export_ = makeModalActionButton(l10n("markdown.pdf.export"), true, this);
    export_->setObjectName(QStringLiteral("markdown.pdf.export"));
    for (QAbstractButton* button : {cancel_, export_}) button->setFocusPolicy(Qt::StrongFocus);
    connect(cancel_, &QAbstractButton::clicked, this, &MarkdownPDFExportModal::dismiss);
    connect(export_, &QAbstractButton::clicked, this, &MarkdownPDFExportModal::exportPDF);
    buttons->addWidget(cancel_);
    buttons->addWidget(export_);
    footer->addLayout(buttons);
    // The shared modal layout holds the three parts.
    auto* whole = new QVBoxLayout(this);
    whole->setContentsMargins(0, 0, 0, 0);
    whole->setSpacing(0);
    whole->addWidget(makeStandardModalContent(headerPart, contentPart, footerPart, this));

    // The settings are connected only after they are all built and filled. Adding the first item
    // to an empty combo box already changes its current index, and readSettings() would then run
    // before the other controls exist.
    connect(paper_, &QComboBox::currentIndexChanged, this, &MarkdownPDFExportModal::readSettings);
    connect(orientation_, &AppSegmentedPicker::selectionChosen, this, [this](int index) {
        // readSettings() takes the orientation from the picker's selection, so the chosen index
        // has to be set first.
        orientation_->setSelection(index);
        readSettings();
    });
    connect(margins_, &QComboBox::currentIndexChanged, this, &MarkdownPDFExportModal::readSettings);
    connect(scale_, &QSlider::valueChanged, this, &MarkdownPDFExportModal::readSettings);
    connect(title_, &QCheckBox::toggled, this, &MarkdownPDFExportModal::readSettings);
    connect(model_, &MarkdownPDFExportModel::changed, this, &MarkdownPDFExportModal::refresh);

    // Needed even though most labels are already coloured: it paints the title caption and creates
    // the warning pixmap.
    recolour();
    // Unlike readSettings(), setOptions() does not compare with the current options, so the first
    // rendering starts even though the defaults equal what a fresh options value holds.
    setOptions(MarkdownPDFOptions());
    // The dialog stays open across a switch of the interface language.
    retranslateOnLanguageChange(this, [this] { retranslate(); });
}

// Renews the texts in three ways: keyed labels by their property, buttons and controls one by one,
// and composed texts through relabelPapers() and refresh(). A new control needs to be covered by
// one of them, or it keeps its old language.
void MarkdownPDFExportModal::retranslate() {
    for (QLabel* shown : findChildren<QLabel*>()) {
        const QVariant key = shown->property(kTextKeyProperty);
        // Labels without a key, such as the note's name, are passed over.
        if (key.isValid()) shown->setText(l10n(key.toByteArray().constData()));
    }
    close_->setAccessibleName(l10n("关闭"));
    for (const auto& [button, key] : {std::pair{previous_, "markdown.pdf.previous"}, std::pair{next_, "markdown.pdf.next"}}) {
        button->setToolTip(l10n(key));
        button->setAccessibleName(l10n(key));
    }
    paper_->setAccessibleName(l10n("markdown.pdf.paper"));
    orientation_->setTitles({l10n("markdown.pdf.portrait"), l10n("markdown.pdf.landscape")});
    orientation_->setAccessibleName(l10n("markdown.pdf.orientation"));
    margins_->setAccessibleName(l10n("markdown.pdf.margins"));
    // Only the item texts change; index and data stay, so the chosen margin is kept and no
    // rendering is started.
    for (int i = 0; i < margins_->count() && i < int(std::size(kMarginKeys)); ++i) margins_->setItemText(i, l10n(kMarginKeys[i]));
    scale_->setAccessibleName(l10n("markdown.pdf.scale"));
    title_->setAccessibleName(l10n("markdown.pdf.addTitle"));
    reset_->setText(l10n("markdown.pdf.resetDefaults"));
    // The link's width depends on its text, so the layout is told to measure it again.
    reset_->updateGeometry();
    setModalActionButtonTitle(retry_, l10n("markdown.pdf.retry"));
    setModalActionButtonTitle(cancel_, l10n("取消"));
    setModalActionButtonTitle(export_, l10n("markdown.pdf.export"));
    relabelPapers();
    refresh();
}

// The labels, the warning symbol and the hairline in the colours of the appearance now: the dialog stays
// open across a switch between light and dark.
void MarkdownPDFExportModal::recolour() {
    // The new palettes go to the child labels, so the resulting palette events reach them and not
    // the dialog; changeEvent() does not call itself again through this.
    for (QLabel* shown : findChildren<QLabel*>()) {
        const QVariant ink = shown->property(kInkProperty);
        if (ink.isValid()) paintInk(shown, Ink(ink.toInt()));
    }
    // A pixmap has its colour fixed when drawn, so it must be made anew for the appearance, at the
    // screen's pixel density.
    warning_->setPixmap(Symbols::pixmap("exclamationmark.triangle", 22, palette::secondaryText(), devicePixelRatioF()));
    update();
}

// Moves the controls to the given options and then renders once. Used for the initial state and
// for Reset.
void MarkdownPDFExportModal::setOptions(const MarkdownPDFOptions& options) {
    // Each control below may signal its change. Without this flag, readSettings() would run with
    // some controls already moved and others not, and start renderings for mixtures nobody chose.
    updatingSettings_ = true;
    const auto papers = MarkdownPDFOptions::allPapers();
    paper_->setCurrentIndex(int(std::find(papers.begin(), papers.end(), options.paper) - papers.begin()));
    orientation_->setSelection(options.landscape ? 1 : 0);
    // findData() gives -1 for a margin not in the list; the first entry, 20 mm, is selected then.
    margins_->setCurrentIndex(std::max(0, margins_->findData(options.marginMM)));
    // The slider counts in steps of 5 %, so 100 % is position 20. Rounding absorbs small errors of
    // the floating-point division.
    scale_->setValue(int(std::lround(options.scalePercent / 5)));
    title_->setChecked(options.addFilenameTitle);
    updatingSettings_ = false;
    options_ = options;
    // Has to follow the assignment of options_, whose orientation the paper labels are built from.
    relabelPapers();
    model_->render(options_);
    refresh();
}

// Rebuilds the complete options from the controls on any change, so no handler needs to know which
// control moved.
void MarkdownPDFExportModal::readSettings() {
    if (updatingSettings_) return;
    MarkdownPDFOptions options;
    // Item data that names no known paper falls back to A4.
    options.paper = MarkdownPDFOptions::paperFromRaw(paper_->currentData().toString()).value_or(MarkdownPDFOptions::Paper::a4);
    options.landscape = orientation_->selection() == 1;
    options.marginMM = margins_->currentData().toInt();
    options.scalePercent = scale_->value() * 5;
    options.addFilenameTitle = title_->isChecked();
    // Signals that leave the options as they were start no new rendering.
    if (options == options_) return;
    // Compared before options_ is overwritten; the paper labels change only with the orientation.
    const bool turned = options.landscape != options_.landscape;
    options_ = options;
    if (turned) relabelPapers();
    model_->render(options_);
    refresh();
}

// Relies on the combo box holding exactly one item per entry of allPapers(), in the same order.
void MarkdownPDFExportModal::relabelPapers() {
    const auto papers = MarkdownPDFOptions::allPapers();
    for (int i = 0; i < paper_->count(); ++i) paper_->setItemText(i, paperLabel(papers[std::size_t(i)], options_.landscape));
}

// The order of the tests matters. A running rendering always counts as stale; a finished one that
// failed does not, so that no spinner is asked for beside the error. Otherwise the preview is
// current only if it was rendered with exactly the options now chosen.
bool MarkdownPDFExportModal::isPreviewStale() const {
    if (model_->rendering()) return true;
    if (model_->error()) return false;
    return !model_->renderedOptions() || !(*model_->renderedOptions() == options_);
}

// Compares the options as well as asking the model, so a PDF made for earlier settings cannot be
// exported under the present ones.
bool MarkdownPDFExportModal::isExportAllowed() const {
    return model_->canSave() && model_->renderedOptions() && *model_->renderedOptions() == options_;
}

// Derives the state of the widgets from the model and options_ alone, so it can be called at any
// time and repeatedly. It runs on each change the model signals and after each change of options.
void MarkdownPDFExportModal::refresh() {
    const bool stale = isPreviewStale();
    const bool saving = model_->saving();
    info_->setText(MarkdownPDFOptions::localizedName(options_.paper) + QStringLiteral(" · ") +
                   l10n(options_.landscape ? "markdown.pdf.landscape" : "markdown.pdf.portrait"));
    preview_->setPreview(model_->preview(), stale);
    errorPanel_->setVisible(model_->error().has_value());
    errorText_->setText(model_->error() ? QString::fromStdString(*model_->error()) : QString());
    busy_->setVisible(!model_->error() && stale);
    // The index counts from 0 and the text from 1: index 0 of 3 pages is shown as 1 and 3. Without
    // pages a dash stands in.
    const int count = model_->pageCount(), index = model_->pageIndex();
    pageCount_->setText(count < 1 ? QStringLiteral("—")
                                  : QString::fromStdString(L10n::format(
                                        "markdown.pdf.pageCount", {std::to_string(index + 1), std::to_string(count)})));
    previous_->setEnabled(!stale && index > 0);
    // With 3 pages the last index is 2, and 2 + 1 < 3 fails, so the button stops there. With no
    // pages it is disabled too.
    next_->setEnabled(!stale && index + 1 < count);
    scaleValue_->setText(QString::number(int(options_.scalePercent)) + u'%');
    // Settings and every button that leads out of the dialog are locked during a save, so that the
    // options cannot change and the dialog cannot close under it.
    sections_->setEnabled(!saving);
    reset_->setEnabled(!saving);
    close_->setEnabled(!saving);
    cancel_->setEnabled(!saving);
    export_->setEnabled(isExportAllowed());
    saveError_->setVisible(model_->saveError().has_value());
    saveError_->setText(model_->saveError() ? QString::fromStdString(*model_->saveError()) : QString());
}

// Calls the model directly, because the options are unchanged and readSettings() would return
// without rendering.
void MarkdownPDFExportModal::retry() { model_->render(options_); }

void MarkdownPDFExportModal::resetOptions() {
    if (model_->saving()) return;
    // Nothing to reset, and a finished preview is not rendered a second time.
    if (options_ == MarkdownPDFOptions()) return;
    setOptions(MarkdownPDFOptions());
}

void MarkdownPDFExportModal::exportPDF() {
    // Checked again here because the Return key comes straight to this method, past the disabled
    // button.
    if (!isExportAllowed()) return;
    // Guards against the dialog being deleted while save() runs; dismiss() would then touch a dead
    // object. If save() returns false the dialog stays open.
    QPointer<MarkdownPDFExportModal> self(this);
    if (model_->save(options_) && self) dismiss();
}

// Ignored while a save is running, whichever way it is asked for. Otherwise it clears the request,
// and the layer's presence test below then answers false.
void MarkdownPDFExportModal::dismiss() {
    if (model_->saving()) return;
    shell_.markdownPDFExportRequest = std::nullopt;
}

void MarkdownPDFExportModal::keyPressEvent(QKeyEvent* event) {
    // Accepted even when Cancel is disabled, so that Escape during a save does not travel on to a
    // parent widget.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (cancel_->isEnabled()) dismiss();
        return event->accept();
    }
    // The key is used up even if exportPDF() finds that export is not allowed yet.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
        exportPDF();
        return event->accept();
    }
    QWidget::keyPressEvent(event);
}

void MarkdownPDFExportModal::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Covers a palette change on this widget as well as one of the whole application, which is how
    // a switch between light and dark arrives.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
        recolour();
        refresh();
    }
}

// Leaves 48 of the window free in each direction, up to a limit of 880 × 650. A window of 900 ×
// 600 gives 852 × 552, one of 1200 × 900 gives the full 880 × 650, and one smaller than 48 gives 0
// instead of a negative size.
QSize pdfExportFrameSize(int windowWidth, int windowHeight) {
    return {std::min(std::max(windowWidth - 48, 0), 880), std::min(std::max(windowHeight - 48, 0), 650)};
}

namespace {

// The standard frame whose panel follows the window's size.
class PDFExportOverlay final : public StandardModalOverlay {
public:
    using StandardModalOverlay::StandardModalOverlay;

protected:
    // The panel size is set before the base class handles the event, so that its handling already
    // finds the new size.
    void resizeEvent(QResizeEvent* event) override {
        const QSize size = pdfExportFrameSize(event->size().width(), event->size().height());
        setPanelSize(size.width(), size.height());
        StandardModalOverlay::resizeEvent(event);
    }
};

}  // namespace

// May be called repeatedly; the static flag lets only the first call register, so the layer and
// its blocking condition are not entered twice.
void registerPDFExportLayer() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    // The row's functions tell whether the layer is wanted, build its widget and give the identity
    // of the request. The first and the last read the shell state afresh on each call.
    registerRootLayer(RootLayerRow{
        10, "layer.markdownPDFExport", 24, false,
        [](const AppShellState& shell) { return shell.markdownPDFExportRequest().has_value(); },
        [](AppShellState& shell, QWidget* parent) -> QWidget* {
            // The dismiss closure is kept in the overlay's options and does nothing once the shell
            // state is gone.
            QPointer<AppShellState> guard(&shell);
            const auto dismiss = [guard] {
                if (guard) guard->markdownPDFExportRequest = std::nullopt;
            };
            StandardModalOptions options;
            options.onDismiss = dismiss;
            options.closePriority = 24;
            // Without a parent a window of 900 × 600 is assumed. This is only the starting size;
            // resizeEvent() of the overlay corrects it later.
            const QSize frame = pdfExportFrameSize(parent ? parent->width() : 900, parent ? parent->height() : 600);
            options.width = frame.width();
            options.maxHeight = frame.height();
            // The request is dereferenced without a test, so this function must run only while the
            // presence test above holds. The dialog is made without a parent and handed to the
            // overlay.
            auto* modal = new MarkdownPDFExportModal(shell, *shell.markdownPDFExportRequest(), nullptr);
            auto* overlay = new PDFExportOverlay(options, modal, parent);
            // The text views under the dialog give up their cursors while it is shown; the arrow shows over it.
            EditorOverlayFlags::shared().pdfExportDialogShown = true;
            // Called after the flag changes, here and on destruction, so the text views work out
            // their cursor areas with the new value.
            MarkdownNativeTextView::resetCursorRectsInAllWindows();
            overlay->setCursor(Qt::ArrowCursor);
            // Tied to the overlay's destruction, so the flag is cleared however the dialog goes
            // away. The closure captures nothing, as the overlay is already being torn down when
            // it runs.
            QObject::connect(overlay, &QObject::destroyed, [] {
                EditorOverlayFlags::shared().pdfExportDialogShown = false;
                MarkdownNativeTextView::resetCursorRectsInAllWindows();
            });
            return overlay;
        },
        [](const AppShellState& shell) {
            // An empty string stands for no request.
            return shell.markdownPDFExportRequest() ? shell.markdownPDFExportRequest()->id : std::string();
        },
        nullptr, nullptr});
    // Uses the same test as the layer, so the blocking condition holds exactly as long as a
    // request is set.
    registerBlockingCondition(
        {12, "markdownPDFExportRequest", [](const AppShellState& shell) { return shell.markdownPDFExportRequest().has_value(); }});
}

}  // namespace tessaril::ui::editor
