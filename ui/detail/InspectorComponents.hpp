#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "vault/Records.hpp"
#include "vault/index/IndexRecords.hpp"
#include "vault/index/Importance.hpp"

class QVBoxLayout;

namespace tessaril {
class AppShellState;
}

// The small pieces the inspector column is built from: sections with a bold title, label/value rows, the copy
// button with its one-second checkmark, the heading with the favourite toggle, the importance value with its
// help, and the labels of the processing states. Main thread only.
namespace tessaril::ui {

// The label column of one inspector: min(max(available − 140, 0), ceil(11 + widest label)) with the labels
// measured on one line in the 11-pixel interface font.
double inspectorLabelWidth(const std::vector<QString>& labels, double availableWidth);

QString parseStatusLabel(const std::string& status);
QString indexStatusLabel(const std::string& status);
QString summaryStatusLabel(ItemSummaryState::Status status);
QString visualDescriptionStatusLabel(const VisualDescriptionState& state);
// "/" for "inbox", the rest after "inbox/" with a leading "/", any other path with a leading "/".
std::string inspectorDisplayPath(const std::string& managedPath);
// The tooltip of the importance help: the title, an empty line, then "计算中" without a breakdown, else its lines.
QString importanceBreakdownText(const std::optional<ImportanceBreakdown>& breakdown);

// A title (14, semibold) or a heading widget, then the content, 9 apart.
class DetailSection : public QWidget {
    Q_OBJECT
public:
    DetailSection(const QString& title, QWidget* heading, QWidget* parent = nullptr);
    QVBoxLayout* body() const { return body_; }
    void add(QWidget* widget);

private:
    QVBoxLayout* body_;
};

// The label in a column `labelWidth` wide (one line, shrinking to 85 % then elided) beside the value.
class InspectorKeyValueRow : public QWidget {
    Q_OBJECT
public:
    InspectorKeyValueRow(const QString& label, double labelWidth, QWidget* value, QWidget* parent = nullptr);

private:
    QLabel* label_;
};

// A wrapping, selectable value text in the secondary colour.
QLabel* makeInspectorValue(const QString& text, QWidget* parent, int pixelSize = 11);

// "复制" that flips to a checkmark for a second after each successful copy; disabled for a blank text.
class InspectorCopyFeedbackButton : public QAbstractButton {
    Q_OBJECT
public:
    InspectorCopyFeedbackButton(std::optional<QString> text, const QString& label, const QString& identifier,
                                std::function<void()> onCopy, QWidget* parent = nullptr);
    bool canCopy() const;
    bool showsCheckmark() const { return showsCheckmark_; }  // test seam
    void copyText();
    void resetCopyFeedback();
    // Takes over the checkmark of the button this one replaces, for the rest of its second, when both copy
    // the same text.
    void continueFeedbackOf(const InspectorCopyFeedbackButton& previous);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateAccessibility();
    std::optional<QString> text_;
    QString label_;
    std::function<void()> onCopy_;
    bool showsCheckmark_ = false;
    bool hovered_ = false;
    QTimer feedback_;
};

// "文件信息" with the favourite button (objectName "item.favorite") over its trailing edge.
class InspectorFileHeading : public QWidget {
    Q_OBJECT
public:
    InspectorFileHeading(AppShellState& shell, VaultItem item, QWidget* parent = nullptr);
    bool isItemFavorite() const;
    void refresh();

private:
    AppShellState& shell_;
    VaultItem item_;
    QAbstractButton* button_;
};

// The importance number ("计算中" while absent) and its help icon ("item.importance.help"), whose tooltip
// is the breakdown loaded for the current (item, score, favourite). A value built in place of `previous` (the
// inspector's column built again) keeps its loaded breakdown while the request is the same.
class InspectorImportanceValue : public QWidget {
    Q_OBJECT
public:
    InspectorImportanceValue(AppShellState& shell, VaultItem item, const InspectorImportanceValue* previous = nullptr,
                             QWidget* parent = nullptr);
    QLabel* number() const { return number_; }  // test seam
    QWidget* help() const { return help_; }  // test seam
    const std::optional<ImportanceBreakdown>& breakdown() const { return breakdown_; }  // test seam
    void refresh();

private:
    struct Request {
        std::string itemID;
        std::optional<double> score;
        std::optional<bool> isFavorite;
        bool operator==(const Request&) const = default;
    };
    void load(const Request& request);
    AppShellState& shell_;
    VaultItem item_;
    QLabel* number_;
    QWidget* help_;
    std::optional<Request> request_;
    std::optional<ImportanceBreakdown> breakdown_;
    int loadGeneration_ = 0;
};

}  // namespace tessaril::ui
