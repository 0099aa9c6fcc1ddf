// The toolbar's link popover over a real note page, offscreen: its buttons, Apply's availability and the
// suggestion rows, each checked in the Markdown the note is left with.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>

#include "tests/note-editor/NotePageFixture.hpp"
#include "ui/editor/MarkdownEditorController.hpp"
#include "ui/editor/MarkdownEditorToolbar.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/NoteEditorView.hpp"
#include "ui/editor/WYSIWYGMarkdownTextView.hpp"

namespace tessaril::ui::editor {
namespace {

constexpr int kLinkPopoverWait = 60'000;

class LinkPopoverTest : public NotePageFixture {
protected:
    void SetUp() override {
        NotePageFixture::SetUp();
        setLanguage("en-US");
    }

    // The note open in its page, `selected` (its first occurrence; empty: a caret at the start) selected, and
    // the link popover opened from the toolbar.
    void openPopover(const std::string& markdown, const QString& selected) {
        VaultItem note = store->createNote("inbox");
        note = store->saveNoteText(note.id, markdown, false);
        shell->items = store->fetchAllItems();
        shell->openItem(note);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id == note.id &&
                                                 !shell->isOpeningDetailItem(); }, kLinkPopoverWait));
        host = std::make_unique<QWidget>();
        host->resize(1300, 700);
        page = new NoteEditorView(*shell, note.id, host.get());
        page->setGeometry(host->rect());
        host->show();
        settle();
        MarkdownNativeTextView* view = page->editor()->textView();
        ASSERT_NE(view, nullptr);
        view->setFocus();
        const qsizetype at = selected.isEmpty() ? 0 : view->text().string().indexOf(selected);
        ASSERT_GE(at, 0);
        view->setSelectedRange(markdown::TextRange{at, selected.size()});
        page->controller().refreshSelectionState();
        page->toolbar()->perform(MarkdownToolbarAction::link);
        settle();
        ASSERT_TRUE(popoverShown());
    }
    bool popoverShown() const { return page->toolbar()->linkPopup() && page->toolbar()->linkPopup()->isVisible(); }
    template <typename T = QWidget>
    T* part(const char* name) const {
        QWidget* popup = page->toolbar()->linkPopup();
        return popup ? popup->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    void clickSuggestion(const QString& destination) {
        auto* list = part<QListWidget>("markdown.linkSuggestions");
        ASSERT_NE(list, nullptr);
        for (int row = 0; row < list->count(); ++row) {
            if (list->item(row)->data(Qt::UserRole).toString() != destination) continue;
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
            settle();
            return;
        }
        ADD_FAILURE() << "no suggestion for " << destination.toStdString();
    }

    NoteEditorView* page = nullptr;
};

// Apply links the selection with the address trimmed, Remove takes the link at the selection away, Cancel
// leaves the note as it was; each closes the popover.
TEST_F(LinkPopoverTest, ApplyRemoveAndCancelEachCloseThePopover) {
    struct Row {
        const char* name;
        std::string note;
        QString selected;
        QString address;  // typed into the address field; empty: left as the popover filled it
        const char* button;
        std::string expected;
    };
    const Row rows[] = {
        {"apply", "word here\n", "word", "  https://example.org  ", "markdown.linkApply",
         "[word](https://example.org) here\n"},
        {"remove", "[word](https://example.org) here\n", "word", "", "markdown.linkRemove", "word here\n"},
        {"cancel", "word here\n", "word", "https://example.org", "markdown.linkCancel", "word here\n"},
        {"cancel on a link", "[word](https://example.org) here\n", "word", "https://other.example", "markdown.linkCancel",
         "[word](https://example.org) here\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        openPopover(row.note, row.selected);
        if (!row.address.isEmpty()) part<QLineEdit>("markdown.linkURL")->setText(row.address);
        auto* button = part<QAbstractButton>(row.button);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
        EXPECT_FALSE(popoverShown());
        EXPECT_EQ(shell->noteText(), row.expected);
        host.reset();
    }
}

// "Remove link" is offered only while the selection is a link.
TEST_F(LinkPopoverTest, RemoveIsOfferedOnlyOnALink) {
    openPopover("plain word\n", "word");
    EXPECT_EQ(part("markdown.linkRemove"), nullptr);
    host.reset();
    openPopover("[word](https://example.org)\n", "word");
    EXPECT_NE(part("markdown.linkRemove"), nullptr);
    EXPECT_EQ(part<QLineEdit>("markdown.linkURL")->text(), "https://example.org");
}

TEST_F(LinkPopoverTest, ApplyIsDisabledWhileTheAddressIsBlank) {
    openPopover("word here\n", "word");
    auto* url = part<QLineEdit>("markdown.linkURL");
    auto* apply = part<QAbstractButton>("markdown.linkApply");
    ASSERT_TRUE(url && apply);
    const struct {
        QString address;
        bool enabled;
    } rows[] = {{"", false}, {"   ", false}, {" \t ", false}, {" https://example.org ", true}, {"#a", true}};
    for (const auto& row : rows) {
        url->setText(row.address);
        EXPECT_EQ(apply->isEnabled(), row.enabled) << '"' << row.address.toStdString() << '"';
    }
}

// A suggestion puts its address in the field, and its title only into an empty title field; the popover
// stays open for the next choice.
TEST_F(LinkPopoverTest, ASuggestionFillsTheAddressAndOnlyAnEmptyTitle) {
    openPopover("# Alpha\n\n## Beta\n\nbody\n", QString());
    auto* title = part<QLineEdit>("markdown.linkTitle");
    auto* url = part<QLineEdit>("markdown.linkURL");
    ASSERT_TRUE(title && url);
    ASSERT_TRUE(title->text().isEmpty());
    clickSuggestion("#beta");
    EXPECT_EQ(url->text(), "#beta");
    EXPECT_EQ(title->text(), "Beta");
    EXPECT_TRUE(popoverShown());
    // The address now filters the list; cleared again, every heading is offered.
    url->clear();
    title->setText(" ");
    clickSuggestion("#alpha");
    EXPECT_EQ(url->text(), "#alpha");
    EXPECT_EQ(title->text(), " ") << "a title with any character in it stays";
    EXPECT_TRUE(popoverShown());
}

// What is typed in the address finds a heading by its title in any case, also with "#" in front (the title is
// searched without it), and by the same text in another Unicode composition; "#" alone finds the headings by
// their addresses only.
TEST_F(LinkPopoverTest, TheAddressFindsHeadingsByTitleWithoutItsHashesAndInAnyComposition) {
    openPopover("# Alpha\n\n## Beta Gamma\n\n## Caf\u00E9\n\nbody\n", QString());
    auto* url = part<QLineEdit>("markdown.linkURL");
    auto* list = part<QListWidget>("markdown.linkSuggestions");
    ASSERT_TRUE(url && list);
    const QString cafe = QStringLiteral("Caf\u00E9");
    const struct {
        QString typed;
        QStringList offered;
    } rows[] = {
        {"##beta gamma", {"Beta Gamma"}},
        {"bEtA gAm#", {"Beta Gamma"}},
        {QStringLiteral("cafe\u0301"), {cafe}},
        {"#", {"Alpha", "Beta Gamma", cafe}},
        {"## ", {"Beta Gamma"}},  // the search text is not trimmed: a space is found in a title with one
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.typed.toStdString());
        url->setText(row.typed);
        settle();
        QStringList titles;
        for (int i = 0; i < list->count(); ++i) titles << list->item(i)->data(Qt::UserRole + 1).toString();
        EXPECT_EQ(titles, row.offered);
    }
}

// While the popover is open its list follows the note's headings and the vault's items, not only the address.
TEST_F(LinkPopoverTest, TheSuggestionsFollowTheOutlineAndTheItemsWhileOpen) {
    openPopover("# Alpha\n\nbody\n", QString());
    auto* list = part<QListWidget>("markdown.linkSuggestions");
    ASSERT_NE(list, nullptr);
    const auto offered = [&] {
        QStringList destinations;
        for (int row = 0; row < list->count(); ++row) destinations << list->item(row)->data(Qt::UserRole).toString();
        return destinations;
    };
    ASSERT_TRUE(offered().contains("#alpha")) << offered().join(' ').toStdString();
    MarkdownNativeTextView* view = page->editor()->textView();
    view->setSelectedRange(markdown::TextRange{view->text().string().indexOf("Alpha"), 5});
    view->insertText("Gamma");
    EXPECT_TRUE(QTest::qWaitFor([&] { return offered().contains("#gamma") && !offered().contains("#alpha"); }, kLinkPopoverWait))
        << offered().join(' ').toStdString();
    EXPECT_TRUE(popoverShown());
    const qsizetype before = offered().size();
    VaultItem other = store->createNote("inbox");
    store->saveNoteText(other.id, "# Other\n", false);
    shell->items = store->fetchAllItems();
    // The new item reaches the list through the queued item notification, later on a loaded machine.
    EXPECT_TRUE(QTest::qWaitFor([&] { return offered().size() == before + 1; }, kLinkPopoverWait))
        << offered().join(' ').toStdString();
    EXPECT_TRUE(popoverShown());
}

// Of the vault's items only other Markdown notes are suggested: never the open note, a PDF or an image, while a
// file with a Markdown extension is. The caption over the list and each destination line are in the caption size.
TEST_F(LinkPopoverTest, OnlyOtherMarkdownNotesAreSuggestedInCaptionSizedLines) {
    VaultItem other = store->createNote("inbox");
    store->saveNoteText(other.id, "# Other\n", false);
    openPopover("# Alpha\n\nbody\n", QString());
    auto* list = part<QListWidget>("markdown.linkSuggestions");
    ASSERT_NE(list, nullptr);
    const auto file = [](const char* id, const char* name, const char* extension) {
        VaultItem item;
        item.id = id;
        item.itemKind = "file";
        item.name = name;
        item.fileExtension = extension;
        item.managedPath = std::string("inbox/") + name;
        return item;
    };
    auto items = store->fetchAllItems();
    items.push_back(file("pdf-1", "Report.pdf", "pdf"));
    items.push_back(file("png-1", "Photo.png", "png"));
    items.push_back(file("md-1", "Plan.markdown", "markdown"));
    shell->items = items;
    const auto noteTitles = [&] {
        QStringList titles;
        for (int row = 0; row < list->count(); ++row)
            if (!list->item(row)->data(Qt::UserRole).toString().startsWith(u'#'))
                titles << list->item(row)->data(Qt::UserRole + 1).toString();
        return titles;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return noteTitles().contains("Plan.markdown"); }, kLinkPopoverWait))
        << noteTitles().join(' ').toStdString();
    // Every note but the open one, and the Markdown file; the PDF and the image are left out.
    qsizetype notes = 0;
    for (const VaultItem& item : store->fetchAllItems()) notes += item.itemKind == "note" ? 1 : 0;
    ASSERT_GE(notes, 2);
    EXPECT_EQ(noteTitles().size(), notes - 1 + 1) << noteTitles().join(' ').toStdString();
    EXPECT_FALSE(noteTitles().contains("Report.pdf"));
    EXPECT_FALSE(noteTitles().contains("Photo.png"));

    constexpr int kCaptionSize = 10;  // the desktop's caption, as the app's other captions
    auto* caption = part<QLabel>("markdown.linkSuggestionsCaption");
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->font().pixelSize(), kCaptionSize);
    ASSERT_GT(list->count(), 0);
    for (int row = 0; row < list->count(); ++row) {
        QWidget* label = list->itemWidget(list->item(row));
        ASSERT_NE(label, nullptr) << row;
        auto* destination = label->findChild<QLabel*>("markdown.linkSuggestion.destination");
        ASSERT_NE(destination, nullptr) << row;
        EXPECT_EQ(destination->text(), list->item(row)->data(Qt::UserRole).toString());
        EXPECT_EQ(destination->font().pixelSize(), kCaptionSize) << row;
    }
}

// With nothing typed the list holds the first twelve candidates, the note's headings before any other note; a
// note is found by the path relative to the open note, which leaves its folder for a sibling one.
TEST_F(LinkPopoverTest, TwelveAtMostHeadingsFirstAndNotesFoundByTheirRelativePath) {
    std::string headings;
    for (int i = 1; i <= 13; ++i) headings += "# H" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n\n";
    openPopover(headings + "body\n", QString());
    auto* url = part<QLineEdit>("markdown.linkURL");
    auto* list = part<QListWidget>("markdown.linkSuggestions");
    ASSERT_TRUE(url && list);
    VaultItem sibling;
    sibling.id = "side-1";
    sibling.itemKind = "note";
    sibling.name = "Plan B";
    sibling.fileExtension = "md";
    sibling.managedPath = "Side Notes/Plan B.md";
    auto items = store->fetchAllItems();
    items.push_back(sibling);
    shell->items = items;
    const auto offered = [&] {
        QStringList destinations;
        for (int row = 0; row < list->count(); ++row) destinations << list->item(row)->data(Qt::UserRole).toString();
        return destinations;
    };
    QStringList firstTwelve;
    for (int i = 1; i <= 12; ++i) firstTwelve << QStringLiteral("#h%1").arg(i, 2, 10, QChar(u'0'));
    EXPECT_EQ(offered(), firstTwelve);
    url->setText(QStringLiteral("../side"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !offered().isEmpty(); }, kLinkPopoverWait));
    EXPECT_EQ(offered(), QStringList{QStringLiteral("../Side%20Notes/Plan%20B.md")});
    EXPECT_EQ(list->item(0)->data(Qt::UserRole + 1).toString(), QStringLiteral("Plan B"));
}

// Apply is the popover's default button: Return with the focus on the suggestions or on another button applies
// the link as Apply does, and does nothing while the address is blank.
TEST_F(LinkPopoverTest, ReturnOutsideTheFieldsIsApplysKey) {
    const struct {
        const char* focus;
        QString address;
        std::string expected;
    } rows[] = {
        {"markdown.linkSuggestions", "https://example.org", "[word](https://example.org) here\n"},
        {"markdown.linkCancel", "https://example.org", "[word](https://example.org) here\n"},
        {"markdown.linkSuggestions", "  ", "word here\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.focus) + " '" + row.address.toStdString() + "'");
        openPopover("word here\n", "word");
        part<QLineEdit>("markdown.linkURL")->setText(row.address);
        QWidget* focused = part(row.focus);
        ASSERT_NE(focused, nullptr);
        focused->setFocus(Qt::TabFocusReason);
        QTest::keyClick(focused, Qt::Key_Return);
        settle();
        EXPECT_EQ(shell->noteText(), row.expected);
        EXPECT_EQ(popoverShown(), row.address.trimmed().isEmpty()) << "the popover closes once the link is applied";
        host.reset();
    }
}

}  // namespace
}  // namespace tessaril::ui::editor
