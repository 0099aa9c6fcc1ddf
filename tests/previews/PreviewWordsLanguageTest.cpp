// The previews' own words while they show and the interface language changes: the loading labels of the
// spreadsheet, Numbers, slide-deck, Word and Pages viewers and the in-place failure's title and button.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QThreadPool>

#include <functional>

#include "localization/L10n.hpp"
#include "tests/previews/PreviewTestSupport.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "ui/kit/LoadingOverlay.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/previews/NumbersPreview.hpp"
#include "ui/previews/PresentationPreview.hpp"
#include "ui/previews/PreviewCommon.hpp"
#include "ui/previews/SpreadsheetGridView.hpp"
#include "ui/previews/WordPreview.hpp"

namespace tessaril::test {
namespace {

using ui::previews::PreviewFailureView;

// No office converter anywhere, so the reads behind the loading labels end at once; they never show, as
// the words are checked without running the event loop.
struct WithoutConverter {
    // Members are destroyed in reverse order, so root goes first and this changed environment
    // outlives it.
    ScopedEnvironment environment;
    // Held by pointer so that it can be made in the constructor's body, once the directory exists
    // and the variables are set; a plain member would be built before that body runs.
    std::unique_ptr<ScopedConverterRoot> root;
    // Creates bin if it is missing but does not empty it, so the caller has to pass a path with no
    // converter in it.
    explicit WithoutConverter(const std::filesystem::path& bin) {
        std::filesystem::create_directories(bin);
        // PATH is replaced, not extended: a lookup by name sees this one directory and nothing
        // installed on the machine.
        environment.set("PATH", bin.string());
        environment.unset("TESSARIL_SOFFICE_PATH");
        root = std::make_unique<ScopedConverterRoot>(bin);
    }
};

// Goes from the view to its "preview.progress" child and from there to the panel inside. If either
// is missing, the text in parentheses comes back, so the comparison fails with a readable reason
// instead of a null pointer being followed.
QString progressTitle(QWidget* view) {
    auto* progress = findIn<QWidget>(view, "preview.progress");
    auto* card = progress ? progress->findChild<ui::LoadingIndicatorPanel*>() : nullptr;
    return card ? card->title() : QStringLiteral("(no loading card)");
}

// The accessible name is read from the progress view itself, the title from the card within it, so
// one can go stale while the other follows; hence two rows for each viewer in the table below.
QString progressName(QWidget* view) {
    auto* progress = findIn<QWidget>(view, "preview.progress");
    return progress ? progress->accessibleName() : QStringLiteral("(no loading view)");
}

QString labelText(QWidget* view, const QString& objectName) {
    auto* label = findIn<QLabel>(view, objectName);
    return label ? label->text() : QStringLiteral("(no label)");
}

// Looks for the base class of Qt's buttons, so the check does not depend on which kind of button a
// view uses.
QString buttonTitle(QWidget* view, const QString& objectName) {
    auto* button = findIn<QAbstractButton>(view, objectName);
    return button ? button->text() : QStringLiteral("(no button)");
}

TEST(PreviewWords, TheLoadingLabelsAndTheFailureFollowALanguageSwitch) {
    TempDir dir("preview-words-language");
    // Each file starts with PK, as a ZIP package does, but no archive follows, so there is no
    // document in any of them to show.
    writeFile(dir / "Budget.numbers", "PK not a workbook");
    writeFile(dir / "Budget.xlsx", "PK not a workbook");
    writeFile(dir / "Deck.pptx", "PK not a deck");
    writeFile(dir / "Moved.pptx", "PK not a deck");
    writeFile(dir / "Letter.docx", "PK not a document");
    writeFile(dir / "Moved.docx", "PK not a document");
    writeFile(dir / "Letter.pages", "PK not a document");
    // Made before any view, so that the reads they start already find no converter, and destroyed
    // after the host, since locals go in reverse order.
    WithoutConverter noConverter(dir / "empty-bin");
    // Starts in the language the keys are written in. The first switch below is to English, so it
    // is a real change.
    UiHarness harness({.language = "zh-Hans-CN"});
    PreviewHost host({640, 480});
    QWidget* window = host.window();
    // Generic, so it returns the view's own type and the rows below can call title() or
    // description() on it. The views lie on top of each other at the window's full size, which
    // does no harm as each is grabbed separately.
    const auto place = [window](auto* view) {
        view->setGeometry(QRect(QPoint(0, 0), window->size()));
        view->show();
        return view;
    };
    // A message made in the language of its moment: it stays in it.
    const QString message = ui::previews::previewText("无法预览文件内容");
    // The title goes in as a key, which can be looked up again after a switch, while the message
    // is finished text.
    auto* keyed = place(new PreviewFailureView("failure.keyed", PreviewFailureView::TitleKey{"无法读取图片"}, message,
                                               dir / "Budget.xlsx", window, "photo.badge.exclamationmark"));
    // The title here is finished text too, so only the button is expected to follow the language.
    auto* given = place(new PreviewFailureView("failure.given", ui::previews::previewText("无法播放视频"), message,
                                               dir / "Budget.xlsx", window));
    // The colour is a function, not a value, so it can be asked for again after the appearance
    // changes.
    const ui::previews::PreviewMessageView::Look look{[] { return ui::palette::secondaryText(); }, {}, {}};
    auto* keyedMessage = place(new ui::previews::PreviewMessageView(
        "message.keyed", ui::previews::PreviewMessageView::MessageKey{"无法预览文件内容"}, dir / "Budget.numbers", look, window));
    auto* givenMessage =
        place(new ui::previews::PreviewMessageView("message.given", message, dir / "Deck.pptx", look, window));
    auto* numbers = place(new ui::previews::NumbersDocumentView(nullptr, dir / "Budget.numbers", window));
    auto* excel = place(new ui::previews::ExcelDocumentView(nullptr, dir / "Budget.xlsx", window));
    auto* deck = place(new ui::previews::PresentationDocumentView(nullptr, dir / "Deck.pptx", "deck", window));
    // Opened on one deck and then pointed at another before any switch, so the label of a reused
    // view is checked as well as that of a fresh one.
    auto* moved = place(new ui::previews::PresentationDocumentView(nullptr, dir / "Deck.pptx", "moved", window));
    moved->showFile(dir / "Moved.pptx", "moved");
    using ui::previews::WordDocumentSource;
    auto* letter = place(new ui::previews::WordDocumentView(nullptr, dir / "Letter.docx", "letter", WordDocumentSource::word, window));
    auto* movedLetter =
        place(new ui::previews::WordDocumentView(nullptr, dir / "Letter.docx", "movedLetter", WordDocumentSource::word, window));
    movedLetter->showFile(dir / "Moved.docx", "movedLetter");
    auto* pages = place(new ui::previews::WordDocumentView(nullptr, dir / "Letter.pages", "pages", WordDocumentSource::pages, window));

    struct Word {
        const char* what;
        // Called again after each switch, so it reads what the view shows at that moment and not a
        // text saved when the table was built.
        std::function<QString()> shown;
        const char* key;  // its text in the language shown; none: it stays `kept`
        QString kept = {};
    };
    // The lambdas capture the view pointers by reference, so the table must not be used once the
    // views are gone. Two rows have a null key and must keep `message`; the others must follow the
    // language.
    const std::vector<Word> words{
        {"keyed failure's title", [&] { return keyed->title(); }, "无法读取图片"},
        {"keyed failure's name", [&] { return keyed->accessibleName(); }, "无法读取图片"},
        {"keyed failure's button", [&] { return buttonTitle(keyed, "failure.keyed.openDefault"); }, "用默认应用打开"},
        {"keyed failure's message", [&] { return keyed->description(); }, nullptr, message},
        {"given failure's button", [&] { return buttonTitle(given, "failure.given.openDefault"); }, "用默认应用打开"},
        {"keyed message", [&] { return labelText(keyedMessage, "message.keyed.message"); }, "无法预览文件内容"},
        {"keyed message's name", [&] { return keyedMessage->accessibleName(); }, "无法预览文件内容"},
        {"keyed message's button", [&] { return buttonTitle(keyedMessage, "message.keyed.openDefault"); }, "用默认应用打开"},
        {"given message", [&] { return labelText(givenMessage, "message.given.message"); }, nullptr, message},
        {"given message's button", [&] { return buttonTitle(givenMessage, "message.given.openDefault"); }, "用默认应用打开"},
        {"Numbers loading card", [&] { return progressTitle(numbers); }, "正在载入 Numbers 表格…"},
        {"Numbers loading name", [&] { return progressName(numbers); }, "正在载入 Numbers 表格…"},
        {"Excel loading card", [&] { return progressTitle(excel); }, "正在载入 Excel 表格…"},
        {"Excel loading name", [&] { return progressName(excel); }, "正在载入 Excel 表格…"},
        {"deck loading card", [&] { return progressTitle(deck); }, "正在载入预览…"},
        {"deck loading name", [&] { return progressName(deck); }, "正在载入预览…"},
        {"moved deck loading card", [&] { return progressTitle(moved); }, "正在载入预览…"},
        {"moved deck loading name", [&] { return progressName(moved); }, "正在载入预览…"},
        {"Word loading card", [&] { return progressTitle(letter); }, "正在载入 Word 文档…"},
        {"Word loading name", [&] { return progressName(letter); }, "正在载入 Word 文档…"},
        {"moved Word loading card", [&] { return progressTitle(movedLetter); }, "正在载入 Word 文档…"},
        {"moved Word loading name", [&] { return progressName(movedLetter); }, "正在载入 Word 文档…"},
        {"Pages loading card", [&] { return progressTitle(pages); }, "正在载入 Pages 文档…"},
        {"Pages loading name", [&] { return progressName(pages); }, "正在载入 Pages 文档…"},
    };
    // The first of each pair is the setting given to the harness, the second the code for the
    // direct lookup: "zh-Hant-TW" is checked against the "zh-Hant" text. The last step returns to
    // the starting language, so switching back is covered too.
    for (const auto& [setting, code] : {std::pair{"en-US", "en"}, std::pair{"zh-Hant-TW", "zh-Hant"},
                                        std::pair{"zh-Hans-CN", "zh-Hans"}}) {
        SCOPED_TRACE(setting);
        harness.setLanguage(setting);
        QEvent change(QEvent::LanguageChange);
        // sendEvent delivers before it returns, and a QWidget passes a language change on to its
        // children, so every view has had it without the event loop running.
        QCoreApplication::sendEvent(window, &change);
        for (const auto& word : words) {
            // Looked up by explicit code, so the expected text does not depend on the language
            // currently set.
            const QString wanted = word.key ? QString::fromStdString(L10n::localizedString(word.key, code)) : word.kept;
            EXPECT_EQ(word.shown().toStdString(), wanted.toStdString()) << word.what;
        }
        if (std::string(code) != "en") continue;
        // Pictures of the switched views in both appearances; only the layouts' own requests are let through,
        // so no read's end replaces a loading view.
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            ui::setCurrentAppearance(appearance);
            // A null receiver means every object with such an event pending. The new texts may
            // need other sizes, and the grab should show them laid out.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            const std::string look = appearance == ui::ThemeAppearance::light ? "en-light" : "en-dark";
            // The pair type is spelled out because the views have different classes, and a braced
            // list needs one common type.
            for (const auto& [name, view] : {std::pair<const char*, QWidget*>{"failure", keyed},
                                             std::pair<const char*, QWidget*>{"message", keyedMessage},
                                             std::pair<const char*, QWidget*>{"numbers-loading", numbers},
                                             std::pair<const char*, QWidget*>{"deck-loading", moved},
                                             std::pair<const char*, QWidget*>{"word-loading", movedLetter}}) {
                const auto directory = UiHarness::artifactsDirectory() / "previews";
                std::filesystem::create_directories(directory);
                const auto path = directory / ("language-switch-" + std::string(name) + "-" + look + ".png");
                EXPECT_TRUE(view->grab().save(QString::fromStdString(path.string()), "PNG")) << path;
            }
        }
        // The appearance is shared state, so it is put back before the next language is checked.
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }
    // The languages differ in every word checked, so a word left in one language shows.
    for (const auto& word : words)
        if (word.key) EXPECT_NE(L10n::localizedString(word.key, "en"), L10n::localizedString(word.key, "zh-Hans")) << word.what;
    // The host is cleared first, then the reads still running are waited for, while the files and
    // the changed environment exist; both go only at the end of the scope.
    host.clear();
    QThreadPool::globalInstance()->waitForDone();
    UiHarness::settle();
}

}  // namespace
}  // namespace tessaril::test
