#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QAbstractButton;
class QLabel;
class QLineEdit;

namespace tessaril {
class AppShellState;
}
namespace tessaril::platform {
class DelayedCall;
}

// Finding items by file name: the folded name index, the bridge the find bar shares with its host (and, on
// the Links page, with the graph scene) and the find bar itself. The Trash page uses the same bar over its
// trash entries. Main thread only, except the index, which is a plain value.
namespace tessaril::ui {

// A name folded for finding: case, diacritics and full-width versus half-width forms fold together.
std::string foldedFindName(const std::string& name);

// The names of a list, folded once and kept in ascending folded-name order (ties by id).
class RelationshipFilenameSearchIndex {
public:
    struct Entry {
        std::string id;
        std::string foldedName;
        bool operator==(const Entry&) const = default;
    };
    RelationshipFilenameSearchIndex() = default;
    explicit RelationshipFilenameSearchIndex(const std::vector<std::pair<std::string, std::string>>& idsAndNames);
    // The ids whose folded name contains the folded, trimmed query, in index order; `eligibleIDs` (when
    // given) narrows them. An empty query matches nothing.
    std::vector<std::string> search(const std::string& query, const std::optional<std::set<std::string>>& eligibleIDs) const;
    const std::vector<Entry>& entries() const { return entries_; }  // test seam

private:
    std::vector<Entry> entries_;
};

// What a graph scene does with the find state (the graph canvas implements it).
class RelationshipFindScene {
public:
    virtual ~RelationshipFindScene() = default;
    virtual void applyFind(const std::string& query, const std::set<std::string>& matchingIDs,
                           const std::optional<std::string>& currentID) = 0;
};

// The find state one page shares between its find bar, its own views and the scene it shows. Each of the
// three fields signals only when it really changes.
class RelationshipGraphFindBridge final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    const std::string& query() const { return query_; }
    const std::set<std::string>& matchingIDs() const { return matchingIDs_; }
    const std::optional<std::string>& currentID() const { return currentID_; }
    void setQuery(const std::string& query);
    void setMatchingIDs(const std::set<std::string>& ids);
    void setCurrentID(const std::optional<std::string>& id);
    // Replaces the scene (held weakly); a new scene receives the state at once.
    void attach(const std::shared_ptr<RelationshipFindScene>& scene);
    // Empties the state and sends the empty state to the scene.
    void reset();
    // Makes `id` current and sends the state to the scene.
    void focusMatch(const std::string& id);
    // Sends the state to the scene when one is attached.
    void pushToScene();

signals:
    void queryChanged();
    void matchingIDsChanged();
    void currentIDChanged();

private:
    std::weak_ptr<RelationshipFindScene> scene_;
    std::string query_;
    std::set<std::string> matchingIDs_;
    std::optional<std::string> currentID_;
};

// The find bar: a search field with a clear button, the counter "current/total", previous and next, a
// separator and close. It indexes the names of the shell's `items`, or of its `trashEntries` when
// `searchesTrash`, rebuilt off the main thread on every change, searches 180 ms after the last key (on the
// shell's library clock), writes the result to the bridge and calls `focus` on every step to a match.
// Return steps forward, Escape calls `close`.
class RelationshipGraphFindBar final : public QWidget {
    Q_OBJECT
public:
    RelationshipGraphFindBar(AppShellState& shell, std::optional<std::set<std::string>> eligibleIDs, bool searchesTrash,
                             RelationshipGraphFindBridge& bridge, std::function<void(const std::string&)> focus,
                             std::function<void()> close, QWidget* parent = nullptr);
    ~RelationshipGraphFindBar() override;

    QString query() const;  // test seam
    void setQuery(const QString& query);  // test seam
    const std::vector<std::string>& matches() const { return matches_; }  // test seam
    std::optional<int> currentIndex() const { return currentIndex_; }  // test seam
    bool hasIndex() const { return index_ != nullptr; }  // test seam
    // The counter's text ("2/5"); empty while the query is empty.
    QString counterText() const;
    void step(int direction);
    void rebuildIndex(std::vector<std::pair<std::string, std::string>> idsAndNames);
    void scheduleSearch();
    std::optional<std::string> currentMatchID(std::optional<int> position) const;
    // Searches run so far (each a query that reached the index), for tests.
    int searchCount() const { return searchCount_; }  // test seam

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void feed();
    void runSearch();
    void applyResults(const std::vector<std::string>& result, const std::string& trimmedQuery);
    void refresh();

    AppShellState& shell_;
    std::optional<std::set<std::string>> eligibleIDs_;
    bool searchesTrash_;
    QPointer<RelationshipGraphFindBridge> bridge_;
    std::function<void(const std::string&)> focus_;
    std::function<void()> close_;
    std::shared_ptr<const RelationshipFilenameSearchIndex> index_;
    std::vector<std::string> matches_;
    std::optional<int> currentIndex_;
    int indexGeneration_ = 0;
    int revision_ = 0;
    int searchCount_ = 0;
    std::unique_ptr<platform::DelayedCall> debounce_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    QLineEdit* field_ = nullptr;
    QAbstractButton* clear_ = nullptr;
    QLabel* counter_ = nullptr;
    QAbstractButton* previous_ = nullptr;
    QAbstractButton* next_ = nullptr;
};

// The bar's width over a page W points wide: min(max(W / 3, 360), max(W − 32, 200)).
int findBarWidth(int pageWidth);

}  // namespace tessaril::ui
