/*
 * Shows a sheet in which tags are adjusted, copied or pasted for files, or a meaning text is
 * checked before it is copied or pasted. The request's mode picks the pane, the texts and the rule
 * for confirming. load() fills the tag state, in up to two asynchronous steps, and toggle()
 * changes it. refresh() writes the whole state to the widgets, so a change to the state has to be
 * followed by a call to it. confirm() hands the request and the tag choices to the shell, and
 * isWorking_ locks the sheet until the shell answers.
 */
#include "ui/window/FileMetadataModal.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/ContinuousCornerFrame.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/VisibleRowList.hpp"
#include "ui/window/SheetRows.hpp"
#include "ui/window/StandardModalOverlay.hpp"
#include "vault/VaultStore.hpp"
#include "ui/kit/TypedText.hpp"

namespace tessaril::ui {
namespace {

using Mode = FileMetadataRequest::Mode;
using StoreError = VaultStore::StoreError;

// The box behind the meaning text: the faint fill and the accent bar along its leading edge, both inside one
// outline with continuous corners of 8; the text sits above them, clear of the bar.
class MeaningBox final : public ContinuousCornerFrame {
public:
    static constexpr double barWidth = 2;

    explicit MeaningBox(QWidget* parent) : ContinuousCornerFrame(8, parent) {}

protected:
    // The base paints first, so the bar lies over the fill. Intersecting the bar with the outline
    // makes its ends follow the rounded corners instead of sticking out as a square strip.
    void paintEvent(QPaintEvent* event) override {
        ContinuousCornerFrame::paintEvent(event);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath bar;
        bar.addRect(QRectF(0, 0, barWidth, height()));
        painter.fillPath(outline().intersected(bar), palette::withOpacity(palette::accent(), 0.5));
    }
};

// These strings are raw; refresh() passes them through sheetText() each time it uses them.
struct ModeTexts {
    const char* title;
    const char* confirm;
};

ModeTexts textsOf(Mode mode) {
    switch (mode) {
    case Mode::adjustTags: return {"调整标签", "确定"};
    case Mode::copyMeaning: return {"复制我的定义", "确定复制"};
    case Mode::pasteMeaning: return {"粘贴我的定义", "确认替换"};
    case Mode::copyTags: return {"复制标签", "确定复制"};
    case Mode::pasteTags: return {"粘贴标签", "确认添加"};
    }
    // Reached only by a value outside the enumeration. The switch has no default case, so
    // compilers can warn when a new mode is left out.
    return {"调整标签", "确定"};
}

// Meaning modes use the second pane and need no tags, so load() finishes for them at once.
bool isMeaningMode(Mode mode) { return mode == Mode::copyMeaning || mode == Mode::pasteMeaning; }

// Both text roles are set because widgets differ in which one they draw with; the rest of the
// palette is kept.
void setColour(QWidget* widget, const QColor& colour) {
    QPalette colours = widget->palette();
    colours.setColor(QPalette::WindowText, colour);
    colours.setColor(QPalette::Text, colour);
    widget->setPalette(colours);
}

BusySpinner* makeSpinner(QWidget* parent) {
    return new BusySpinner(parent);
}

}  // namespace

// Pending changes come before what the files hold now. With 5 selected files, a tag on 5 of them
// is all, on 2 partial, and on 0 or absent from coverage none. Once the tag is in adding it counts
// as all, and once in removing as none, whatever its coverage. Before the usage has been loaded
// there is no adjustment and each tag reads as none.
BulkTagState bulkTagState(const std::optional<BulkTagAdjustment>& adjustment, const std::string& tagID) {
    if (!adjustment) return BulkTagState::none;
    if (adjustment->adding.count(tagID)) return BulkTagState::all;
    if (adjustment->removing.count(tagID) || adjustment->coverage.empty()) return BulkTagState::none;
    const auto found = adjustment->coverage.find(tagID);
    if (found == adjustment->coverage.end() || found->second == 0) return BulkTagState::none;
    return found->second == adjustment->selectedFileCount ? BulkTagState::all : BulkTagState::partial;
}

// Both panes are built once, whatever the mode, because setRequest() can later switch this same
// sheet to another mode. Texts that depend on the mode stay empty here and are filled in by
// refresh().
FileMetadataModal::FileMetadataModal(AppShellState& shell, FileMetadataRequest request, QWidget* parent)
    : QWidget(parent), shell_(shell), request_(std::move(request)) {
    setObjectName("modal.file-metadata");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 32);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    title_ = new QLabel(this);
    title_->setObjectName("metadata.title");
    title_->setFont(uiFont(19, QFont::DemiBold));
    header->addWidget(title_);
    header->addStretch();
    close_ = makeModalCloseButton(QString(), this);
    close_->setObjectName("metadata.close");
    connect(close_, &QAbstractButton::clicked, this, [this] { cancel(); });
    header->addWidget(close_);
    layout->addLayout(header);
    layout->addSpacing(20);

    description_ = new QLabel(this);
    description_->setObjectName("metadata.description");
    description_->setFont(uiFont(13));
    description_->setWordWrap(true);
    layout->addWidget(description_);
    layout->addSpacing(12);

    panes_ = new QStackedWidget(this);
    // The tag pane: legend, toolbar and the list.
    auto* tagPane = new QWidget(panes_);
    auto* tagLayout = new QVBoxLayout(tagPane);
    tagLayout->setContentsMargins(0, 0, 0, 0);
    tagLayout->setSpacing(8);
    legend_ = new QLabel(sheetText("勾选：全部都有 · 横线：部分有且保持原样 · 空白：全部都没有"), tagPane);
    legend_->setObjectName("metadata.legend");
    legend_->setFont(uiFont(12));
    legend_->setWordWrap(true);
    tagLayout->addWidget(legend_);
    auto* toolbar = new QHBoxLayout;
    selectedCount_ = new QLabel(tagPane);
    selectedCount_->setObjectName("metadata.selectedCount");
    selectedCount_->setFont(uiFont(13));
    search_ = new QLineEdit(tagPane);
    search_->setObjectName("metadata.search");
    search_->setPlaceholderText(sheetText("搜索标签"));
    search_->setFixedWidth(170);
    connect(search_, &QLineEdit::textChanged, this, [this] { refresh(); });
    toolbar->addWidget(selectedCount_);
    toolbar->addStretch();
    toolbar->addWidget(search_);
    tagLayout->addLayout(toolbar);
    // Only the rows in and near view exist; the spinner or the empty text follows the last row.
    list_ = makeTagRowList("metadata", QString(), tagPane);
    // The list counts the rows it shows, while makeRow() needs a position in tags_. A search makes
    // the two differ, and listing_ translates between them.
    list_->makeRow = [this](int index, QWidget* parent) { return makeRow(listing_.tagIndex(index), parent); };
    auto* listEnd = new QWidget;
    auto* endColumn = new QVBoxLayout(listEnd);
    endColumn->setContentsMargins(0, 0, 0, 0);
    // This spinner stands for loading tags; the one in the footer shows while a confirmed action
    // runs.
    spinner_ = makeSpinner(listEnd);
    spinner_->setObjectName("metadata.loading");
    empty_ = new QLabel(listEnd);
    empty_->setObjectName("metadata.empty");
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setMinimumHeight(90);
    endColumn->addWidget(spinner_, 0, Qt::AlignHCenter);
    endColumn->addWidget(empty_);
    list_->setFooter(listEnd);
    tagLayout->addWidget(makeTagListPanel(list_, "metadata", tagPane), 1);
    panes_->addWidget(tagPane);

    // The meaning pane: heading, the read-only text with an accent bar, the note.
    auto* meaningPane = new QWidget(panes_);
    auto* meaningLayout = new QVBoxLayout(meaningPane);
    meaningLayout->setContentsMargins(0, 0, 0, 0);
    meaningLayout->setSpacing(8);
    auto* heading = new QLabel(sheetText("我的定义"), meaningPane);
    heading->setFont(uiFont(13, QFont::Medium));
    meaningLayout->addWidget(heading);
    auto* meaningBox = new MeaningBox(meaningPane);
    meaningBox->setObjectName("metadata.meaning.panel");
    meaningBox->setFill([] { return palette::withOpacity(palette::primaryText(), 0.035); });
    meaningBox->setBackdrop([] { return palette::themeChromeColor(); });
    auto* meaningColumn = new QVBoxLayout(meaningBox);
    // The left margin keeps the text view off the bar. Its 2 and the style sheet's left padding of
    // 10 add up to the 12 used on the other sides, so a change to barWidth needs a matching change
    // to that padding.
    meaningColumn->setContentsMargins(static_cast<int>(MeaningBox::barWidth), 0, 0, 0);
    meaningColumn->setSpacing(0);
    meaning_ = new QPlainTextEdit(meaningBox);
    meaning_->setObjectName("metadata.meaning");
    meaning_->setReadOnly(true);
    // setReadOnly() replaces the interaction flags, so selection by keyboard has to be enabled
    // after it.
    meaning_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    meaning_->setFrameShape(QFrame::NoFrame);
    meaning_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    meaning_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The text keeps 12 points from every edge of the box (the bar's 2 included); the style's padding makes it.
    meaning_->document()->setDocumentMargin(0);
    // Without this the viewport would paint its own background over the box's fill.
    meaning_->viewport()->setAutoFillBackground(false);
    meaningColumn->addWidget(meaning_);
    meaningLayout->addWidget(meaningBox, 1);
    meaningNote_ = new QLabel(sheetText("此处仅供核对，可选择和复制文字，不能编辑。"), meaningPane);
    meaningNote_->setObjectName("metadata.meaningNote");
    meaningNote_->setFont(uiFont(12));
    meaningLayout->addWidget(meaningNote_);
    panes_->addWidget(meaningPane);
    layout->addWidget(panes_, 1);

    error_ = new QLabel(this);
    error_->setObjectName("metadata.error");
    error_->setFont(uiFont(12));
    error_->setWordWrap(true);
    error_->setContentsMargins(0, 8, 0, 0);  // the gap goes with the line while it is hidden
    layout->addWidget(error_);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(8);  // a row's standard spacing; the sheet's own stack has none
    adjusted_ = new QLabel(this);
    adjusted_->setObjectName("metadata.adjusted");
    adjusted_->setFont(uiFont(12));
    working_ = makeSpinner(this);
    working_->setObjectName("metadata.working");
    footer->addWidget(adjusted_);
    footer->addWidget(working_);
    footer->addStretch();
    cancel_ = makeModalActionButton(sheetText("取消"), false, this);
    cancel_->setObjectName("metadata.cancel");
    connect(cancel_, &QAbstractButton::clicked, this, [this] { cancel(); });
    confirm_ = makeModalActionButton(QString(), true, this);
    confirm_->setObjectName("metadata.confirm");
    connect(confirm_, &QAbstractButton::clicked, this, [this] { confirm(); });
    footer->addWidget(cancel_);
    footer->addWidget(confirm_);
    layout->addSpacing(20);
    layout->addLayout(footer);
    // Return and the keypad's Enter are different keys in Qt, so each gets a shortcut. The context
    // makes them work while the focus is on the sheet or a widget inside it, such as the search
    // field.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { confirm(); });
    }

    // A new request published while the sheet is up reaches this sheet and loads again.
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name != QLatin1String("fileMetadataRequest")) return;
        // A cleared request is ignored, and so is one with the id already shown; reloading for the
        // latter would disturb the choices made so far.
        const auto& current = shell_.fileMetadataRequest();
        if (current && current->id != request_.id) setRequest(*current);
    });
    // Must stay last, as load() calls refresh(), which touches the widgets created above.
    load();
}

// The widgets are reused. load() raises the generation, so answers still on their way for the
// previous request are dropped.
void FileMetadataModal::setRequest(FileMetadataRequest request) {
    request_ = std::move(request);
    load();
}

// The meaning modes need nothing beyond an idle sheet. Copying or pasting tags needs at least one
// checked tag, and adjusting needs at least one pending change, which cannot exist before the tag
// usage has arrived.
bool FileMetadataModal::canConfirm() const {
    if (isLoading_ || isWorking_) return false;
    switch (request_.mode) {
    case Mode::copyMeaning:
    case Mode::pasteMeaning: return true;
    case Mode::copyTags:
    case Mode::pasteTags: return !selected_.empty();
    case Mode::adjustTags: return adjustment_ && (!adjustment_->adding.empty() || !adjustment_->removing.empty());
    }
    return false;
}

// Each call takes a new generation number and the callbacks compare theirs with the latest. If
// request A starts as generation 1 and request B as 2, A's answer finds 1 against 2 and leaves the
// state alone. Meaning modes finish at once. The tag modes wait for the tag list, and adjusting
// then also waits for the usage counts.
void FileMetadataModal::load() {
    const int generation = ++loadGeneration_;
    isLoading_ = true;
    listing_.reset();
    refresh();
    if (isMeaningMode(request_.mode)) {
        errorText_.reset();
        isLoading_ = false;
        refresh();
        return;
    }
    QPointer<FileMetadataModal> self(this);
    // A copy, because request_ may be replaced before the callbacks run.
    const auto request = request_;
    // Common end of the tag paths, for success (no message) as well as failure. It clears
    // isLoading_, without which canConfirm() would stay false.
    const auto finish = [self, generation](std::optional<std::string> failure) {
        if (!self || generation != self->loadGeneration_) return;
        self->errorText_ = std::move(failure);
        self->isLoading_ = false;
        // listing_ translates rows to positions in tags_, which may have been replaced by now, so
        // it starts afresh before the rows are refreshed.
        self->listing_.reset();
        self->refresh();
    };
    // self is tested before anything is read through it, since the sheet may have closed while the
    // tags were being loaded.
    shell_.loadFileMetadataTags(request, [self, generation, request, finish](std::vector<VaultTag> loaded,
                                                                              std::exception_ptr failure) {
        if (!self || generation != self->loadGeneration_) return;
        if (failure) return finish(L10n::userMessage(failure));
        auto& shell = self->shell_;
        // Pasting is all or nothing. If 3 tags were copied and only 2 of them are still among the
        // loaded ones, 2 < 3 ends in the tag-not-found message, as does a clipboard version with
        // no copied tags. tags_ and selected_ are assigned only after this check.
        if (request.mode == Mode::pasteTags) {
            const auto copied = shell.copiedTagIDs(request.clipboardVersion);
            std::vector<VaultTag> carried;
            for (const auto& tag : loaded)
                if (copied && copied->count(tag.id)) carried.push_back(tag);
            if (!copied || carried.size() < copied->size())
                return finish(L10n::userMessage(StoreError(StoreError::Case::tagNotFound)));
            self->tags_ = carried;
            self->selected_ = *copied;
            return finish(std::nullopt);
        }
        // Copying starts with every loaded tag checked, and the user unchecks what should stay
        // behind.
        if (request.mode == Mode::copyTags) {
            self->tags_ = loaded;
            self->selected_.clear();
            for (const auto& tag : loaded) self->selected_.insert(tag.id);
            return finish(std::nullopt);
        }
        self->tags_ = loaded;
        // The ids {a, b, a} give 2 distinct against 3 and are refused. A duplicate would raise
        // selectedFileCount above the real number of files, and bulkTagState() compares the
        // coverage with that number to tell all from partial. A missing store or an empty
        // selection ends in the same message.
        const std::set<std::string> distinct(request.itemIDs.begin(), request.itemIDs.end());
        auto store = shell.store;
        if (!store || request.itemIDs.empty() || distinct.size() != request.itemIDs.size())
            return finish(L10n::userMessage(StoreError(StoreError::Case::itemNotFound)));
        // The query runs as a task and touches no widget or member of the sheet; self is only
        // carried along here and first used in the function posted to the main thread.
        shell.startTask([self, generation, store, request, finish, &shell](platform::TaskContext&) {
            std::optional<std::map<std::string, int>> coverage;
            std::optional<std::string> message;
            try {
                coverage = store->fetchTagUsage(request.itemIDs);
            } catch (const std::exception& error) {
                message = L10n::userMessage(error);
            }
            // The generation is checked once more, since another request may have arrived during
            // the query. If the query threw a standard exception, coverage is empty and message
            // holds the text to show.
            shell.postToMain([self, generation, request, coverage, message, finish] {
                if (!self || generation != self->loadGeneration_) return;
                if (coverage)
                    self->adjustment_ = BulkTagAdjustment{static_cast<int>(request.itemIDs.size()), *coverage, {}, {}};
                finish(message);
            });
        });
    });
}

// refresh() stores concrete colours in palettes and a style sheet, so they do not follow a theme
// change by themselves. Comparing the appearance skips palette events that leave it as it was.
// confirm_ is the last widget the constructor creates, so testing it guards against a refresh of a
// half-built sheet.
bool FileMetadataModal::event(QEvent* event) {
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) && confirm_ &&
        colouredAppearance_ != currentAppearance())
        refresh();
    return QWidget::event(event);
}

// Ignored while an action runs, because confirm() has already handed over the choices.
void FileMetadataModal::toggle(const std::string& tagID) {
    if (isWorking_) return;
    if (request_.mode == Mode::adjustTags) {
        if (!adjustment_) return;
        adjustment_->toggle(tagID);
    } else if (request_.mode == Mode::copyTags || request_.mode == Mode::pasteTags) {
        // erase() returns 0 when the tag was not checked, and only then is it inserted, so one
        // line flips the state either way.
        if (!selected_.erase(tagID)) selected_.insert(tagID);
    }
    refresh();
}

// The shortcuts call this directly and are not stopped by a disabled button, so the condition is
// tested here again. isWorking_ is set before the shell is called; a second Return then fails
// canConfirm().
void FileMetadataModal::confirm() {
    if (!canConfirm()) return;
    isWorking_ = true;
    errorText_.reset();
    refresh();
    QPointer<FileMetadataModal> self(this);
    // Sheet and shell are guarded separately: a failure is still reported to the shell when the
    // sheet has already gone. If the sheet is there, it also shows the message and is unlocked for
    // another try.
    QPointer<AppShellState> shell(&shell_);
    // Both sets are empty when there is no adjustment; the copying and pasting modes express their
    // choice through selected_.
    const auto adding = adjustment_ ? adjustment_->adding : std::set<std::string>();
    const auto removing = adjustment_ ? adjustment_->removing : std::set<std::string>();
    shell_.performFileMetadata(request_, adding, removing, selected_, [self, shell](std::exception_ptr failure) {
        if (failure) {
            if (self) self->errorText_ = L10n::userMessage(failure);
            if (shell) shell->reportFileMetadataFailure(failure);
        }
        if (!self) return;
        self->isWorking_ = false;
        self->refresh();
    });
}

// Does nothing while an action runs. Otherwise it asks the shell to drop the request and does not
// close or delete the widget itself.
void FileMetadataModal::cancel() {
    if (isWorking_) return;
    shell_.dismissFileMetadata();
}

// tagIndex must lie within tags_, as there is no bounds check here. The click handler keeps a copy
// of the id instead of the reference, because tags_ can be replaced while the row exists.
QWidget* FileMetadataModal::makeRow(std::size_t tagIndex, QWidget* parent) {
    const auto& tag = tags_[tagIndex];
    auto* row = new TagCheckRow(parent);
    row->setObjectName(QString::fromStdString("metadata.tag." + tag.id));
    row->setProperty("tagIndex", static_cast<qulonglong>(tagIndex));
    row->setText(QString::fromStdString(tag.name));
    const auto id = tag.id;
    connect(row, &QAbstractButton::clicked, this, [this, id] { toggle(id); });
    markRow(row, tag);
    return row;
}

// Used both for new rows and for those already in the list, so the two cannot differ. When
// adjusting, the numbers show the outcome of the pending change: of 5 files with the tag on 2, the
// row gets 2 and 5, then 5 and 5 once the tag is to be added, or 0 and 5 once it is to be removed.
void FileMetadataModal::markRow(TagCheckRow* row, const VaultTag& tag) const {
    row->setEnabled(!isWorking_);
    std::string stateKey;
    if (request_.mode == Mode::adjustTags) {
        const auto count = std::to_string(request_.itemIDs.size());
        const auto state = bulkTagState(adjustment_, tag.id);
        // at() finds its entry here, because bulkTagState() returns partial only for a tag with a
        // non-zero count in coverage.
        const int files = state == BulkTagState::all       ? static_cast<int>(request_.itemIDs.size())
                          : state == BulkTagState::partial ? adjustment_->coverage.at(tag.id)
                                                           : 0;
        row->setSymbol(state == BulkTagState::all       ? "checkmark.square.fill"
                       : state == BulkTagState::partial ? "minus.square.fill"
                                                        : "square",
                       state != BulkTagState::none);
        row->setTrailing(sheetTemplate("shell.filesShown", {std::to_string(files), count}));
        stateKey = state == BulkTagState::all       ? "全部文件有"
                   : state == BulkTagState::partial ? "部分文件有，保持原样"
                                                    : "全部文件都没有";
    } else {
        const bool checked = selected_.count(tag.id) > 0;
        row->setSymbol(checked ? "checkmark.square.fill" : "square", checked);
        row->setTrailing(QString());
        stateKey = checked ? "已选择" : "未选择";
    }
    // The symbol is only a picture, so the state is also put into words next to the tag's name.
    row->setAccessibleName(sheetTemplate("shell.tagAccessibility", {tag.name, sheetText(stateKey.c_str()).toStdString()}));
}

// Derives each widget's content from the members alone, so it can run at any time after
// construction and as often as needed. It is also the handler for changes in the search field.
void FileMetadataModal::refresh() {
    const auto texts = textsOf(request_.mode);
    const auto count = std::to_string(request_.itemIDs.size());
    title_->setText(sheetText(texts.title));
    // The tag list takes the keyboard: it is named after the sheet.
    list_->setAccessibleName(title_->text());
    close_->setAccessibleName(sheetTemplate("shell.closeWindow", {sheetText(texts.title).toStdString()}));
    close_->setEnabled(!isWorking_);
    // Modes that change the selected files state how many there are. The copying modes name the
    // file copied from, or fall back to a general text when the request has no name.
    switch (request_.mode) {
    case Mode::adjustTags: description_->setText(sheetTemplate("shell.adjustTagsForFiles", {count})); break;
    case Mode::pasteMeaning: description_->setText(sheetTemplate("shell.replaceMeaningForFiles", {count})); break;
    case Mode::pasteTags: description_->setText(sheetTemplate("shell.addTagsForFiles", {count})); break;
    case Mode::copyMeaning:
    case Mode::copyTags:
        description_->setText(request_.sourceName ? QString::fromStdString(*request_.sourceName) : sheetText("当前文件"));
        break;
    }
    // Remembered so that event() can tell whether the colours set below still fit the current
    // theme.
    colouredAppearance_ = currentAppearance();
    setColour(description_, palette::secondaryText());
    setColour(meaningNote_, palette::secondaryText());

    const bool meaningMode = isMeaningMode(request_.mode);
    // The box behind paints the fill and the accent bar; the text only paints its characters.
    meaning_->setStyleSheet(QString("QPlainTextEdit { background: transparent; color: %1; border: none;"
                                    " padding: 12px 12px 12px 10px; }")
                                .arg(palette::primaryText().name(QColor::HexArgb)));
    panes_->setCurrentIndex(meaningMode ? 1 : 0);
    if (meaningMode) {
        const auto text = QString::fromStdString(request_.meaning.value_or(std::string()));
        // Setting the text anew would lose the reader's selection, so it is replaced only when it
        // differs.
        if (typedText(*meaning_->document()) != text) setTypedText(*meaning_, text);
    }
    const bool adjusting = request_.mode == Mode::adjustTags;
    legend_->setVisible(adjusting);
    setColour(legend_, palette::secondaryText());
    selectedCount_->setVisible(!adjusting);
    selectedCount_->setText(sheetTemplate("shell.selectedTags", {std::to_string(selected_.size())}));
    setColour(selectedCount_, palette::secondaryText());

    const auto search = search_->text().toStdString();
    // The last argument lets rows that already exist be marked again, which is how a click or the
    // working lock becomes visible on them.
    listing_.refresh(*list_, tags_, search, isLoading_, *spinner_, *empty_,
                     [this](TagCheckRow* row, const VaultTag& tag) { markRow(row, tag); });
    // An empty list has two causes: without a search there are no tags at all, with one none of
    // them matches.
    empty_->setText(sheetText(search.empty() ? "没有可用的标签" : "没有匹配的标签"));
    setColour(empty_, palette::secondaryText());

    error_->setVisible(errorText_.has_value());
    error_->setText(errorText_ ? QString::fromStdString(*errorText_) : QString());
    setColour(error_, palette::red());
    adjusted_->setVisible(adjusting);
    // Counts tags, not files: 2 to add and 1 to remove give 3, however many files are selected.
    const auto pending = adjustment_ ? adjustment_->adding.size() + adjustment_->removing.size() : 0;
    adjusted_->setText(sheetTemplate("shell.tagsAdjusted", {std::to_string(pending)}));
    setColour(adjusted_, palette::secondaryText());
    working_->setVisible(isWorking_);
    cancel_->setEnabled(!isWorking_);
    confirm_->setText(sheetText(texts.confirm));
    confirm_->setEnabled(canConfirm());
}

// The shell must hold a request when this is called, since the optional is dereferenced unchecked.
// The sheet gets its own copy and picks up later requests through the shell's published signal.
// The dismiss handler may outlive the shell, hence the guard.
QWidget* makeFileMetadataLayer(AppShellState& shell, QWidget* parent) {
    QPointer<AppShellState> guard(&shell);
    StandardModalOptions options;
    options.onDismiss = [guard] {
        if (guard) guard->dismissFileMetadata();
    };
    options.closePriority = 23;
    options.width = 560;
    options.maxHeight = 540;
    return new StandardModalOverlay(options, new FileMetadataModal(shell, *shell.fileMetadataRequest()), parent);
}

}  // namespace tessaril::ui
