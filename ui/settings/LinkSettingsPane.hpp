#pragma once

#include <QWidget>

#include <cstdint>
#include <set>
#include <string>

class QLabel;

namespace tessaril {
class AppShellState;
}

// The link pane of the settings ("settings.pane.link") with the count of excluded semantic links, and the
// list of those exclusions ("modal.semantic-link-exclusions") shown above the settings, where each pair can be
// restored. Both start a fresh load of the exclusions when shown and draw what the shell last published.
// Main thread only.
namespace tessaril::ui {

class LinkSettingsPane : public QWidget {
    Q_OBJECT
public:
    LinkSettingsPane(AppShellState& shell, QWidget* parent = nullptr);

private:
    void refresh();
    AppShellState& shell_;
    QLabel* count_ = nullptr;
    QLabel* error_ = nullptr;
};

class SemanticLinkExclusionsView : public QWidget {
    Q_OBJECT
public:
    SemanticLinkExclusionsView(AppShellState& shell, QWidget* parent = nullptr);

private:
    void rebuild();
    AppShellState& shell_;
    QWidget* content_ = nullptr;
    std::set<std::string> removingIDs_;
    bool rebuildQueued_ = false;
};

// When a pair was excluded (milliseconds since 1970): year, abbreviated month, day, hour and minute in the
// interface language.
QString exclusionTimeText(std::int64_t milliseconds);

// The list in its modal frame (z 41, above the settings).
QWidget* makeSemanticLinkExclusionsLayer(AppShellState& shell, QWidget* parent);

}  // namespace tessaril::ui
