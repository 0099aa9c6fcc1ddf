/*
 * Lets the user check tags for one item and hands the checked set to the shell. Two sets of ids
 * carry the state: a load fills both with the item's tags, checking and clearing change the
 * second, and a difference between them counts as unsaved. Changes end in `refresh`, which redraws
 * the counts, rows and buttons from the fields. Loads and saves answer through callbacks that test
 * whether the sheet still exists.
 */
#include "ui/window/TagPickerModal.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/VisibleRowList.hpp"
#include "ui/window/SheetRows.hpp"
#include "ui/window/StandardModalOverlay.hpp"

namespace tessaril::ui {
namespace {

void setColour(QWidget* widget, const QColor& colour) {
    QPalette colours = widget->palette();
    colours.setColor(QPalette::WindowText, colour);
    widget->setPalette(colours);
}

}  // namespace

// `load` at the end calls `refresh`, which touches the labels, buttons and list, so it must stay
// behind their creation.
TagPickerModal::TagPickerModal(AppShellState& shell, TagPickerRequest request, QWidget* parent)
    : QWidget(parent), shell_(shell), request_(std::move(request)) {
    setObjectName("modal.tags");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 32);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(sheetText("标签"), this);
    title->setFont(uiFont(19, QFont::DemiBold));
    header->addWidget(title);
    header->addStretch();
    close_ = makeModalCloseButton(sheetText("关闭标签窗口"), this);
    close_->setObjectName("tags.close");
    connect(close_, &QAbstractButton::clicked, this, [this] { close(); });
    header->addWidget(close_);
    layout->addLayout(header);
    layout->addSpacing(20);

    auto* toolbar = new QHBoxLayout;
    toolbar->setSpacing(8);
    count_ = new QLabel(this);
    count_->setObjectName("tags.count");
    count_->setFont(uiFont(13));
    clear_ = new KitButton(ButtonStyle::hoverLink, sheetText("全部取消"), this);
    clear_->setObjectName("tags.clear");
    clear_->setFont(uiFont(13));
    connect(clear_, &QAbstractButton::clicked, this, [this] { clearSelection(); });
    search_ = new QLineEdit(this);
    search_->setObjectName("tags.search");
    search_->setPlaceholderText(sheetText("搜索标签"));
    search_->setFixedWidth(170);
    connect(search_, &QLineEdit::textChanged, this, [this] { refresh(); });
    toolbar->addWidget(count_);
    toolbar->addWidget(clear_);
    toolbar->addSpacing(8);
    toolbar->addStretch();
    toolbar->addWidget(search_);
    layout->addLayout(toolbar);
    layout->addSpacing(8);

    // Only the rows in and near view exist; the spinner or the empty text follows the last row.
    list_ = makeTagRowList("tags", sheetText("标签"), this);
    list_->makeRow = [this](int index, QWidget* parent) { return makeRow(listing_.tagIndex(index), parent); };
    auto* listEnd = new QWidget;
    auto* endColumn = new QVBoxLayout(listEnd);
    endColumn->setContentsMargins(0, 0, 0, 0);
    spinner_ = new BusySpinner(listEnd);
    spinner_->setObjectName("tags.loading");
    empty_ = new QLabel(listEnd);
    empty_->setObjectName("tags.empty");
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setMinimumHeight(90);
    empty_->setWordWrap(true);
    endColumn->addWidget(spinner_, 0, Qt::AlignHCenter);
    endColumn->addWidget(empty_);
    list_->setFooter(listEnd);
    layout->addWidget(makeTagListPanel(list_, "tags", this), 1);

    error_ = new QLabel(this);
    error_->setObjectName("tags.error");
    error_->setFont(uiFont(12));
    error_->setWordWrap(true);
    error_->setContentsMargins(0, 6, 0, 0);  // the gap goes with the line while it is hidden
    layout->addWidget(error_);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(12);
    manager_ = new KitButton(ButtonStyle::hoverLink, sheetText("管理标签"), this);
    manager_->setObjectName("tags.open-manager");
    manager_->setFont(uiFont(13));
    connect(manager_, &QAbstractButton::clicked, this, [this] { openTagManager(); });
    cancel_ = makeModalActionButton(sheetText("取消"), false, this);
    cancel_->setObjectName("tags.cancel");
    connect(cancel_, &QAbstractButton::clicked, this, [this] { shell_.dismissTagPicker(); });
    confirm_ = makeModalActionButton(sheetText("确定"), true, this);
    confirm_->setObjectName("tags.confirm");
    connect(confirm_, &QAbstractButton::clicked, this, [this] { saveSelection(false); });
    footer->addWidget(manager_);
    footer->addStretch();
    footer->addWidget(cancel_);
    footer->addWidget(confirm_);
    layout->addSpacing(20);
    layout->addLayout(footer);
    // Qt reports the main Return key and the keypad's Enter as two keys. The context lets both
    // work while a child such as the search field has the focus, and a shortcut bypasses the
    // button, hence the test that it is enabled.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (confirm_->isEnabled()) saveSelection(false);
        });
    }

    // A request for another item while the sheet is up loads that item instead.
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name != QLatin1String("tagPickerRequest")) return;
        const auto& current = shell_.tagPickerRequest();
        // An emptied request changes nothing here. A new request for the same item replaces the
        // stored one without a load, so unsaved checks stay.
        if (current && current->itemID != request_.itemID) {
            request_ = *current;
            load();
        } else if (current) {
            request_ = *current;
        }
    });
    load();
}

// Each load takes a new number, and an answer whose number is no longer the latest is dropped. If
// the request moves to another item while load 1 is under way, load 2 begins, and the answer to
// load 1 finds 1 against 2 and leaves the fields alone.
void TagPickerModal::load() {
    const int generation = ++loadGeneration_;
    isLoading_ = true;
    refresh();
    QPointer<TagPickerModal> self(this);
    shell_.loadTagPickerTags(request_.itemID, [self, generation](std::vector<VaultTag> all, std::vector<VaultTag> own,
                                                                 std::exception_ptr failure) {
        if (!self || generation != self->loadGeneration_) return;
        if (failure) {
            self->errorText_ = L10n::userMessage(failure);
        } else {
            self->allTags_ = std::move(all);
            self->assignedIDs_.clear();
            for (const auto& tag : own) self->assignedIDs_.insert(tag.id);
            self->selectedIDs_ = self->assignedIDs_;
            self->errorText_.reset();
        }
        self->isLoading_ = false;
        // The listing refers to tags by their position in `allTags_`, which may just have been
        // replaced, so it is reset before `refresh` lists the rows.
        self->listing_.reset();
        self->refresh();
    });
}

void TagPickerModal::toggle(const std::string& tagID) {
    if (isSaving_) return;
    // `erase` returns the number of ids removed: 0 means the tag was not checked and must be
    // added. With {a, b} assigned, checking and unchecking c restores {a, b}, so nothing is left
    // to save.
    if (!selectedIDs_.erase(tagID)) selectedIDs_.insert(tagID);
    refresh();
}

// Also clears checks on tags that the search hides, since the set does not depend on the listed
// rows.
void TagPickerModal::clearSelection() {
    if (isSaving_) return;
    selectedIDs_.clear();
    refresh();
}

// Sends the whole checked set, not the difference. `isSaving_` is set before the shell is called,
// so a second click or key press returns at the first line. On failure the sheet keeps its checks
// and shows the message.
void TagPickerModal::saveSelection(bool opensManager) {
    if (!hasChanges() || isSaving_) return;
    isSaving_ = true;
    errorText_.reset();
    refresh();
    QPointer<TagPickerModal> self(this);
    QPointer<AppShellState> shell(&shell_);
    shell_.applyTagPickerSelection(request_.itemID, selectedIDs_, [self, shell, opensManager](std::exception_ptr failure) {
        if (self) self->isSaving_ = false;
        if (failure) {
            if (!self) return;
            self->errorText_ = L10n::userMessage(failure);
            self->refresh();
            return;
        }
        // From here on the shell is enough: if the sheet has gone during the save, the dismissal
        // or the move to the manager still takes place.
        if (!shell) return;
        if (opensManager) {
            if (shell->store) {
                shell->tagPickerRequest = std::nullopt;
                shell->isTagManagerPresented = true;
            }
        } else {
            shell->dismissTagPicker();
        }
        if (self) self->refresh();
    });
}

void TagPickerModal::showManager() {
    if (!shell_.store) return;
    shell_.tagPickerRequest = std::nullopt;
    shell_.isTagManagerPresented = true;
}

void TagPickerModal::openTagManager() {
    if (!hasChanges()) {
        showManager();
        return;
    }
    // One question at a time: the pointer is set while the box exists, and the `destroyed`
    // connection below empties it once the box has closed and deleted itself. `open` returns at
    // once, so the answer arrives through the buttons' `clicked` signals.
    if (confirmation_) return;
    confirmation_ = new QMessageBox(QMessageBox::Question, sheetText("未保存的标签选择"),
                                    sheetText("当前文件的标签选择尚未保存。"), QMessageBox::NoButton, this);
    confirmation_->setObjectName("tags.managerConfirmation");
    confirmation_->setAttribute(Qt::WA_DeleteOnClose);
    auto* save = confirmation_->addButton(sheetText("保存并前往管理"), QMessageBox::AcceptRole);
    save->setObjectName("tags.managerConfirmation.save");
    auto* discard = confirmation_->addButton(sheetText("放弃更改并前往管理"), QMessageBox::DestructiveRole);
    discard->setObjectName("tags.managerConfirmation.discard");
    auto* stay = confirmation_->addButton(sheetText("继续选择"), QMessageBox::RejectRole);
    stay->setObjectName("tags.managerConfirmation.stay");
    connect(save, &QAbstractButton::clicked, this, [this] { saveSelection(true); });
    connect(discard, &QAbstractButton::clicked, this, [this] { discardAndOpenTagManager(); });
    connect(confirmation_, &QObject::destroyed, this, [this] { confirmation_ = nullptr; });
    confirmation_->open();
}

// The unsaved checks are dropped simply by never being sent to the shell; the sets are not reset.
void TagPickerModal::discardAndOpenTagManager() { showManager(); }

// Hides `QWidget::close`: on a picker this empties the shell's request instead of closing the
// widget. While the shell applies tags, it leaves the request in place.
void TagPickerModal::close() {
    if (shell_.isApplyingTags()) return;
    shell_.tagPickerRequest = std::nullopt;
}

QWidget* TagPickerModal::makeRow(std::size_t tagIndex, QWidget* parent) {
    const auto& tag = allTags_[tagIndex];
    auto* row = new TagCheckRow(parent);
    row->setObjectName(QString::fromStdString("tags.row." + tag.id));
    row->setProperty("tagIndex", static_cast<qulonglong>(tagIndex));
    row->setText(QString::fromStdString(tag.name));
    row->setTrailing(sheetTemplate("shell.tagUsage", {std::to_string(tag.usageCount)}),
                     sheetText("全库使用次数，含废纸篓中的文件"));
    // The click handler keeps its own copy of the id, because a later load replaces `allTags_` and
    // a reference into it would dangle.
    const auto id = tag.id;
    connect(row, &QAbstractButton::clicked, this, [this, id] { toggle(id); });
    markRow(row, tag);
    return row;
}

// Serves new rows and, through `refresh`, existing ones, so both show a check in the same way. The
// accessible name spells out the checked state, which the symbol shows as a picture.
void TagPickerModal::markRow(TagCheckRow* row, const VaultTag& tag) const {
    row->setEnabled(!isSaving_);
    const bool checked = selectedIDs_.count(tag.id) > 0;
    row->setSymbol(checked ? "checkmark.square.fill" : "square", checked);
    row->setAccessibleName(sheetTemplate("shell.tagUsageAccessibility",
                                         {tag.name, std::to_string(tag.usageCount),
                                          sheetText(checked ? "已选择" : "未选择").toStdString()}));
}

// Changes neither set of ids, so it can follow any change of state. The count includes checked
// tags that the search hides: with 3 checked and 1 of them matching, it says 3.
void TagPickerModal::refresh() {
    count_->setText(sheetTemplate("shell.selectedTags", {std::to_string(selectedIDs_.size())}));
    setColour(count_, palette::secondaryText());
    clear_->setEnabled(!selectedIDs_.empty() && !isSaving_);
    close_->setEnabled(!isSaving_);
    const auto search = search_->text().toStdString();
    listing_.refresh(*list_, allTags_, search, isLoading_, *spinner_, *empty_,
                     [this](TagCheckRow* row, const VaultTag& tag) { markRow(row, tag); });
    empty_->setText(sheetText(search.empty() ? "还没有标签，请前往标签管理创建。" : "没有匹配的标签。"));
    setColour(empty_, palette::secondaryText());
    error_->setVisible(errorText_.has_value());
    error_->setText(errorText_ ? QString::fromStdString(*errorText_) : QString());
    setColour(error_, palette::red());
    manager_->setEnabled(!isLoading_ && !isSaving_);
    cancel_->setEnabled(!isSaving_);
    confirm_->setEnabled(hasChanges() && !isLoading_ && !isSaving_);
}

// The shell must hold a request at this point, as it is dereferenced for the new picker. The
// dismissal does nothing once the shell is gone.
QWidget* makeTagPickerLayer(AppShellState& shell, QWidget* parent) {
    QPointer<AppShellState> guard(&shell);
    StandardModalOptions options;
    options.onDismiss = [guard] {
        if (guard) guard->dismissTagPicker();
    };
    options.closePriority = 21;
    options.width = 560;
    options.maxHeight = 540;
    return new StandardModalOverlay(options, new TagPickerModal(shell, *shell.tagPickerRequest()), parent);
}

}  // namespace tessaril::ui
