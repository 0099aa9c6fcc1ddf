/*
 * Lists the vault's tags with a search field, rename and delete on the rows, and a field that
 * creates new ones. A task reads the tags into allTags_ with their folded names beside them;
 * relist() filters them into shown_, whose entries the rows look up. Create, rename and delete go
 * through the shell and hold isWorking_ until finishWork(), with a reload before that when they
 * succeed. Replies reach the modal through a QPointer, so one that comes after it is gone does
 * nothing. Rows take their state when built, so a change of state has to remake them.
 */
#include "ui/window/TagManagerModal.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <unicode/unistr.h>

#include "app/search/SearchText.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/VisibleRowList.hpp"
#include "ui/window/StandardModalOverlay.hpp"
#include "vault/organisation/TagNames.hpp"

namespace tessaril::ui {
namespace {

std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }
QString qtext(const char* key) { return QString::fromStdString(text(key)); }
// The arguments are used twice: localizedTemplate() gets them when it picks the template, and
// fillPlaceholders() puts them into it. Numbers have to be turned into strings by the caller.
QString qfilled(const char* key, const std::vector<std::string>& arguments) {
    return QString::fromStdString(
        L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments), arguments));
}

// Returns a localisation key, not text to show: callers pass it through qtext(). The return after
// the switch answers for a value outside the listed cases.
const char* issueText(TagNameIssue issue) {
    switch (issue) {
    case TagNameIssue::empty: return "请输入标签名称。";
    case TagNameIssue::tooLong: return "标签最多 32 个字符。";
    case TagNameIssue::invalidCharacters: return "标签只能包含文字、数字、Emoji 和词间单个空格，不能包含标点或特殊符号。";
    case TagNameIssue::duplicate: return "标签已存在，请从列表中选择。";
    }
    return "请输入标签名称。";
}

// Changes only the text colour of this one widget, by giving it a copy of its palette. A style
// sheet colour on the same widget would take precedence over it.
void setColour(QWidget* widget, const QColor& colour) {
    QPalette colours = widget->palette();
    colours.setColor(QPalette::WindowText, colour);
    widget->setPalette(colours);
}

// A tag name on one line, cut in the middle to the width the row gives it; the whole name is its tooltip.
class MiddleElidedName final : public QLabel {
public:
    MiddleElidedName(const QString& name, QWidget* parent) : QLabel(parent), name_(name) {
        setObjectName("tags.manager.name");
        setTextFormat(Qt::PlainText);
        // With the Ignored policy the layout disregards the text's own width, so a long name can
        // shrink to the space left in the row. It also means that setting a shorter text in
        // resizeEvent() does not ask for another width.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setToolTip(name);
        setText(name);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        // Cuts from name_, never from the text now shown: otherwise a name cut once could not grow
        // back when the row gets wider.
        setText(fontMetrics().elidedText(name_, Qt::ElideMiddle, width()));
    }

private:
    QString name_;
};

}  // namespace

// Returns the first reason the name can't be used, or nullopt when it can. The form is checked
// before the list, so duplicate is reported only for a name that is valid in itself. excludedID is
// the tag being renamed: without it that tag's present name would clash with itself.
std::optional<TagNameIssue> tagNameIssue(const std::string& name, const std::vector<VaultTag>& tags,
                                         const std::optional<std::string>& excludedID) {
    std::string validated;
    try {
        validated = validatedTagName(name);
    } catch (const TagNameIssueError& error) {
        return error.issue();
    }
    // Both sides are compared in normalised form, so two spellings with the same normalised form
    // count as one tag.
    const auto key = normalizedTagName(validated);
    for (const auto& tag : tags) {
        if (excludedID && tag.id == *excludedID) continue;
        if (normalizedTagName(tag.name) == key) return TagNameIssue::duplicate;
    }
    return std::nullopt;
}

TagManagerModal::TagManagerModal(AppShellState& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName("modal.tags.manager");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 32);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(qtext("标签管理"), this);
    title->setFont(uiFont(19, QFont::DemiBold));
    header->addWidget(title);
    header->addStretch();
    close_ = makeModalCloseButton(qtext("关闭标签管理"), this);
    // Closing only clears the shell's flag; the modal does not remove itself. While an operation
    // runs the click does nothing.
    connect(close_, &QAbstractButton::clicked, this, [this] {
        if (!isWorking_) shell_.isTagManagerPresented = false;
    });
    header->addWidget(close_);
    layout->addLayout(header);
    layout->addSpacing(20);

    auto* searchRow = new QHBoxLayout;
    searchRow->setSpacing(8);
    counts_ = new QLabel(this);
    counts_->setObjectName("tags.manager.counts");
    counts_->setFont(uiFont(13));
    search_ = new QLineEdit(this);
    search_->setObjectName("tags.manager.search");
    search_->setPlaceholderText(qtext("搜索标签"));
    search_->setFixedWidth(170);
    connect(search_, &QLineEdit::textChanged, this, [this] { relist(false); });
    searchRow->addWidget(counts_);
    searchRow->addStretch();
    searchRow->addWidget(search_);
    layout->addLayout(searchRow);
    layout->addSpacing(8);

    VisibleRowList::Metrics metrics;
    metrics.rowHeight = 36;
    metrics.spacing = 2;
    metrics.padding = QMargins(0, 8, 0, 8);
    list_ = new VisibleRowList(metrics, this);
    auto* scroll = list_;
    scroll->setObjectName("tags.manager.list");
    scroll->setAccessibleName(qtext("标签管理"));  // the list takes the keyboard: it says what it lists
    scroll->setStyleSheet(QString("QScrollArea { background: %1; border-radius: 8px; }")
                              .arg(palette::withOpacity(palette::primaryText(), 0.035).name(QColor::HexArgb)));
    auto* list = list_->content();
    list->setObjectName("tags.manager.rows");
    // The dots of the object name are escaped because an unescaped dot starts a class selector in
    // a style sheet.
    list->setStyleSheet("QWidget#tags\\.manager\\.rows { background: transparent; }");
    // A row number is a position in shown_, not in allTags_. With shown_ = {0, 2}, row 1 shows
    // allTags_[2]. So shown_ has to be rebuilt before rows are made from a replaced allTags_.
    list_->makeRow = [this](int index, QWidget* parent) {
        return makeRow(allTags_[shown_[static_cast<std::size_t>(index)]], parent);
    };
    // Below the rows: the spinner while a load runs (under rows already shown too), else the empty text.
    listEnd_ = new QWidget;
    auto* endColumn = new QVBoxLayout(listEnd_);
    endColumn->setContentsMargins(0, 8, 0, 8);
    spinner_ = new BusySpinner(listEnd_);
    spinner_->setObjectName("tags.manager.loading");
    endColumn->addWidget(spinner_, 0, Qt::AlignHCenter);
    none_ = new QLabel(listEnd_);
    none_->setObjectName("tags.manager.none");
    none_->setAlignment(Qt::AlignCenter);
    none_->setMinimumHeight(90);
    none_->hide();
    endColumn->addWidget(none_);
    listEnd_->hide();
    list_->setFooter(listEnd_);
    layout->addWidget(scroll, 1);

    // The message for a rename stands below the list rather than in the row, so it can change
    // while the edit field stays as it is.
    renameIssue_ = new QLabel(this);
    renameIssue_->setObjectName("tags.manager.rename-issue");
    renameIssue_->setFont(uiFont(12));
    renameIssue_->setWordWrap(true);
    setColour(renameIssue_, palette::red());
    renameIssue_->setContentsMargins(0, 5, 0, 0);
    renameIssue_->hide();
    layout->addWidget(renameIssue_);

    auto* createRow = new QHBoxLayout;
    createRow->setSpacing(10);
    draft_ = new QLineEdit(this);
    draft_->setObjectName("item.tag.field");
    draft_->setPlaceholderText(qtext("输入新标签名称"));
    draft_->setFont(uiFont(14));
    connect(draft_, &QLineEdit::textChanged, this, [this] { refreshControls(); });
    create_ = new QPushButton(qtext("创建标签"), this);
    create_->setObjectName("tags.manager.create");
    connect(create_, &QAbstractButton::clicked, this, [this] { createTag(); });
    createRow->addWidget(draft_, 1);
    createRow->addWidget(create_);
    layout->addSpacing(12);
    layout->addLayout(createRow);

    auto* hintRow = new QHBoxLayout;
    hint_ = new QLabel(this);
    hint_->setObjectName("tags.manager.hint");
    hint_->setFont(uiFont(12));
    hint_->setWordWrap(true);
    counter_ = new QLabel(this);
    counter_->setObjectName("tags.manager.counter");
    counter_->setFont(withMonospacedDigits(uiFont(12)));
    hintRow->addWidget(hint_, 1);
    hintRow->addWidget(counter_);
    layout->addSpacing(4);
    layout->addLayout(hintRow);

    error_ = new QLabel(this);
    error_->setObjectName("tags.manager.error");
    error_->setFont(uiFont(12));
    error_->setWordWrap(true);
    error_->setContentsMargins(0, 6, 0, 0);  // the gap goes with the line while it is hidden
    layout->addWidget(error_);

    auto* footer = new QHBoxLayout;
    footer->addStretch();
    done_ = makeModalActionButton(qtext("完成"), true, this);
    done_->setObjectName("tags.manager.done");
    connect(done_, &QAbstractButton::clicked, this, [this] { shell_.isTagManagerPresented = false; });
    footer->addWidget(done_);
    layout->addSpacing(20);
    layout->addLayout(footer);

    // relist() ends in refreshControls(), which touches nearly every widget made above, so the
    // first call has to wait until all of them exist.
    relist(false);
    loadTags();
}

// Rebuilds shown_ from the search text and brings the list, its footer and the controls in line.
// With the names "Work", "Home" and "Homework", a search for "work" gives shown_ = {0, 2}.
// foldedNames_ is read with the index of allTags_, so the two must be replaced together. keepPlace
// goes to the list: a search passes false, a load true.
void TagManagerModal::relist(bool keepPlace) {
    const auto query = search_->text().toStdString();
    const auto term = search::text::caseFoldedInSystemLocale(query);  // case as the locale folds it; accents and spaces count
    shown_.clear();
    for (std::size_t index = 0; index < allTags_.size(); ++index)
        if (query.empty() || foldedNames_[index].find(term) != std::string::npos) shown_.push_back(index);
    none_->setText(qtext(query.empty() ? "还没有标签，可在下方创建。" : "没有匹配的标签。"));
    setColour(none_, palette::secondaryText());
    // While a load runs an empty list proves nothing yet, so the spinner stands there instead of
    // the empty text.
    none_->setVisible(!isLoading_ && shown_.empty());
    spinner_->setVisible(isLoading_);
    listEnd_->setVisible(isLoading_ || shown_.empty());
    list_->setRowCount(static_cast<int>(shown_.size()), keepPlace);
    refreshControls();
}

// Reads the tags again and then calls `then`, after a failed read as well, so an operation waiting
// on it can finish. A failed read keeps the tags already shown and sets the error line. `then` is
// not called once the modal is gone; without a store it runs before this method returns.
void TagManagerModal::loadTags(std::function<void()> then) {
    isLoading_ = true;
    relist(true);
    // Copied before the task starts, so the task reads from the store that was current at this
    // moment even if the shell's store changes meanwhile.
    auto store = shell_.store;
    if (!store) {
        allTags_.clear();
        foldedNames_.clear();
        errorText_.reset();
        isLoading_ = false;
        relist(true);
        if (then) then();
        return;
    }
    QPointer<TagManagerModal> self(this);
    // The task body does not look into self; it only carries it along. QPointer and widgets belong
    // to the main thread, so the test and the changes to the modal wait for postToMain(). The
    // shell is captured by reference and has to outlive the task.
    shell_.startTask([self, store, &shell = shell_, then = std::move(then)](platform::TaskContext&) mutable {
        std::optional<std::vector<VaultTag>> loaded;
        std::vector<std::string> folded;  // here rather than at each keystroke of the search
        std::optional<std::string> failure;
        try {
            loaded = store->fetchTagsWithUsage();
            folded.reserve(loaded->size());
            for (const auto& tag : *loaded) folded.push_back(search::text::caseFoldedInSystemLocale(tag.name));
        } catch (const std::exception& error) {
            failure = L10n::userMessage(error);
        }
        shell.postToMain([self, loaded = std::move(loaded), folded = std::move(folded), failure,
                          then = std::move(then)]() mutable {
            if (!self) return;
            if (loaded) {
                self->allTags_ = std::move(*loaded);
                self->foldedNames_ = std::move(folded);
                self->errorText_.reset();
            } else {
                self->errorText_ = failure;
            }
            self->isLoading_ = false;
            self->relist(true);
            if (then) then();
        });
    });
}

// The checks are repeated here although the button is disabled in the same cases, so a call by
// another route can't start a second operation. A failure leaves the draft in place for another
// try.
void TagManagerModal::createTag() {
    const auto name = draft_->text().toStdString();
    if (tagNameIssue(name, allTags_, std::nullopt) || isWorking_) return;
    isWorking_ = true;
    refresh();
    QPointer<TagManagerModal> self(this);
    shell_.createTag(name, [self](std::exception_ptr failure) {
        if (!self) return;
        if (failure) {
            self->errorText_ = L10n::userMessage(failure);
            self->finishWork();
            return;
        }
        // isWorking_ stays set through the reload, so the buttons come back only once the list has
        // been read again.
        self->draft_->clear();
        self->loadTags([self] {
            if (self) self->finishWork();
        });
    });
}

// `tag` is the copy held by the clicked button's handler. It is read before refresh(), which
// remakes the rows and with them that button. Only one rename is open at a time: starting another
// replaces its ID and text.
void TagManagerModal::beginRename(const VaultTag& tag) {
    renamingTagID_ = tag.id;
    renamedName_ = tag.name;
    errorText_.reset();
    refresh();
}

// On failure renamingTagID_ and renamedName_ are kept, so the remade row still shows the field
// with what was typed.
void TagManagerModal::commitRename() {
    if (!renamingTagID_ || isWorking_) return;
    const auto name = renamedName_;
    if (tagNameIssue(name, allTags_, renamingTagID_)) return;
    isWorking_ = true;
    refresh();
    QPointer<TagManagerModal> self(this);
    shell_.renameTag(*renamingTagID_, name, [self](std::exception_ptr failure) {
        if (!self) return;
        if (failure) {
            self->errorText_ = L10n::userMessage(failure);
            self->finishWork();
            return;
        }
        // The rename ends before the reload, so the row turns back into a plain one at once; it
        // shows the old name until the new list arrives.
        self->renamingTagID_.reset();
        self->refresh();
        self->loadTags([self] {
            if (self) self->finishWork();
        });
    });
}

// open() returns at once, so the tag is kept in deleteCandidate_ for the answer that comes later.
// Cancelling leaves it there unused, and the next request overwrites it.
void TagManagerModal::requestDelete(const VaultTag& tag) {
    deleteCandidate_ = tag;
    auto* confirmation = new QMessageBox(QMessageBox::Warning, qfilled("shell.deleteTag", {tag.name}),
                                         qtext("只有未被文件使用的标签才能永久删除。"), QMessageBox::NoButton, this);
    confirmation->setObjectName("tags.manager.confirmDelete");
    confirmation->setAttribute(Qt::WA_DeleteOnClose);
    auto* destroy = confirmation->addButton(qtext("删除标签"), QMessageBox::DestructiveRole);
    destroy->setObjectName("tags.manager.confirmDelete.destructive");
    confirmation->addButton(qtext("取消"), QMessageBox::RejectRole);
    connect(destroy, &QPushButton::clicked, this, [this] { deleteCandidateTag(); });
    confirmation->open();
}

// Unlike create and rename, a failed delete also reloads the list. The first refresh() shows the
// message while that load runs.
void TagManagerModal::deleteCandidateTag() {
    if (!deleteCandidate_ || isWorking_) return;
    isWorking_ = true;
    refresh();
    QPointer<TagManagerModal> self(this);
    shell_.deleteTag(deleteCandidate_->id, [self](std::exception_ptr failure) {
        if (!self) return;
        std::optional<std::string> message;
        if (failure) {
            message = L10n::userMessage(failure);
            self->errorText_ = message;
            self->refresh();
        }
        // The reload shows the tag as it now is (a failed delete often means it gained a use); it clears the
        // error line, so the delete's message is put back once it is done.
        self->loadTags([self, message] {
            if (!self) return;
            if (message) self->errorText_ = message;
            self->finishWork();
        });
    });
}

// Each operation that set isWorking_ has to end here while the modal exists; otherwise its buttons
// stay disabled.
void TagManagerModal::finishWork() {
    isWorking_ = false;
    refresh();
}

// Row buttons and the rename field read isWorking_ and renamingTagID_ only when they are made, so
// a change to either needs new rows, not just refreshControls().
void TagManagerModal::refresh() {
    refreshControls();
    list_->remakeRows();
}

QWidget* TagManagerModal::makeRow(const VaultTag& tag, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QString::fromStdString("tags.manager.row." + tag.id));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(10, 0, 10, 0);
    line->setSpacing(10);
    auto* icon = new QLabel(row);
    icon->setObjectName("tags.manager.tagSymbol");
    icon->setPixmap(Symbols::pixmap("tag", 13, palette::primaryText(), row->devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    icon->setFixedWidth(22);
    line->addWidget(icon);
    // With no rename open the optional is empty and equals no ID, so all rows take the plain form
    // below.
    if (renamingTagID_ == tag.id) {
        auto* field = new QLineEdit(row);
        field->setObjectName("tags.manager.rename-field");
        field->setPlaceholderText(qtext("标签名称"));
        // The text comes from renamedName_, not tag.name, so typing survives when the rows are
        // remade. It is set before textChanged is connected and so doesn't run the handler.
        field->setText(QString::fromStdString(renamedName_));
        auto* save = new QPushButton(qtext("保存"), row);
        save->setObjectName("tags.manager.save");
        // The tag's own name passes tagNameIssue() because its ID is excluded, so an unchanged
        // name needs the last test to keep the save button disabled. `tag` is captured by value
        // because allTags_ can be replaced while the row exists.
        const auto saveable = [this, tag](const std::string& name) {
            return !isWorking_ && !tagNameIssue(name, allTags_, tag.id) && name != tag.name;
        };
        save->setEnabled(saveable(renamedName_));
        // Updates only the save button and the issue line: a full refresh() at each keystroke
        // would replace the field being typed in.
        connect(field, &QLineEdit::textChanged, save, [this, save, saveable](const QString& value) {
            renamedName_ = value.toStdString();
            save->setEnabled(saveable(renamedName_));
            refreshRenameIssue();
        });
        connect(save, &QPushButton::clicked, this, [this] { commitRename(); });
        auto* cancel = new QPushButton(qtext("取消"), row);
        cancel->setObjectName("tags.manager.rename-cancel");
        cancel->setEnabled(!isWorking_);
        connect(cancel, &QPushButton::clicked, this, [this] {
            renamingTagID_.reset();
            refresh();
        });
        line->addWidget(field, 1);
        line->addWidget(save);
        line->addWidget(cancel);
        return row;
    }
    auto* name = new MiddleElidedName(QString::fromStdString(tag.name), row);
    name->setFont(uiFont(13));
    setColour(name, palette::primaryText());
    auto* usage = new QLabel(qfilled("shell.tagUsage", {std::to_string(tag.usageCount)}), row);
    usage->setFont(withMonospacedDigits(uiFont(11)));
    usage->setToolTip(qtext("全库使用次数，含废纸篓中的文件"));
    setColour(usage, palette::secondaryText());
    auto* edit = new QPushButton(qtext("tags.editButton"), row);
    edit->setObjectName(QString::fromStdString("tags.manager.edit." + tag.id));
    edit->setEnabled(!isWorking_);
    edit->setAccessibleName(qfilled("shell.editTag", {tag.name}));
    connect(edit, &QPushButton::clicked, this, [this, tag] { beginRename(tag); });
    auto* remove = new QPushButton(qtext("删除"), row);
    remove->setObjectName(QString::fromStdString("tags.manager.delete." + tag.id));
    // usageCount is as of the last load, so a tag may have gained a use since; the shell can still
    // report a failure, which deleteCandidateTag() shows.
    remove->setEnabled(tag.usageCount == 0 && !isWorking_);
    remove->setToolTip(qtext(tag.usageCount > 0 ? "仍被文件使用，不能删除" : "永久删除未使用的标签"));
    connect(remove, &QPushButton::clicked, this, [this, tag] { requestDelete(tag); });
    line->addWidget(name, 1);
    line->addWidget(usage);
    line->addWidget(edit);
    line->addWidget(remove);
    return row;
}

// Updates all that lies outside the rows and leaves the rows alone, so it can run at each
// keystroke in the draft. The counts cover allTags_, not the search result: usage counts of 0, 3
// and 0 give 3 tags, 2 unused.
void TagManagerModal::refreshControls() {
    int unused = 0;
    for (const auto& tag : allTags_)
        if (tag.usageCount == 0) ++unused;
    counts_->setText(qfilled("shell.tagsTotalUnused", {std::to_string(allTags_.size()), std::to_string(unused)}));
    setColour(counts_, palette::secondaryText());

    const auto draft = draft_->text().toStdString();
    const auto issue = tagNameIssue(draft, allTags_, std::nullopt);
    // During a load allTags_ may be out of date, and the test for duplicates with it, so creating
    // waits for the load to end.
    create_->setEnabled(!issue && !isLoading_ && !isWorking_);
    // The empty draft is handled before the issue, so an untouched field shows the neutral hint
    // instead of a red message.
    if (draft.empty()) {
        hint_->setText(qtext("可用文字、数字、Emoji 和词间空格"));
        setColour(hint_, palette::secondaryText());
    } else if (issue) {
        hint_->setText(qtext(issueText(*issue)));
        setColour(hint_, palette::red());
    } else {
        hint_->setText(qtext("名称可用"));
        setColour(hint_, palette::secondaryText());
    }
    // The draft is UTF-8, so its size in bytes would overstate the length of most names here. The
    // 32 only fills the text; whether a name is too long is decided by tagNameIssue().
    counter_->setText(qfilled("common.countLimit", {std::to_string(search::text::characterCount(draft)), "32"}));
    setColour(counter_, issue && !draft.empty() ? palette::red() : palette::secondaryText());
    error_->setVisible(errorText_.has_value());
    error_->setText(errorText_ ? QString::fromStdString(*errorText_) : QString());
    setColour(error_, palette::red());
    done_->setEnabled(!isWorking_);
    close_->setEnabled(!isWorking_);
    refreshRenameIssue();
}

// Without an open rename there is no issue and the line hides. The renamed tag is left out of the
// duplicate test, as in commitRename(), so the line and the commit agree.
void TagManagerModal::refreshRenameIssue() {
    const auto issue = renamingTagID_ ? tagNameIssue(renamedName_, allTags_, renamingTagID_) : std::nullopt;
    renameIssue_->setText(issue ? qtext(issueText(*issue)) : QString());
    renameIssue_->setVisible(issue.has_value());
}

// The modal is made without a parent because the overlay takes ownership of its content. The
// QPointer lets a dismissal that comes after the shell is gone do nothing. With no onCommandClose
// given, Ctrl+W runs onDismiss too.
QWidget* makeTagManagerLayer(AppShellState& shell, QWidget* parent) {
    QPointer<AppShellState> guard(&shell);
    StandardModalOptions options;
    options.onDismiss = [guard] {
        if (guard) guard->isTagManagerPresented = false;
    };
    options.closePriority = 21;
    options.width = 560;
    options.maxHeight = 540;
    return new StandardModalOverlay(options, new TagManagerModal(shell), parent);
}

}  // namespace tessaril::ui
