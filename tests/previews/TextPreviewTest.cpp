// The text and code page and the previewer of files of no known kind, over real files, offscreen.

#include <gtest/gtest.h>

#include <QLabel>
#include <QStackedLayout>
#include <QTextBlock>

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "extraction/FallbackTextProbe.hpp"
#include "tests/detail/DetailTestSupport.hpp"
#include "tests/previews/PreviewTestSupport.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/LoadingOverlay.hpp"
#include "ui/kit/PreviewHoverButton.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/previews/CodeHighlighting.hpp"
#include "ui/previews/ContentPreview.hpp"
#include "ui/previews/Previews.hpp"
#include "ui/previews/PreviewCommon.hpp"
#include "ui/previews/TextPreview.hpp"

namespace tessaril::test {
namespace {

using ui::previews::ReadOnlyTextDocumentView;
using ui::previews::UnclassifiedDocumentView;
using ui::previews::UnclassifiedPreviewResult;

// Opens real files in the text page and in the view for files of no known kind, and checks what
// the widgets show. Some tests put a view straight into a PreviewHost; others import a file and
// open it through DetailFixture, which brings in the registered previewers and the shell.
// Colouring and probing finish later, so a test waits for isStyled() or result() before it reads a
// widget. The highlight cache and its run counter are shared by the whole process, so tests that
// count them clear the cache first. The helper here yields null when the probe finds no text, so
// callers assert on it.
ReadOnlyTextDocumentView* textPageOf(const std::filesystem::path& path, PreviewHost& host) {
    auto content = extraction::FallbackTextProbe::probe(path);
    EXPECT_TRUE(content) << path;
    if (!content) return nullptr;
    return host.hold(new ReadOnlyTextDocumentView(path, *content, nullptr));
}

// A failed write is recorded as a test failure but does not stop the test, so later checks on the
// same file can fail as a consequence.
std::string zipWith(const std::vector<std::pair<std::string, std::string>>& entries, const std::filesystem::path& path) {
    EXPECT_TRUE(writeZip(path, entries)) << path;
    return path.string();
}

// Polls while events keep being handled, since the view's decision arrives after construction.
// False means that kPreviewWait passed without a result; callers assert on it before they
// dereference result().
bool waitDecided(UnclassifiedDocumentView* view) {
    return QTest::qWaitFor([view] { return view->result().has_value(); }, kPreviewWait);
}

TEST(TextPreview, OpensInTheDetailPageWithTheTruncationNotice) {
    // The language is fixed because the notice is compared below with its literal Chinese words,
    // not with a lookup.
    DetailFixture fixture("zh-Hans-CN");
    ui::previews::registerPreviewers();
    // Each line carries the byte offset it starts at, so no two whole lines are equal, and it
    // mixes Chinese with ASCII, so that bytes and characters differ in number.
    std::string big;
    while (big.size() < extraction::kFallbackTextReadLimit + 1) big += "第 " + std::to_string(big.size()) + " 字节的日志行 log line\n";
    // The loop stops at or past this size, so the call only shortens: the file ends up exactly one
    // byte over the limit, the smallest size that must be cut. The cut may fall inside a
    // multi-byte character, which the page has to cope with.
    big.resize(extraction::kFallbackTextReadLimit + 1, 'x');
    const auto item = fixture.importFile("server.log", big);
    QWidget* detail = fixture.open(item);
    ASSERT_TRUE(detail);
    auto* page = findIn<ReadOnlyTextDocumentView>(detail, "preview.text");
    // The previewer puts its page in place some time after the detail view opens, so the search is
    // repeated and the pointer is taken from the round that succeeds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (page = findIn<ReadOnlyTextDocumentView>(detail, "preview.text")); }, kPreviewWait));
    auto* notice = findIn<QLabel>(page, "preview.text.truncatedNotice");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text(), QStringLiteral("文件较大，仅显示前 512 KB；可用默认应用查看全文。"));
    // The limit counts bytes of the file, so the shown text is turned back into UTF-8 before it is
    // measured; its length in characters would be smaller and prove less.
    EXPECT_LE(page->textView()->toPlainText().toUtf8().size(), static_cast<qsizetype>(extraction::kFallbackTextReadLimit));
    fixture.harness.grab("previews", "text-truncated-zh-light");
    // The find bar searches the shown text.
    auto& find = fixture.harness.shell().documentFind();
    find.search(QStringLiteral("日志行"), true);
    // Every whole line holds the word once, so a count above a hundred shows that the search runs
    // through the long text and not just the first screenful.
    EXPECT_GT(find.matchCount(), 100);
}

TEST(TextPreview, TextAndCodeInEveryLook) {
    // The log is plain English here, so any Chinese found in the detail view under the English
    // look must come from the interface. It is not trimmed to a size: being over the limit is
    // enough for the notice.
    std::string big;
    while (big.size() < extraction::kFallbackTextReadLimit + 1) big += "line " + std::to_string(big.size()) + " of the server log\n";
    for (const auto& look : previewLooks()) {
        SCOPED_TRACE(look.name);
        // Each look gets a fresh fixture in its own language, and the appearance is set before the
        // file opens, so the picture shows a page built in that look, not one switched to it.
        DetailFixture fixture(look.language);
        fixture.harness.setAppearance(look.appearance);
        ui::previews::registerPreviewers();
        QWidget* detail = fixture.open(fixture.importFile("server.log", big));
        ASSERT_TRUE(detail);
        ReadOnlyTextDocumentView* page = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (page = findIn<ReadOnlyTextDocumentView>(detail, "preview.text")); }, kPreviewWait));
        auto* notice = findIn<QLabel>(page, "preview.text.truncatedNotice");
        ASSERT_TRUE(notice && notice->isVisible());
        EXPECT_EQ(notice->text(), ui::previews::previewText("文件较大，仅显示前 512 KB；可用默认应用查看全文。"));
        // Comparing with an empty list, instead of testing for emptiness, makes a failure print
        // the texts that were left untranslated.
        if (look.language == "en-US") EXPECT_EQ(chineseInterfaceTexts(detail), QStringList());
        fixture.harness.grab("previews", "text-" + look.name);
        detail = fixture.open(fixture.importFile("tool.py", "# a comment\ndef greet(name):\n    return \"hello \" + name\n"));
        ASSERT_TRUE(detail);
        // The second file has its own page, so the pointer from the log must not be reused. The
        // wait also asks for isStyled(), because a page that exists may still be showing its
        // progress, and the grab would then miss the code.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            page = findIn<ReadOnlyTextDocumentView>(detail, "preview.text");
            return page && page->isStyled();
        }, kPreviewWait));
        if (look.language == "en-US") EXPECT_EQ(chineseInterfaceTexts(detail), QStringList());
        fixture.harness.grab("previews", "code-" + look.name);
    }
}

TEST(TextPreview, ExactLimitShowsNoNotice) {
    TempDir dir("text-preview");
    PreviewHost host;
    const auto path = dir / "exact.txt";
    // Exactly at the limit nothing is left out, so no notice is due. Together with the tests that
    // write one byte more, this pins the boundary from both sides.
    writeFile(path, std::string(extraction::kFallbackTextReadLimit, 'a'));
    auto* page = textPageOf(path, host);
    ASSERT_TRUE(page);
    EXPECT_FALSE(findIn<QLabel>(page, "preview.text.truncatedNotice"));
}

// The notice of a cut file and the gutter's numbers are secondary text of the appearance shown now, also
// after a switch while the file is open.
TEST(TextPreview, NoticeAndGutterFollowTheAppearance) {
    UiHarness harness;
    TempDir dir("text-preview");
    PreviewHost host;
    const auto path = dir / "big.txt";
    writeFile(path, std::string(extraction::kFallbackTextReadLimit + 1, 'a'));
    auto* page = textPageOf(path, host);
    ASSERT_TRUE(page);
    auto* notice = findIn<QLabel>(page, "preview.text.truncatedNotice");
    auto* gutter = findIn<QLabel>(page, "preview.text.gutter");
    ASSERT_TRUE(notice && gutter);
    // Three steps cover both directions of the switch on one open page: dark to light, then light
    // to dark. A colour read once when the page was built would fail at one of them.
    for (const auto appearance : {ui::ThemeAppearance::dark, ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        harness.setAppearance(appearance);
        // Lets the pending palette changes reach the labels before their colours are read.
        UiHarness::settle();
        EXPECT_EQ(notice->palette().color(QPalette::WindowText), ui::palette::secondaryText(appearance));
        EXPECT_EQ(gutter->palette().color(QPalette::WindowText), ui::palette::secondaryText(appearance));
    }
}

TEST(TextPreview, GutterWidthFollowsTheDigitsOfTheLineCount) {
    TempDir dir("text-preview");
    PreviewHost host;
    // Pairs of line count and expected width in pixels. They sit on both sides of a change in
    // digits: 9 and 10 lines give 20 and 26, 99 and 100 give 26 and 35, while 1 and 9 share one
    // width.
    const std::vector<std::pair<int, int>> cases{{1, 20}, {9, 20}, {10, 26}, {99, 26}, {100, 35}, {1000, 44}};
    for (const auto& [lines, width] : cases) {
        SCOPED_TRACE(lines);
        std::string text;
        // Writes one line fewer than asked; the unended "last" below makes up the number. For 1
        // the loop adds nothing and the text is just "last"; for 10 it writes nine ended lines and
        // "last" is the tenth.
        for (int line = 1; line < lines; ++line) text += "line " + std::to_string(line) + "\r\n";
        text += "last";
        const auto path = dir / ("lines-" + std::to_string(lines) + ".txt");
        writeFile(path, text);
        auto* page = textPageOf(path, host);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->gutterWidth(), width);
        auto* gutter = findIn<QLabel>(page, "preview.text.gutter");
        ASSERT_TRUE(gutter);
        EXPECT_EQ(gutter->text().count(u'\n') + 1, lines);  // CR LF numbers each line once
        // Rows of text and numbers are the monospaced font's own line height.
        const int lineHeight = QFontMetrics(page->textView()->font()).lineSpacing();
        // The gutter is a single label beside the text, so its numbers stay next to their lines
        // only if both use the same row height. An error of one pixel a row would put the last
        // number 1000 pixels off in the longest case.
        EXPECT_EQ(gutter->height(), lines * lineHeight);
        EXPECT_EQ(page->textView()->document()->lastBlock().blockFormat().lineHeight(), lineHeight);
        host.clear();
    }
}

TEST(TextPreview, EmptyFileShowsItsPlaceholderWithoutProgress) {
    for (const std::string language : {"zh-Hans-CN", "en-US"}) {
        UiHarness harness({.language = language});
        TempDir dir("text-preview");
        PreviewHost host;
        const auto path = dir / "Empty.py";  // a code file: an empty text is never coloured
        writeFile(path, "");
        auto* page = textPageOf(path, host);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->textView()->toPlainText(), ui::previews::previewText("（空文件）"));
        // The placeholder counts as one line: the width is the same as for a file with a single
        // line.
        EXPECT_EQ(page->gutterWidth(), 20);
        // The progress widget exists in this page too, but must stay hidden: with nothing to
        // colour, no later step would come to take it away.
        EXPECT_FALSE(page->findChild<QWidget*>("preview.progress")->isVisible());
        grabPreview(host.window(), "previews", "text-empty-" + language);
    }
}

// The words of the text page and of the previewer of files of no known kind follow a language switch while
// they show: the notice of a cut file, the gutter's name, the waiting label, the empty file's placeholder, the
// button over the picture and the icon's description.
TEST(TextPreview, ThePagesFollowALanguageSwitch) {
    UiHarness harness({.language = "zh-Hans-CN"});
    TempDir dir("text-preview");
    PreviewHost host;
    writeFile(dir / "big.txt", std::string(extraction::kFallbackTextReadLimit + 1, 'a'));
    writeFile(dir / "Empty.py", "");
    QImage picture(200, 120, QImage::Format_RGB32);
    picture.fill(QColor(200, 60, 60));
    writeFile(dir / "shot.raw2", encodedImage(picture, "PNG"));
    auto* big = textPageOf(dir / "big.txt", host);
    auto* empty = textPageOf(dir / "Empty.py", host);
    // This view has to probe the file and find the picture itself. The next one, on the same file,
    // is handed the outcome "unavailable", which puts the icon on screen although the file does
    // hold a picture.
    auto* shot = host.hold(new UnclassifiedDocumentView(dir / "shot.raw2", nullptr));
    auto* icon = host.hold(new UnclassifiedDocumentView(dir / "shot.raw2", nullptr, nullptr, UnclassifiedPreviewResult::unavailable));
    // A pipe nobody writes to keeps its preview deciding (the probe waits in open) until the test ends it.
    const auto pipe = dir / "pending.log";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Ends the wait on the pipe when the test leaves, also when an assertion returns early. It is
    // declared after the host and so destroyed before it: the probe is let go while the views
    // still exist.
    struct EndsThePipe {
        std::filesystem::path path;
        // Once the probe waits in open, a writer that comes and goes lets it read the end of the pipe.
        ~EndsThePipe() {
            // A non-blocking open for writing fails as long as nobody has the pipe open for
            // reading, hence the repeated tries. If no reader turns up in time, writer stays at -1
            // and there is nothing to close.
            int writer = -1;
            QTest::qWaitFor([&] { return (writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, kPreviewWait);
            if (writer >= 0) ::close(writer);
        }
    } endsThePipe{pipe};
    auto* deciding = host.hold(new UnclassifiedDocumentView(pipe, nullptr));
    auto* checking = findIn<QWidget>(deciding, "preview.progress");
    // The chain of null checks lets a missing widget end in the assertion below instead of a
    // crash; the card further down is looked up in the same way.
    auto* checkingCard = checking ? checking->findChild<ui::LoadingIndicatorPanel*>() : nullptr;
    ASSERT_TRUE(big && empty && waitDecided(shot) && checkingCard);
    // The view on the pipe must still be undecided, or its waiting label would no longer be what
    // it shows.
    ASSERT_FALSE(deciding->result().has_value());
    ASSERT_EQ(*shot->result(), UnclassifiedPreviewResult::quickLook);
    auto* notice = findIn<QLabel>(big, "preview.text.truncatedNotice");
    auto* gutter = findIn<QLabel>(big, "preview.text.gutter");
    auto* progress = findIn<QWidget>(big, "preview.progress");
    auto* card = progress ? progress->findChild<ui::LoadingIndicatorPanel*>() : nullptr;
    auto* button = findIn<ui::PreviewHoverButton>(shot, "preview.unclassified.cannotShow");
    auto* iconView = findIn<QWidget>(icon, "preview.unclassified.icon");
    ASSERT_TRUE(notice && gutter && progress && card && button && iconView);
    // Reads the widgets anew at each call, so it sees the words after the switch. The order has to
    // match the expected list in the loop, entry by entry.
    const auto shown = [&] {
        return std::vector<QString>{notice->text(), gutter->accessibleName(), progress->accessibleName(), card->title(),
                                    empty->textView()->toPlainText(), button->text(), iconView->accessibleName(),
                                    checking->accessibleName(), checkingCard->title()};
    };
    // Each pair holds the language setting of the app and the code under which the same language
    // is looked up in the translations, such as "en-US" and "en". Going to English and back to
    // Chinese shows that the words change both ways.
    for (const auto& [setting, code] : {std::pair{"en-US", "en"}, std::pair{"zh-Hans-CN", "zh-Hans"}}) {
        SCOPED_TRACE(setting);
        harness.setLanguage(setting);
        QEvent change(QEvent::LanguageChange);
        // The event is delivered at once to the window, and QWidget hands a language change on to
        // its children, which is how it gets to the pages held there.
        QCoreApplication::sendEvent(host.window(), &change);
        UiHarness::settle();
        // Looks the words up by an explicit code instead of the current setting, so the expected
        // list stays right even if the switch itself did not take effect.
        const auto in = [code](const char* key) { return QString::fromStdString(L10n::localizedString(key, code)); };
        EXPECT_EQ(shown(), (std::vector<QString>{in("文件较大，仅显示前 512 KB；可用默认应用查看全文。"), in("行号"),
                                                 in("正在准备代码预览…"), in("正在准备代码预览…"), in("（空文件）"),
                                                 in("无法显示？"), in("无法预览内容，显示系统文件类型图标"),
                                                 in("正在检查文件预览…"), in("正在检查文件预览…")}));
        // The two languages need different widths, so the button has to be resized along with its
        // text or the longer words would be clipped.
        EXPECT_EQ(button->size(), button->sizeHint());
    }
    // Guards the loop above: if the English text equalled the Chinese one, the comparison for this
    // button would pass without any switch having happened.
    EXPECT_NE(QString::fromStdString(L10n::localizedString("无法显示？", "en")), QStringLiteral("无法显示？"));
    // The pipe must have stayed open through both switches, otherwise the waiting texts compared
    // above would not have been those of a view still deciding.
    ASSERT_FALSE(deciding->result().has_value());
}

TEST(TextPreview, CodeIsColouredAndAnAppearanceSwitchBackUsesTheCache) {
    UiHarness harness;
    TempDir dir("text-preview");
    PreviewHost host;
    // An earlier test may have left colours behind; starting empty makes the first light colouring
    // a real run, so that the counts below mean something.
    ui::previews::clearHighlightCache();
    const auto path = dir / "tool.py";
    writeFile(path, "\n\n# 说明: a comment\ndef greet(name):\n    return \"hello \" + name\n\n");
    const auto content = extraction::FallbackTextProbe::probe(path);
    ASSERT_TRUE(content);
    // Built by hand instead of through textPageOf, because the page has to be inspected before the
    // host shows it and events are handled.
    auto* page = new ReadOnlyTextDocumentView(path, *content, nullptr);
    // Until the first colouring is ready the page shows its progress, not the uncoloured text.
    auto* progress = page->findChild<QWidget*>("preview.progress");
    ASSERT_TRUE(progress);
    EXPECT_EQ(static_cast<QStackedLayout*>(page->layout())->currentWidget(), progress);
    EXPECT_EQ(progress->accessibleName(), ui::previews::previewText("正在准备代码预览…"));
    host.hold(page);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->isStyled(); }, kPreviewWait));
    EXPECT_NE(static_cast<QStackedLayout*>(page->layout())->currentWidget(), progress);
    auto colourAt = [&](const QString& word) {
        const int at = static_cast<int>(page->textView()->toPlainText().indexOf(word));
        EXPECT_GE(at, 0) << word.toStdString();
        QTextCursor cursor(page->textView()->document());
        // A cursor reports the format of the character before it, so it is set one past the first
        // letter of the word. At the position itself it could give the colour of the blank in
        // front.
        cursor.setPosition(at + 1);
        return cursor.charFormat().foreground().color();
    };
    // The leading blank lines do not shift the colours off their words.
    const QColor lightKeyword = colourAt("def");
    const QColor lightPlain = colourAt("greet");
    EXPECT_NE(lightKeyword, lightPlain);
    grabPreview(host.window(), "previews", "code-python-light");
    // Taken after the light colouring is done, so that only runs caused by the appearance switches
    // are counted from here on.
    const auto runsBefore = ui::previews::highlightRunCount();

    harness.setAppearance(ui::ThemeAppearance::dark);
    // isStyled() alone could still be true from the light colours; the changed keyword colour
    // proves that the dark ones have been put in place.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->isStyled() && colourAt("def") != lightKeyword; }, kPreviewWait));
    // The appearance is part of what is cached, so the first switch to dark costs exactly one new
    // run.
    EXPECT_EQ(ui::previews::highlightRunCount(), runsBefore + 1);
    grabPreview(host.window(), "previews", "code-python-dark");

    harness.setAppearance(ui::ThemeAppearance::light);
    // Only pending events are handled here, with no wait for a colouring: the light colours must
    // come back without work in the background.
    UiHarness::settle();
    EXPECT_TRUE(page->isStyled());
    EXPECT_EQ(colourAt("def"), lightKeyword);
    EXPECT_EQ(ui::previews::highlightRunCount(), runsBefore + 1);  // recoloured from the cache
}

// A long source file is coloured whole, however long the probe let it be, and its colours stay on their words
// whatever its line ends.
TEST(TextPreview, ALongSourceFileIsColouredToItsEnd) {
    UiHarness harness;
    TempDir dir("text-preview");
    PreviewHost host;
    for (const std::string lineEnd : {"\n", "\r\n"}) {
        SCOPED_TRACE(lineEnd.size());
        ui::previews::clearHighlightCache();
        std::string code;
        int lines = 0;
        while (code.size() < 500'000) {
            // Every round adds two lines, and both end with the line end under test, so the
            // finished text closes with an empty line.
            code += "def step_" + std::to_string(lines) + "(value):" + lineEnd + "    return value + 1" + lineEnd;
            lines += 2;
        }
        const auto path = dir / ("long-" + std::to_string(lineEnd.size()) + ".py");
        writeFile(path, code);
        auto* page = textPageOf(path, host);
        ASSERT_TRUE(page);
        ASSERT_TRUE(QTest::qWaitFor([&] { return page->isStyled(); }, kPreviewWait));
        QTextDocument* document = page->textView()->document();
        // That empty closing line is a block of its own, hence one more than the lines written.
        // The number would fall short if the text were cut, and be too high if CR LF split a line
        // twice.
        EXPECT_EQ(document->blockCount(), lines + 1);
        // Steps back over the empty block to the last line with code, the place where a colouring
        // that stopped early or drifted would show.
        const QTextBlock last = document->lastBlock().previous();
        ASSERT_TRUE(last.text().startsWith(QStringLiteral("    return"))) << last.text().toStdString();
        const auto colourAt = [&](int at) {
            QTextCursor cursor(document);
            // Offsets count from the start of the line: 0 is an indenting blank, 4 the "r" of
            // "return" and 6 its "t". The extra one is needed because the format read belongs to
            // the character before the cursor.
            cursor.setPosition(last.position() + at + 1);
            return cursor.charFormat().foreground().color();
        };
        EXPECT_NE(colourAt(4), colourAt(0)) << "the last keyword stands out of the white space before it";
        EXPECT_EQ(colourAt(4), colourAt(6));
        host.clear();
    }
}

TEST(TextPreview, DockerfilesAreColouredAsDockerfile) {
    UiHarness harness;
    TempDir dir("text-preview");
    PreviewHost host;
    // Both spellings must give the same language, so case does not matter for this name.
    for (const char* name : {"Dockerfile", "DOCKERFILE"}) {
        SCOPED_TRACE(name);
        const auto path = dir / name;
        writeFile(path, "FROM debian:12\n# build\nRUN echo \"ready\"\n");
        auto* page = textPageOf(path, host);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->language(), QStringLiteral("dockerfile"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return page->isStyled(); }, kPreviewWait));
        std::filesystem::remove(path);
        host.clear();
    }
    // No such file is written; the question is only about the name. A suffix after "Dockerfile" is
    // enough to leave the path without a language.
    EXPECT_FALSE(extraction::codeLanguage(dir / "Dockerfile.dev"));
}

TEST(HighlightCache, KeyAndBounds) {
    const QString key = ui::previews::highlightCacheKey(QStringLiteral("x"), QStringLiteral("swift"), true);
    EXPECT_TRUE(key.startsWith(QStringLiteral("swift:true:")));
    // A text of a single letter still gives 64 characters after the prefix, so the key does not
    // simply carry the text itself.
    EXPECT_EQ(key.size(), QStringLiteral("swift:true:").size() + 64);
    ui::previews::clearHighlightCache();
    // Twenty different texts go in one after another, but the count below stays at 16, so four of
    // them have had to leave.
    for (int i = 0; i < 20; ++i) ui::previews::highlightedText(QStringLiteral("x = %1\n").arg(i), QStringLiteral("python"), false);
    EXPECT_EQ(ui::previews::highlightCacheCount(), 16);
    // A text whose cost passes the bound on its own is never kept; the others stay within it.
    ui::previews::highlightedText(QStringLiteral("a = 1\n").repeated(100'000), QStringLiteral("python"), false);
    // The bound is 16 × 1024 × 1024. The text just coloured has 600,000 characters, six for each
    // of its 100,000 lines.
    EXPECT_LE(ui::previews::highlightCacheCost(), 16'777'216);
}

TEST(HighlightCache, KeepsEveryRunThatSucceededAndNoFailure) {
    const struct {
        const char* name;
        QString text;
        QString language;
        // Whether the result is expected in the cache afterwards. A failed run must not be, or the
        // failure would be served again in place of a new try.
        bool kept;
    } rows[] = {
        {"coloured code", QStringLiteral("x = 1\n"), QStringLiteral("python"), true},
        {"white space only: nothing to colour, still a run", QStringLiteral("  \n\n"), QStringLiteral("python"), true},
        {"a language without a grammar", QStringLiteral("x = 1\n"), QStringLiteral("no-such-language"), false},
    };
    for (const auto& row : rows) {
        ui::previews::clearHighlightCache();
        const auto shown = ui::previews::highlightedText(row.text, row.language, false);
        // The text comes back unchanged in all three rows, so a caller can show the result even
        // when there were no colours to add.
        EXPECT_EQ(shown.text, row.text) << row.name;
        // Count and lookup are checked separately: the first shows whether anything was stored,
        // the second that it is found again under the same text, language and appearance.
        EXPECT_EQ(ui::previews::highlightCacheCount(), row.kept ? 1 : 0) << row.name;
        EXPECT_EQ(ui::previews::cachedHighlight(row.text, row.language, false).has_value(), row.kept) << row.name;
    }
}

TEST(UnclassifiedPreview, ChoosesTextContentPictureOrIcon) {
    UiHarness harness;
    TempDir dir("unclassified");
    PreviewHost host;
    QImage picture(320, 200, QImage::Format_RGB32);
    picture.fill(QColor(40, 160, 90));
    const std::string jpeg = encodedImage(picture, "JPEG");
    std::u16string wide = u"UTF-16 文本\n";
    // The byte order mark for UTF-16 with the low byte first; the loop below writes each unit in
    // that order. U+6587 becomes 87 65, and the letter "U" becomes 55 00.
    std::string utf16 = "\xFF\xFE";
    for (char16_t unit : wide) utf16 += std::string{static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    // Two archives carry a preview picture, each under a different entry name, and the third has
    // none. The first two must end as a picture and the last as the icon.
    zipWith({{"preview.jpg", jpeg}, {"Index/Document.iwa", "binary"}}, dir / "deck.bundle");
    zipWith({{"docProps/thumbnail.jpeg", jpeg}, {"word/document.xml", "<w/>"}}, dir / "report.odx");
    zipWith({{"other.bin", "nothing to show"}}, dir / "plain.archive");
    writeFile(dir / "server.log", "started\nlistening on 8080\n");
    writeFile(dir / "wide.dat", utf16);
    // The explicit length keeps the zero byte and what follows it; without it the string would
    // stop at "abc" and the file would be plain text. The UTF-16 file holds zero bytes too, yet
    // counts as text because of its encoding.
    writeFile(dir / "nul.bin", std::string("abc\0def", 7));
    writeFile(dir / "picture.data", encodedImage(picture, "PNG"));
    const std::vector<std::pair<const char*, UnclassifiedPreviewResult>> cases{
        {"server.log", UnclassifiedPreviewResult::text},       {"wide.dat", UnclassifiedPreviewResult::text},
        {"nul.bin", UnclassifiedPreviewResult::unavailable},   {"picture.data", UnclassifiedPreviewResult::quickLook},
        {"deck.bundle", UnclassifiedPreviewResult::quickLook}, {"report.odx", UnclassifiedPreviewResult::quickLook},
        {"plain.archive", UnclassifiedPreviewResult::unavailable}};
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        auto* view = host.hold(new UnclassifiedDocumentView(dir / name, nullptr));
        ASSERT_TRUE(waitDecided(view));
        EXPECT_EQ(*view->result(), expected);
        // The quick check for a picture must agree with the view's own decision in every row: true
        // for the three that end as a picture, false for text and for the icon.
        EXPECT_EQ(ui::previews::hasContentThumbnail(dir / name), expected == UnclassifiedPreviewResult::quickLook);
        UiHarness::settle();
        grabPreview(host.window(), "previews", std::string("unclassified-") + name);
        host.clear();
    }
    EXPECT_FALSE(ui::previews::hasContentThumbnail(dir / "missing.data"));
}

// A file that cannot be read ends at the file type icon, the same as a file with nothing to show.
TEST(UnclassifiedPreview, AFileThatCannotBeReadShowsTheIcon) {
    UiHarness harness;
    TempDir dir("unclassified");
    PreviewHost host;
    // A folder under a file's name cannot be read as a file, even with every permission.
    std::filesystem::create_directories(dir / "folder.data" / "inner");
    const char* const names[] = {"missing.data", "folder.data"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        auto* view = host.hold(new UnclassifiedDocumentView(dir / name, nullptr));
        ASSERT_TRUE(waitDecided(view));
        EXPECT_EQ(*view->result(), UnclassifiedPreviewResult::unavailable);
        UiHarness::settle();
        EXPECT_NE(view->findChild<QWidget*>("preview.unclassified.icon"), nullptr);
        EXPECT_EQ(view->findChild<QWidget*>("preview.unclassified.quickLook"), nullptr);
        // The icon stands alone: no label may carry words, such as an error message about the file
        // that could not be read.
        for (auto* label : view->findChildren<QLabel*>()) EXPECT_TRUE(label->text().isEmpty()) << label->text().toStdString();
        host.clear();
    }
}

// A small picture is shown at its own size, sharp, not blown up to the window.
TEST(UnclassifiedPreview, ASmallPictureIsNeverEnlarged) {
    UiHarness harness({.language = "en-US"});
    TempDir dir("unclassified");
    // The window is far larger than the picture, so one stretched to fit would be plain to see in
    // the measured size.
    PreviewHost host({1100, 800});
    QImage small(256, 181, QImage::Format_RGB32);
    small.fill(QColor(200, 60, 60));
    // PNG keeps the red exactly, which matters because the search below accepts only pixels of
    // precisely this colour.
    writeFile(dir / "small.raw2", encodedImage(small, "PNG"));
    auto* view = host.hold(new UnclassifiedDocumentView(dir / "small.raw2", nullptr));
    ASSERT_TRUE(waitDecided(view));
    ASSERT_EQ(*view->result(), UnclassifiedPreviewResult::quickLook);
    UiHarness::settle();
    const QImage shown = view->grab().toImage();
    QRect red;
    // Grows a rectangle around every pixel of the picture's colour, starting from an empty one. If
    // no such pixel is found, it stays empty and the lower bound on the width fails.
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            if (QColor(shown.pixel(x, y)) == QColor(200, 60, 60)) red |= QRect(x, y, 1, 1);
    const double scale = view->devicePixelRatioF();
    // The grab is in device pixels, so the picture's size is multiplied by the screen's scale. At
    // a scale of 1 a width from 254 to 257 passes, which leaves room for rounding at the edges.
    EXPECT_LE(red.width(), static_cast<int>(256 * scale) + 1);
    EXPECT_GE(red.width(), static_cast<int>(256 * scale) - 2);
    EXPECT_LE(red.height(), static_cast<int>(181 * scale) + 1);
    grabPreview(host.window(), "previews", "unclassified-small-picture");
}

// An OpenDocument template (a kind no previewer lists) carries only a 256-pixel thumbnail of itself, which
// no one can read in the detail area: the file opens on its icon, without a picture to give up on.
TEST(UnclassifiedPreview, AnOpenDocumentTemplateOpensOnItsIcon) {
    const std::filesystem::path templates = "/usr/lib/libreoffice/share/template";
    QImage thumbnail(256, 181, QImage::Format_RGB32);
    thumbnail.fill(QColor(200, 60, 60));
    TempDir dir("unclassified");
    // A template built by hand with nothing but its type and a thumbnail. It keeps the case down
    // to the one picture that must be ignored.
    ASSERT_TRUE(writeZip(dir / "letter.ott", {{"mimetype", "application/vnd.oasis.opendocument.text-template"},
                                              {"Thumbnails/thumbnail.png", encodedImage(thumbnail, "PNG")}}));
    // The last two are templates of an installed LibreOffice, so the test fails on a machine that
    // lacks them; the first needs nothing from outside.
    const std::pair<const char*, std::filesystem::path> files[] = {
        {"letter.ott", dir / "letter.ott"},
        {"Modern_business_letter_serif.ott", templates / "common/officorr/Modern_business_letter_serif.ott"},
        {"debian-presentation.otp", templates / "en-US/presnt/debian-presentation.otp"},
    };
    for (const auto& [name, source] : files) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(std::filesystem::exists(source));
        // The thumbnail in the archive must not count as a picture of the content, unlike the
        // entries used for deck.bundle and report.odx.
        EXPECT_FALSE(ui::previews::hasContentThumbnail(source));
        DetailFixture fixture("en-US");
        ui::previews::registerPreviewers();
        QWidget* detail = fixture.open(fixture.importFile(name, readFile(source)));
        ASSERT_TRUE(detail);
        UnclassifiedDocumentView* view = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            view = findIn<UnclassifiedDocumentView>(detail, "preview.unclassified");
            return view && view->result().has_value();
        }, kPreviewWait));
        EXPECT_EQ(*view->result(), UnclassifiedPreviewResult::unavailable);
        auto* icon = findIn(view, "preview.unclassified.icon");
        ASSERT_TRUE(icon);
        EXPECT_TRUE(icon->isVisible());
        EXPECT_FALSE(findIn(view, "preview.unclassified.cannotShow"));
        UiHarness::settle();
        fixture.harness.grab("previews", std::string("unclassified-template-") + name);
    }
}

// The shell's result that the file shows a picture (the tab shown again) is the outcome from the start: the
// picture and its button at once, no progress and no new decision, even where no picture comes any more.
TEST(UnclassifiedPreview, AShellPictureResultIsShownAtOnceAndStays) {
    UiHarness harness({.language = "zh-Hans-CN"});
    TempDir dir("unclassified");
    QImage picture(200, 120, QImage::Format_RGB32);
    picture.fill(QColor(200, 60, 60));
    writeFile(dir / "shot.raw2", encodedImage(picture, "PNG"));
    // The zero byte keeps this from passing as text, and the length of 15 takes in the part after
    // it.
    writeFile(dir / "replaced.raw2", std::string("no picture\0here", 15));  // changed since the shell looked
    const struct {
        const char* name;
        bool pictureArrives;
    } cases[] = {{"shot.raw2", true}, {"replaced.raw2", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A host for each case, so the view of the first file is gone before the second one
        // starts.
        PreviewHost host;
        auto* view = host.hold(new UnclassifiedDocumentView(dir / c.name, nullptr, nullptr, UnclassifiedPreviewResult::quickLook));
        // Checked before events are handled again: the result handed in must hold at once, not
        // after a probe.
        EXPECT_EQ(view->result(), UnclassifiedPreviewResult::quickLook);
        EXPECT_TRUE(findIn(view, "preview.unclassified.cannotShow"));
        EXPECT_FALSE(findIn(view, "preview.progress"));
        auto* content = findIn<ui::previews::ContentPreviewView>(view, "preview.content");
        ASSERT_TRUE(content);
        // The picture itself is still loaded in the background. The checks after this wait show
        // that its arrival or failure leaves the result and the button as they were.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !content->isLoading(); }, kPreviewWait));
        UiHarness::settle();
        EXPECT_EQ(view->result(), UnclassifiedPreviewResult::quickLook);
        EXPECT_FALSE(findIn(view, "preview.unclassified.icon"));
        EXPECT_TRUE(findIn(view, "preview.unclassified.cannotShow"));
        // For the replaced file the picture stays null while the result is still quickLook: the
        // view does not fall back to the icon by itself.
        EXPECT_EQ(content->picture().isNull(), !c.pictureArrives);
    }
}

TEST(UnclassifiedPreview, GivingUpOnThePictureShowsTheIconForGood) {
    UiHarness harness({.language = "zh-Hans-CN"});
    TempDir dir("unclassified");
    PreviewHost host;
    QImage picture(200, 120, QImage::Format_RGB32);
    picture.fill(QColor(200, 60, 60));
    writeFile(dir / "shot.raw2", encodedImage(picture, "PNG"));
    auto* view = host.hold(new UnclassifiedDocumentView(dir / "shot.raw2", nullptr));
    ASSERT_TRUE(waitDecided(view));
    ASSERT_EQ(*view->result(), UnclassifiedPreviewResult::quickLook);
    auto* button = findIn(view, "preview.unclassified.cannotShow");
    ASSERT_TRUE(button);
    // A button without an accessible name of its own is announced by its text, so the text stands
    // in when the name is empty.
    EXPECT_EQ(button->accessibleName().isEmpty() ? static_cast<QAbstractButton*>(button)->text() : button->accessibleName(),
              QStringLiteral("无法显示？"));
    UiHarness::click(button);
    UiHarness::settle();
    // The click changes the result of the view itself, with no new probe to wait for.
    EXPECT_EQ(*view->result(), UnclassifiedPreviewResult::unavailable);
    auto* icon = findIn(view, "preview.unclassified.icon");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->accessibleName(), QStringLiteral("无法预览内容，显示系统文件类型图标"));
    grabPreview(host.window(), "previews", "unclassified-icon-zh");
}

// The button over the picture rests on the chrome colour at 0.72 of the appearance shown now, also after a
// switch while the picture is open.
TEST(UnclassifiedPreview, TheGiveUpButtonRestsOnTheChromeOfTheAppearanceShown) {
    UiHarness harness;
    TempDir dir("unclassified");
    PreviewHost host;
    QImage picture(200, 120, QImage::Format_RGB32);
    picture.fill(QColor(200, 60, 60));
    writeFile(dir / "shot.raw2", encodedImage(picture, "PNG"));
    auto* view = host.hold(new UnclassifiedDocumentView(dir / "shot.raw2", nullptr));
    ASSERT_TRUE(waitDecided(view));
    auto* button = findIn<ui::PreviewHoverButton>(view, "preview.unclassified.cannotShow");
    ASSERT_TRUE(button);
    for (const auto appearance : {ui::ThemeAppearance::dark, ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        harness.setAppearance(appearance);
        // Read right after the switch, without settling, so the button may not depend on events
        // still pending to know its new colour.
        EXPECT_EQ(button->restingBackground(), ui::palette::withOpacity(ui::palette::themeChromeColor(appearance), 0.72));
    }
}

// The shell's probe result is where the view starts; giving up on the picture lasts only as long as that
// view: the shell keeps its own result, and the tab shown again offers the picture and the button anew.
TEST(UnclassifiedPreview, GivingUpOnThePictureLastsOnlyWhileTheViewLives) {
    DetailFixture fixture("en-US");
    ui::previews::registerPreviewers();
    auto& shell = fixture.harness.shell();
    shell.previewUnclassifiedFile = ui::previews::probeUnclassifiedFile;  // as the app sets it
    QImage picture(200, 120, QImage::Format_RGB32);
    picture.fill(QColor(60, 120, 200));
    const auto shot = fixture.importFile("shot.raw2", encodedImage(picture, "PNG"));
    const auto other = fixture.importFile("other.raw2", encodedImage(picture, "PNG"));
    // Nothing is open yet, so the shell has no result to keep.
    EXPECT_FALSE(shell.detailFallbackPreview().has_value());
    QWidget* detail = fixture.open(shot);
    ASSERT_TRUE(detail);
    UnclassifiedDocumentView* view = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        view = findIn<UnclassifiedDocumentView>(detail, "preview.unclassified");
        return view && view->result().has_value();
    }, kPreviewWait));
    EXPECT_EQ(shell.detailFallbackPreview(), UnclassifiedPreviewResult::quickLook);
    UiHarness::click(findIn(view, "preview.unclassified.cannotShow"));
    UiHarness::settle();
    EXPECT_EQ(view->result(), UnclassifiedPreviewResult::unavailable);
    // The view now says "unavailable" while the shell still says "quickLook". This difference is
    // what lets the picture return when the tab is shown again.
    EXPECT_EQ(shell.detailFallbackPreview(), UnclassifiedPreviewResult::quickLook);
    // The click on "Not showing?" puts the icon on screen in the picture's place.
    auto* icon = findIn(view, "preview.unclassified.icon");
    ASSERT_TRUE(icon);
    EXPECT_TRUE(icon->isVisible());
    // The icon takes the whole area of the view, so nothing of the picture's place is left beside
    // it.
    EXPECT_EQ(icon->size(), view->size());
    EXPECT_FALSE(findIn(view, "preview.unclassified.quickLook"));
    fixture.harness.grab("previews", "unclassified-gave-up-en");

    // Opening a second file takes the first one off screen, so that choosing its tab again has
    // something to bring back.
    detail = fixture.open(other);
    ASSERT_TRUE(detail);
    // The switch may take a while and there may be no active item in between, hence the check
    // before its id is read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.activeItem() && shell.activeItem()->id == other.id; }, kPreviewWait));

    shell.selectDocumentTab(shot.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.activeItem() && shell.activeItem()->id == shot.id; }, kPreviewWait));
    UiHarness::settle();
    EXPECT_EQ(shell.detailFallbackPreview(), UnclassifiedPreviewResult::quickLook);
    // The detail widget and the view are looked up again, because the pointers held so far belong
    // to pages shown before the switch.
    detail = UiHarness::find("item.detail");
    ASSERT_TRUE(detail);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        view = findIn<UnclassifiedDocumentView>(detail, "preview.unclassified");
        return view && view->result().has_value();
    }, kPreviewWait));
    // The new view starts from the shell's result, so the earlier click has left no trace: the
    // button is back and the icon is gone.
    EXPECT_EQ(view->result(), UnclassifiedPreviewResult::quickLook);
    EXPECT_TRUE(findIn(view, "preview.unclassified.cannotShow"));
    EXPECT_FALSE(findIn(view, "preview.unclassified.icon"));
}

}  // namespace
}  // namespace tessaril::test
