/*
 * Builds the two help sheets of the assistant settings and registers them as root layers over the
 * shell. For each sheet, registerAssistantHelpSheets supplies a condition on the shell's flags and
 * a factory that wraps the modal in a StandardModalOverlay. The modal's constructor hands
 * buildSheet a function that fills the scrolling column, and buildSheet puts the header, footer
 * and keys around it. Closing runs the other way: a button or key calls onDismiss_, which clears
 * the flag that the condition reads. Texts are localization keys resolved while the widgets are
 * built.
 */
#include "ui/assistant/AssistantHelpSheets.hpp"

#include <QAbstractButton>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/assistant/ThemedLabel.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/SymbolView.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/StandardModalContent.hpp"
#include "ui/window/StandardModalOverlay.hpp"

namespace tessaril::ui {

using namespace palette;

namespace {

// The language is read at each call and the result is a plain string, so a widget is given the
// text of the language that is current when it is built.
QString qtext(const QString& key) {
    return QString::fromStdString(L10n::localizedString(key.toStdString(), L10n::currentLanguageCode()));
}

QColor hairline(ThemeAppearance a) { return withOpacity(themeBorderColor(a), 0.5); }

// A paragraph of help text: 14 points in the primary colour, or 12 in the secondary one, with 4 points between
// its lines; it wraps across the width at its full height and its text can be selected.
QLabel* helpParagraph(const QString& key, bool secondary, QWidget* parent) {
    // Escaping comes before the line breaks are inserted. The other way round, the inserted break
    // tags would be escaped too and show up as text.
    QString html = qtext(key).toHtmlEscaped();
    html.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    auto* label = new ThemedLabel(
        QStringLiteral("<div style=\"-qt-line-height-type: line-distance; line-height: 4px;\">%1</div>").arg(html),
        secondary ? secondaryText : primaryText, secondary ? 12 : 14, parent);
    // Set outright instead of leaving Qt to guess from the content, because the line spacing and
    // the breaks exist only as markup.
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

QLabel* sectionTitle(const QString& key, QWidget* parent) {
    return new ThemedLabel(qtext(key), primaryText, 16, parent, QFont::DemiBold);
}

// A widget that paints a rounded rectangle behind its children: a fill and a border drawn inside its edge.
class RoundedBox : public QWidget {
public:
    using Colour = QColor (*)(ThemeAppearance);
    // Both colours are plain function pointers, so a lambda passed here cannot capture anything.
    // They are called on each paint with the appearance of that moment, and a null one leaves out
    // its part: no fill or no outline.
    RoundedBox(double radius, Colour fill, Colour border, QWidget* parent)
        : QWidget(parent), radius_(radius), fill_(fill), border_(border) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const ThemeAppearance appearance = currentAppearance();
        // A pen of width 1 is centred on the path. Without the half point inset, the outer half of
        // the border would fall outside the widget and be clipped.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(border_ ? QPen(border_(appearance), 1) : Qt::NoPen);
        painter.setBrush(fill_ ? QBrush(fill_(appearance)) : Qt::NoBrush);
        painter.drawPath(continuousRoundedRect(box, radius_));
    }

private:
    double radius_;
    Colour fill_;
    Colour border_;
};

// The card the diagram and the example exchanges sit in: 20 points of padding on the chrome fill, corners of
// 16, a hairline border at half opacity.
RoundedBox* exampleFrame(QWidget* parent, QVBoxLayout** contents) {
    // The inner layout is handed back through contents, which must not be null. The layout belongs
    // to the card, so the caller adds widgets to it but does not delete it.
    auto* card = new RoundedBox(16, [](ThemeAppearance a) { return themeChromeColor(a); }, hairline, parent);
    card->setObjectName("settings.ai.help.card");
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);
    *contents = layout;
    return card;
}

// The accent "arrow.down" between two nodes, 28 points high.
QWidget* downArrow(QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setFixedHeight(28);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch(1);
    layout->addWidget(new SymbolView("arrow.down", 12, [] { return accent(currentAppearance()); }, QSize(16, 28), row));
    layout->addStretch(1);
    return row;
}

// These names have to match the ones assistantRow passes to workflowNode. An assistant missing
// from this test would get a box without its role text.
bool isAssistantNode(const QString& name) {
    return name == QLatin1String("codex") || name == QLatin1String("doubao") || name == QLatin1String("workbuddy");
}

// One box of the diagram: its title (with the role after it for the three assistants) and, except for
// "complete", its detail. The step chain's boxes have the accent border.
QWidget* workflowNode(const QString& name, bool highlighted, QWidget* parent) {
    auto* node = new RoundedBox(8, [](ThemeAppearance a) { return themeChromeColor(a); },
                                highlighted ? [](ThemeAppearance a) { return withOpacity(accent(a), 0.5); }
                                            : [](ThemeAppearance a) { return withOpacity(primaryText(a), 0.15); },
                                parent);
    // A workflow builds its boxes once for the wide and once for the compact arrangement, so each
    // of these names occurs twice in it. A search by name has to start from one of the two
    // containers to reach a definite box.
    node->setObjectName("settings.ai.relay.help.flow." + name);
    const QString prefix = "ai.relayHelp.flow." + name;
    const bool complete = name == QLatin1String("complete");
    // A minimum, not a fixed height, because a wrapped detail can need more room. The box without
    // a detail needs only half of it.
    node->setMinimumHeight(complete ? 36 : 72);
    auto* layout = new QVBoxLayout(node);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(4);
    // Title and role share one rich text label so that they sit on one line and wrap together. The
    // label starts empty because its markup is put together below.
    auto* title = new ThemedLabel(QString(), primaryText, 13, node);
    title->setTextFormat(Qt::RichText);
    QString line = QStringLiteral("<span style=\"font-weight:600\">%1</span>").arg(qtext(prefix + ".title").toHtmlEscaped());
    // Colour and role go into a single arg call, which replaces both markers in one pass, so a
    // percent sign with a digit in one value is not taken for the other's marker.
    if (isAssistantNode(name))
        line += QStringLiteral(" <span style=\"font-size:12px; font-weight:400; color:%1\">%2</span>")
                    .arg(secondaryText().name(QColor::HexArgb), qtext(prefix + ".role").toHtmlEscaped());
    title->setText(line);
    title->setObjectName(node->objectName() + ".title");
    layout->addWidget(title);
    if (!complete) {
        auto* detail = new ThemedLabel(qtext(prefix + ".detail"), secondaryText, 12, node);
        detail->setObjectName(node->objectName() + ".detail");
        layout->addWidget(detail);
    }
    // Takes up the spare height when the box is taller than its text, which keeps the title and
    // detail at the top.
    layout->addStretch(1);
    return node;
}

// "create" and "assign" in the first two of three equal columns, an arrow between them.
class SourceRow final : public QWidget {
public:
    explicit SourceRow(QWidget* parent) : QWidget(parent) {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(24);
        layout->addWidget(workflowNode("create", false, this), 1);
        layout->addWidget(workflowNode("assign", false, this), 1);
        // The empty third column keeps the first two at a third of the width each, so they stand
        // exactly above the first two boxes of assistantRow, which uses the same spacing of 24.
        layout->addWidget(new QWidget(this), 1);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The row paints the arrow itself, in the gap between its first two columns that no child
        // covers. The position is worked out from the width on each paint, so it follows a resize.
        const QPointF centre(relayHelpSourceArrowX(width()), height() / 2.0);
        Symbols::paint(painter, QRectF(centre.x() - 8, centre.y() - 8, 16, 16), "arrow.right", 12,
                       secondaryText(currentAppearance()));
    }
};

// The fork under the source row, 76 points high at the row's full width.
class ForkView final : public QWidget {
public:
    explicit ForkView(QWidget* parent) : QWidget(parent) {
        setObjectName("settings.ai.relay.help.fork");
        setFixedHeight(76);
        // The view only draws, so mouse events pass through it to what lies beneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(secondaryText(currentAppearance()), 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(relayHelpForkPath(QRectF(rect())));
    }
};

QWidget* assistantRow(int spacing, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    // Equal stretch gives three equal columns, which the fork's branches rely on in the wide
    // arrangement. The top alignment lets each box keep its own height instead of growing to the
    // tallest.
    for (const char* name : {"codex", "doubao", "workbuddy"}) layout->addWidget(workflowNode(name, false, row), 1, Qt::AlignTop);
    return row;
}

// The five steps, each under a down arrow, at most 330 points wide and centred.
QWidget* stepChain(QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* centring = new QHBoxLayout(holder);
    centring->setContentsMargins(0, 0, 0, 0);
    auto* chain = new QWidget(holder);
    chain->setMaximumWidth(330);
    auto* steps = new QVBoxLayout(chain);
    steps->setContentsMargins(0, 0, 0, 0);
    steps->setSpacing(0);
    for (const char* name : {"discover", "receive", "finish", "review", "complete"}) {
        steps->addWidget(downArrow(chain));
        steps->addWidget(workflowNode(name, true, chain));
    }
    // The chain takes the full width up to 330 points; the spaces share only what is left beyond that.
    chain->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // In a holder 700 wide the chain stops at 330 and the two spaces get 185 each. At 300 the
    // weights of 1000 against 1 leave the chain almost the whole width.
    centring->addStretch(1);
    centring->addWidget(chain, 1000);
    centring->addStretch(1);
    return holder;
}

// The table of operations or capabilities: a header, a divider, then a row and a divider per item.
class HelpDivider final : public QWidget {
public:
    explicit HelpDivider(QWidget* parent) : QWidget(parent) {
        setFixedHeight(1);
        // The ignored horizontal policy keeps the divider from asking for any width of its own, so
        // it spans the two columns without influencing them.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), themeBorderColor(currentAppearance())); }
};

// The prefix must end with a dot, since the keys are formed as prefix, item, then ".title" or
// ".detail". Rows 0 and 1 hold the header and its divider; item i, counted from 0, takes row 2 +
// 2i for its text and 3 + 2i for its divider. With no items, only the header and its divider
// remain.
QWidget* helpOperationTable(const std::vector<QString>& items, const QString& prefix, const char* name, QWidget* parent) {
    auto* table = new QWidget(parent);
    table->setObjectName(name);
    auto* grid = new QGridLayout(table);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(0);
    grid->setColumnStretch(1, 1);
    int row = 0;
    // The vertical padding lives inside the labels because the grid's own row spacing is 0.
    // Spacing in the grid would also open gaps around the dividers.
    auto padded = [](QLabel* label, int vertical) {
        label->setContentsMargins(0, vertical, 0, vertical);
        return label;
    };
    grid->addWidget(padded(new ThemedLabel(qtext("ai.relayHelp.operation"), primaryText, 14, table, QFont::DemiBold), 12), row, 0);
    grid->addWidget(padded(new ThemedLabel(qtext("ai.relayHelp.method"), primaryText, 14, table, QFont::DemiBold), 12), row, 1);
    grid->addWidget(new HelpDivider(table), ++row, 0, 1, 2);
    for (const QString& item : items) {
        auto* title = padded(new ThemedLabel(qtext(prefix + item + ".title"), primaryText, 14, table), 14);
        title->setFixedWidth(120);
        title->setObjectName(QString::fromLatin1(name) + "." + item);
        // Advances to the item's row; the detail below reuses the same value of row, so the two
        // statements must stay in this order.
        grid->addWidget(title, ++row, 0, Qt::AlignTop | Qt::AlignLeft);
        grid->addWidget(padded(helpParagraph(prefix + item + ".detail", false, table), 14), row, 1, Qt::AlignTop);
        grid->addWidget(new HelpDivider(table), ++row, 0, 1, 2);
    }
    return table;
}

// Appends a titled block to a column and returns its layout, so the caller can add the content
// under the title. The top padding comes on top of the column's own spacing: with 20 of each, the
// title stands 40 below the previous block. The parent should be the widget that the column lays
// out.
QVBoxLayout* titledSection(const QString& titleKey, int spacing, int topPadding, QVBoxLayout* into, QWidget* parent) {
    auto* section = new QVBoxLayout;
    section->setSpacing(spacing);
    section->setContentsMargins(0, topPadding, 0, 0);
    section->addWidget(sectionTitle(titleKey, parent));
    into->addLayout(section);
    return section;
}

// One message of the document sheet's example exchange `index`: a question on the right in a filled bubble,
// or an answer on the left under its work label.
QWidget* exampleMessage(int index, bool isQuestion, QWidget* parent) {
    const QString number = QString::number(index);
    auto* row = new QWidget(parent);
    // Gives names that end in q1 and a1 for the first exchange, q2 and a2 for the second.
    row->setObjectName(QStringLiteral("settings.ai.documents.help.%1%2").arg(isQuestion ? "q" : "a", number));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* column = new QWidget(row);
    // A maximum narrower than a wide card leaves one side free, which is what sets questions and
    // answers apart.
    column->setMaximumWidth(isQuestion ? 680 : 740);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(5);
    const Qt::Alignment side = isQuestion ? Qt::AlignRight : Qt::AlignLeft;
    if (isQuestion) {
        auto* you = new ThemedLabel(qtext("ai.documentHelp.you"), secondaryText, 12, column);
        you->setContentsMargins(4, 0, 4, 0);
        stack->addWidget(you, 0, side);
        // The null border leaves the bubble without an outline, unlike the card around it.
        auto* bubble = new RoundedBox(12, [](ThemeAppearance a) { return themePanelSurfaceColor(a); }, nullptr, column);
        auto* inside = new QVBoxLayout(bubble);
        inside->setContentsMargins(14, 10, 14, 10);
        auto* question = helpParagraph("ai.documentHelp.q" + number, false, bubble);
        // The bubble is as wide as its text on one line, up to the column's width, and wraps beyond that.
        question->setMinimumWidth(std::min(question->fontMetrics().horizontalAdvance(question->text()) + 2, 680 - 28));
        inside->addWidget(question);
        stack->addWidget(bubble, 0, side);
    } else {
        auto* line = new QHBoxLayout;
        line->setSpacing(4);
        line->addWidget(new ThemedLabel(qtext("ai.documentHelp.work" + number), secondaryText, 12, column));
        line->addWidget(new SymbolView("chevron.right", 10, [] { return secondaryText(currentAppearance()); }, QSize(12, 16), column));
        // Pushes the work label and its chevron together to the left edge of the column.
        line->addStretch(1);
        stack->addLayout(line);
        stack->addWidget(helpParagraph("ai.documentHelp.a" + number, false, column));
    }
    // The two branches mirror each other. The fixed 40 is the smallest indent on the free side,
    // and the stretch takes what the column cannot use: in a row 900 wide, a question stops at 680
    // and starts at 220, while an answer stops at 740 and leaves 160 free on its right.
    if (isQuestion) {
        layout->addSpacing(40);
        layout->addStretch(1);
        layout->addWidget(column, 100);
    } else {
        layout->addWidget(column, 100);
        layout->addStretch(1);
        layout->addSpacing(40);
    }
    return row;
}

// Header (title and close button), a scrolling content column, footer (Done on Return).
void buildSheet(QWidget* sheet, const char* titleKey, const char* contentName, const char* doneName,
                const std::function<void(QVBoxLayout*, QWidget*)>& fill, const std::function<void()>& dismiss) {
    auto* header = new QWidget(sheet);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->addWidget(new ThemedLabel(qtext(titleKey), primaryText, 19, header, QFont::DemiBold), 1);
    auto* close = makeModalCloseButton(qtext("关闭"), header);
    // Derives the name from contentName, which therefore has to contain ".content":
    // "settings.ai.relay.help.content" becomes "settings.ai.relay.help.close".
    close->setObjectName(QString::fromLatin1(contentName).replace(".content", ".close"));
    // Captures a copy of dismiss. The parameter refers to a temporary made in the modal's
    // constructor, which is gone by the time of a click. With sheet as the context object, the
    // connection ends together with the sheet.
    QObject::connect(close, &QAbstractButton::clicked, sheet, [dismiss] { dismiss(); });
    headerRow->addWidget(close);

    auto* scroll = new QScrollArea(sheet);
    scroll->setObjectName(contentName);
    scroll->setFrameShape(QFrame::NoFrame);
    // The column follows the viewport's width, so the paragraphs wrap to it and the sheet scrolls
    // vertically, with no horizontal bar.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    // Created without a parent because setWidget below hands it to the scroll area, which owns it
    // from then on.
    auto* column = new QWidget;
    auto* stack = new QVBoxLayout(column);
    // The right margin of 8 keeps the text clear of the vertical scroll bar.
    stack->setContentsMargins(0, 0, 8, 0);
    stack->setSpacing(20);
    // Runs at once, before setWidget, so the column already has its layout and content when the
    // scroll area takes it over. The stretch added afterwards keeps short content at the top.
    fill(stack, column);
    stack->addStretch(1);
    scroll->setWidget(column);
    column->setAutoFillBackground(false);  // setWidget turned it on; the panel's fill shows through
    scroll->setAutoFillBackground(false);

    auto* footer = new QWidget(sheet);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(0, 0, 0, 0);
    footerRow->addStretch(1);
    auto* done = makeModalActionButton(qtext("ai.done"), true, footer);
    done->setObjectName(doneName);
    QObject::connect(done, &QAbstractButton::clicked, sheet, [dismiss] { dismiss(); });
    footerRow->addWidget(done);

    // The shared modal layout, with the scrolling content taking the whole height between header and footer.
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(makeStandardModalContent(header, scroll, footer, sheet));
    // Return and the keypad's Enter are different keys in Qt, so each one gets its own shortcut.
    for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(QKeySequence(key), sheet);
        // Limits the key to times when the focus is in the sheet or one of its children, so it
        // does not act elsewhere in the window.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        QObject::connect(shortcut, &QShortcut::activated, sheet, [dismiss] { dismiss(); });
    }
    // Escape needs no shortcut of its own: the settings overlay's closes the front-most modal of the window,
    // which is this sheet's frame, and a second one would make the key ambiguous.
}

}  // namespace

// The order here is the order of the table rows. Each entry is also part of two localization keys,
// so a new one needs both texts: "claim" uses "ai.relayHelp.claim.title" and
// "ai.relayHelp.claim.detail".
const std::vector<QString>& relayHelpOperations() {
    static const std::vector<QString> operations{"create",   "assign",   "claim",  "status", "goal",
                                                 "requirements", "progress", "switch", "manual"};
    return operations;
}

// Works like the list above, but under the prefix "ai.documentHelp.capability.", so "find" becomes
// "ai.documentHelp.capability.find.title".
const std::vector<QString>& documentHelpCapabilities() {
    static const std::vector<QString> capabilities{"find",  "open",   "page",  "voices", "switchVoice",
                                                   "read",  "status", "pause", "resume", "stop"};
    return capabilities;
}

// The middle of the first gap between three equal columns: 48 is two gaps of 24, and 12 is half of
// one. At a width of 648 the columns are 200 wide, the gap runs from 200 to 224, and the arrow
// sits at 212. It has to change along with SourceRow's spacing.
double relayHelpSourceArrowX(double width) { return (width - 48) / 3 + 12; }

// Builds one open path for stroking: a stem, two curved side branches, a straight middle one and
// three arrowheads. The ends line up with the centres of three equal columns 24 apart, so the
// spacing must agree with the row of assistants below. The stem starts over the middle column,
// under the second box of the source row.
QPainterPath relayHelpForkPath(const QRectF& rect) {
    const double x0 = rect.left(), y0 = rect.top();
    const double m = x0 + rect.width() / 2, bottom = rect.bottom();
    // The centre of the first column and its mirror image. For a rect from 0 to 648, left is 100,
    // m is 324 and right is 548.
    const double left = x0 + (rect.width() - 48) / 3 * 0.5, right = x0 + rect.width() - (left - x0);
    auto at = [y0](double x, double y) { return QPointF(x, y0 + y); };
    QPainterPath path;
    path.moveTo(at(m, 4));
    path.lineTo(at(m, 18));
    // Left and right branches turn out from the stem, run level, then turn down to their columns.
    for (const double side : {-1.0, 1.0}) {
        const double column = side < 0 ? left : right;
        // Each branch starts again at the foot of the stem. With the numbers above, the left one
        // curves from 324 to 306, runs level to 112, curves into 100 and goes down to 6 above the
        // bottom. The side factor of -1 or 1 mirrors the same steps for the right one.
        path.moveTo(at(m, 18));
        path.quadTo(at(m, 36), at(m + side * 18, 36));
        path.lineTo(at(column - side * 12, 36));
        path.quadTo(at(column, 36), at(column, 48));
        path.lineTo(QPointF(column, bottom - 6));
    }
    path.moveTo(at(m, 18));
    path.lineTo(QPointF(m, bottom - 6));
    // The heads are open strokes whose tips meet the ends of the branches. At a height of 76 they
    // run from 65 down to 70.
    for (const double column : {left, m, right}) {
        path.moveTo(QPointF(column - 3, bottom - 11));
        path.lineTo(QPointF(column, bottom - 6));
        path.lineTo(QPointF(column + 3, bottom - 11));
    }
    return path;
}

// Builds both arrangements in full and keeps them side by side in the card, with one of them
// hidden. Switching is then a change of visibility, and no box has to be created or moved on a
// resize.
AIRelayHelpWorkflow::AIRelayHelpWorkflow(QWidget* parent) : QWidget(parent) {
    setObjectName("settings.ai.relay.help.workflow");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(new ThemedLabel(qtext("ai.relayHelp.flow.example"), secondaryText, 12, this));
    QVBoxLayout* inside = nullptr;
    card_ = exampleFrame(this, &inside);
    wide_ = new QWidget(card_);
    wide_->setObjectName("settings.ai.relay.help.wide");
    auto* wideStack = new QVBoxLayout(wide_);
    wideStack->setContentsMargins(0, 0, 0, 0);
    wideStack->setSpacing(0);
    wideStack->addWidget(new SourceRow(wide_));
    wideStack->addWidget(new ForkView(wide_));
    wideStack->addWidget(assistantRow(24, wide_));
    wideStack->addWidget(stepChain(wide_));
    compact_ = new QWidget(card_);
    compact_->setObjectName("settings.ai.relay.help.compact");
    auto* compactStack = new QVBoxLayout(compact_);
    compactStack->setContentsMargins(0, 0, 0, 0);
    compactStack->setSpacing(0);
    compactStack->addWidget(workflowNode("create", false, compact_));
    compactStack->addWidget(downArrow(compact_));
    compactStack->addWidget(workflowNode("assign", false, compact_));
    compactStack->addWidget(downArrow(compact_));
    // The tighter spacing of 8 leaves the boxes more width here. No fork is drawn above this row,
    // so nothing depends on the gap of 24.
    compactStack->addWidget(assistantRow(8, compact_));
    compactStack->addWidget(stepChain(compact_));
    inside->addWidget(wide_);
    inside->addWidget(compact_);
    // Starts in the wide state, so that exactly one arrangement is showing before the first resize
    // event arrives.
    compact_->hide();
    layout->addWidget(card_);
    layout->addWidget(new ThemedLabel(qtext("ai.relayHelp.flow.caption"), secondaryText, 12, this));
}

// Asks for the widget's own hidden state rather than isVisible, which would also be false for as
// long as the window itself is not shown.
bool AIRelayHelpWorkflow::showsWideArrangement() const { return !wide_->isHidden(); }

void AIRelayHelpWorkflow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    chooseArrangement();
}

// The 40 is the card's left and right padding of 20 each, so the switch happens at a widget width
// of 660: 660 gives 620 and the wide arrangement, 659 gives 619 and the compact one.
void AIRelayHelpWorkflow::chooseArrangement() {
    // The first arrangement that fits the card's inner width: the wide one needs 620 points.
    const bool wide = width() - 40 >= 620;
    // Most resizes do not cross the threshold, and returning here spares them a new layout pass.
    if (wide == showsWideArrangement()) return;
    wide_->setVisible(wide);
    compact_->setVisible(!wide);
}

// The list is copied into the fill function, which runs inside buildSheet while the constructor is
// still going. The dismiss function captures this, which holds because its connections have this
// sheet as their context and end with it. It tests onDismiss_ first, since calling an empty
// std::function throws.
AIRelayHelpModal::AIRelayHelpModal(std::function<void()> onDismiss, std::vector<QString> operations, QWidget* parent)
    : QWidget(parent), onDismiss_(std::move(onDismiss)) {
    setObjectName("settings.ai.relay.help");
    buildSheet(
        this, "ai.relayHelp.title", "settings.ai.relay.help.content", "settings.ai.relay.help.done",
        [operations](QVBoxLayout* stack, QWidget* column) {
            stack->addWidget(helpParagraph("ai.relayHelp.intro", false, column));
            stack->addWidget(new AIRelayHelpWorkflow(column));
            // The same waiting text appears in the document sheet too, so a change to that key
            // shows up in both.
            titledSection("ai.relayHelp.prepareTitle", 8, 20, stack, column)
                ->addWidget(helpParagraph("ai.setup.manual.waiting", false, column));
            titledSection("ai.relayHelp.operations", 10, 20, stack, column)
                ->addWidget(helpOperationTable(operations, "ai.relayHelp.", "settings.ai.relay.help.operations", column));
            stack->addWidget(helpParagraph("ai.relayHelp.boundary", true, column));
        },
        [this] {
            if (onDismiss_) onDismiss_();
        });
}

AIDocumentHelpModal::AIDocumentHelpModal(std::function<void()> onDismiss, std::vector<QString> capabilities, QWidget* parent)
    : QWidget(parent), onDismiss_(std::move(onDismiss)) {
    setObjectName("settings.ai.documents.help");
    buildSheet(
        this, "ai.documentHelp.title", "settings.ai.documents.help.content", "settings.ai.documents.help.done",
        [capabilities](QVBoxLayout* stack, QWidget* column) {
            stack->addWidget(helpParagraph("ai.documentHelp.intro", false, column));
            // No extra top padding here, so the examples follow the introduction at the column's
            // normal spacing; the later sections add 20.
            titledSection("ai.documentHelp.examples", 8, 0, stack, column)
                ->addWidget(helpParagraph("ai.documentHelp.note", true, column));
            QVBoxLayout* inside = nullptr;
            auto* card = exampleFrame(column, &inside);
            inside->setSpacing(22);
            // Question and answer alternate, both numbered from 1. A further exchange needs its q,
            // work and a texts under the next number.
            for (int index = 1; index <= 3; ++index) {
                inside->addWidget(exampleMessage(index, true, card));
                inside->addWidget(exampleMessage(index, false, card));
            }
            stack->addWidget(card);
            titledSection("ai.documentHelp.prepareTitle", 8, 20, stack, column)
                ->addWidget(helpParagraph("ai.setup.manual.waiting", false, column));
            auto* capabilitiesSection = titledSection("ai.documentHelp.operations", 10, 20, stack, column);
            capabilitiesSection->addWidget(helpOperationTable(capabilities, "ai.documentHelp.capability.",
                                                              "settings.ai.documents.help.operations", column));
            // Added to the section itself, so the closing note stands 10 below the table instead
            // of the column's 20.
            capabilitiesSection->addWidget(helpParagraph("ai.documentHelp.scope", true, column));
        },
        [this] {
            if (onDismiss_) onDismiss_();
        });
}

void registerAssistantHelpSheets() {
    static bool registered = false;
    // Repeated calls do nothing, so neither layer is registered twice.
    if (registered) return;
    registered = true;
    // Shared by both sheets, so they have the same size and behaviour and differ only in the
    // dismiss function. The close priority of 46 is repeated in the two rows below; keep them
    // equal.
    auto options = [](std::function<void()> dismiss) {
        StandardModalOptions options;
        options.onDismiss = std::move(dismiss);
        options.closePriority = 46;
        options.width = 980;
        options.maxHeight = 760;
        options.usesContentHeight = false;
        options.constrainsToViewport = true;
        options.isDraggable = true;
        options.dragSidebarWidth = 0;
        return options;
    };
    // The condition needs both flags, so the sheet also stops being presented when the settings
    // close, even if its own flag is still set.
    registerRootLayer(RootLayerRow{
        14, "layer.relayHelp", 46, false,
        [](const AppShellState& shell) { return shell.isSettingsPresented() && shell.isRelayHelpPresented(); },
        [options](AppShellState& shell, QWidget* parent) -> QWidget* {
            // The dismiss function may outlive the shell state. QPointer turns null when that
            // object is destroyed, and a late call then does nothing.
            QPointer<AppShellState> guard(&shell);
            auto dismiss = [guard] {
                if (guard) guard->isRelayHelpPresented = false;
            };
            // The overlay and the modal get the same dismiss function, so whichever of them closes
            // the sheet clears the same flag. Neither widget is deleted here; clearing the flag
            // only makes the condition above false.
            return new StandardModalOverlay(options(dismiss), new AIRelayHelpModal(dismiss, relayHelpOperations()), parent);
        },
        nullptr, nullptr, nullptr});
    // Same pattern as the row above with its own flag, so the two sheets are opened and closed
    // independently.
    registerRootLayer(RootLayerRow{
        15, "layer.documentHelp", 46, false,
        [](const AppShellState& shell) { return shell.isSettingsPresented() && shell.isDocumentHelpPresented(); },
        [options](AppShellState& shell, QWidget* parent) -> QWidget* {
            QPointer<AppShellState> guard(&shell);
            auto dismiss = [guard] {
                if (guard) guard->isDocumentHelpPresented = false;
            };
            return new StandardModalOverlay(options(dismiss), new AIDocumentHelpModal(dismiss, documentHelpCapabilities()),
                                            parent);
        },
        nullptr, nullptr, nullptr});
}

}  // namespace tessaril::ui
