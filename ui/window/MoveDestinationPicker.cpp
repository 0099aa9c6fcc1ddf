/*
 * Shows the folder tree a move can go to, lets the user expand folders and choose one, and hands
 * the choice to the shell. Static functions turn the shell's flat directory paths into an ordered
 * tree and then into the rows that are visible. The picker keeps the tree, the expanded set, the
 * allowed destinations and the choice, and builds row widgets from them on demand. A change to the
 * tree or the expansion goes through relist(), while a change of choice only remakes the rows and
 * refreshes the footer. The picker never closes itself: confirming and cancelling both go to the
 * shell.
 */
#include "ui/window/MoveDestinationPicker.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/VisibleRowList.hpp"
#include "ui/window/SheetRows.hpp"
#include "ui/window/StandardModalOverlay.hpp"

namespace tessaril::ui {
namespace {

std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }
QString qtext(const char* key) { return QString::fromStdString(text(key)); }

// The part before the last slash, or an empty string for a path without one: "inbox/a/b" gives
// "inbox/a", and "inbox" gives "". Loops that climb through ancestors rely on that empty string to
// end.
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Counts the non-empty segments, so doubled or trailing slashes add nothing: "inbox" and "inbox/"
// are 1, "inbox/a//b" is 3. An empty path is 0.
int depthOf(const std::string& path) {
    int depth = 0;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        if (end > start) ++depth;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return depth;
}

// Paths compared as the locale orders them, with runs of digits compared by their value.
bool precedes(const std::string& a, const std::string& b) {
    // Built on the first call and kept for the life of the process, so later calls go on using the
    // locale that was current then. Without a collator for that locale the root one is tried, and
    // without either the paths are compared byte by byte.
    static std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(
            icu::Collator::createInstance(icu::Locale::forLanguageTag(L10n::appLocale().identifier, status), status));
        if (U_FAILURE(status) || !made) {
            // ICU calls do nothing when handed a status that already holds a failure, so it has to
            // be cleared before the second attempt.
            status = U_ZERO_ERROR;
            made.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        }
        // With numeric collation "inbox/2" comes before "inbox/10"; compared character by
        // character it would come after.
        if (made) made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        return made;
    }();
    if (!collator) return a < b;
    UErrorCode status = U_ZERO_ERROR;
    const auto order = collator->compareUTF8(a, b, status);
    // Different paths can collate as equal. The byte comparison below then decides, which gives
    // them a fixed order and keeps this a valid ordering for std::sort.
    if (order != UCOL_EQUAL) return order == UCOL_LESS;
    return a < b;
}

// Keeps a button's name on one line within the button's width, cut with an ellipsis when it is longer.
class ElidedName final : public QObject {
public:
    // The button is both the parent and the watched object, so the filter is deleted with it and
    // the caller need not keep a pointer.
    ElidedName(QPushButton* button, QString name) : QObject(button), button_(button), name_(std::move(name)) {
        // The row gives the button its width; the text never asks for more.
        button->setSizePolicy(QSizePolicy::Ignored, button->sizePolicy().verticalPolicy());
        // The full name stands until the first resize. name_ keeps it whole afterwards too,
        // because the button's own text may already be cut and could not grow back when the row
        // widens.
        button->setText(name_);
        button->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            // The icon, the gap after it and the button's own margins come before the text.
            const int room = button_->width() - button_->iconSize().width() - 16;
            // A button 300 wide with a 32 wide icon leaves 300 - 32 - 16 = 252 for the name. A
            // button narrower than the icon and gap would give a negative room, hence the floor of
            // 0.
            const QString shown = button_->fontMetrics().elidedText(name_, Qt::ElideRight, std::max(0, room));
            if (shown != button_->text()) button_->setText(shown);
        }
        // The event is only observed; the button still has to handle its own resize.
        return false;
    }

private:
    QPushButton* button_;
    QString name_;
};

// A folder row: the chosen one sits on the accent colour at 0.12 inside corners of 6.
class MoveFolderRow final : public QWidget {
public:
    MoveFolderRow(bool selected, QWidget* parent) : QWidget(parent) { setProperty("selected", selected); }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!property("selected").toBool()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(continuousRoundedRect(QRectF(rect()), 6), palette::withOpacity(palette::accent(), 0.12));
    }
};

}  // namespace

// Depth-first list of the tree under "inbox", each folder directly followed by its descendants:
// inbox/b, inbox/a and inbox/a/x come out as inbox, inbox/a, inbox/a/x, inbox/b. The set drops
// duplicates, and "inbox" is there even for empty input. A folder is reached only through its
// parent, so inbox/a/x is left out when inbox/a is not in the input.
std::vector<std::string> moveFolderList(const std::vector<std::string>& directoryPaths) {
    std::set<std::string> all(directoryPaths.begin(), directoryPaths.end());
    all.insert("inbox");
    std::map<std::string, std::vector<std::string>> children;
    for (const auto& path : all)
        if (path != "inbox") children[parentOf(path)].push_back(path);
    for (auto& [parent, list] : children) std::sort(list.begin(), list.end(), precedes);
    std::vector<std::string> ordered;
    std::function<void(const std::string&)> walk = [&](const std::string& folder) {
        ordered.push_back(folder);
        const auto found = children.find(folder);
        if (found == children.end()) return;
        for (const auto& child : found->second) walk(child);
    };
    walk("inbox");
    return ordered;
}

// Keeps the order of folderList and drops each folder that has a collapsed ancestor. With only
// "inbox" expanded, inbox/a is shown and inbox/a/b is not; with "inbox" collapsed too, only
// "inbox" itself remains. A folder's own expansion does not affect whether it is shown.
std::vector<std::string> visibleMoveFolders(const std::vector<std::string>& folderList, const std::set<std::string>& expanded) {
    std::vector<std::string> visible;
    for (const auto& path : folderList) {
        bool shown = true;
        if (path != "inbox") {
            for (auto ancestor = parentOf(path); !ancestor.empty() && ancestor != "."; ancestor = parentOf(ancestor)) {
                if (!expanded.count(ancestor)) {
                    shown = false;
                    break;
                }
                if (ancestor == "inbox") break;
            }
        }
        if (shown) visible.push_back(path);
    }
    return visible;
}

std::string moveDestinationText(const std::string& path) {
    if (path == "inbox") return text("根目录");
    std::string shown = path;
    const std::string root = text("根目录/");
    // The search resumes after the inserted text, so the replacement is never scanned again and
    // the loop ends whatever the translation contains.
    for (auto found = shown.find("inbox/"); found != std::string::npos; found = shown.find("inbox/", found + root.size()))
        shown.replace(found, 6, root);
    return shown;
}

// available_ is filled from request_ because the parameter has been moved from by then, so
// request_ has to be declared ahead of available_ in the class.
MoveDestinationPicker::MoveDestinationPicker(AppShellState& shell, FileMoveRequest request, QWidget* parent)
    : QWidget(parent),
      shell_(shell),
      request_(std::move(request)),
      available_(request_.availableDestinations.begin(), request_.availableDestinations.end()) {
    setObjectName("modal.move");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 32);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(qtext("移动到文件夹"), this);
    title->setFont(uiFont(19, QFont::DemiBold));
    header->addWidget(title);
    header->addStretch();
    auto* close = makeModalCloseButton(qtext("关闭移动窗口"), this);
    connect(close, &QAbstractButton::clicked, this, [this] { cancel(); });
    header->addWidget(close);
    layout->addLayout(header);
    layout->addSpacing(20);

    auto* hint = new QLabel(qtext("选择一个目标文件夹。灰色目录不能作为本次移动的目标，但仍可展开。"), this);
    hint->setWordWrap(true);
    hint->setFont(uiFont(12));
    hint->setObjectName("move.hint");
    QPalette hintColours = hint->palette();
    hintColours.setColor(QPalette::WindowText, palette::secondaryText());
    hint->setPalette(hintColours);
    layout->addWidget(hint);
    layout->addSpacing(14);

    VisibleRowList::Metrics metrics;
    // The same 28 as the fixed height of the row's button and of its folder artwork.
    metrics.rowHeight = 28;
    metrics.spacing = 2;
    metrics.padding = QMargins(6, 6, 6, 6);
    list_ = new VisibleRowList(metrics, this);
    auto* scroll = list_;
    scroll->setObjectName("move.folders");
    scroll->setAccessibleName(qtext("移动到文件夹"));  // the list takes the keyboard: it says what it lists
    // 340 high when the panel has room; it gives way first when a long hint needs the space, so the buttons
    // never cover the list.
    scroll->setMinimumHeight(180);
    scroll->setMaximumHeight(340);
    scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    list_->content()->setObjectName("move.folderList");
    const QColor tint = palette::withOpacity(palette::primaryText(), 0.035);
    // The dot in the object name is escaped in the selector; otherwise the style sheet would read
    // what follows it as a class name.
    scroll->setStyleSheet(QString("QScrollArea { background: %1; border-radius: 8px; } QWidget#move\\.folderList { "
                                  "background: transparent; }")
                              .arg(tint.name(QColor::HexArgb)));
    // The index counts visible rows, so visible_ has to be up to date before the list is asked to
    // make any.
    list_->makeRow = [this](int index, QWidget* parent) { return makeRow(visible_[static_cast<std::size_t>(index)], parent); };
    layout->addWidget(scroll);

    destination_ = new QLabel(this);
    destination_->setObjectName("move.destination");
    destination_->setFont(uiFont(11));
    destination_->setContentsMargins(0, 10, 0, 0);  // the gap goes with the line while it is hidden
    layout->addWidget(destination_);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(12);
    footer->addStretch();
    auto* cancelButton = makeModalActionButton(qtext("取消"), false, this);
    cancelButton->setObjectName("move.cancel");
    connect(cancelButton, &QAbstractButton::clicked, this, [this] { cancel(); });
    moveButton_ = makeModalActionButton(qtext("移动"), true, this);
    moveButton_->setObjectName("move.confirm");
    connect(moveButton_, &QAbstractButton::clicked, this, [this] { move(); });
    footer->addWidget(cancelButton);
    footer->addWidget(moveButton_);
    layout->addSpacing(20);
    layout->addLayout(footer);

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] { cancel(); });
    // Return is the main key and Enter the one on the keypad; Qt treats them as different keys.
    // Both go through move(), which does nothing until an available folder is chosen.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* confirm = new QShortcut(QKeySequence(key), this);
        connect(confirm, &QShortcut::activated, this, [this] { move(); });
    }
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == QLatin1String("directoryPaths")) readTree();
        if (name == QLatin1String("moveRequest")) followRequest();
    });
    // Runs last because it fills the list and refreshes the destination line and the move button,
    // which all have to exist by then.
    readTree();
}

bool MoveDestinationPicker::isAvailable(const std::string& path) const { return available_.count(path) > 0; }

// erase() returns 0 when the folder was not expanded, and only then is it inserted. Descendants
// keep their own entries, so reopening a folder brings its subtree back as it was.
void MoveDestinationPicker::toggle(const std::string& path) {
    if (!expanded_.erase(path)) expanded_.insert(path);
    relist();
}

// The path comes from the closure of the clicked row's button, so it is copied into selected_
// before the rows are remade. The remake is what moves the highlight, since a row is told whether
// it is selected when it is made.
void MoveDestinationPicker::select(const std::string& path) {
    if (!isAvailable(path)) return;
    selected_ = path;
    list_->remakeRows();
    refreshChoice();
}

// Availability is checked again here because the keyboard shortcuts arrive without passing through
// the button, and an updated request can withdraw a folder that was already chosen.
void MoveDestinationPicker::move() {
    if (!selected_ || !isAvailable(*selected_)) return;
    shell_.confirmMove(*selected_);
}

void MoveDestinationPicker::cancel() { shell_.dismissMoveRequest(); }

void MoveDestinationPicker::followRequest() {
    // Another request is another sheet: its expansion and choice start afresh, and which folders can take
    // the move is the new request's.
    const auto& request = shell_.moveRequest();
    if (!request || *request == request_) return;
    // Compared before request_ is overwritten, as the old id is gone after that.
    const bool another = request->id != request_.id;
    request_ = *request;
    available_ = std::set<std::string>(request_.availableDestinations.begin(), request_.availableDestinations.end());
    if (another) {
        selected_.reset();
        expanded_ = {"inbox"};
        return relist();  // remakes every row and the choice
    }
    // The same request with new contents: expansion and choice stay, but rows may have become
    // available or unavailable, and the move button with them.
    list_->remakeRows();
    refreshChoice();
}

void MoveDestinationPicker::readTree() {
    folders_ = moveFolderList(shell_.directoryPaths());
    parents_.clear();
    // Collects the folders that have at least one listed child; makeRow() gives a disclosure
    // button to these alone. "inbox" contributes an empty string, which matches no row.
    for (const auto& path : folders_) parents_.insert(parentOf(path));
    relist();
}

// visible_ is replaced before the row count is set, because makeRow reads it by index.
void MoveDestinationPicker::relist() {
    visible_ = visibleMoveFolders(folders_, expanded_);
    list_->setRowCount(static_cast<int>(visible_.size()), true);
    refreshChoice();
}

QWidget* MoveDestinationPicker::makeRow(const std::string& path, QWidget* parent) {
    const bool available = isAvailable(path);
    // An empty selected_ compares unequal to every path, so no row is highlighted before a choice.
    const bool isSelected = selected_ == path;
    auto* row = new MoveFolderRow(isSelected, parent);
    row->setObjectName(QString::fromStdString("move.row." + path));
    auto* line = new QHBoxLayout(row);
    // 18 pixels for each level below the root: "inbox" has depth 1 and starts at 4, inbox/a/b has
    // depth 3 and starts at 4 + 2 * 18 = 40.
    line->setContentsMargins(4 + (depthOf(path) - 1) * 18, 0, 4, 0);
    line->setSpacing(4);
    if (parents_.count(path)) {
        auto* disclosure = new QToolButton(row);
        const bool open = expanded_.count(path) > 0;
        disclosure->setObjectName(QString::fromStdString("move.disclosure." + path));
        disclosure->setIcon(QIcon(Symbols::pixmap(open ? "chevron.down" : "chevron.right", 10, palette::primaryText(),
                                                  devicePixelRatioF())));
        disclosure->setIconSize(QSize(10, 10));
        disclosure->setAccessibleName(qtext(open ? "折叠目录" : "展开目录"));
        disclosure->setAutoRaise(true);
        disclosure->setFixedSize(18, 24);
        // The path is captured by value: the argument refers to an element of visible_, which
        // toggling replaces.
        connect(disclosure, &QToolButton::clicked, this, [this, path] { toggle(path); });
        line->addWidget(disclosure);
    } else {
        // As wide as the disclosure button, so names on the same level line up with or without
        // one.
        line->addSpacing(18);
    }
    auto* button = new QPushButton(row);
    button->setObjectName(QString::fromStdString("move.destination." + path));
    button->setFlat(true);
    button->setEnabled(available);
    // The last segment of the path. Without a slash, npos + 1 wraps to 0 and the whole path is the
    // name.
    const auto name = path == "inbox" ? text("根目录") : path.substr(path.rfind('/') + 1);
    new ElidedName(button, QString::fromStdString(name));
    button->setAccessibleName(QString::fromStdString(name));  // the whole name, however it is cut on screen
    // The pickers' folder artwork, dimmed for a folder that cannot take the move; 4 clear pixels after it make,
    // with the button's own gap, the 8 before the name.
    const qreal ratio = devicePixelRatioF();
    // Allocated in device pixels and drawn in logical ones: at a ratio of 2 it holds 64 by 56
    // pixels and still measures 32 by 28.
    QPixmap artwork(QSize(32, 28) * ratio);
    artwork.setDevicePixelRatio(ratio);
    artwork.fill(Qt::transparent);
    {
        QPainter painter(&artwork);
        painter.setRenderHint(QPainter::Antialiasing);
        paintPickerFolderArtwork(painter, QRectF(0, 0, 28, 28), available ? 1.0 : 0.45);
    }
    QIcon icon;
    icon.addPixmap(artwork, QIcon::Normal);
    icon.addPixmap(artwork, QIcon::Disabled);  // the dimming is the artwork's own, not the style's grey
    button->setIcon(icon);
    button->setIconSize(QSize(32, 28));
    button->setFont(uiFont(12));
    button->setFixedHeight(28);
    button->setStyleSheet(QString("QPushButton { text-align: left; border: none; color: %1; }")
                              .arg((available ? palette::primaryText() : palette::secondaryText()).name(QColor::HexArgb)));
    std::string tip = path;
    const std::string root = text("根目录");
    for (auto found = tip.find("inbox"); found != std::string::npos; found = tip.find("inbox", found + root.size()))
        tip.replace(found, 5, root);
    button->setToolTip(available ? QString::fromStdString(tip) : qtext("不能移入此目录"));
    connect(button, &QPushButton::clicked, this, [this, path] { select(path); });
    line->addWidget(button, 1);
    return row;
}

// Brings the destination line and the move button in line with selected_ and available_; it has to
// follow each change to either.
void MoveDestinationPicker::refreshChoice() {
    destination_->setVisible(selected_.has_value());
    destination_->setText(selected_ ? QString::fromStdString(moveDestinationText(*selected_)) : QString());
    QPalette colours = destination_->palette();
    colours.setColor(QPalette::WindowText, palette::secondaryText());
    destination_->setPalette(colours);
    moveButton_->setEnabled(selected_ && isAvailable(*selected_));
}

// The shell must have a move request when this is called, since it is dereferenced unchecked.
QWidget* makeMoveDestinationLayer(AppShellState& shell, QWidget* parent) {
    QPointer<AppShellState> guard(&shell);
    StandardModalOptions options;
    // The overlay keeps this closure, so it holds the shell weakly and does nothing once the shell
    // is gone.
    options.onDismiss = [guard] {
        if (guard) guard->dismissMoveRequest();
    };
    options.closePriority = 20;
    options.width = 440;
    options.maxHeight = 520;
    auto* picker = new MoveDestinationPicker(shell, *shell.moveRequest());
    return new StandardModalOverlay(options, picker, parent);
}

}  // namespace tessaril::ui
