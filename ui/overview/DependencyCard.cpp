/*
 * Draws one model's card and keeps it current without replacing widgets. The constructor builds
 * the rows once, top to bottom, and leaves most texts empty; apply stores a snapshot, then fills,
 * colours, shows or hides what was built. Handlers on the card read that stored snapshot when
 * clicked, so they act on the last one applied. The section holds what the snapshot lacks: which
 * cards are expanded, which checks run, their results and what was just copied. Nothing here
 * listens for changes to that state, so the card shows them only at the next apply; only the
 * source row and the detail rows also lay themselves out again on a resize.
 */
#include "ui/overview/DependencyCard.hpp"
#include "ui/overview/ShrinkingLabel.hpp"

#include <QDesktopServices>
#include <QIcon>
#include <QTimer>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/overview/DependencyModelsSection.hpp"
#include "ui/overview/OverviewColours.hpp"
#include "ui/overview/DependencyValues.hpp"
#include "ui/overview/ElidedLabel.hpp"
#include "ui/overview/OverviewValues.hpp"

namespace tessaril::ui {

namespace {

// The source menu's chevron: 9.1 points, its strokes a little heavier than the symbols' regular weight.
constexpr double kChevronSize = 9.1;
constexpr double kMediumStroke = 2.4;

// fromStdString reads the bytes as UTF-8, so the Chinese texts and model names survive the
// conversion.
QString qs(const std::string& text) { return QString::fromStdString(text); }
// The Chinese text itself is the lookup key. The language code is read on each call, so texts set
// in apply follow a language change at the next apply, while those set only in a build method do
// not.
QString localizedText(std::string_view key) { return qs(L10n::localizedString(key, L10n::currentLanguageCode())); }


// apply runs again for every update, so an equal text is not written a second time.
void setText(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

// Keeps the accessible name equal to the visible title. updateGeometry is needed because a link's
// size comes from its title: without it the layout would go on using the old width.
void setTitle(KitButton* button, const QString& title) {
    if (button->text() == title) return;
    button->setText(title);
    button->setAccessibleName(title);
    button->updateGeometry();
}

// Plain text format matters because some of these labels show data from the snapshot: anything
// that looks like markup is drawn literally rather than interpreted.
QLabel* label(QWidget* parent, double size, const char* name = nullptr) {
    auto* view = new QLabel(parent);
    view->setTextFormat(Qt::PlainText);
    view->setFont(uiFont(size));
    if (name) view->setObjectName(name);
    return view;
}

// The card's link-like buttons: accent text, at 72 % opacity and underlined while the pointer is over them.
class CardLinkButton final : public KitButton {
public:
    bool dimsOnHover = true;  // the source address only underlines
    explicit CardLinkButton(QWidget* parent) : KitButton(ButtonStyle::hoverLink, QString(), parent) {}
    // Measured in the card's 12-point text, the font it is drawn in.
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(shownTitle()) + 2, metrics.height()};
    }
    // The minimum equals the hint, so a layout does not squeeze a link below its full title. A
    // long text must therefore be shortened before it is set, as applySourceRow does with the
    // address.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // Draws the whole button without calling the base class. Being disabled is tested first, so a
    // disabled link under the pointer stays at 40 % opacity and gets no underline.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        if (!isEnabled()) painter.setOpacity(0.4);
        else if (isHovered() && dimsOnHover) painter.setOpacity(0.72);
        QFont face = font();
        face.setUnderline(isEnabled() && isHovered());
        painter.setFont(face);
        painter.setPen(palette::accent());
        painter.drawText(rect(), Qt::AlignCenter, shownTitle());
    }
};

// The font has to be set here because CardLinkButton both measures and draws with font(); a
// different font would change its size as well as its look.
KitButton* linkButton(const char* name, QWidget* parent) {
    auto* button = new CardLinkButton(parent);
    button->setObjectName(name);
    button->setFont(uiFont(12));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

KitButton* smallButton(const char* name, QWidget* parent) {
    auto* button = new KitButton(ButtonStyle::smallControl, QString(), parent);
    button->setObjectName(name);
    return button;
}

QHBoxLayout* hbox(int spacing) {
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// The service names are the same in every language, so only the automatic choice is translated.
// The empty result after the switch covers a value outside the three listed.
QString sourceTitle(models::ModelSourcePreference preference) {
    switch (preference) {
        case models::ModelSourcePreference::automatic: return localizedText("自动选择");
        case models::ModelSourcePreference::huggingFace: return "Hugging Face";
        case models::ModelSourcePreference::modelScope: return "ModelScope";
    }
    return {};
}

// This order is the order of the menu. buildSourceRow adds one action per entry and applySourceRow
// later matches actions to entries by index, so both must keep using this array.
constexpr models::ModelSourcePreference kPreferences[] = {models::ModelSourcePreference::automatic,
                                                          models::ModelSourcePreference::huggingFace,
                                                          models::ModelSourcePreference::modelScope};

}  // namespace

namespace dependencycard {

// A fixed 5-point bar whose 2.5-point corner radius makes its ends round. The fill is drawn over
// the full-width track.
class ProgressBar final : public QWidget {
public:
    explicit ProgressBar(QWidget* parent) : QWidget(parent) {
        setFixedHeight(5);
        setObjectName("dependency.progress");
    }
    // The value is kept as given and limited only when painted. An equal value causes no repaint.
    void setValue(double value) {
        if (value == value_) return;
        value_ = value;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath track;
        track.addRoundedRect(QRectF(rect()), 2.5, 2.5);
        painter.fillPath(track, palette::withOpacity(palette::primaryText(), 0.08));
        QPainterPath bar;
        // The fraction is held to 0 to 1 so the fill cannot leave the track: at a width of 200,
        // 0.25 fills 50, 1.3 fills 200 and -0.1 fills nothing.
        bar.addRoundedRect(QRectF(0, 0, width() * std::clamp(value_, 0.0, 1.0), height()), 2.5, 2.5);
        painter.fillPath(bar, palette::accent());
    }

private:
    double value_ = 0;
};

// A row that lays its value out again when its width changes.
class RowWidget final : public QWidget {
public:
    // May be left empty. It runs after the base class has handled the resize, so the callback sees
    // the new width.
    std::function<void()> onResize;
    using QWidget::QWidget;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (onResize) onResize();
    }
};

// The copy button's picture: two overlapping rounded squares, or the check mark while the copy shows.
class CopyGlyphButton final : public QToolButton {
public:
    // What a click copies. The owner sets it on each update, and the click handler reads it at
    // that moment, so one button serves changing values.
    std::string value;

    CopyGlyphButton(DependencyModelsSection& section, QWidget* parent) : QToolButton(parent) {
        setObjectName("dependency.copy");
        setAutoRaise(true);
        setFixedSize(20, 20);
        setFont(uiFont(11));
        setCursor(Qt::PointingHandCursor);
        // The section is captured by reference and must outlive the button.
        connect(this, &QToolButton::clicked, this, [this, &section] { section.copyValue(value); });
    }
    void setCopied(bool copied) {
        // The property and the tooltip are set before the early return, so the tooltip still
        // follows a language change while the copied state stays the same; only the repaint is
        // skipped.
        setProperty("copied", copied);
        setToolTip(localizedText(copied ? "已复制" : "复制"));
        if (copied == copied_) return;
        copied_ = copied;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor tint = palette::secondaryText();
        if (copied_) {
            Symbols::paint(painter, QRectF(rect()), "checkmark", 11, tint);
            return;
        }
        QPen pen(tint, 1.1);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // In the 20 by 20 button the centre is (10, 10): the back square spans 5 to 12.5 on both
        // axes, the front one 7.5 to 15.
        const QPointF c = QRectF(rect()).center();
        painter.drawRoundedRect(QRectF(c.x() - 5, c.y() - 5, 7.5, 7.5), 1.5, 1.5);
        // The front square is filled with the chrome colour to hide the corner of the back square
        // beneath it; without the fill both outlines would cross.
        painter.setBrush(palette::themeChromeColor());
        painter.drawRoundedRect(QRectF(c.x() - 2.5, c.y() - 2.5, 7.5, 7.5), 1.5, 1.5);
    }

private:
    bool copied_ = false;
};

// A label/value row of the card, 18 points high: the value cut in the middle, then a copy button when the row
// has a value to copy.
class DetailRow final : public QWidget {
public:
    DetailRow(DependencyModelsSection& section, QWidget* parent) : QWidget(parent), section_(section) {
        setFixedHeight(18);
        title_ = label(this, 12);
        value_ = new ElidedLabel(QString(), Qt::ElideMiddle, this);
        value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The same 40-point floor that placeValue uses for the value's width.
        value_->setMinimumWidth(40);
        value_->setObjectName("dependency.value");
        value_->setFont(uiFont(12));
        copy_ = new CopyGlyphButton(section, this);
    }
    // An empty copy means the row has no copy button. The button's visibility has to be settled
    // before placeValue runs, since that decides how much room the value gets.
    void set(const QString& title, const QString& value, const std::optional<std::string>& copy) {
        // The object name is built from the title passed in, so for translated titles it changes
        // with the language.
        const QString name = "dependency.row." + title;
        if (objectName() != name) setObjectName(name);
        setText(title_, title);
        value_->setFullText(value);
        value_->setAccessibleName(value);
        setTextColour(title_, palette::secondaryText());
        setTextColour(value_, palette::secondaryText());
        copy_->setVisible(copy.has_value());
        if (copy) {
            copy_->value = *copy;
            // The check mark is looked up by value in the section, so it is right even if the row
            // now shows another value than at the last update.
            copy_->setCopied(section_.showsCopied(*copy));
        }
        // A new title or a button that came or went changes the geometry without any resize event,
        // so the row is placed again here.
        placeValue();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        placeValue();
    }

private:
    // The label at its natural width on the leading side; the value area, two thirds of the row, on the
    // trailing side: the value, cut in the middle, then the copy button in the last 24 points when there is one.
    void placeValue() {
        // Worked example, width 300: the area is 200. With a copy button the value gets 176 points
        // from x = 100 and the button sits at x = 280; without one the value gets 200, also from x
        // = 100. The title may take at most 300 - 200 - 4 = 96 points.
        const int h = height();
        // isVisibleTo asks whether the button would show if the row did. isVisible would be false
        // for every row that is still hidden, and the value would then be placed as if it had no
        // button.
        const bool copies = copy_->isVisibleTo(this);
        const int area = width() * 2 / 3;
        const int room = std::max(40, area - (copies ? 24 : 0));
        title_->setGeometry(0, 0, std::min(title_->sizeHint().width(), std::max(0, width() - area - 4)), h);
        if (copies) copy_->setGeometry(width() - 20, (h - 20) / 2, 20, 20);
        value_->setGeometry(width() - (copies ? 24 : 0) - room, 0, room, h);
    }

private:
    DependencyModelsSection& section_;
    QLabel* title_ = nullptr;
    ElidedLabel* value_ = nullptr;
    CopyGlyphButton* copy_ = nullptr;
};

// The error link: the message with a warning sign, accent, underlined, at most two lines; a click acts.
class ErrorLink final : public QLabel {
public:
    // Run by a left click or by the keyboard; left empty, both do nothing.
    std::function<void()> onClick;
    explicit ErrorLink(QWidget* parent) : QLabel(parent) {
        setObjectName("dependency.error");
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        QFont font = uiFont(12);
        font.setUnderline(true);
        setFont(font);
        // Two lines of text plus 2 points. The font must be set before this, because the limit is
        // computed from its line spacing.
        setMaximumHeight(fontMetrics().lineSpacing() * 2 + 2);
        // Room for the warning symbol in front of the first line.
        setIndent(16);
        setCursor(Qt::PointingHandCursor);
        // Reached by Tab and run on Return or Space as a click is; named by its message.
        setFocusPolicy(Qt::TabFocus);
    }
    // The colour is set before the early return, so a change of look reaches a message that stays
    // the same.
    void setMessage(const QString& message) {
        setTextColour(this, palette::accent());
        if (message_ == message && !text().isEmpty()) return;
        message_ = message;
        // Inside the class this name finds QLabel::setText, not the two-argument helper at the top
        // of the file.
        setText(message);
        setToolTip(message);
        setAccessibleName(message);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && onClick) onClick();
    }
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        // Auto-repeat is left out so that holding the key down acts once. Such repeats, and all
        // other keys, go on to QLabel.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && onClick && !event->isAutoRepeat()) {
            event->accept();
            onClick();
            return;
        }
        QLabel::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent* event) override {
        // The base class draws the text first, indented by 16 points; the symbol then fills the
        // first 12 and leaves a gap of 4.
        QLabel::paintEvent(event);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The text block is centred in the label's height: the symbol goes beside its first line.
        const int block = std::min(height(), heightForWidth(width()) > 0 ? heightForWidth(width()) : height());
        // For a label 34 high whose text needs 17, the symbol starts at 8.5, level with the
        // centred line. When the text needs more than the label's height, the block is capped at
        // that height and the symbol starts at 0.
        Symbols::paint(painter, QRectF(0, (height() - block) / 2.0, 12, fontMetrics().lineSpacing()),
                       "exclamationmark.circle", 12, palette::accent());
        if (!hasFocus()) return;
        painter.setPen(QPen(palette::accent(), 1.5));
        // The inset of 0.75 is half the pen's width, which keeps the focus ring's outer edge
        // inside the widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 4, 4);
    }
    // The focus ring is drawn by paintEvent, so gaining and losing focus must each ask for a
    // repaint.
    void focusInEvent(QFocusEvent* event) override {
        QLabel::focusInEvent(event);
        update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QLabel::focusOutEvent(event);
        update();
    }

private:
    QString message_;
};

}  // namespace dependencycard

using namespace dependencycard;
using Status = models::DownloadArtifactStatus;

DependencyCard::DependencyCard(DependencyModelsSection& section, AppShellState& shell, QWidget* parent)
    : TintedPanel(12, 0.035, parent), section_(section), shell_(shell) {
    // Each build method appends its row to this column, so the order of the calls below is the
    // order on the card.
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(16, 16, 16, 16 + 13);
    column_->setSpacing(9);

    auto* header = hbox(8);
    title_ = label(this, 14, "dependency.title");
    title_->setFont(uiFont(14, QFont::Medium));
    header->addWidget(title_);
    header->addStretch(1);
    status_ = label(this, 12, "dependency.status");
    header->addWidget(status_);
    column_->addLayout(header);

    // A long name shrinks to 70 % of its size before it is cut.
    name_ = new ShrinkingLabel(uiFont(28, QFont::DemiBold), 0.7, this);
    name_->setObjectName("dependency.name");
    column_->addSpacing(9);
    column_->addWidget(name_);
    column_->addSpacing(9);

    buildSourceRow();
    buildLicenceLine();
    modelIDRow_ = new DetailRow(section_, this);
    versionRow_ = new DetailRow(section_, this);
    timeRow_ = new DetailRow(section_, this);
    filesRow_ = new DetailRow(section_, this);
    sizeRow_ = new DetailRow(section_, this);
    fingerprintRow_ = new DetailRow(section_, this);
    for (auto* row : {modelIDRow_, versionRow_, timeRow_, filesRow_, sizeRow_, fingerprintRow_}) column_->addWidget(row);
    error_ = new ErrorLink(this);
    // The section's callback is looked up at the click, not here, so it may be set after the card
    // is made; while it is empty the link does nothing.
    error_->onClick = [this] {
        if (section_.openFailureDrawer) section_.openFailureDrawer();
    };
    column_->addWidget(error_);
    buildVerificationRow();
    buildActionRow();
    buildActiveBlock();
    // Takes up spare height at the bottom, so the rows stay together at the top when the card is
    // given more height than it needs.
    column_->addStretch(1);
}

void DependencyCard::buildSourceRow() {
    auto* row = new RowWidget(this);
    // The address is cut to a length that depends on the row's width, so a new width means cutting
    // it again.
    row->onResize = [this] { applySourceRow(); };
    sourceRow_ = row;
    sourceRow_->setObjectName("dependency.source");
    sourceRow_->setFixedHeight(18);
    auto* layout = hbox(4);
    sourceRow_->setLayout(layout);
    sourceLabel_ = label(sourceRow_, 12);
    layout->addWidget(sourceLabel_);
    layout->addStretch(1);
    sourceLink_ = linkButton("dependency.sourceLink", sourceRow_);
    // The cast is valid because linkButton creates a CardLinkButton; it must change along with
    // that helper.
    static_cast<CardLinkButton*>(sourceLink_)->dimsOnHover = false;
    // The target is worked out from the current snapshot at the click, and parsed strictly as in
    // applySourceRow, so an address refused there is not opened here either.
    connect(sourceLink_, &QAbstractButton::clicked, this, [this] {
        const QUrl url(qs(overview::sourceLinkTarget(snapshot_.source)), QUrl::StrictMode);
        if (url.isValid()) QDesktopServices::openUrl(url);
    });
    layout->addWidget(sourceLink_);
    sourceCopy_ = new CopyGlyphButton(section_, sourceRow_);
    layout->addWidget(sourceCopy_);
    sourceAutomatic_ = label(sourceRow_, 12, "dependency.sourceAutomatic");
    layout->addWidget(sourceAutomatic_);
    sourceMenuButton_ = new QToolButton(sourceRow_);
    sourceMenuButton_->setObjectName("dependency.sourceMenu");
    sourceMenuButton_->setAccessibleName(localizedText("选择模型下载源"));
    sourceMenuButton_->setIconSize(QSize(9, 9));
    sourceMenuButton_->setAutoRaise(true);
    sourceMenuButton_->setFixedSize(18, 18);
    sourceMenuButton_->setCursor(Qt::PointingHandCursor);
    // A plain click opens the menu at once. The style sheet below removes Qt's own menu arrow,
    // because applySourceRow supplies a chevron as the icon.
    sourceMenuButton_->setPopupMode(QToolButton::InstantPopup);
    sourceMenuButton_->setStyleSheet("QToolButton::menu-indicator{image:none;}");
    sourceMenu_ = new QMenu(sourceMenuButton_);
    sourceMenu_->setObjectName("dependency.sourceMenu.items");
    for (const auto preference : kPreferences) {
        // The titles stay empty until applySourceRow fills them, so that they can follow the
        // language.
        QAction* action = sourceMenu_->addAction(QString());
        action->setObjectName(qs(std::string("dependency.source.") + models::rawValue(preference)));
        // The snapshot shown when the item is chosen, not the one the menu was made with.
        connect(action, &QAction::triggered, this, [this, preference] { section_.chooseSource(snapshot_, preference); });
    }
    sourceMenuButton_->setMenu(sourceMenu_);
    layout->addWidget(sourceMenuButton_);
    column_->addWidget(sourceRow_);
}

void DependencyCard::buildLicenceLine() {
    licenceLine_ = new QWidget(this);
    licenceLine_->setObjectName("dependency.licenseLine");
    auto* licence = hbox(8);
    licenceLine_->setLayout(licence);
    licenceLabel_ = label(licenceLine_, 12);
    licence->addWidget(licenceLabel_);
    licence->addStretch(1);
    licenceName_ = label(licenceLine_, 12, "dependency.licenseName");
    licence->addWidget(licenceName_);
    licenceDot_ = label(licenceLine_, 12);
    licenceDot_->setText("·");
    licence->addWidget(licenceDot_);
    licenceButton_ = linkButton("dependency.license", licenceLine_);
    connect(licenceButton_, &QAbstractButton::clicked, this, [this] { shell_.showModelLicense(snapshot_.id); });
    licence->addWidget(licenceButton_);
    column_->addWidget(licenceLine_);
}

void DependencyCard::buildVerificationRow() {
    verificationRow_ = new QWidget(this);
    verificationRow_->setObjectName("dependency.verification");
    auto* layout = hbox(8);
    verificationRow_->setLayout(layout);
    verificationLabel_ = label(verificationRow_, 12);
    layout->addWidget(verificationLabel_);
    layout->addStretch(1);
    layout->addSpacing(8);
    verificationState_ = label(verificationRow_, 12, "dependency.verification.state");
    layout->addWidget(verificationState_);
    verifyButton_ = linkButton("dependency.verify", verificationRow_);
    connect(verifyButton_, &QAbstractButton::clicked, this, [this] { section_.startVerification(snapshot_.id); });
    layout->addWidget(verifyButton_);
    repairButton_ = linkButton("dependency.repair", verificationRow_);
    connect(repairButton_, &QAbstractButton::clicked, this, [this] { section_.requestRepair(snapshot_.id); });
    layout->addWidget(repairButton_);
    column_->addWidget(verificationRow_);
}

void DependencyCard::buildActionRow() {
    actionRow_ = new QWidget(this);
    actionRow_->setObjectName("dependency.actions");
    auto* layout = hbox(12);
    layout->setContentsMargins(0, 4, 0, 0);
    actionRow_->setLayout(layout);
    // Has no fixed meaning: its title and its action both come from primaryDownloadButton, and the
    // click does nothing if that returns no button.
    primaryButton_ = smallButton("dependency.primary", actionRow_);
    connect(primaryButton_, &QAbstractButton::clicked, this, [this] {
        // The action of the status shown now: a click after an update does what the button says.
        if (const auto primary = overview::primaryDownloadButton(snapshot_, section_.validationResults()))
            shell_.performModelDownloadAction(snapshot_.id, primary->action);
    });
    layout->addWidget(primaryButton_);
    revealButton_ = smallButton("dependency.reveal", actionRow_);
    connect(revealButton_, &QAbstractButton::clicked, this, [this] { shell_.revealModelFolder(snapshot_.id); });
    layout->addWidget(revealButton_);
    detailsButton_ = smallButton("dependency.details", actionRow_);
    connect(detailsButton_, &QAbstractButton::clicked, this, [this] { section_.toggleDetails(snapshot_.id); });
    layout->addWidget(detailsButton_);
    layout->addStretch(1);
    column_->addWidget(actionRow_);
}

void DependencyCard::buildActiveBlock() {
    activeBlock_ = new QWidget(this);
    activeBlock_->setObjectName("dependency.activeBlock");
    auto* layout = new QVBoxLayout(activeBlock_);
    layout->setContentsMargins(0, 3, 0, 0);
    layout->setSpacing(9);
    bar_ = new ProgressBar(activeBlock_);
    layout->addWidget(bar_);
    auto* sizes = hbox(4);
    // Digits of equal width keep the sizes and the percentage from shifting sideways as the
    // numbers grow. This font replaces the one the label helper sets.
    QFont digits("DejaVu Sans Mono");
    digits.setPixelSize(11);
    sizes_ = label(activeBlock_, 11, "dependency.sizes");
    sizes_->setFont(digits);
    sizes->addWidget(sizes_);
    sizes->addStretch(1);
    percent_ = label(activeBlock_, 11, "dependency.percent");
    percent_->setFont(digits);
    sizes->addWidget(percent_);
    layout->addLayout(sizes);
    pauseButton_ = smallButton("dependency.pause", activeBlock_);
    // Unlike the primary button, this one sends the same action every time; it can be seen only
    // while the download is active.
    connect(pauseButton_, &QAbstractButton::clicked, this,
            [this] { shell_.performModelDownloadAction(snapshot_.id, ModelDownloadAction::pause); });
    layout->addWidget(pauseButton_, 0, Qt::AlignLeft);
    column_->addWidget(activeBlock_);
}

// Updates the whole card and may be called any number of times. Colours and translated texts are
// set even if the snapshot is the same, so a change of look or language arrives this way too.
void DependencyCard::apply(const models::DownloadArtifactSnapshot& snapshot) {
    // Has to come first: the apply methods called below read the member, not the parameter.
    snapshot_ = snapshot;
    const QString name = qs("dependency.card." + snapshot.id);
    if (objectName() != name) setObjectName(name);
    // Divides the card in two. An active download shows the progress block and hides the licence
    // line, the detail rows, the error and the action row; any other status does the reverse, each
    // part under its own further conditions.
    const bool active = overview::isActiveDownload(snapshot.status);
    const bool changing = snapshot.isChangingSource.value_or(false);
    const QColor secondary = palette::secondaryText();

    setText(title_, localizedText(overview::isOptionalArtifact(snapshot.id) ? "依赖模型（可选）" : "依赖模型"));
    setTextColour(title_, palette::primaryText());
    // A change of source takes precedence over the download status for as long as it lasts.
    setText(status_, changing ? localizedText("正在切换来源…") : qs(overview::dependencyStatusLabel(snapshot.status)));
    setTextColour(status_, secondary);
    name_->setFullText(qs(snapshot.name));
    setTextColour(name_, palette::primaryText());
    applySourceRow();

    licenceLine_->setVisible(!active);
    setText(licenceLabel_, localizedText("使用许可"));
    // The licence name is looked up in the catalogue by model ID.
    setText(licenceName_, qs(overview::trustedLicenseName(snapshot.modelID, shell_.downloadCenter().catalog())));
    for (auto* view : {licenceLabel_, licenceName_, licenceDot_}) setTextColour(view, secondary);
    // A snapshot that does not say whether the licence is ready counts as ready, so the retry
    // title appears only on an explicit false.
    setTitle(licenceButton_, localizedText(snapshot.licenseReady.value_or(true) ? "查看许可" : "重试获取许可"));
    licenceButton_->setToolTip(localizedText("在 Finder 中查看许可文件"));
    licenceButton_->setEnabled(!changing);

    const bool expanded = section_.isExpanded(snapshot.id);
    modelIDRow_->set("Model ID", qs(snapshot.modelID), snapshot.modelID);
    versionRow_->set(localizedText("版本"), qs(snapshot.version), std::nullopt);
    timeRow_->set(localizedText("下载时间"), qs(overview::dependencyDownloadTimeText(snapshot)), std::nullopt);
    filesRow_->set(localizedText("文件"), qs(overview::groupedInteger(snapshot.fileCount)), std::nullopt);
    sizeRow_->set(localizedText("文件大小"),
                  snapshot.totalBytes ? qs(L10n::byteCountString(*snapshot.totalBytes)) : localizedText("尚未下载"),
                  std::nullopt);
    // The optional itself is passed as the copy value: with no fingerprint the row shows the
    // placeholder text and offers nothing to copy.
    fingerprintRow_->set(localizedText("清单指纹"), snapshot.fingerprint ? qs(*snapshot.fingerprint) : localizedText("尚未校验"),
                         snapshot.fingerprint);
    // Outside an active download a collapsed card shows two rows, time and size; an expanded one
    // shows all six.
    for (auto* row : {modelIDRow_, versionRow_, filesRow_, fingerprintRow_}) row->setVisible(!active && expanded);
    for (auto* row : {timeRow_, sizeRow_}) row->setVisible(!active);

    const auto lastError = snapshot.lastErrorText();
    // The link needs a non-empty error text, no active download and no deep failure on record for
    // this snapshot.
    const bool showsError = !active && lastError && !lastError->empty() && !overview::hasDeepFailureOnRecord(snapshot);
    // Set only when shown; a hidden link keeps its previous message until the next error replaces
    // it.
    if (showsError) error_->setMessage(qs(*lastError));
    error_->setVisible(showsError);

    applyVerificationRow();
    applyActionRow();

    activeBlock_->setVisible(active);
    // The block is filled only while it shows. With an unknown total the size text still gives the
    // bytes so far, followed by the words for an unknown size.
    if (active) {
        bar_->setValue(snapshot.fractionCompleted);
        setText(sizes_, qs(L10n::byteCountString(snapshot.downloadedBytes)) + " / " +
                            (snapshot.totalBytes ? qs(L10n::byteCountString(*snapshot.totalBytes)) : localizedText("大小未知")));
        setText(percent_, qs(overview::percentText(snapshot.fractionCompleted)));
        for (auto* view : {sizes_, percent_}) setTextColour(view, secondary);
        setTitle(pauseButton_, localizedText("暂停"));
        pauseButton_->setToolTip(localizedText("暂停"));
    }
}

// Called by apply and again by every resize of the row, so it relies only on the stored snapshot
// and the row's present width.
void DependencyCard::applySourceRow() {
    setText(sourceLabel_, localizedText("来源"));
    setTextColour(sourceLabel_, palette::secondaryText());
    const std::string target = overview::sourceLinkTarget(snapshot_.source);
    const QUrl url(qs(target), QUrl::StrictMode);
    // Any valid address is a link, one without a host included; only an invalid one shows "自动选择".
    const bool linked = !snapshot_.source.empty() && url.isValid();
    sourceLink_->setVisible(linked);
    sourceCopy_->setVisible(linked);
    sourceAutomatic_->setVisible(!linked);
    if (linked) {
        // The value area is two thirds of the row: the address, cut in the middle, then the copy and menu buttons.
        const int room = std::max(40, sourceRow_->width() * 2 / 3 - 20 - 18 - 2 * 4);
        // A row 300 wide leaves 200 - 20 - 18 - 8 = 154 points for the address, after the copy
        // button, the menu button and two gaps of 4. The cut starts from the full address each
        // time, so a wider row brings text back.
        setTitle(sourceLink_, QFontMetrics(uiFont(12)).elidedText(qs(snapshot_.source), Qt::ElideMiddle, room));
        // The copy button gets the link target, not the shortened text on screen.
        sourceCopy_->value = target;
        sourceCopy_->setCopied(section_.showsCopied(target));
    } else {
        setText(sourceAutomatic_, localizedText("自动选择"));
        setTextColour(sourceAutomatic_, palette::secondaryText());
    }
    sourceMenuButton_->setToolTip(localizedText("选择模型下载源"));
    sourceMenuButton_->setAccessibleName(sourceMenuButton_->toolTip());
    // The chevron in the secondary colour of the current look.
    const QColor chevron = palette::secondaryText();
    // The colour last drawn is kept as a property, so the icon is made again only when the colour
    // changes. On the first call the property is missing and reads as an invalid colour, which
    // differs and so draws the icon.
    if (sourceMenuButton_->property("chevronColour").value<QColor>() != chevron) {
        sourceMenuButton_->setProperty("chevronColour", chevron);
        sourceMenuButton_->setIcon(
            QIcon(Symbols::pixmap("chevron.down", kChevronSize, chevron, devicePixelRatioF(), kMediumStroke)));
    }
    // No second choice can be made from the menu while a change of source is under way.
    sourceMenuButton_->setEnabled(!snapshot_.isChangingSource.value_or(false));
    // A snapshot without a preference marks the automatic entry as current.
    const auto current = snapshot_.sourcePreference.value_or(models::ModelSourcePreference::automatic);
    // The current source carries the checkmark symbol before its title; the others show the title alone
    // (a checkable entry would draw an empty box beside them).
    const QIcon checkmark(Symbols::pixmap("checkmark", 12, palette::primaryText(), devicePixelRatioF()));
    const auto actions = sourceMenu_->actions();
    // The bound of 3 is the length of kPreferences and must grow with it.
    for (int i = 0; i < actions.size() && i < 3; ++i) {
        const QString title = sourceTitle(kPreferences[i]);
        if (actions[i]->text() != title) actions[i]->setText(title);
        const bool isCurrent = kPreferences[i] == current;
        actions[i]->setData(isCurrent);
        actions[i]->setIcon(isCurrent ? checkmark : QIcon());
    }
}

// Once the row is hidden the rest is skipped, so its children keep their old texts until it shows
// again.
void DependencyCard::applyVerificationRow() {
    const bool shown = overview::showsVerificationRow(snapshot_, section_.validatingIDs(), section_.validationResults());
    verificationRow_->setVisible(shown);
    if (!shown) return;
    setText(verificationLabel_, localizedText("深度校验"));
    setTextColour(verificationLabel_, palette::secondaryText());
    const auto verificationCase = overview::verificationRowCase(snapshot_, section_.validatingIDs(), section_.validationResults());
    using Case = overview::VerificationRowCase;
    // Not checked shows only the verify link; running, only the state text; passed, the state and
    // the verify link; failed, both of these and the repair link.
    verificationState_->setVisible(verificationCase != Case::notChecked);
    verifyButton_->setVisible(verificationCase != Case::running);
    repairButton_->setVisible(verificationCase == Case::failed);
    switch (verificationCase) {
        case Case::running: setText(verificationState_, localizedText("正在校验…")); break;
        case Case::passed: setText(verificationState_, localizedText("校验通过")); break;
        case Case::failed: setText(verificationState_, localizedText("校验未通过")); break;
        // The state label is hidden in this case, so its old text can stay.
        case Case::notChecked: break;
    }
    setTextColour(verificationState_, verificationCase == Case::failed ? palette::red() : palette::secondaryText());
    setTitle(verifyButton_, localizedText(verificationCase == Case::notChecked ? "立即校验" : "再次校验"));
    setTitle(repairButton_, localizedText("立即修复"));
}

void DependencyCard::applyActionRow() {
    const bool active = overview::isActiveDownload(snapshot_.status);
    actionRow_->setVisible(!active);
    if (active) return;
    const auto primary = overview::primaryDownloadButton(snapshot_, section_.validationResults());
    // Some statuses may offer no primary action; the button is then hidden and its title left as
    // it was.
    primaryButton_->setVisible(primary.has_value());
    if (primary) {
        setTitle(primaryButton_, localizedText(primary->title));
        primaryButton_->setToolTip(primaryButton_->text());
    }
    const bool folder = overview::showsFolderAndDetails(snapshot_.status);
    revealButton_->setVisible(folder);
    detailsButton_->setVisible(folder);
    setTitle(revealButton_, localizedText("在 Finder 中查看"));
    // Reads the same expanded flag that apply uses for the detail rows, so the title and the rows
    // agree after each update.
    setTitle(detailsButton_, localizedText(section_.isExpanded(snapshot_.id) ? "隐藏技术详情" : "显示技术详情"));
}

}  // namespace tessaril::ui
