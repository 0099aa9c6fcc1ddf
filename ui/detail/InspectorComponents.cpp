/*
 * Builds the pieces an inspector column is put together from: status, path and importance texts,
 * titled sections, label and value rows, a copy button, the favourite heading and the importance
 * value. One label width is worked out for a set of labels and handed to the rows, whose values
 * take what is left and are asked for their height at that width. The heading and the importance
 * value read the shell when their refresh runs; neither listens to it, so their owner has to call
 * refresh after the shell changes. Heights and text widths of values are cached for the whole
 * process, shared by all value labels.
 */
#include "ui/detail/InspectorComponents.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <map>

#include "app/shell/AppShellState.hpp"
#include "ui/detail/DetailText.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui {

namespace {

// A label that shrinks its font to 85 % before eliding, on one line; its whole text stays its accessible name.
class ShrinkingLabel final : public QLabel {
public:
    // The text goes to `full_` and not to QLabel, whose own text stays empty; painting and both
    // size hints are therefore replaced below.
    ShrinkingLabel(const QString& text, QWidget* parent) : QLabel(parent), full_(text) {
        setToolTip({});
        setAccessibleName(text);
        setFont(uiFont(11));
        setMinimumWidth(0);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QFont font = uiFont(11);
        const double natural = QFontMetricsF(font).horizontalAdvance(full_);
        // The pixel size is a whole number, rounded down so the text does not outgrow its room. A
        // text 100 wide in a width of 95 gives 11 × 0.95 = 10.45, so 10 pixels; in a width of 50
        // the factor stops at 0.85, giving 9.35, so 9 pixels, and the rest is elided.
        if (natural > width() && natural > 0) font.setPixelSize(std::max(1, int(std::floor(11 * std::max(0.85, width() / natural)))));
        painter.setFont(font);
        painter.setPen(palette::secondaryText());
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignTop,
                         QFontMetrics(font).elidedText(full_, Qt::ElideRight, width()));
    }
    // The hint repeats the current width because the row fixes it; asking for the text's natural
    // width would work against the shrinking. The height is that of the full 11 pixel font, so a
    // shrunk label keeps the same row height.
    QSize sizeHint() const override { return {width(), QFontMetrics(uiFont(11)).height()}; }
    QSize minimumSizeHint() const override { return {0, QFontMetrics(uiFont(11)).height()}; }

private:
    QString full_;
};

// A heart with a text beside it. It holds no state of the item: a click leaves `favorite_` as it
// is, and `setFavorite` has to be called with the new value. Until the first such call it has no
// text or tooltip.
class FavoriteButton final : public QAbstractButton {
public:
    explicit FavoriteButton(QWidget* parent) : QAbstractButton(parent) {
        setObjectName("item.favorite");
        setCursor(Qt::ArrowCursor);
    }
    // The visible text names the present state, while the tooltip and accessible name say what a
    // click will do, so a favourite reads "已收藏" but offers "取消收藏". The width depends on the text,
    // which is why the layout is told after the text has changed.
    void setFavorite(bool favorite) {
        favorite_ = favorite;
        const QString tip = detailText(favorite ? "取消收藏" : "收藏");
        setAccessibleName(tip);
        attachTooltip(this, tip, TooltipPlacement::bottom);
        setText(detailText(favorite ? "已收藏" : "收藏"));
        updateGeometry();
        update();
    }
    bool favorite() const { return favorite_; }
    QSize sizeHint() const override {
        // Left margin, 14 pixel heart, gap, text, right margin. The first three add up to 24, the
        // x at which `paintEvent` starts the text, so the two must change together.
        return {int(std::ceil(6 + 14 + 4 + QFontMetricsF(uiFont(11)).horizontalAdvance(text()) + 6)), 26};
    }

protected:
    void enterEvent(QEnterEvent* e) override {
        hovered_ = true;
        update();
        QAbstractButton::enterEvent(e);
    }
    void leaveEvent(QEvent* e) override {
        hovered_ = false;
        update();
        QAbstractButton::leaveEvent(e);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (hovered_) {
            painter.fillPath(continuousRoundedRect(QRectF(rect()), 6), palette::withOpacity(palette::primaryText(), 0.08));
        }
        const QColor color = favorite_ ? palette::accent() : palette::secondaryText();
        Symbols::paint(painter, QRectF(6, (height() - 14) / 2.0, 14, 14), favorite_ ? "heart.fill" : "heart", 12, color);
        painter.setFont(uiFont(11));
        painter.setPen(color);
        painter.drawText(QRectF(24, 0, width() - 24, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }

private:
    bool favorite_ = false;
    bool hovered_ = false;
};

// Draws the question mark only; the breakdown shown on it is a tooltip that
// `InspectorImportanceValue` attaches and replaces.
class HelpIcon final : public QWidget {
public:
    explicit HelpIcon(QWidget* parent) : QWidget(parent) {
        setObjectName("item.importance.help");
        setFixedSize(16, 16);
        setAccessibleName(detailText("重要指数说明"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        Symbols::paint(painter, QRectF(rect()), "questionmark.circle", 13, palette::secondaryText());
    }
};

}  // namespace

// Width of the label column shared by a set of rows: the widest label plus 11, rounded up, within
// a cap that leaves room for the value. With 300 available the cap is 160, so a widest label of
// 52.3 gives 64. With 120 available the cap would be -20 and is raised to 0, so the result is
// never negative. The 12 taken off equals the spacing in `InspectorKeyValueRow`.
double inspectorLabelWidth(const std::vector<QString>& labels, double availableWidth) {
    const QFontMetricsF metrics(uiFont(11));
    double widest = 0;
    for (const auto& label : labels) widest = std::max(widest, metrics.horizontalAdvance(label));
    const double cap = std::max(availableWidth - 48 - 12 - 80, 0.0);
    return std::min(cap, std::ceil(11 + widest));
}

// A status missing from the table is shown as its raw string, so a new one stays visible, though
// untranslated, until it is added here.
QString parseStatusLabel(const std::string& status) {
    static const std::map<std::string, const char*> labels{{"pending", "等待提取"},  {"parsing", "提取中"},
                                                            {"succeeded", "已完成"}, {"partial", "部分完成"},
                                                            {"unsupported", "暂不支持"}, {"failed", "失败"}};
    const auto found = labels.find(status);
    return found == labels.end() ? QString::fromStdString(status) : detailText(found->second);
}

QString indexStatusLabel(const std::string& status) {
    static const std::map<std::string, const char*> labels{
        {"pending", "等待准备"}, {"indexing", "准备中"}, {"ready", "可搜索"}, {"stale", "需要更新"}, {"failed", "失败"}};
    const auto found = labels.find(status);
    return found == labels.end() ? QString::fromStdString(status) : detailText(found->second);
}

// The switch has no default, so a compiler can warn when a new status is left out. The empty text
// after it is for a value outside the listed ones.
QString summaryStatusLabel(ItemSummaryState::Status status) {
    using S = ItemSummaryState::Status;
    switch (status) {
        case S::none: return detailText("未生成");
        case S::pending: return detailText("等待生成");
        case S::waitingModel: return detailText("等待安装模型");
        case S::running: return detailText("生成中");
        case S::succeeded: return detailText("已完成");
        case S::failed: return detailText("失败");
        case S::cancelled: return detailText("已取消");
        case S::stale: return detailText("需要更新");
        case S::notNeededEmpty: return detailText("无需摘要");
    }
    return {};
}

QString visualDescriptionStatusLabel(const VisualDescriptionState& state) {
    switch (state.phase) {
        case VisualDescriptionPhase::idle:
            // Idle covers both "never made" and "made for older content"; only the message tells
            // them apart. The test looks for a piece of text in it, so rewording that message
            // where it is set also changes the label chosen here.
            return detailText(QString::fromStdString(state.message).contains(detailText("内容已改变")) ? "需要重新生成" : "未生成");
        case VisualDescriptionPhase::ready: return detailText("已完成");
        // An existing text means an older description is still there while a new one is made,
        // hence "更新中" and not "生成中"; the failed case makes the same distinction.
        case VisualDescriptionPhase::processing: return detailText(state.text ? "更新中" : "生成中");
        case VisualDescriptionPhase::failed: return detailText(state.text ? "更新失败（保留旧描述）" : "失败");
        case VisualDescriptionPhase::unavailable: return detailText("暂不可用");
    }
    return {};
}

// Hides the inbox folder, so that its content appears to sit at the root: "inbox/a/b.pdf" becomes
// "/a/b.pdf". The prefix is compared with its slash, so "inboxes/x" is left whole and becomes
// "/inboxes/x". An empty path gives "/", and a path that already starts with a slash is returned
// unchanged. For display only, since the result no longer tells an inbox path from others.
std::string inspectorDisplayPath(const std::string& managedPath) {
    if (managedPath == "inbox") return "/";
    if (managedPath.rfind("inbox/", 0) == 0) return "/" + managedPath.substr(6);
    if (!managedPath.empty() && managedPath.front() == '/') return managedPath;
    return "/" + managedPath;
}

// Text of the help tooltip, one line per part of the score. Without a breakdown it says that the
// calculation is running. The base, favourite, meaning and tag amounts are constants written here,
// while the total comes from `rawScore`; a weight changed in the scoring would not show up in
// these lines by itself.
QString importanceBreakdownText(const std::optional<ImportanceBreakdown>& breakdown) {
    const QString title = detailText("detail.importanceBreakdownTitle");
    if (!breakdown) return title + QStringLiteral("\n\n") + detailText("计算中");
    // Numbers without locale, a dot as the decimal separator.
    const auto fixed = [](double value, int decimals) { return QString::number(value, 'f', decimals).toStdString(); };
    // Names of 27 or more user-perceived characters keep their first 25 and an ellipsis.
    const auto shortened = [](const std::string& name) {
        const QString text = QString::fromStdString(name);
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
        std::vector<qsizetype> ends;
        // Each boundary is the end of one character as a UTF-16 offset, so a cut at one never
        // splits a surrogate pair or a combined emoji. The finder returns -1 past the end, which
        // stops the loop; an empty name yields no ends.
        for (qsizetype at = graphemes.toNextBoundary(); at > 0; at = graphemes.toNextBoundary()) ends.push_back(at);
        // `ends[24]` is the end of the 25th character. A name of 26 stays whole, because 25
        // characters and an ellipsis would be just as long.
        if (ends.size() < 27) return name;
        return (text.left(ends[24]) + QStringLiteral("…")).toStdString();
    };
    QStringList lines{title};
    lines << detailTemplate("detail.importanceBreakdownBase", {fixed(1.0, 2)});
    if (breakdown->isFavorite) lines << detailTemplate("detail.importanceBreakdownFavorite", {fixed(3.0, 1)});
    if (breakdown->hasMeaning) lines << detailTemplate("detail.importanceBreakdownMeaning", {fixed(0.5, 2)});
    if (breakdown->hasTag) lines << detailTemplate("detail.importanceBreakdownTag", {fixed(0.5, 2)});
    double rest = 0;
    int restCount = 0;
    for (std::size_t index = 0; index < breakdown->connections.size(); ++index) {
        const auto& connection = breakdown->connections[index];
        // The first six connections get a line each, in the order they arrive; the others are
        // counted and summed. Nine connections give six lines and one closing line for 3 with
        // their joint contribution.
        if (index < 6) {
            lines << detailTemplate("detail.importanceBreakdownConnection", {fixed(connection.contribution, 2), shortened(connection.name)});
        } else {
            rest += connection.contribution;
            ++restCount;
        }
    }
    if (restCount > 0) lines << detailTemplate("detail.importanceBreakdownOtherConnections", {std::to_string(restCount), fixed(rest, 2)});
    // A raw score of 1.234 is shown as 12.34 and rounded to 12. The bound of 9.0e18 below stays
    // under the largest 64-bit value, about 9.22e18, beyond which the result of `llround` is not
    // defined.
    const double total = breakdown->rawScore * 10;
    // A score that is not finite or does not fit a 64-bit integer shows a dash for both numbers.
    if (std::isfinite(total) && std::abs(total) < 9.0e18) {
        lines << detailTemplate("detail.importanceBreakdownTotal", {fixed(total, 2), std::to_string(std::llround(total))});
    } else {
        lines << detailTemplate("detail.importanceBreakdownTotal", {"—", "—"});
    }
    return lines.join('\n');
}

// MARK: Section and rows

DetailSection::DetailSection(const QString& title, QWidget* heading, QWidget* parent) : QWidget(parent) {
    body_ = new QVBoxLayout(this);
    body_->setContentsMargins(0, 0, 0, 0);
    body_->setSpacing(9);
    if (heading) {
        // A given heading takes the place of the title label; the title then serves as the
        // section's accessible name only. The section becomes the heading's parent and so deletes
        // it.
        heading->setParent(this);
        body_->addWidget(heading);
    } else {
        auto* label = new QLabel(title, this);
        label->setObjectName("detail.section.title");
        label->setFont(uiFont(14, QFont::DemiBold));
        QPalette colors = label->palette();
        colors.setColor(QPalette::WindowText, palette::primaryText());
        label->setPalette(colors);
        body_->addWidget(label);
    }
    setAccessibleName(title);
}

void DetailSection::add(QWidget* widget) { body_->addWidget(widget); }

namespace {

// A selectable, wrapping value whose width its row decides (horizontal policy Ignored): layouts read only the
// heights of its hints. QLabel would lay its text out at width 0 (one glyph a line) and at several trial
// widths to find hints whose widths are then dropped, and lays it out again for every height asked; here
// the minimum is one line, the preferred size the text wrapped at 80 average characters, and heights are
// kept for every label by text, look and width (a kept tab shown again asks for the same ones).
class InspectorValueLabel final : public QLabel {
public:
    using QLabel::QLabel;
    // With no width limit the text breaks only at its own line breaks, so this is one line for a
    // text without any. The width of 0 lets a row squeeze the value freely.
    QSize minimumSizeHint() const override {
        if (!usesOwnHints()) return QLabel::minimumSizeHint();
        return {0, height(QWIDGETSIZE_MAX)};
    }
    QSize sizeHint() const override {
        if (!usesOwnHints()) return QLabel::sizeHint();
        // Eighty average characters, or less where a maximum width is set.
        const int width = std::min(fontMetrics().averageCharWidth() * 80, maximumWidth());
        // A text that fits the width on one line is as tall as the minimum.
        const bool oneLine = !text().contains(QChar('\n')) && !text().contains(QChar::LineSeparator) &&
                             advance() <= width - 2 * margin() - indent();
        // A text that fits on one line reuses the height already cached for the minimum hint and
        // so avoids a second layout.
        return {width, height(oneLine ? QWIDGETSIZE_MAX : width)};
    }
    int heightForWidth(int width) const override {
        if (!usesOwnHints()) return QLabel::heightForWidth(width);
        return height(width);
    }

private:
    // The shortcut holds only while the width is decided from outside. Changing the horizontal
    // policy, as `InspectorImportanceValue` does for its number, brings QLabel's normal hints
    // back.
    bool usesOwnHints() const { return wordWrap() && sizePolicy().horizontalPolicy() == QSizePolicy::Ignored; }
    int height(int width) const {
        // Everything besides the text that can change the height belongs in this key. A property
        // left out would let a label receive the height of a different looking one.
        HeightKey key{font(), contentsMargins(), margin(), indent(), maximumWidth(), width, logicalDpiY(),
                      int(textFormat()), int(textInteractionFlags())};
        auto& known = shownHeights()[text()];
        for (const auto& [other, height] : known)
            if (other == key) return height;
        const int height = QLabel::heightForWidth(width);
        // A text keeps at most eight heights, and the oldest goes first. The list is searched from
        // front to back, so it has to stay short.
        if (known.size() >= kWidthsPerText) known.erase(known.begin());
        if (shownHeights().size() >= kKeptTexts) {
            // Bounded: start again rather than track use.
            shownHeights().clear();
            // Clearing the cache destroyed the list `known` refers to, so the entry is stored
            // through a fresh lookup and `known` is not touched again.
            shownHeights()[text()].emplace_back(key, height);
            return height;
        }
        known.emplace_back(std::move(key), height);
        return height;
    }

    // The text's width on one line in the label's font (shaping it is most of what the preferred size costs).
    int advance() const {
        // Works like the height cache, with the font and the screen resolution as key: the width
        // on one line depends on neither the label's size nor its margins.
        auto& known = shownAdvances()[text()];
        const std::pair<QFont, int> shown{font(), logicalDpiY()};
        for (const auto& [other, advance] : known)
            if (other == shown) return advance;
        const int advance = fontMetrics().horizontalAdvance(text());
        if (shownAdvances().size() >= kKeptTexts) {
            shownAdvances().clear();
            shownAdvances()[text()].emplace_back(shown, advance);
            return advance;
        }
        if (known.size() >= kWidthsPerText) known.erase(known.begin());
        known.emplace_back(shown, advance);
        return advance;
    }
    static QHash<QString, std::vector<std::pair<std::pair<QFont, int>, int>>>& shownAdvances() {
        static QHash<QString, std::vector<std::pair<std::pair<QFont, int>, int>>> advances;
        return advances;
    }

    // Laying a selectable label out is a whole text document's layout: heights are shared between labels, by
    // text and by everything else they depend on.
    struct HeightKey {
        QFont font;
        QMargins margins;
        int margin = 0, indent = 0, maximumWidth = 0, width = 0, dpi = 0, format = 0, interaction = 0;
        bool operator==(const HeightKey&) const = default;
    };
    // Limits for both caches: the number of different texts kept and the number of entries for
    // each text.
    static constexpr qsizetype kKeptTexts = 512;
    static constexpr std::size_t kWidthsPerText = 8;
    static QHash<QString, std::vector<std::pair<HeightKey, int>>>& shownHeights() {
        static QHash<QString, std::vector<std::pair<HeightKey, int>>> heights;
        return heights;
    }
};

}  // namespace

QLabel* makeInspectorValue(const QString& text, QWidget* parent, int pixelSize) {
    auto* label = new InspectorValueLabel(text, parent);
    label->setFont(uiFont(pixelSize));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Without this QLabel guesses the format, and a file name or summary that looks like HTML
    // would be rendered instead of shown as written.
    label->setTextFormat(Qt::PlainText);
    QPalette colors = label->palette();
    colors.setColor(QPalette::WindowText, palette::secondaryText());
    label->setPalette(colors);
    // Its row decides the width and asks for the height at that width: the policy keeps the height-for-width
    // flag that word wrap set (a plain policy would drop it and leave the value one line high).
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    label->setMinimumWidth(0);
    return label;
}

// The label keeps its fixed width and the value takes the rest. Both are aligned to the top, so
// the label stays beside the first line of a value that wraps. The row becomes the value's parent
// and so owns it.
InspectorKeyValueRow::InspectorKeyValueRow(const QString& label, double labelWidth, QWidget* value, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    label_ = new ShrinkingLabel(label, this);
    label_->setObjectName("detail.row.label");
    label_->setFixedWidth(int(std::lround(labelWidth)));
    layout->addWidget(label_, 0, Qt::AlignTop);
    value->setParent(this);
    layout->addWidget(value, 1, Qt::AlignTop);
}

// MARK: Copy button

InspectorCopyFeedbackButton::InspectorCopyFeedbackButton(std::optional<QString> text, const QString& label,
                                                         const QString& identifier, std::function<void()> onCopy,
                                                         QWidget* parent)
    : QAbstractButton(parent), text_(std::move(text)), label_(label), onCopy_(std::move(onCopy)) {
    // The text is not replaced after construction here, so whether the button is enabled is
    // settled once, below.
    setObjectName(identifier);
    setText(detailText("复制"));
    feedback_.setSingleShot(true);
    feedback_.setInterval(1000);
    connect(&feedback_, &QTimer::timeout, this, [this] {
        showsCheckmark_ = false;
        updateAccessibility();
        update();
    });
    connect(this, &QAbstractButton::clicked, this, &InspectorCopyFeedbackButton::copyText);
    setEnabled(canCopy());
    updateAccessibility();
}

// Missing text and text of nothing but whitespace count as nothing to copy.
bool InspectorCopyFeedbackButton::canCopy() const { return text_ && !text_->trimmed().isEmpty(); }

void InspectorCopyFeedbackButton::copyText() {
    if (!canCopy()) return;
    // Runs before the clipboard is touched, so whatever the callback stops or changes is done by
    // the time of the copy. It also runs when the copy then fails.
    if (onCopy_) onCopy_();
    auto* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(*text_);
    // The clipboard belongs to the whole system and may refuse the text, so it is read back, and
    // the checkmark appears only if the text really arrived.
    if (clipboard->text() != *text_) return;
    resetCopyFeedback();
    showsCheckmark_ = true;
    feedback_.start();
    updateAccessibility();
    update();
}

void InspectorCopyFeedbackButton::resetCopyFeedback() {
    feedback_.stop();
    showsCheckmark_ = false;
    updateAccessibility();
    update();
}

// Lets a button that replaces another carry on its checkmark: with 400 ms left on the old one, it
// shows for 400 ms here. A different text starts idle. Call it while `previous` is still showing,
// because hiding that button clears its checkmark. The remaining time is -1 when no timer runs and
// is raised to 0, so the mark then goes at the next turn of the event loop.
void InspectorCopyFeedbackButton::continueFeedbackOf(const InspectorCopyFeedbackButton& previous) {
    if (!previous.showsCheckmark_ || previous.text_ != text_) return;
    showsCheckmark_ = true;
    feedback_.start(std::max(previous.feedback_.remainingTime(), 0));
    updateAccessibility();
    update();
}

void InspectorCopyFeedbackButton::updateAccessibility() { setAccessibleName(showsCheckmark_ ? detailText("已复制") : label_); }

QSize InspectorCopyFeedbackButton::sizeHint() const {
    // Measured from `text()`, which stays the same while the checkmark is drawn, so the button
    // does not change size on a click.
    return {std::max(68, int(std::ceil(QFontMetricsF(uiFont(12, QFont::Medium)).horizontalAdvance(text()) + 26))), 26};
}

void InspectorCopyFeedbackButton::enterEvent(QEnterEvent* e) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(e);
}

void InspectorCopyFeedbackButton::leaveEvent(QEvent* e) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(e);
}

// A button shown again starts idle: a checkmark never outlives its button's time on screen.
void InspectorCopyFeedbackButton::hideEvent(QHideEvent* e) {
    resetCopyFeedback();
    QAbstractButton::hideEvent(e);
}

void InspectorCopyFeedbackButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) painter.setOpacity(disabledOpacity);
    // The compact secondary look of the buttons beside it: continuous corners of 13 over the whole button.
    const QPainterPath path = continuousRoundedRect(QRectF(rect()), 13);
    QColor fill = palette::themePanelSurfaceColor();
    if (isEnabled() && (isDown() || hovered_))
        fill = palette::withOpacity(palette::primaryText(), isDown() ? 0.18 : 0.12);
    // The panel colour always goes down first, because the hover and pressed fills are translucent
    // and need it beneath them. Pressed wins over hovered, and a disabled button gets neither.
    painter.fillPath(path, palette::themePanelSurfaceColor());
    if (fill != palette::themePanelSurfaceColor()) painter.fillPath(path, fill);
    if (showsCheckmark_) {
        Symbols::paint(painter, QRectF(rect()), "checkmark", 13, palette::primaryText());
    } else {
        painter.setFont(uiFont(12, QFont::Medium));
        painter.setPen(palette::primaryText());
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
}

// MARK: Heading

InspectorFileHeading::InspectorFileHeading(AppShellState& shell, VaultItem item, QWidget* parent)
    : QWidget(parent), shell_(shell), item_(std::move(item)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(detailText("文件信息"), this);
    title->setFont(uiFont(14, QFont::DemiBold));
    QPalette colors = title->palette();
    colors.setColor(QPalette::WindowText, palette::primaryText());
    title->setPalette(colors);
    layout->addWidget(title, 1);
    auto* button = new FavoriteButton(this);
    button_ = button;
    layout->addWidget(button_, 0, Qt::AlignVCenter);
    // The click only asks the shell to toggle; the heart changes when `refresh` next reads the
    // result.
    connect(button_, &QAbstractButton::clicked, this, [this] { shell_.toggleFavorite(item_.id); });
    refresh();
}

// Looks for the freshest copy of the item: the shell's list first, then the open note, then the
// open item. The copy taken at construction is the last resort, as it does not follow later
// toggles.
bool InspectorFileHeading::isItemFavorite() const {
    for (const auto& live : shell_.items())
        if (live.id == item_.id) return live.isFavorite;
    if (shell_.activeNote() && shell_.activeNote()->id == item_.id) return shell_.activeNote()->isFavorite;
    if (shell_.activeItem() && shell_.activeItem()->id == item_.id) return shell_.activeItem()->isFavorite;
    return item_.isFavorite;
}

// The cast relies on the constructor having made `button_` a `FavoriteButton`; a different kind of
// button there would make it invalid.
void InspectorFileHeading::refresh() { static_cast<FavoriteButton*>(button_)->setFavorite(isItemFavorite()); }

// MARK: Importance

InspectorImportanceValue::InspectorImportanceValue(AppShellState& shell, VaultItem item,
                                                   const InspectorImportanceValue* previous, QWidget* parent)
    : QWidget(parent), shell_(shell), item_(std::move(item)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    number_ = makeInspectorValue({}, this);
    number_->setObjectName("item.importance");
    // Replaces the policy set by `makeInspectorValue`, so the number is no wider than its text and
    // the help icon sits right after it, with the stretch taking the rest.
    number_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    layout->addWidget(number_);
    help_ = new HelpIcon(this);
    layout->addWidget(help_, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    // A load still running for the previous value ends with it: only a finished one is carried over.
    if (previous && previous->item_.id == item_.id && previous->breakdown_) {
        // The request is taken over with its result, so that `refresh` below finds nothing changed
        // and loads nothing. If the score or the favourite flag has changed since, the requests
        // differ and a new load starts.
        request_ = previous->request_;
        breakdown_ = previous->breakdown_;
    }
    // Has to come before `refresh`, which leaves the tooltip alone when it starts no load; a
    // breakdown taken over would otherwise not be shown.
    attachTooltip(help_, importanceBreakdownText(breakdown_), TooltipPlacement::bottom);
    refresh();
}

// The number is updated on every call, the breakdown only when the item's score or favourite flag
// differs from the last request. It can therefore be called for any shell change at little cost.
// An item without a score is requested with an empty one, and the request changes once the score
// arrives.
void InspectorImportanceValue::refresh() {
    const auto& importance = shell_.detailImportance();
    number_->setText(importance ? QString::number(*importance) : detailText("计算中"));
    Request request{item_.id, std::nullopt, item_.isFavorite};
    const auto& scores = shell_.linkImportanceScores();
    if (const auto found = scores.find(item_.id); found != scores.end()) request.score = found->second;
    for (const auto& live : shell_.items())
        if (live.id == item_.id) request.isFavorite = live.isFavorite;
    if (request_ != request) load(request);
}

void InspectorImportanceValue::load(const Request& request) {
    // Recorded before the load starts, so a `refresh` during the load sees the same request and
    // does not start another. The old breakdown is dropped at once, and the tooltip shows the
    // calculating text in place of outdated numbers.
    request_ = request;
    breakdown_.reset();
    attachTooltip(help_, importanceBreakdownText(breakdown_), TooltipPlacement::bottom);
    // Each load gets its own number, and an answer carrying an older one is ignored: if load 1
    // answers after load 2 began, its result is dropped. The QPointer covers an answer that comes
    // after the widget is deleted.
    const int generation = ++loadGeneration_;
    QPointer<InspectorImportanceValue> self(this);
    shell_.loadImportanceBreakdown(request.itemID, [self, generation](std::optional<ImportanceBreakdown> breakdown) {
        if (!self || self->loadGeneration_ != generation) return;  // a newer request, or gone
        self->breakdown_ = std::move(breakdown);
        attachTooltip(self->help_, importanceBreakdownText(self->breakdown_), TooltipPlacement::bottom);
    });
}

}  // namespace tessaril::ui
