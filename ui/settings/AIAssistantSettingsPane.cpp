/*
 * Shows the settings page where assistants are connected per profile, and the modal sheet with the
 * values for setting one up by hand. Rows and sheet read shared AIAssistantConnection objects and
 * redraw when these report a change, through a table of subscribers that lets several views watch
 * one connection. A row whose connection becomes enabled calls its configure callback; in the
 * registered page that sets properties of the shell, which the root layers read to show the sheet
 * and which closing it clears. registerAssistantSettings has to supply the connections before a
 * page is built.
 */
#include "ui/settings/AIAssistantSettingsPane.hpp"

#include <functional>
#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

#include "app/shell/AppShellState.hpp"
#include "ui/assistant/AssistantHelpLink.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/TintedPanel.hpp"
#include "ui/settings/SettingsOverlay.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/StandardModalContent.hpp"
#include "ui/window/StandardModalOverlay.hpp"

namespace tessaril::ui {

using namespace palette;
using assistant::AIAssistantConnection;
using assistant::AIClient;
using assistant::AIProfile;

namespace {

std::string language() { return L10n::currentLanguageCode(); }
QString qtext(const std::string& key) { return QString::fromStdString(L10n::localizedString(key, language())); }
QString filled(const std::string& key, const std::string& argument) {
    return QString::fromStdString(L10n::fillPlaceholders(L10n::localizedTemplate(key, language(), {argument}), {argument}));
}

// A label whose colour follows the appearance (a role function read on every paint).
class ThemedLabel final : public QLabel {
public:
    ThemedLabel(const QString& text, std::function<QColor()> colour, QWidget* parent)
        : QLabel(text, parent), colour_(std::move(colour)) {
        apply();
    }
    void setColour(std::function<QColor()> colour) {
        colour_ = std::move(colour);
        apply();
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        // The colour function is asked at paint time, so a switch between light and dark is picked
        // up by the repaint it causes, with no signal to connect.
        apply();
        QLabel::paintEvent(event);
    }

private:
    void apply() {
        const QColor wanted = colour_();
        // setPalette sends a change event and asks for a repaint, and this runs inside paintEvent,
        // so it stops here while the colour is the same.
        if (palette().color(QPalette::WindowText) == wanted) return;
        QPalette colours = palette();
        colours.setColor(QPalette::WindowText, wanted);
        setPalette(colours);
    }
    std::function<QColor()> colour_;
};

std::function<QColor()> primaryRole() { return [] { return primaryText(); }; }
std::function<QColor()> secondaryRole() { return [] { return secondaryText(); }; }

ThemedLabel* label(const QString& text, double size, std::function<QColor()> colour, QWidget* parent,
                   QFont::Weight weight = QFont::Normal) {
    auto* l = new ThemedLabel(text, std::move(colour), parent);
    l->setFont(uiFont(size, weight));
    return l;
}

void setColour(QLabel* l, std::function<QColor()> colour) {
    // A label that is not a ThemedLabel is left as it is.
    if (auto* themed = dynamic_cast<ThemedLabel*>(l)) themed->setColour(std::move(colour));
}

// Both Claude clients share one name. The switch has no default, so a compiler can warn when an
// enumerator is added without a case; the last return covers a value outside the enumeration.
const char* nameKey(AIClient client) {
    switch (client) {
    case AIClient::chatgpt: return "ai.chatgptCodex";
    case AIClient::doubao: return "ai.doubao";
    case AIClient::workbuddy: return "ai.workbuddy";
    case AIClient::claudeCode:
    case AIClient::claudeDesktop: return "ai.claude";
    }
    return "ai.claude";
}

// The default gives both Claude clients their letter, so a newly added client would show "C" as
// well until it has a case of its own.
QString letters(AIClient client) {
    switch (client) {
    case AIClient::chatgpt: return QStringLiteral("AI");
    case AIClient::doubao: return QStringLiteral("豆");
    case AIClient::workbuddy: return QStringLiteral("W");
    default: return QStringLiteral("C");
    }
}

QString rawText(std::string_view raw) { return QString::fromUtf8(raw.data(), static_cast<int>(raw.size())); }

// The letter tile standing in for the assistant's application icon.
class LetterTile final : public QWidget {
public:
    LetterTile(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text)) { setFixedSize(44, 44); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPainterPath tile = continuousRoundedRect(QRectF(rect()), 9);
        painter.fillPath(tile, withOpacity(primaryText(), 0.06));
        painter.setPen(primaryText());
        painter.setFont(uiFont(18, QFont::DemiBold));
        painter.drawText(rect(), Qt::AlignCenter, text_);
    }

private:
    QString text_;
};

// The line between two rows of a card.
class Divider final : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), withOpacity(primaryText(), 0.1));
    }
};

// The listeners of one connection. Tokens count up from 1 and are not reused while the entry
// exists; as the map is ordered by token, listeners are called in the order in which they
// subscribed.
struct Subscribers {
    int next = 1;
    std::map<int, std::function<void()>> listeners;
};
// The keys are plain addresses and own nothing, so an entry has to be gone before its connection
// is destroyed. The row and the sheet see to that by holding the connection in keep_ and
// unsubscribing in their destructors.
std::map<AIAssistantConnection*, Subscribers>& subscribers() {
    static std::map<AIAssistantConnection*, Subscribers> table;
    return table;
}

// The help link, a "|" and the guide link in one row when the row fits the width, else the two links
// stacked (spacing 4) without the bar. The links are pulled 6 points towards the leading edge, so that
// their text lines up with the heading; only their empty leading padding falls outside.
class FittingLinks final : public QWidget {
public:
    FittingLinks(QWidget* help, QWidget* bar, QWidget* guide, QWidget* parent)
        : QWidget(parent), help_(help), bar_(bar), guide_(guide) {
        // No layout manages these three: place sets their geometry by hand in this widget's
        // coordinates, so they must be its children.
        for (QWidget* child : {help_, bar_, guide_}) child->setParent(this);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool showsOneRow() const { return width() >= rowWidth(); }
    bool hasHeightForWidth() const override { return true; }
    // This has to make the same choice as showsOneRow, or the layout would reserve the height of
    // one arrangement while place uses the other. If the row needs 290, a width of 290 gives one
    // row and 289 the stack.
    int heightForWidth(int width) const override { return width >= rowWidth() ? rowHeight() : stackHeight(); }
    QSize sizeHint() const override { return {rowWidth(), rowHeight()}; }
    // The height at a given width comes from heightForWidth; the minimum is the one-row height, so that a
    // wide column leaves no room for the stacked arrangement.
    QSize minimumSizeHint() const override {
        // The narrowest useful width is that of the stack: with links 120 and 150 wide it is 150 -
        // 6 = 144.
        return {std::max(help_->sizeHint().width(), guide_->sizeHint().width()) - kLeadingPull, rowHeight()};
    }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }
    void showEvent(QShowEvent*) override { place(); }

private:
    static constexpr int kRowSpacing = 10;
    static constexpr int kStackSpacing = 4;
    static constexpr int kLeadingPull = 6;
    // With links 120 and 150 wide and a bar of 6, the row needs 120 + 10 + 6 + 10 + 150 - 6 = 290.
    // The pull is taken off because that much of the help link lies to the left of the widget's
    // edge.
    int rowWidth() const {
        return help_->sizeHint().width() + kRowSpacing + bar_->sizeHint().width() + kRowSpacing +
               guide_->sizeHint().width() - kLeadingPull;
    }
    int rowHeight() const {
        return std::max({help_->sizeHint().height(), bar_->sizeHint().height(), guide_->sizeHint().height()});
    }
    // Two links of height 24 give 24 + 4 + 24 = 52; the bar is hidden in the stack and does not
    // count.
    int stackHeight() const { return help_->sizeHint().height() + kStackSpacing + guide_->sizeHint().height(); }
    void place() {
        const QSize h = help_->sizeHint(), b = bar_->sizeHint(), g = guide_->sizeHint();
        if (showsOneRow()) {
            const int line = rowHeight();
            const int x = -kLeadingPull;
            help_->setGeometry(x, (line - h.height()) / 2, h.width(), h.height());
            bar_->setGeometry(x + h.width() + kRowSpacing, (line - b.height()) / 2, b.width(), b.height());
            guide_->setGeometry(x + h.width() + kRowSpacing + b.width() + kRowSpacing, (line - g.height()) / 2,
                                g.width(), g.height());
            bar_->show();
        } else {
            help_->setGeometry(-kLeadingPull, 0, h.width(), h.height());
            guide_->setGeometry(-kLeadingPull, h.height() + kStackSpacing, g.width(), g.height());
            bar_->hide();
        }
        // The arrangement may just have changed, so the parent layout is told to ask for the sizes
        // again. This settles, because a layout pass that leaves the size alone brings no further
        // resizeEvent.
        updateGeometry();
    }
    QWidget* help_;
    QWidget* bar_;
    QWidget* guide_;
};

// A help or guide link of a profile section.
AssistantHelpLink* link(const QString& text, const QString& name, std::string symbol, QWidget* parent) {
    auto* button = new AssistantHelpLink(text, std::move(symbol), parent);
    button->setObjectName(name);
    return button;
}

}  // namespace

// Adds a listener to a connection and returns the token that stopObservingConnection needs. The
// connection itself is given one function that passes a change on to the listeners, so code that
// calls setObserver directly would cut off the views subscribed here.
int observeConnection(AIAssistantConnection& connection, std::function<void()> changed) {
    auto& entry = subscribers()[&connection];
    const int token = entry.next++;
    entry.listeners[token] = std::move(changed);
    AIAssistantConnection* key = &connection;
    // Installed again with each subscription, to the same effect: the function holds only the
    // address and looks the entry up when it is called, so it finds the listeners of that moment.
    connection.setObserver([key] {
        const auto found = subscribers().find(key);
        if (found == subscribers().end()) return;
        // A listener removed during the round is still called from the copy, so the views'
        // listeners check their QPointer before they touch the view.
        auto listeners = found->second.listeners;  // a listener may unsubscribe while called
        for (auto& [token, listener] : listeners) listener();
    });
    return token;
}

// Ends one subscription. An unknown connection or token changes nothing. With the last listener
// the entry goes as well and the connection's observer is emptied; a later subscriber then starts
// again with token 1.
void stopObservingConnection(AIAssistantConnection& connection, int token) {
    const auto found = subscribers().find(&connection);
    if (found == subscribers().end()) return;
    found->second.listeners.erase(token);
    if (found->second.listeners.empty()) {
        subscribers().erase(found);
        connection.setObserver({});
    }
}

// MARK: Row

std::string AIAssistantConnectionRow::accessibilityPrefix(const AIAssistantConnection& connection) {
    // The result has the form "settings.ai.documents." followed by the client's raw value, and the
    // row's parts add ".status", ".reconnect", ".enabled" or ".message" to it. A profile other
    // than documents is named relay.
    return std::string("settings.ai.") + (connection.profile() == AIProfile::documents ? "documents" : "relay") + "." +
           std::string(assistant::rawValue(connection.client()));
}

// The order of the checks decides: an error wins over everything else, so a connection that is
// enabled and confirmed but has an error still reads as an error. One that is enabled without
// error or confirmation is shown as awaiting.
std::string AIAssistantConnectionRow::statusKey(const AIAssistantConnection& connection) {
    if (connection.hasError()) return "ai.connectionError";
    if (!connection.enabled()) return "ai.notConnected";
    if (connection.confirmed()) return "ai.confirmedStatus";
    return "ai.setup.manual.awaiting";
}

AIAssistantConnectionRow::AIAssistantConnectionRow(std::shared_ptr<AIAssistantConnection> shared,
                                                   std::function<void()> onConfigure, QWidget* parent)
    : QWidget(parent), keep_(std::move(shared)), connection_(*keep_), onConfigure_(std::move(onConfigure)) {
    // connection_ refers to the object that keep_ holds, so the pointer passed in must not be
    // null.
    const AIAssistantConnection& connection = connection_;
    const QString prefix = QString::fromStdString(accessibilityPrefix(connection));
    setObjectName(prefix);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 12, 0, 12);
    column->setSpacing(10);
    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    line->addWidget(new LetterTile(letters(connection.client()), this));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    const QString name = qtext(nameKey(connection.client()));
    texts->addWidget(label(name, 13, primaryRole(), this));
    status_ = label(QString(), 12, secondaryRole(), this);
    status_->setObjectName(prefix + ".status");
    texts->addWidget(status_);
    line->addLayout(texts);
    line->addStretch();
    reconnect_ = new KitButton(ButtonStyle::compactSecondary, qtext("ai.reconnect"), this);
    reconnect_->setObjectName(prefix + ".reconnect");
    line->addWidget(reconnect_);
    switch_ = new AccessSwitch(this);
    switch_->setObjectName(prefix + ".enabled");
    switch_->setAccessibleName(name + QStringLiteral(" · ") +
                               QString::fromStdString(assistant::displayName(connection.profile(), language())));
    line->addWidget(switch_);
    column->addLayout(line);
    message_ = label(QString(), 12, secondaryRole(), this);
    message_->setObjectName(prefix + ".message");
    message_->setWordWrap(true);
    column->addWidget(message_);

    // Taken before the first refresh, so that opening the page with a connection that is already
    // enabled does not count as a change and call onConfigure_.
    lastEnabled_ = connection.enabled();
    // The clicked signal comes from the user, whereas setChecked in refresh emits toggled and not
    // clicked; connecting to toggled would send the connection's own state back to it. The refresh
    // afterwards puts the switch back if the connection did not take the change.
    connect(switch_, &QAbstractButton::clicked, this, [this](bool on) {
        connection_.setEnabled(on, connection_.hasError());
        refresh();
    });
    connect(reconnect_, &QAbstractButton::clicked, this, [this] {
        // Reconnecting a connection that is already enabled brings no change of enabled, so
        // refresh would not call onConfigure_; the call below covers that case.
        connection_.setEnabled(true, true);
        refresh();
        // Also after a change of `enabled` that asked already: the host's requests are safe to repeat.
        if (connection_.enabled() && onConfigure_) onConfigure_();
    });
    // The confirmation is asked for again every 2 seconds, but only while the row is on screen:
    // showEvent starts the timer and hideEvent stops it.
    confirmationTimer_.setInterval(2000);
    confirmationTimer_.setTimerType(Qt::PreciseTimer);
    connect(&confirmationTimer_, &QTimer::timeout, this, [this] { connection_.refreshConfirmation(); });
    QPointer<AIAssistantConnectionRow> self(this);
    observer_ = observeConnection(connection_, [self] {
        if (self) self->refresh();
    });
    refresh();
}

// Members are destroyed after this body, so keep_ still holds the connection while it is
// unsubscribed.
AIAssistantConnectionRow::~AIAssistantConnectionRow() { stopObservingConnection(connection_, observer_); }

void AIAssistantConnectionRow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Asked once directly, as the timer's first tick comes 2 seconds after the start.
    connection_.refreshConfirmation();
    confirmationTimer_.start();
}

void AIAssistantConnectionRow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    confirmationTimer_.stop();
}

// Brings the row in line with the connection. It runs after clicks and after reported changes,
// often twice for one click, so it has to stay harmless when repeated; onConfigure_ is the one
// effect beyond the widgets and is tied to a change of enabled.
void AIAssistantConnectionRow::refresh() {
    status_->setText(qtext(statusKey(connection_)));
    reconnect_->setVisible(connection_.enabled() || connection_.hasError());
    reconnect_->setEnabled(!connection_.isUpdating());
    switch_->setEnabled(!connection_.isUpdating());
    switch_->setChecked(connection_.enabled());
    const auto& key = connection_.messageKey();
    // A message is hidden once the connection is confirmed, unless there is an error. Enabled and
    // unconfirmed with a message key shows it, the same with a confirmation does not.
    const bool showsMessage = key && (!connection_.confirmed() || connection_.hasError());
    message_->setVisible(showsMessage);
    if (showsMessage) {
        message_->setText(qtext(*key));
        // The colour is set in both cases, because the label is reused and would otherwise stay
        // red after the error is gone.
        setColour(message_, connection_.hasError() ? std::function<QColor()>([] { return red(); }) : secondaryRole());
    }
    const bool enabled = connection_.enabled();
    // Calls onConfigure_ when enabled goes from false to true, also when another view of the same
    // connection changed it. lastEnabled_ is updated first, so a refresh that comes back from
    // within the callback, or the second one after a click, sees no change and does not call
    // again.
    if (enabled != lastEnabled_) {
        lastEnabled_ = enabled;
        if (enabled && onConfigure_) onConfigure_();
    }
}

// MARK: Pane

AIAssistantSettingsPane::AIAssistantSettingsPane(const assistant::AIAssistantConnections& connections,
                                                 AIAssistantSettingsCallbacks callbacks, QWidget* parent)
    : QWidget(parent) {
    setObjectName("settings.pane.aiAssistants");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* titleRow = new QVBoxLayout;
    titleRow->setContentsMargins(28, 28, 28, 22);
    titleRow->addWidget(label(qtext("ai.settingsTitle"), 22, primaryRole(), this, QFont::DemiBold));
    outer->addLayout(titleRow);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("settings.ai.scroll");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    auto* body = new QWidget(scroll);
    body->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(28, 0, 28, 28);
    column->setSpacing(28);

    // Builds one section per profile, relay first, with four assistants in each: eight rows, each
    // on the connection of its client and profile.
    for (const AIProfile profile : {AIProfile::relay, AIProfile::documents}) {
        const bool relay = profile == AIProfile::relay;
        const QString word = relay ? QStringLiteral("relay") : QStringLiteral("documents");
        auto* section = new QVBoxLayout;
        section->setSpacing(10);
        section->addWidget(label(QString::fromStdString(assistant::displayName(profile, language())), 16, primaryRole(),
                                 body, QFont::DemiBold));
        auto* description = label(qtext(relay ? "ai.relay.description" : "ai.documents.description"), 12,
                                  secondaryRole(), body);
        description->setWordWrap(true);
        section->addWidget(description);

        auto* links = new QHBoxLayout;
        links->setSpacing(0);
        links->setContentsMargins(0, 0, 0, 0);
        auto* help = link(qtext("ai.help.open"), "settings.ai." + word + ".help", "book", body);
        // The two help callbacks are connected as they are and must hold a function, while the
        // configure callbacks below are checked when they are called.
        QObject::connect(help, &QAbstractButton::clicked, body,
                         relay ? callbacks.onShowRelayHelp : callbacks.onShowDocumentHelp);
        // The tertiary label colour: half the secondary one's alpha (0.3 in both looks).
        auto* bar = label(QStringLiteral("|"), 13, [] { return withOpacity(secondaryText(), 0.5); }, body);
        bar->setObjectName("settings.ai." + word + ".linkBar");
        const BundledUserGuide guide = relay ? BundledUserGuide::relay : BundledUserGuide::documents;
        auto* guideLink = link(filled("guide.openPDF", bundledGuideFileName(language(), guide)),
                               "settings.ai." + word + ".guidePDF", {}, body);
        guideLink->setEnabled(!callbacks.isOpeningGuidePDF);
        // The links of both sections are remembered so that setOpeningGuide can disable them
        // together.
        guideLinks_.push_back(guideLink);
        QObject::connect(guideLink, &QAbstractButton::clicked, body, [this, guide] {
            // guideOpener_ is read at the click, so it may be set after the page is built, as the
            // registration does. Until then a click does nothing.
            if (guideOpener_) guideOpener_(guide);
        });
        auto* fitting = new FittingLinks(help, bar, guideLink, body);
        fitting->setObjectName("settings.ai." + word + ".links");
        // The stretch gives the links the full width of the section, which is the width they
        // measure against when they choose between row and stack.
        links->addWidget(fitting, 1);
        section->addLayout(links);

        auto* card = new TintedPanel(10, 0.045, body);
        card->setObjectName("settings.ai." + word + ".card");
        auto* rows = new QVBoxLayout(card);
        rows->setContentsMargins(16, 0, 16, 0);
        rows->setSpacing(0);
        const AIClient clients[] = {AIClient::chatgpt, AIClient::doubao, AIClient::workbuddy, AIClient::claudeDesktop};
        for (std::size_t i = 0; i < std::size(clients); ++i) {
            const AIClient client = clients[i];
            // Each function copies its callback, since the callbacks parameter ends with this
            // constructor. Doubao and WorkBuddy have callbacks of their own that need the profile
            // alone; the remaining clients share one that is told the client too.
            std::function<void()> configure;
            if (client == AIClient::doubao) configure = [cb = callbacks.onConfigureDoubao, profile] { if (cb) cb(profile); };
            else if (client == AIClient::workbuddy)
                configure = [cb = callbacks.onConfigureWorkBuddy, profile] { if (cb) cb(profile); };
            else configure = [cb = callbacks.onConfigureClient, client, profile] { if (cb) cb(client, profile); };
            // The line goes above each row but the first, so four rows have three lines and the
            // card has none at its edges.
            if (i > 0) {
                rows->addWidget(new Divider(card));
            }
            rows->addWidget(new AIAssistantConnectionRow(sharedConnection(connections, client, profile), configure, card));
        }
        section->addWidget(card);
        if (!relay) {
            auto* example = label(qtext("ai.documents.example"), 12, secondaryRole(), body);
            example->setWordWrap(true);
            section->addWidget(example);
        }
        column->addLayout(section);
    }
    auto* footnote = label(qtext("ai.independentConnections"), 12, secondaryRole(), body);
    footnote->setWordWrap(true);
    column->addWidget(footnote);
    column->addStretch();
    scroll->setWidget(body);
    // QScrollArea::setWidget switches the background fill of its widget on, so it has to be
    // switched off again after that call; the earlier setting alone would be lost.
    body->setAutoFillBackground(false);
    outer->addWidget(scroll, 1);
}

void AIAssistantSettingsPane::setOpeningGuide(bool opening) {
    for (auto* link : guideLinks_) link->setEnabled(!opening);
}

// MARK: Manual configuration

AssistantMCPConfigurationPane::AssistantMCPConfigurationPane(std::shared_ptr<AIAssistantConnection> shared,
                                                             std::filesystem::path command,
                                                             std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent), keep_(std::move(shared)), connection_(keep_.get()), command_(std::move(command)),
      onDismiss_(std::move(onDismiss)) {
    setObjectName("settings.ai.manual");
    // The layout installs itself on this widget. rebuild fetches it through layout() and casts it
    // to QVBoxLayout without a check, so the type here must match.
    new QVBoxLayout(this);
    observe();
    rebuild();
}

AssistantMCPConfigurationPane::~AssistantMCPConfigurationPane() { stopObservingConnection(*connection_, observer_); }

void AssistantMCPConfigurationPane::observe() {
    // The token in observer_ belongs to the connection that connection_ points to at this moment,
    // so the two have to change together, as showConnection does.
    QPointer<AssistantMCPConfigurationPane> self(this);
    observer_ = observeConnection(*connection_, [self] {
        if (self) self->rebuild();
    });
}

void AssistantMCPConfigurationPane::showConnection(std::shared_ptr<AIAssistantConnection> connection) {
    // Null and the connection already shown leave the sheet untouched, so this may be called on
    // updates that change nothing.
    if (!connection || connection.get() == connection_) return;
    // Unsubscribed before keep_ is replaced: that assignment may release the last hold on the old
    // connection, and connection_ would then point to a destroyed object.
    stopObservingConnection(*connection_, observer_);
    keep_ = std::move(connection);
    connection_ = keep_.get();
    observe();
    rebuild();
}

// Builds the sheet anew from the connection's present values, after a reported change, a switch of
// connection or a copy. What must survive that, such as which value was copied last, is kept in
// members and not in the widgets.
void AssistantMCPConfigurationPane::rebuild() {
    auto* column = static_cast<QVBoxLayout*>(layout());
    while (QLayoutItem* item = column->takeAt(0)) {
        // Deleted later and not at once, because a copy button calls rebuild from its own click
        // and is still in use until that returns. takeAt hands over the layout item, which is
        // deleted here.
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    // The shared modal layout holds the three parts built below; a rebuild replaces it whole.
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const AIClient client = connection_->client();
    const AIProfile profile = connection_->profile();
    const bool claude = client == AIClient::claudeCode || client == AIClient::claudeDesktop;

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->addWidget(label(filled("ai.connectAssistant", L10n::localizedString(nameKey(client), language())), 19,
                               primaryRole(), header, QFont::DemiBold));
    headerRow->addStretch();
    auto* close = makeModalCloseButton(qtext("关闭"), header);
    close->setObjectName("settings.ai.manual.close");
    connect(close, &QAbstractButton::clicked, this, [this] { if (onDismiss_) onDismiss_(); });
    headerRow->addWidget(close);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget(scroll);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(20);
    const std::string serverName = assistant::displayName(profile, language());
    stack->addWidget(label(QString::fromStdString(serverName), 16, primaryRole(), content, QFont::DemiBold));
    // WorkBuddy is the client left for the last branch, the general manual text.
    const char* setupKey = client == AIClient::chatgpt ? "ai.setup.manual.codex"
                           : client == AIClient::doubao ? "ai.setup.doubao"
                           : claude                     ? "ai.setup.claude"
                                                        : "ai.setup.manual";
    auto* setup = label(qtext(setupKey), 14, primaryRole(), content);
    setup->setWordWrap(true);
    setup->setObjectName("settings.ai.manual.setup");
    stack->addWidget(setup);

    auto* box = new TintedPanel(10, 0.045, content);
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(16, 16, 16, 16);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(8);
    struct Row {
        std::string key;
        std::string value;
        bool copyable;
    };
    std::vector<Row> rows{
        {"ai.serverName", serverName, true},
        {"ai.transport", "STDIO", false},
        {"ai.command", command_.string(), true},
        {"ai.arguments", assistant::toolServerClientArgument(client, profile), true},
    };
    // Four values are common to the clients. ChatGPT gets a fifth with TOML, WorkBuddy and Claude
    // a fifth with JSON, and Doubao stays at four.
    if (client == AIClient::chatgpt) rows.push_back({"ai.configTOML", connection_->codexConfigurationText(), true});
    else if (client == AIClient::workbuddy) rows.push_back({"ai.configJSON", connection_->workBuddyConfigurationJSON(), true});
    else if (claude) rows.push_back({"ai.configJSON", connection_->claudeConfigurationJSON(), true});
    int line = 0;
    for (const auto& row : rows) {
        auto* name = label(qtext(row.key), 14, primaryRole(), box);
        name->setFixedWidth(70);
        name->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        grid->addWidget(name, line, 0, Qt::AlignTop);
        auto* value = new ThemedLabel(QString::fromStdString(row.value), primaryRole(), box);
        // The key is added whole, so the command's value is named "settings.ai.value.ai.command".
        value->setObjectName(QString::fromStdString("settings.ai.value." + row.key));
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPixelSize(14);
        value->setFont(mono);
        value->setWordWrap(true);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        grid->addWidget(value, line, 1);
        if (row.copyable) {
            // The mark moves with the last copy: after "ai.command" is copied its button reads as
            // copied, and copying "ai.arguments" next returns it to the plain text, since
            // copiedKey_ holds one key.
            auto* copy = new KitButton(ButtonStyle::compactSecondary,
                                       qtext(copiedKey_ == row.key ? "ai.copied" : "ai.copy"), box);
            copy->setObjectName(QString::fromStdString("settings.ai.argumentCopy." + row.key));
            copy->setCursor(Qt::ArrowCursor);
            // Key and text are captured by value, because the rows end with this call of rebuild
            // while the button lives on.
            connect(copy, &QAbstractButton::clicked, this, [this, key = row.key, text = row.value] {
                QClipboard* clipboard = QApplication::clipboard();
                clipboard->clear();
                clipboard->setText(QString::fromStdString(text));
                copiedKey_ = key;
                rebuild();
            });
            grid->addWidget(copy, line, 2, Qt::AlignTop);
        }
        ++line;
    }
    // The value column takes the spare width, so long paths and configuration texts wrap there
    // while names and buttons keep their size.
    grid->setColumnStretch(1, 1);
    stack->addWidget(box);
    const char* hintKey = client == AIClient::doubao ? "ai.setupHint.doubao" : claude ? "ai.setupHint.claude" : "ai.setupHint.manual";
    auto* hint = label(qtext(hintKey), 12, secondaryRole(), content);
    hint->setWordWrap(true);
    stack->addWidget(hint);
    stack->addStretch();
    scroll->setWidget(content);
    // As in the settings page, setWidget has just switched the fill on.
    content->setAutoFillBackground(false);

    auto* footerPart = new QWidget(this);
    auto* footer = new QHBoxLayout(footerPart);
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(8);
    footer->addStretch();
    auto* done = makeModalActionButton(qtext("ai.done"), true, footerPart);
    done->setObjectName("settings.ai.manual.done");
    connect(done, &QAbstractButton::clicked, this, [this] { if (onDismiss_) onDismiss_(); });
    footer->addWidget(done);
    column->addWidget(makeStandardModalContent(header, scroll, footerPart, this));
}

// MARK: Registration

std::shared_ptr<AIAssistantConnection> sharedConnection(const assistant::AIAssistantConnections& connections,
                                                        AIClient client, AIProfile profile) {
    // Finds the shared pointer that already owns the connection by comparing addresses. Making a
    // new shared_ptr from the reference would give the object a second, separate owner and destroy
    // it twice. The result is null when the list does not hold it.
    const AIAssistantConnection* wanted = &connections.assistantConnection(client, profile);
    for (const auto& connection : connections.allConnections())
        if (connection.get() == wanted) return connection;
    return nullptr;
}

namespace {
// The connections the registered views show (the entry point's, or a test's).
assistant::AIAssistantConnections*& registeredConnections() {
    static assistant::AIAssistantConnections* connections = nullptr;
    return connections;
}
GuideOpener& registeredGuideOpener() {
    static GuideOpener opener;
    return opener;
}
}  // namespace

void registerAssistantSettings(assistant::AIAssistantConnections& connections, GuideOpener openGuide) {
    registeredConnections() = &connections;
    registeredGuideOpener() = std::move(openGuide);
    // Panes and layers are registered once, however often this is called. A repeated call replaces
    // just the connections and the opener above; what is already registered reads both when it is
    // used and so picks up the new ones.
    static bool registered = false;
    if (registered) return;
    registered = true;
    registerSettingsPane(TessarilSettingsSection::aiAssistants, [](AppShellState& shell, QWidget* parent) -> QWidget* {
        assistant::AIAssistantConnections* shared = registeredConnections();
        QPointer<AppShellState> guard(&shell);
        AIAssistantSettingsCallbacks callbacks;
        callbacks.onConfigureDoubao = [guard](AIProfile profile) {
            if (!guard) return;
            // The profile is set before the flag, because the flag is what makes the layer appear
            // and the sheet reads the profile when it is built.
            guard->assistantConfigurationProfile = profile;
            guard->isDoubaoConfigurationPresented = true;
        };
        callbacks.onConfigureClient = [guard](AIClient client, AIProfile profile) {
            if (!guard) return;
            guard->assistantConfigurationProfile = profile;
            // No separate flag is needed here: the layer for the remaining clients shows while
            // this property holds a client.
            guard->assistantConfigurationClient = client;
        };
        callbacks.onConfigureWorkBuddy = [guard](AIProfile profile) {
            if (!guard) return;
            guard->assistantConfigurationProfile = profile;
            guard->isWorkBuddyConfigurationPresented = true;
        };
        callbacks.onShowRelayHelp = [guard] { if (guard) guard->isRelayHelpPresented = true; };
        callbacks.onShowDocumentHelp = [guard] { if (guard) guard->isDocumentHelpPresented = true; };
        auto* pane = new AIAssistantSettingsPane(*shared, std::move(callbacks), parent);
        // The links are busy while the shell opens a guide, whoever asked for it: a pane made again meanwhile
        // shows it as well.
        pane->setOpeningGuide(shell.isOpeningBundledGuide());
        // With the pane as context the connection ends when the pane is destroyed, so the plain
        // pointer in the function is not used after that.
        QObject::connect(&shell, &AppShellState::published, pane, [guard, pane](const QString& name) {
            if (guard && name == "isOpeningBundledGuide") pane->setOpeningGuide(guard->isOpeningBundledGuide());
        });
        // A failure is told by the window's alert, with its reason.
        pane->setGuideOpener([](BundledUserGuide guide) {
            // The opener is looked up at the click and not copied into the pane, so a later
            // registration also serves panes that are already open.
            if (registeredGuideOpener()) registeredGuideOpener()(guide, [](bool) {});
        });
        return pane;
    });
    // The manual configuration modals above the settings overlay: one layer each for Doubao, WorkBuddy and
    // any other client, each cleared by its own close.
    struct ConfigurationLayer {
        int tableOrder;
        const char* name;
        // Gives the client whose sheet is to show, or nothing when the layer is not asked for. For
        // the first two the client is fixed and a flag decides; the third reads the client itself
        // from the shell.
        std::function<std::optional<AIClient>(const AppShellState&)> client;
        std::function<void(AppShellState&)> clear;
    };
    const ConfigurationLayer layers[] = {
        {16, "layer.doubaoConfiguration",
         [](const AppShellState& shell) {
             return shell.isDoubaoConfigurationPresented() ? std::optional(AIClient::doubao) : std::nullopt;
         },
         [](AppShellState& shell) { shell.isDoubaoConfigurationPresented = false; }},
        {17, "layer.workBuddyConfiguration",
         [](const AppShellState& shell) {
             return shell.isWorkBuddyConfigurationPresented() ? std::optional(AIClient::workbuddy) : std::nullopt;
         },
         [](AppShellState& shell) { shell.isWorkBuddyConfigurationPresented = false; }},
        {18, "layer.assistantConfiguration",
         [](const AppShellState& shell) { return shell.assistantConfigurationClient(); },
         [](AppShellState& shell) { shell.assistantConfigurationClient = std::nullopt; }},
    };
    for (const ConfigurationLayer& layer : layers) {
        // Adds the conditions common to the three layers. A sheet shows only over the open
        // settings, so leaving the settings hides it even while its flag is still set. The inner
        // function is copied, since the layers array ends with this call.
        auto shownClient = [client = layer.client](const AppShellState& shell) -> std::optional<AIClient> {
            if (!shell.isSettingsPresented() || !registeredConnections()) return std::nullopt;
            return client(shell);
        };
        registerRootLayer(RootLayerRow{
            layer.tableOrder, layer.name, 46, false,
            [shownClient](const AppShellState& shell) { return shownClient(shell).has_value(); },
            [shownClient, clear = layer.clear](AppShellState& shell, QWidget* parent) -> QWidget* {
                QPointer<AppShellState> guard(&shell);
                // Closing merely clears the shell's property; the layer then goes because its
                // condition no longer holds. The overlay and the sheet's own close and done
                // buttons share this function.
                auto dismiss = [guard, clear] {
                    if (guard) clear(*guard);
                };
                StandardModalOptions options;
                options.onDismiss = dismiss;
                options.closePriority = 46;
                options.width = 660;
                options.maxHeight = 780;
                options.constrainsToViewport = true;
                options.isDraggable = true;
                // Reading the client here requires shownClient to have a value, the same condition
                // that is given above for showing the layer.
                auto* pane = new AssistantMCPConfigurationPane(
                    sharedConnection(*registeredConnections(), *shownClient(shell), shell.assistantConfigurationProfile()),
                    registeredConnections()->settings().toolServerExecutable, dismiss);
                return new StandardModalOverlay(options, pane, parent);
            },
            nullptr, nullptr, nullptr,
            // The sheet stays while the client or profile changes; it shows the connection of the new ones.
            [shownClient](AppShellState& shell, QWidget* layer) {
                const auto client = shownClient(shell);
                auto* pane = layer->findChild<AssistantMCPConfigurationPane*>();
                // The client may already be cleared when this runs, so both are checked. If the
                // profile goes from relay to documents while the sheet is open, the pane found
                // inside the overlay is given the documents connection of the same client; with
                // nothing changed, showConnection returns at once.
                if (client && pane)
                    pane->showConnection(
                        sharedConnection(*registeredConnections(), *client, shell.assistantConfigurationProfile()));
            }});
    }
}

}  // namespace tessaril::ui
