/*
 * Finds list entries by name. Text typed in the bar restarts a delay, the delayed call queues a
 * search on the main thread, a background task scans the index, and the result is posted back to
 * the matches, the counter and the bridge. Index builds make a similar round trip from the shell's
 * lists. Two counters, one for builds and one for searches, let a late result be recognised and
 * dropped, while a weak token and a QPointer cover a bar destroyed meanwhile. The bridge keeps the
 * find state and passes it on to a scene it holds weakly.
 */
#include "ui/kit/RelationshipGraphFind.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <algorithm>

#include "app/search/SearchText.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/DelayedCall.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/RelationshipFindActionStyle.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui {
namespace {

QString text(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

}  // namespace

// Index names and queries both pass through here, which is what makes them comparable. Width is
// folded first, then accents are split off and dropped, then case is folded and the rest
// recomposed: a full-width "Ｃ" followed by "afé" becomes "Café", then "Cafe", then "cafe".
std::string foldedFindName(const std::string& name) {
    // Only full-width and half-width forms fold to their plain letters; other compatibility characters
    // (ligatures, circled digits, superscripts) stay as they are.
    const QString source = QString::fromStdString(name);
    QString widthFolded;
    widthFolded.reserve(source.size());
    for (qsizetype i = 0; i < source.size(); ++i) {
        char32_t code = source.at(i).unicode();
        qsizetype units = 1;
        // A surrogate pair is read as one code point and skipped as two units; a lone surrogate
        // stays a single unit and is copied unchanged.
        if (source.at(i).isHighSurrogate() && i + 1 < source.size() && source.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(source.at(i), source.at(i + 1));
            units = 2;
        }
        const auto tag = QChar::decompositionTag(code);
        if (tag == QChar::Wide || tag == QChar::Narrow)
            widthFolded.append(QChar::decomposition(code));
        else
            widthFolded.append(source.mid(i, units));
        i += units - 1;
    }
    // Canonical decomposition splits a letter from its accents so that the next loop can drop
    // them. Voiced kana lose their mark in the same way, so が and か fold alike.
    const QString decomposed = widthFolded.normalized(QString::NormalizationForm_D);
    QString kept;
    kept.reserve(decomposed.size());
    for (const QChar c : decomposed)
        if (c.category() != QChar::Mark_NonSpacing) kept.append(c);
    // Recomposition rejoins what the split left in pieces that are not marks, such as Hangul
    // syllables.
    return kept.toCaseFolded().normalized(QString::NormalizationForm_C).toStdString();
}

RelationshipFilenameSearchIndex::RelationshipFilenameSearchIndex(
    const std::vector<std::pair<std::string, std::string>>& idsAndNames) {
    entries_.reserve(idsAndNames.size());
    for (const auto& [id, name] : idsAndNames) entries_.push_back({id, foldedFindName(name)});
    // The order is by UTF-8 bytes, not by the rules of a language. Ids break ties, so the order of
    // the results does not depend on the order of the input.
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        if (a.foldedName != b.foldedName) return a.foldedName < b.foldedName;
        return a.id < b.id;
    });
}

std::vector<std::string> RelationshipFilenameSearchIndex::search(
    const std::string& query, const std::optional<std::set<std::string>>& eligibleIDs) const {
    const auto folded = foldedFindName(search::text::trimmed(query));
    std::vector<std::string> result;
    // A query of combining marks alone also folds to nothing. Without this return, an empty needle
    // would be found in every name.
    if (folded.empty()) return result;
    for (const auto& entry : entries_)
        if (entry.foldedName.find(folded) != std::string::npos && (!eligibleIDs || eligibleIDs->count(entry.id)))
            result.push_back(entry.id);
    return result;
}

// MARK: Bridge

void RelationshipGraphFindBridge::setQuery(const std::string& query) {
    // The setters emit but do not touch the scene. A caller sets the fields it needs and then
    // calls pushToScene() once, so the scene receives them together.
    if (query == query_) return;
    query_ = query;
    emit queryChanged();
}

void RelationshipGraphFindBridge::setMatchingIDs(const std::set<std::string>& ids) {
    if (ids == matchingIDs_) return;
    matchingIDs_ = ids;
    emit matchingIDsChanged();
}

void RelationshipGraphFindBridge::setCurrentID(const std::optional<std::string>& id) {
    if (id == currentID_) return;
    currentID_ = id;
    emit currentIDChanged();
}

void RelationshipGraphFindBridge::attach(const std::shared_ptr<RelationshipFindScene>& scene) {
    // Attaching the scene already held sends nothing again. A null pointer detaches a live scene,
    // after which the push finds nothing to lock.
    if (scene_.lock() == scene) return;
    scene_ = scene;
    pushToScene();
}

void RelationshipGraphFindBridge::reset() {
    setQuery({});
    setMatchingIDs({});
    setCurrentID(std::nullopt);
    // Sent even when the three setters found nothing to change.
    pushToScene();
}

void RelationshipGraphFindBridge::focusMatch(const std::string& id) {
    setCurrentID(id);
    pushToScene();
}

void RelationshipGraphFindBridge::pushToScene() {
    // The lock keeps the scene alive for the length of the call; an expired scene is skipped.
    if (auto scene = scene_.lock()) scene->applyFind(query_, matchingIDs_, currentID_);
}

// MARK: Bar

int findBarWidth(int pageWidth) { return std::min(std::max(pageWidth / 3, 360), std::max(pageWidth - 32, 200)); }

// The order of construction matters. refresh() uses the clear button, the counter and both step
// buttons without null checks, and feed() reaches debounce_ through rebuildIndex(), so both run
// after these are made. The field's text must not change earlier either, because its change signal
// leads to the same members.
RelationshipGraphFindBar::RelationshipGraphFindBar(AppShellState& shell, std::optional<std::set<std::string>> eligibleIDs,
                                                   bool searchesTrash, RelationshipGraphFindBridge& bridge,
                                                   std::function<void(const std::string&)> focus,
                                                   std::function<void()> close, QWidget* parent)
    : QWidget(parent), shell_(shell), eligibleIDs_(std::move(eligibleIDs)), searchesTrash_(searchesTrash),
      bridge_(&bridge), focus_(std::move(focus)), close_(std::move(close)) {
    setObjectName(searchesTrash_ ? "trash.findBar" : "links.graph.findBar");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 9, 12, 9);
    row->setSpacing(8);

    auto* group = new QWidget(this);
    group->setObjectName("find.fieldGroup");
    group->setFixedHeight(30);
    group->setAttribute(Qt::WA_StyledBackground);
    // The dot in the object name is escaped because a style sheet would otherwise read it as the
    // start of a class selector. Naming the object keeps the fill off the group's children.
    group->setStyleSheet(QString("QWidget#find\\.fieldGroup { background: %1; border-radius: 9px; }")
                             .arg(palette::withOpacity(palette::primaryText(), 0.055).name(QColor::HexArgb)));
    auto* groupRow = new QHBoxLayout(group);
    groupRow->setContentsMargins(10, 0, 10, 0);
    groupRow->setSpacing(6);
    auto* glass = new QLabel(group);
    glass->setPixmap(Symbols::pixmap("magnifyingglass", 13, palette::secondaryText(), devicePixelRatioF()));
    field_ = new QLineEdit(group);
    field_->setObjectName(searchesTrash_ ? "trash.find" : "links.graph.find");
    field_->setPlaceholderText(text("查找文件名"));
    field_->setAccessibleName(text("查找文件名"));
    field_->setFrame(false);
    field_->setStyleSheet("QLineEdit { background: transparent; }");
    // The clear button and the counter follow each edit at once. The matches stay as they were
    // until the new result arrives, unless the text turns blank, which clears them immediately.
    connect(field_, &QLineEdit::textChanged, this, [this] {
        refresh();
        scheduleSearch();
    });
    connect(field_, &QLineEdit::returnPressed, this, [this] { step(+1); });
    clear_ = new RelationshipFindActionButton("delete.backward", text("清空搜索文字"), group);
    clear_->setObjectName("find.clear");
    connect(clear_, &QAbstractButton::clicked, this, [this] {
        field_->clear();
        field_->setFocus();
    });
    groupRow->addWidget(glass);
    groupRow->addWidget(field_, 1);
    groupRow->addWidget(clear_);
    row->addWidget(group, 1);

    counter_ = new QLabel(this);
    counter_->setObjectName("find.counter");
    QFont mono = uiFont(11);
    mono.setStyleHint(QFont::Monospace);
    mono.setFamilies({"DejaVu Sans Mono", "monospace"});
    counter_->setFont(mono);
    counter_->setMinimumWidth(40);
    counter_->setAlignment(Qt::AlignCenter);
    row->addWidget(counter_);
    previous_ = new RelationshipFindActionButton("chevron.left", text("上一个匹配项"), this);
    previous_->setObjectName("find.previous");
    connect(previous_, &QAbstractButton::clicked, this, [this] { step(-1); });
    next_ = new RelationshipFindActionButton("chevron.right", text("下一个匹配项"), this);
    next_->setObjectName("find.next");
    connect(next_, &QAbstractButton::clicked, this, [this] { step(+1); });
    row->addWidget(previous_);
    row->addWidget(next_);
    auto* separator = new QWidget(this);
    separator->setFixedSize(1, 18);
    separator->setAttribute(Qt::WA_StyledBackground);
    separator->setStyleSheet(
        QString("background: %1;").arg(palette::withOpacity(palette::primaryText(), 0.14).name(QColor::HexArgb)));
    row->addSpacing(2);
    row->addWidget(separator);
    row->addSpacing(2);
    auto* closeButton = new RelationshipFindActionButton("xmark", text("关闭"), this);
    closeButton->setObjectName("find.close");
    connect(closeButton, &QAbstractButton::clicked, this, [this] {
        if (close_) close_();
    });
    row->addWidget(closeButton);

    std::weak_ptr<bool> alive = alive_;
    QPointer<RelationshipGraphFindBar> self(this);
    // The callback does no more than queue the search on the application object's thread. The bar
    // may be gone by the time the queued call runs, so the guards are checked there.
    debounce_ = std::make_unique<platform::DelayedCall>(*shell_.libraryClock, [alive, self] {
        QMetaObject::invokeMethod(qApp, [alive, self] {
            if (alive.expired() || !self) return;
            self->runSearch();
        }, Qt::QueuedConnection);
    });
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        // The shell announces changes by property name; just the list this bar searches leads to a
        // rebuild.
        if (name == QLatin1String(searchesTrash_ ? "trashEntries" : "items")) feed();
    });
    refresh();
    feed();
    // The field asks for focus from the event loop rather than here, by when the host can have
    // placed and shown the bar.
    QTimer::singleShot(0, field_, [field = QPointer<QLineEdit>(field_)] {
        if (field) field->setFocus();
    });
}

RelationshipGraphFindBar::~RelationshipGraphFindBar() {
    // The token goes first, so callbacks still queued see it expired. QPointers to the bar are
    // cleared later, in the base class destructors.
    alive_.reset();
    debounce_.reset();
}

QString RelationshipGraphFindBar::query() const { return field_->text(); }
void RelationshipGraphFindBar::setQuery(const QString& query) { field_->setText(query); }

QString RelationshipGraphFindBar::counterText() const {
    if (field_->text().isEmpty()) return {};
    // The index counts from 0 and the display from 1, so 0 is free to mean that no match is
    // current: five matches then read "0/5". Spaces alone count as text here and read "0/0" once
    // the matches are cleared.
    return QString("%1/%2").arg(currentIndex_ ? *currentIndex_ + 1 : 0).arg(matches_.size());
}

void RelationshipGraphFindBar::feed() {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (searchesTrash_) {
        for (const auto& entry : shell_.trashEntries()) pairs.emplace_back(entry.id, entry.name);
    } else {
        for (const auto& item : shell_.items()) pairs.emplace_back(item.id, item.name);
    }
    rebuildIndex(std::move(pairs));
}

void RelationshipGraphFindBar::rebuildIndex(std::vector<std::pair<std::string, std::string>> idsAndNames) {
    // A newer build raises the number, so an older one that finishes late is dropped. The previous
    // index stays in place until the new one arrives.
    const int generation = ++indexGeneration_;
    // A new list cancels the pending search too; a search already running is dropped when it returns.
    debounce_->cancel();
    ++revision_;
    std::weak_ptr<bool> alive = alive_;
    QPointer<RelationshipGraphFindBar> self(this);
    shell_.startTask([alive, self, generation, pairs = std::move(idsAndNames), &shell = shell_](platform::TaskContext&) {
        // Built once and shared as const, so search tasks can read it without a lock while the bar
        // moves on to a newer index.
        auto index = std::make_shared<const RelationshipFilenameSearchIndex>(pairs);
        shell.postToMain([alive, self, generation, index] {
            if (alive.expired() || !self || generation != self->indexGeneration_) return;
            self->index_ = index;
            // The new list may change the matches of text already typed. With blank text this call
            // clears the state instead.
            self->scheduleSearch();
        });
    });
}

void RelationshipGraphFindBar::scheduleSearch() {
    // Each call cancels the delay and raises the revision, so a quick burst of keys leads to one
    // search: keys at 0, 100 and 200 ms start it at about 380 ms.
    debounce_->cancel();
    ++revision_;
    const auto trimmedQuery = search::text::trimmed(field_->text().toStdString());
    if (!trimmedQuery.empty() && index_) {
        debounce_->schedule(std::chrono::milliseconds(180));
        return;
    }
    // Reached with blank text, and also while no index exists yet; in that case the index's
    // arrival schedules the search.
    matches_.clear();
    currentIndex_.reset();
    if (bridge_) bridge_->reset();
    refresh();
}

void RelationshipGraphFindBar::runSearch() {
    if (!index_) return;
    const auto trimmedQuery = search::text::trimmed(field_->text().toStdString());
    if (trimmedQuery.empty()) return;
    // An edit or a new list raises revision_, and the result of this search is then dropped on its
    // return.
    const int revision = revision_;
    ++searchCount_;
    std::weak_ptr<bool> alive = alive_;
    QPointer<RelationshipGraphFindBar> self(this);
    // The task carries its own query and eligible ids and a share of the index, so it reads
    // nothing from the bar. The shell is captured by reference and must outlive the task.
    shell_.startTask([alive, self, revision, index = index_, trimmedQuery, eligible = eligibleIDs_,
                      &shell = shell_](platform::TaskContext&) {
        auto result = index->search(trimmedQuery, eligible);
        shell.postToMain([alive, self, revision, result, trimmedQuery] {
            if (alive.expired() || !self || revision != self->revision_) return;
            self->applyResults(result, trimmedQuery);
        });
    });
}

std::optional<std::string> RelationshipGraphFindBar::currentMatchID(std::optional<int> position) const {
    if (!position || *position < 0 || *position >= static_cast<int>(matches_.size())) return std::nullopt;
    return matches_[static_cast<std::size_t>(*position)];
}

void RelationshipGraphFindBar::applyResults(const std::vector<std::string>& result, const std::string& trimmedQuery) {
    // The current match is remembered by id, since its position can move: with b current in [a, b,
    // c], a new result [b, c] puts it at index 0. If it is no longer found, no match is current.
    const auto previous = currentMatchID(currentIndex_);
    matches_ = result;
    currentIndex_.reset();
    if (previous) {
        const auto found = std::find(matches_.begin(), matches_.end(), *previous);
        if (found != matches_.end()) currentIndex_ = static_cast<int>(found - matches_.begin());
    }
    if (bridge_) {
        bridge_->setQuery(trimmedQuery);
        bridge_->setMatchingIDs(std::set<std::string>(matches_.begin(), matches_.end()));
        bridge_->setCurrentID(currentMatchID(currentIndex_));
        bridge_->pushToScene();
    }
    refresh();
}

void RelationshipGraphFindBar::step(int direction) {
    if (matches_.empty()) return;
    const int count = static_cast<int>(matches_.size());
    // With no current match, a step forward takes the first and a step back the last. Otherwise
    // the position wraps; count is added because % keeps the sign in C++: from index 0 of 5, -1 %
    // 5 is -1, and (-1 + 5) % 5 gives 4.
    const int position = !currentIndex_ ? (direction < 0 ? count - 1 : 0) : ((*currentIndex_ + direction) % count + count) % count;
    currentIndex_ = position;
    // A copy, so it stays valid if a callback below changes matches_.
    const auto id = matches_[static_cast<std::size_t>(position)];
    if (bridge_) bridge_->focusMatch(id);
    if (focus_) focus_(id);
    field_->setFocus();
    refresh();
}

void RelationshipGraphFindBar::keyPressEvent(QKeyEvent* event) {
    // Escape typed in the field arrives here because QLineEdit leaves it unhandled.
    if (event->key() == Qt::Key_Escape) {
        if (close_) close_();
        return;
    }
    QWidget::keyPressEvent(event);
}

void RelationshipGraphFindBar::paintEvent(QPaintEvent*) {
    // The kit's floating glass over the panel fill: square top corners, 16-point bottom corners.
    QPainter painter(this);
    const QPainterPath shape = continuousRoundedRect(QRectF(rect()), CornerRadii{.bottomRight = 16, .bottomLeft = 16});
    paintGlass(painter, shape, palette::themePanelSurfaceColor(), GlassRole::floating);
}

void RelationshipGraphFindBar::refresh() {
    const bool hasText = !field_->text().isEmpty();
    clear_->setVisible(hasText);
    counter_->setVisible(hasText);
    counter_->setText(counterText());
    QPalette colours = counter_->palette();
    colours.setColor(QPalette::WindowText, palette::secondaryText());
    counter_->setPalette(colours);
    // Stepping depends on the matches, not on the text, so it stays possible among the old matches
    // while a new search is pending.
    previous_->setEnabled(!matches_.empty());
    next_->setEnabled(!matches_.empty());
}

}  // namespace tessaril::ui
