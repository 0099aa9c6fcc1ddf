/*
 * Colours a source text by way of the Markdown code highlighter and remembers the result in one
 * process-wide cache. A request builds a key from text, language and appearance and returns the
 * cached copy on a hit; otherwise it runs the highlighter, reduces the answer to foreground colour
 * runs and stores those. The cache locks inside its own methods and not around a highlight, so two
 * threads that miss on the same key may both do the work.
 */
#include "ui/previews/CodeHighlighting.hpp"

#include <atomic>
#include <limits>

#include <QCryptographicHash>

#include <list>
#include <map>
#include <mutex>

#include "markdown/model/MarkdownCodeHighlighter.hpp"

namespace tessaril::ui::previews {

namespace {

constexpr int kCacheEntries = 16;
// A single text may use the whole budget: 16'777'216 / 32 is 524'288 UTF-16 units, and one unit
// more is returned coloured but not stored.
constexpr qint64 kCacheCost = 16'777'216;

class HighlightCache {
public:
    std::optional<HighlightedText> find(const QString& key) {
        const std::lock_guard lock(mutex_);
        const auto found = entries_.find(key);
        if (found == entries_.end()) return std::nullopt;
        // Moving the key to the back marks it as the newest, since eviction takes from the front.
        order_.remove(key);
        order_.push_back(key);
        return found->second.value;
    }
    void insert(const QString& key, HighlightedText value) {
        const std::lock_guard lock(mutex_);
        const qint64 cost = std::max<qint64>(1, value.text.size() * 32);
        if (cost > kCacheCost) return;
        // An entry already under this key goes first, so its cost is not counted twice and the key
        // stays unique in order_.
        erase(key);
        entries_[key] = Entry{std::move(value), cost};
        order_.push_back(key);
        total_ += cost;
        while ((static_cast<int>(order_.size()) > kCacheEntries || total_ > kCacheCost) && !order_.empty())
            erase(order_.front());
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        entries_.clear();
        order_.clear();
        total_ = 0;
    }
    int count() const {
        const std::lock_guard lock(mutex_);
        return static_cast<int>(entries_.size());
    }
    qint64 cost() const {
        const std::lock_guard lock(mutex_);
        return total_;
    }

private:
    // Expects mutex_ to be held by the caller: the mutex is not recursive, so locking here would
    // hang insert. The map, the order list and the total must change together.
    void erase(const QString& key) {
        const auto found = entries_.find(key);
        if (found == entries_.end()) return;
        total_ -= found->second.cost;
        entries_.erase(found);
        order_.remove(key);
    }
    struct Entry {
        HighlightedText value;
        qint64 cost = 0;
    };
    // The previews highlight on a worker; the page reads the cache on the main thread.
    mutable std::mutex mutex_;
    std::map<QString, Entry> entries_;
    // Least recently used key first; holds the same keys as entries_.
    std::list<QString> order_;
    qint64 total_ = 0;
};

HighlightCache& cache() {
    static HighlightCache shared;
    return shared;
}

std::atomic<qint64> runs = 0;

// The text with the highlighter's foreground colours as runs over it; no other attribute is taken.
HighlightedText mapHighlightColors(const QString& text, const markdown::AttributedText& highlighted) {
    HighlightedText result{text, {}};
    for (std::size_t i = 0; i < highlighted.runs().size(); ++i) {
        const auto& run = highlighted.runs()[i];
        // A run stores just its start, so it ends where the next begins. Starts 0 and 4 in a text
        // of length 10 give the spans 0 to 4 and 4 to 10.
        const qsizetype end = i + 1 < highlighted.runs().size() ? highlighted.runs()[i + 1].start : highlighted.length();
        const QVariant colour = run.attributes.value(markdown::DisplayKey::foreground);
        if (colour.isValid() && end > run.start) result.runs.push_back({run.start, end - run.start, colour.value<QColor>()});
    }
    return result;
}

}  // namespace

QString highlightCacheKey(const QString& text, const QString& language, bool isDark) {
    const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex();
    return language + u':' + (isDark ? QStringLiteral("true") : QStringLiteral("false")) + u':' + QString::fromLatin1(digest);
}

std::optional<HighlightedText> cachedHighlight(const QString& text, const QString& language, bool isDark) {
    return cache().find(highlightCacheKey(text, language, isDark));
}

HighlightedText highlightedText(const QString& text, const QString& language, bool isDark) {
    const QString key = highlightCacheKey(text, language, isDark);
    if (auto hit = cache().find(key)) return *hit;
    // Counted after the cache lookup, so hits leave it alone and failed runs are included.
    // Clearing the cache does not reset it.
    ++runs;
    // The probe bounds the text (512 KiB at most): all of it is coloured, unlike a note's code block.
    const auto coloured = markdown::MarkdownCodeBlocks::highlightIfPossible(text, language, isDark,
                                                                             std::numeric_limits<qsizetype>::max());
    // A highlighter that could not run gives the plain text, not remembered; every run that did is kept,
    // even one that coloured nothing.
    if (!coloured) return HighlightedText{text, {}};
    HighlightedText result = mapHighlightColors(text, *coloured);
    cache().insert(key, result);
    return result;
}

int highlightCacheCount() { return cache().count(); }
qint64 highlightCacheCost() { return cache().cost(); }
qint64 highlightRunCount() { return runs; }
void clearHighlightCache() { cache().clear(); }

}  // namespace tessaril::ui::previews
