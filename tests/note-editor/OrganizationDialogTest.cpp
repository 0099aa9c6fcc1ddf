// The tidying dialog in its window layer over a real vault, offscreen: the waiting dialog, a run through the
// real scheduler (scripted answers, then the tiny random-weight Qwen3 model), the strength menu, replacing the
// selection and the refusal when the note changed, with pictures in light and dark, English and Chinese.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>

#include "app/notes/ComparableText.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "models/scheduler/QwenSummaryModelRunner.hpp"
#include "models/scheduler/ScheduledModels.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/model-scheduler/TinyRuntimeModels.hpp"
#include "tests/note-editor/NotePageFixture.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/editor/MarkdownEditorController.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/MarkdownOrganizationModal.hpp"
#include "ui/editor/NoteEditorView.hpp"
#include "ui/editor/NoteReadAloudSource.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "speech/reading/ReaderState.hpp"
#include "ui/editor/WYSIWYGMarkdownTextView.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/ModalClose.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/StandardModalOverlay.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::ui::editor {
namespace {

namespace fs = std::filesystem;
constexpr int kWait = 120'000;

std::string l10n(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// A language model that answers every generation with `reply(prompt)`; counts tokens as one per character.
class ScriptedLanguageModel final : public models::SummaryModelRunner {
public:
    std::function<std::string(const std::string&)> reply;
    bool isInstalled() override { return true; }
    void install(const Progress&, const Stage&, std::stop_token) override {}
    void download(const Progress&, const Stage&) override {}
    int tokenCount(const std::string& text, std::stop_token) override { return int(models::graphemeCount(text)); }
    std::string generate(const std::string& prompt, int, std::stop_token) override { return reply(prompt); }
    void unloadModel() override {}
    bool isModelLoaded() override { return true; }
};

// The text between the tidying prompt's markers.
std::string promptText(const std::string& prompt) {
    const std::string open = "原文开始：\n", close = "\n原文结束。";
    const auto from = prompt.find(open);
    const auto to = prompt.rfind(close);
    if (from == std::string::npos || to == std::string::npos) return {};
    return prompt.substr(from + open.size(), to - from - open.size());
}

// Lets the model's generations through one by one, as the test says.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int permits = 0;
    void release(int count) {
        {
            std::lock_guard lock(mutex);
            permits += count;
        }
        changed.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return permits > 0; });
        --permits;
    }
};
// Records what the dialog's status box showed when it first appeared: the run starts only after the dialog is
// shown, so this is the state before the run names a variant, however slowly the test's own checks come round.
class FirstShowing final : public QObject {
public:
    FirstShowing() { qApp->installEventFilter(this); }
    ~FirstShowing() override { qApp->removeEventFilter(this); }
    std::optional<QString> statusText;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show) return false;
        if (watched->objectName() == QLatin1String("markdown.organizeText.status") && !statusText) {
            if (auto* label = qobject_cast<QLabel*>(watched)) statusText = label->text();
        }
        return false;
    }
};
// Opens the gate for good when the test ends, so that no generation is left waiting.
struct OpenAtTheEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtTheEnd() { gate->release(1'000'000); }
};

class OrganizationDialogTest : public NotePageFixture {
protected:
    void SetUp() override {
        NotePageFixture::SetUp();
        registerNoteEditorPage();
        scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr);
    }
    void TearDown() override {
        NotePageFixture::TearDown();
        AccessibilityPrefs::shared().setReduceMotion(false);
    }

    void useModel(std::shared_ptr<models::SummaryModelRunner> runner) {
        shell->textOrganizationModel = std::make_shared<models::ScheduledSummaryModel>(std::move(runner), scheduler);
    }
    std::shared_ptr<ScriptedLanguageModel> scriptedModel(std::function<std::string(const std::string&)> reply) {
        auto runner = std::make_shared<ScriptedLanguageModel>();
        runner->reply = std::move(reply);
        useModel(runner);
        return runner;
    }

    // The note open in its page, with the root view's layers over it.
    void showNote(const std::string& text, QSize size = {1100, 720}) {
        VaultItem note = store->createNote("inbox");
        note = store->saveNoteText(note.id, text, false);
        shell->items = store->fetchAllItems();
        shell->openItem(note);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && !shell->isOpeningDetailItem(); }, kWait));
        host = std::make_unique<QWidget>();
        host->resize(size);
        page = new NoteEditorView(*shell, note.id, host.get());
        page->setGeometry(QRect(QPoint(0, 0), size));
        layers = new RootLayerHost(*shell, host.get());
        QObject::connect(shell.get(), &AppShellState::published, layers, [this] {
            layers->refresh();
            layers->resizeLayers(host->rect());
        });
        host->show();
        settle();
    }
    MarkdownNativeTextView* textView() const { return page->editor()->textView(); }

    // Selects [location, location + length) of the editor's text and asks for tidying; waits for the dialog's run.
    MarkdownOrganizationModal* tidy(qsizetype location, qsizetype length) {
        textView()->setFocus();
        textView()->setSelectedRange(markdown::TextRange{location, length});
        page->controller().refreshSelectionState();
        page->organizeSelection();
        EXPECT_TRUE(QTest::qWaitFor([&] { return modal() != nullptr; }, kWait));
        EXPECT_TRUE(QTest::qWaitFor([&] { return modal() && !modal()->runState().working; }, kWait));
        settle();
        return modal();
    }
    MarkdownOrganizationModal* modal() const { return host ? host->findChild<MarkdownOrganizationModal*>() : nullptr; }
    template <typename T = QWidget>
    T* find(const QString& name) const {
        return host->findChild<T*>(name);
    }

    void grab(const std::string& name) {
        settle();
        const auto directory = test::UiHarness::artifactsDirectory() / "note-editor";
        fs::create_directories(directory);
        const auto path = directory / (name + ".png");
        host->grab().save(QString::fromStdString(path.string()), "PNG");
        EXPECT_TRUE(fs::exists(path));
    }

    std::shared_ptr<models::ModelScheduler> scheduler;
    NoteEditorView* page = nullptr;
    RootLayerHost* layers = nullptr;
};

// The tidied text's marks come from the selection; an empty selection gives the editor's typing attributes.
TEST(OrganizationTransferTest, AnEmptySelectionGivesTheTypingAttributes) {
    const markdown::AttributedText transferred = transferOrganizedTextAttributes(QStringLiteral("你好，世界。"), {});
    ASSERT_EQ(transferred.string(), QStringLiteral("你好，世界。"));
    const markdown::Attributes typing = markdown::MarkdownTheme::defaultTypingAttributes();
    for (const qsizetype at : {qsizetype(0), transferred.length() - 1})
        EXPECT_TRUE(transferred.attributesAt(at) == typing) << at;
}

// Each word keeps its own marks; every punctuation mark, space and line break the tidying adds or changes takes
// those of the word before it, or of the selection's start. After a link or a code span it takes the note's own
// character there, while the selection has one.
TEST(OrganizationTransferTest, AddedPunctuationTakesTheMarksOfTheWordBefore) {
    namespace Key = markdown::MarkdownAttributeKey;
    const QString strong = Key::inlineMarkKey(markdown::MarkdownInlineMark::strong);
    const QString code = Key::inlineMarkKey(markdown::MarkdownInlineMark::inlineCode);
    struct Case {
        const char* markdown;
        const char* tidied;
        const char* strongMask;  // '1' where the tidied character is bold
        const char* codeMask;    // '1' where it is inline code
    };
    const Case cases[] = {
        {"**bold** word", "bold, word", "1111110000", "0000000000"},
        {"**bold** word", "bold word.", "1111100000", "0000000000"},
        {"**bold** word", "\"bold word", "1111110000", "0000000000"},
        {"a **b** c", "a b, x c", "00111111", "00000000"},
        {"run `ls` now", "run ls, now", "00000000000", "00001100000"},
    };
    for (const Case& c : cases) {
        const markdown::AttributedText source =
            markdown::MarkdownCodec::attributedString(QString::fromUtf8(c.markdown), std::nullopt, true);
        const QString selection = source.string().trimmed();
        const markdown::AttributedText transferred = transferOrganizedTextAttributes(
            QString::fromUtf8(c.tidied), source.substring({0, selection.size()}));
        ASSERT_EQ(transferred.string(), QString::fromUtf8(c.tidied)) << c.markdown;
        QString strongSeen, codeSeen;
        for (qsizetype i = 0; i < transferred.length(); ++i) {
            strongSeen += transferred.attributesAt(i).contains(strong) ? u'1' : u'0';
            codeSeen += transferred.attributesAt(i).contains(code) ? u'1' : u'0';
        }
        EXPECT_EQ(strongSeen, QString::fromUtf8(c.strongMask)) << c.markdown << " -> " << c.tidied;
        EXPECT_EQ(codeSeen, QString::fromUtf8(c.codeMask)) << c.markdown << " -> " << c.tidied;
    }
}

// Tidied Chinese paragraphs come back laid out as a parsed note: an indented paragraph sits right under the
// one before it, in the preview and in the note, without a paragraph gap between them.
TEST(OrganizationTransferTest, AnIndentedChineseParagraphFollowsTheOneBeforeWithoutAGap) {
    const QString words = QStringLiteral("第一件事是整理资料资料准备好后我们开始核对第二件事是安排时间大家确认日期后再通知");
    const markdown::AttributedText source = markdown::MarkdownCodec::attributedString(words, std::nullopt, true);
    const auto spacingAt = [](const markdown::AttributedText& text, qsizetype at) {
        const QVariant style = text.attribute(markdown::DisplayKey::paragraphStyle, at);
        return style.isValid() ? style.value<markdown::MarkdownParagraphStyle>().paragraphSpacing : -1.0;
    };
    ASSERT_GT(spacingAt(source, 0), 0);
    const QString tidied = QStringLiteral("\u3000\u3000第一件事是整理资料。资料准备好后，我们开始核对。\n"
                                          "\u3000\u3000第二件事是安排时间。大家确认日期后再通知。");
    const markdown::AttributedText transferred = transferOrganizedTextAttributes(tidied, source);
    ASSERT_EQ(transferred.string(), tidied);
    EXPECT_EQ(spacingAt(transferred, 0), 0);
    // The last paragraph keeps the body spacing.
    EXPECT_EQ(spacingAt(transferred, transferred.length() - 1), spacingAt(source, 0));
}

TEST(OrganizationLayoutTest, TheDialogFollowsTheWindowAndTheSelection) {
    EXPECT_EQ(MarkdownOrganizationOverlay::dialogWidth(800, std::nullopt), 568);
    EXPECT_EQ(MarkdownOrganizationOverlay::dialogWidth(800, 700.0), 708);
    EXPECT_EQ(MarkdownOrganizationOverlay::dialogWidth(300, std::nullopt), 320);
    EXPECT_EQ(MarkdownOrganizationOverlay::dialogWidth(1400, 300.0), 560);
    // 600 high: upper = max(400 - 240, 40) = 160 = lower, whatever the selection.
    for (const auto& selection : {std::optional<QString>(), std::optional<QString>(QString(2000, u'字'))})
        EXPECT_EQ(MarkdownOrganizationOverlay::previewHeight(600, 568, selection), 160);
    // 900 high: upper 360; no selection gives 160, 3001 characters take the upper bound unmeasured, one short
    // line the lower bound, a long one something between.
    EXPECT_EQ(MarkdownOrganizationOverlay::previewHeight(900, 568, std::nullopt), 160);
    EXPECT_EQ(MarkdownOrganizationOverlay::previewHeight(900, 568, QString(3001, u'a')), 360);
    EXPECT_EQ(MarkdownOrganizationOverlay::previewHeight(900, 568, QStringLiteral("短")), 160);
    const double middle = MarkdownOrganizationOverlay::previewHeight(900, 568, QString(400, u'字'));
    EXPECT_GT(middle, 160);
    EXPECT_LE(middle, 360);
    // Characters are counted as the user sees them: 1600 emoji (3200 UTF-16 units) are measured, in a window
    // tall enough that the measured height stays below the upper bound of 6000 × 2/3 − 240 = 3760.
    QString emoji;
    for (int i = 0; i < 1600; ++i) emoji += QString::fromUtf8("😀");
    ASSERT_EQ(emoji.size(), 3200);
    const double measured = MarkdownOrganizationOverlay::previewHeight(6000, 568, emoji);
    EXPECT_GT(measured, 160);
    EXPECT_LT(measured, 3760);
    EXPECT_EQ(MarkdownOrganizationOverlay::previewHeight(6000, 568, emoji + emoji), 3760);  // 3200 characters
}

TEST_F(OrganizationDialogTest, TheWaitingDialogShowsWhileTheSelectionIsPreparedAndCancelClosesIt) {
    showNote("今天天气很好我们去公园散步\n");
    ASSERT_TRUE(shell->beginMarkdownOrganization("今天天气很好我们去公园散步"));
    settle();
    auto* opening = find("markdown.organizeText.opening");
    ASSERT_NE(opening, nullptr);
    EXPECT_EQ(mainContentBlocker(*shell), QStringLiteral("isMarkdownOrganizationOpening"));
    grab("editor-tidying-opening-zh-light");
    // The placeholder box spans the dialog's column on the chrome colour, inside continuous corners of 6.
    {
        test::PaintedPaths paths(opening->size());
        opening->render(&paths);
        int boxes = 0;
        for (const auto& painted : paths.painted()) {
            const QRectF bounds = painted.path.boundingRect();
            if (painted.filled && painted.fill == ui::palette::themeChromeColor() &&
                std::abs(bounds.width() - (opening->width() - 40)) < 0.5 &&
                test::PaintedPaths::sameOutline(painted.path, ui::continuousRoundedRect(bounds, 6)))
                ++boxes;
        }
        EXPECT_EQ(boxes, 1);
    }
    // Its waiting text takes the secondary colour of the appearance, also after a switch while it shows.
    for (const auto appearance : {ui::ThemeAppearance::dark, ui::ThemeAppearance::light}) {
        ui::setCurrentAppearance(appearance);
        settle();
        auto* waiting = find<QLabel>("markdown.organizeText.opening.text");
        ASSERT_NE(waiting, nullptr);
        EXPECT_EQ(waiting->palette().color(QPalette::WindowText), ui::palette::secondaryText(appearance));
    }
    // Its texts follow a language switch while it shows.
    for (const auto& [setting, code] : {std::pair{"en-US", "en"}, std::pair{"zh-Hans-CN", "zh-Hans"}}) {
        SCOPED_TRACE(setting);
        setLanguage(setting);
        QEvent change(QEvent::LanguageChange);
        QApplication::sendEvent(host.get(), &change);
        settle();
        const auto in = [code](const char* key) { return QString::fromStdString(L10n::localizedString(key, code)); };
        EXPECT_EQ(find<QLabel>("markdown.organizeText.opening.text")->text(), in("正在准备选中文字…"));
        EXPECT_EQ(find<QLabel>("markdown.organizeText.opening.title")->text(), in("文字整理"));
        EXPECT_EQ(find<QAbstractButton>("markdown.organizeText.opening.cancel")->text(), in("取消"));
        EXPECT_EQ(find<QAbstractButton>("markdown.organizeText.opening.close")->accessibleName(), in("关闭"));
    }
    find<QAbstractButton>("markdown.organizeText.opening.cancel")->click();
    settle();
    EXPECT_FALSE(shell->isMarkdownOrganizationOpening());
    EXPECT_FALSE(shell->markdownOrganizationOpeningSelection);
    EXPECT_EQ(find("markdown.organizeText.opening"), nullptr);
    EXPECT_TRUE(mainContentBlocker(*shell).isEmpty());
    // Ctrl+W on the waiting dialog ends the opening the same way.
    ASSERT_TRUE(shell->beginMarkdownOrganization("今天天气很好我们去公园散步"));
    settle();
    ASSERT_NE(find("markdown.organizeText.opening"), nullptr);
    EXPECT_TRUE(ModalCloseCoordinator::shared().closeTopmostModal(host.get()));
    settle();
    EXPECT_FALSE(shell->isMarkdownOrganizationOpening());
    EXPECT_FALSE(shell->markdownOrganizationOpeningSelection);
    EXPECT_EQ(find("markdown.organizeText.opening"), nullptr);
}

TEST_F(OrganizationDialogTest, TheRequestArrivingAfterTheWaitingDialogFillsTheSameSheet) {
    showNote("今天天气很好我们去公园散步\n");
    textView()->setFocus();
    textView()->setSelectedRange(markdown::TextRange{0, QStringLiteral("今天天气很好我们去公园散步").size()});
    page->controller().refreshSelectionState();
    page->organizeSelection();
    ASSERT_TRUE(shell->isMarkdownOrganizationOpening());
    QApplication::processEvents();
    ASSERT_NE(find("markdown.organizeText.opening"), nullptr);
    QPointer<QWidget> layer = find("markdown.organizeText.overlay");
    ASSERT_TRUE(layer);
    auto* frame = layer->findChild<StandardModalOverlay*>();
    ASSERT_NE(frame, nullptr);
    const QString scope = frame->tooltipScopeID();

    ASSERT_TRUE(QTest::qWaitFor([&] { return modal() != nullptr; }, kWait));
    settle();
    // One sheet from the waiting dialog to the tidying dialog: the same layer, frame and tooltip scope.
    ASSERT_TRUE(layer);
    EXPECT_EQ(find("markdown.organizeText.overlay"), layer.data());
    EXPECT_EQ(layer->findChild<StandardModalOverlay*>(), frame);
    EXPECT_EQ(frame->tooltipScopeID(), scope);
    EXPECT_EQ(modal()->parentWidget(), frame->panel());
    EXPECT_EQ(frame->content(), modal());
    EXPECT_TRUE(QTest::qWaitFor([&] { return find("markdown.organizeText.opening") == nullptr; }, kWait));
    EXPECT_TRUE(modal()->isVisible());
}

// The request is made from the selection as it stands when the waiting dialog has shown; a page that goes
// during that wait still ends the shell's opening, so tidying can start again.
TEST_F(OrganizationDialogTest, TheRequestFollowsTheSelectionAfterTheWaitAndAGonePageEndsTheOpening) {
    const QString first = QStringLiteral("今天天气很好");
    const QString second = QStringLiteral("我们去公园散步");
    showNote((first + second + u'\n').toStdString());
    textView()->setFocus();
    textView()->setSelectedRange(markdown::TextRange{0, first.size()});
    page->controller().refreshSelectionState();
    page->organizeSelection();
    ASSERT_TRUE(shell->isMarkdownOrganizationOpening());
    textView()->setSelectedRange(markdown::TextRange{first.size(), second.size()});
    page->controller().refreshSelectionState();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->markdownOrganizationRequest().has_value(); }, kWait));
    EXPECT_EQ(shell->markdownOrganizationRequest()->selection, second.toStdString());
    EXPECT_EQ(shell->markdownOrganizationRequest()->location, first.size());
    shell->closeMarkdownOrganization();
    settle();

    page->organizeSelection();
    ASSERT_TRUE(shell->isMarkdownOrganizationOpening());
    delete page;
    page = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isMarkdownOrganizationOpening(); }, kWait));
    EXPECT_FALSE(shell->markdownOrganizationOpeningSelection);
    EXPECT_FALSE(shell->markdownOrganizationRequest().has_value());
}

TEST_F(OrganizationDialogTest, AcceptingACandidateReplacesTheSelectionInOneUndoStep) {
    AccessibilityPrefs::shared().setReduceMotion(true);
    auto runner = scriptedModel([](const std::string& prompt) {
        const std::string text = promptText(prompt);
        return text.empty() ? std::string("无") : std::string("今天天气很好，我们去公园散步吧。");
    });
    showNote("开头\n\n今天天气很好我们去公园散步吧\n\n结尾\n");
    const QString before = textView()->text().string();
    const qsizetype start = before.indexOf(u"今天");
    auto* dialog = tidy(start, QStringLiteral("今天天气很好我们去公园散步吧").size());
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(dialog->runState().candidates.size(), 1u);
    auto* preview = find<QTextEdit>("markdown.organizeText.preview");
    ASSERT_NE(preview, nullptr);
    EXPECT_TRUE(preview->toPlainText().contains(u'，'));
    auto* replace = find<QAbstractButton>("markdown.organizeText.replace");
    ASSERT_TRUE(replace->isEnabled());
    auto* variants = find<QToolButton>("markdown.organizeText.variants");
    ASSERT_NE(variants, nullptr);
    EXPECT_TRUE(variants->isVisible());
    // The label is the bare name; the chevron is the drawn symbol, not a glyph in the text.
    EXPECT_EQ(variants->text(), QStringLiteral("轻度整理"));
    EXPECT_GE(variants->width(), 90);
    EXPECT_EQ(variants->height(), 36);
    const QImage label = variants->grab().toImage();
    const auto whiteIn = [&](int fromX, int toX) {
        int count = 0;
        for (int y = 0; y < label.height(); ++y)
            for (int x = fromX; x < toX; ++x)
                if (QColor(label.pixel(x, y)).lightness() > 200) ++count;
        return count;
    };
    const int chevronLeft = label.width() - 18 * int(label.devicePixelRatio()) - 10 * int(label.devicePixelRatio());
    EXPECT_GT(whiteIn(chevronLeft, label.width() - 18 * int(label.devicePixelRatio())), 8);
    grab("editor-tidying-candidate-zh-light");

    replace->click();
    settle();
    EXPECT_FALSE(shell->markdownOrganizationRequest());
    EXPECT_EQ(modal(), nullptr);
    const std::string markdown = textView()->markdown().toStdString();
    EXPECT_NE(markdown.find("今天天气很好，我们去公园散步吧。"), std::string::npos) << markdown;
    EXPECT_EQ(markdown.rfind("开头\n\n", 0), 0u) << markdown;
    EXPECT_NE(markdown.find("\n\n结尾"), std::string::npos) << markdown;
    EXPECT_EQ(comparableText(markdown), comparableText("开头\n\n今天天气很好我们去公园散步吧\n\n结尾\n"));
    EXPECT_EQ(textView()->documentUndoManager()->undoText().toStdString(), l10n("文字整理"));
    textView()->undo();
    EXPECT_EQ(textView()->text().string(), before);
}

// The dialog opens on the model loading: the spinner and its text in the box, no variant, Replace off, and Return
// does nothing; once the run has ended with a variant chosen, Return replaces the selection.
TEST_F(OrganizationDialogTest, ItOpensOnTheLoadingModelAndReturnReplacesOnlyAfterTheRun) {
    AccessibilityPrefs::shared().setReduceMotion(true);
    auto gate = std::make_shared<Gate>();
    OpenAtTheEnd openAtTheEnd{gate};
    scriptedModel([gate](const std::string& prompt) {
        gate->pass();
        return promptText(prompt).empty() ? std::string("无") : std::string("今天天气很好，我们去公园散步吧。");
    });
    showNote("开头\n\n今天天气很好我们去公园散步吧\n\n结尾\n");
    const QString before = textView()->text().string();
    textView()->setFocus();
    textView()->setSelectedRange(
        markdown::TextRange{before.indexOf(u"今天"), QStringLiteral("今天天气很好我们去公园散步吧").size()});
    page->controller().refreshSelectionState();
    FirstShowing firstShowing;
    page->organizeSelection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return modal() != nullptr; }, kWait));
    settle();
    auto* status = find<QLabel>("markdown.organizeText.status");
    auto* replace = find<QAbstractButton>("markdown.organizeText.replace");
    auto* cancel = find("markdown.organizeText.cancel");
    ASSERT_TRUE(status && replace && cancel);
    const auto pressReturn = [&] {
        host->activateWindow();
        QApplication::setActiveWindow(host.get());
        cancel->setFocus();
        QTest::keyClick(cancel, Qt::Key_Return);
        settle();
    };
    struct Row {
        const char* name;
        bool ended;
    };
    for (const Row& row : {Row{"while the model loads", false}, Row{"after the run", true}}) {
        SCOPED_TRACE(row.name);
        if (row.ended) {
            gate->release(1'000'000);
            ASSERT_TRUE(QTest::qWaitFor([&] { return modal() && !modal()->runState().working; }, kWait));
            settle();
            ASSERT_EQ(modal()->runState().candidates.size(), 1u);
            EXPECT_TRUE(replace->isEnabled());
            EXPECT_TRUE(find("markdown.organizeText.variants")->isVisible());
        } else {
            // The generation waits at the gate, so the run is still working.
            ASSERT_TRUE(modal()->runState().working);
            ASSERT_TRUE(firstShowing.statusText.has_value());
            EXPECT_EQ(firstShowing.statusText->toStdString(), l10n("正在载入本地模型…"));
            EXPECT_TRUE(status->isVisible());
            const auto indicators = find("markdown.organizeText.statusScroll")->findChildren<QWidget*>("markdown.organizeText.progress");
            ASSERT_EQ(indicators.size(), 1);
            EXPECT_TRUE(indicators[0]->isVisible());
            EXPECT_FALSE(find("markdown.organizeText.variants")->isVisible());
            EXPECT_FALSE(replace->isEnabled());
        }
        pressReturn();
        EXPECT_EQ(modal() == nullptr, row.ended);
        EXPECT_EQ(textView()->text().string() != before, row.ended);
    }
    EXPECT_NE(textView()->markdown().indexOf(QStringLiteral("今天天气很好，我们去公园散步吧。")), -1);
}

// The buttons sit 20 points under the variant row; a message takes its place 8 points under the row and
// pushes them down. The waiting text's block keeps the height of a box that follows the window.
TEST_F(OrganizationDialogTest, TheErrorLineTakesItsSpaceOnlyWhileItShowsAndTheStatusFollowsTheBox) {
    scriptedModel([](const std::string& prompt) { return promptText(prompt); });
    showNote("今天天气很好我们去公园散步吧\n");
    auto* dialog = tidy(0, QStringLiteral("今天天气很好我们去公园散步吧").size());
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(dialog->runState().candidates.size(), 1u);
    auto* row = find("markdown.organizeText.variantRow");
    auto* error = find<QLabel>("markdown.organizeText.error");
    auto* replace = find("markdown.organizeText.replace");
    ASSERT_TRUE(row && error && replace);
    const auto below = [&](QWidget* upper, QWidget* lower) {
        return lower->mapTo(dialog, QPoint(0, 0)).y() - (upper->mapTo(dialog, QPoint(0, 0)).y() + upper->height());
    };
    struct Case {
        const char* name;
        std::optional<std::string> message;
    };
    for (const Case& c : {Case{"no message", std::nullopt}, Case{"a refused replacement", l10n("原文已改变，请重新选择文字并整理。")},
                          Case{"the message gone again", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        dialog->setReplacementError(c.message);
        settle();
        EXPECT_EQ(error->isVisible(), c.message.has_value());
        if (c.message) {
            EXPECT_EQ(below(row, error), 8);
            EXPECT_EQ(below(error, replace), 20);
        } else {
            EXPECT_EQ(below(row, replace), 20);
        }
    }
    auto* statusPage = find("markdown.organizeText.statusPage");
    ASSERT_NE(statusPage, nullptr);
    for (const double height : {120.0, 10.0, 300.0}) {
        dialog->setPreviewHeight(height);
        EXPECT_EQ(statusPage->minimumHeight(), std::max(int(height) - 24, 0) + 24) << height;
    }
}

// Escape while the model still works, before any candidate: the run is cancelled and the dialog closes.
TEST_F(OrganizationDialogTest, EscapeWhileTheModelWorksCancelsTheRunAndCloses) {
    auto gate = std::make_shared<Gate>();
    OpenAtTheEnd openAtTheEnd{gate};
    auto generations = std::make_shared<std::atomic<int>>(0);
    scriptedModel([gate, generations](const std::string& prompt) {
        ++*generations;
        gate->pass();
        return promptText(prompt);
    });
    showNote("今天天气很好我们去公园散步吧\n");
    textView()->setFocus();
    textView()->setSelectedRange(markdown::TextRange{0, QStringLiteral("今天天气很好我们去公园散步吧").size()});
    page->controller().refreshSelectionState();
    page->organizeSelection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return modal() != nullptr && *generations > 0; }, kWait));
    QPointer<MarkdownOrganizationModal> dialog = modal();
    ASSERT_TRUE(dialog->runState().working);
    EXPECT_FALSE(find("markdown.organizeText.variants")->isVisible());
    EXPECT_FALSE(find("markdown.organizeText.replace")->isEnabled());
    host->activateWindow();
    QApplication::setActiveWindow(host.get());
    find("markdown.organizeText.cancel")->setFocus();
    QTest::keyClick(find("markdown.organizeText.cancel"), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(shell->markdownOrganizationRequest());
    gate->release(1'000'000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog; }, kWait));
    EXPECT_EQ(textView()->markdown(), QStringLiteral("今天天气很好我们去公园散步吧\n"));
}

// A long selection runs in batches: the preview shows the text tidied so far and keeps its end in view while
// the user stays within 24 points of the bottom; scrolled further up it stays where the user left it.
TEST_F(OrganizationDialogTest, TheBatchPreviewFollowsItsEndOnlyWhileTheUserStaysAtTheBottom) {
    AccessibilityPrefs::shared().setReduceMotion(true);
    // Each generation waits for the test to let it go, so the test can scroll between the batches.
    auto gate = std::make_shared<Gate>();
    OpenAtTheEnd openAtTheEnd{gate};
    scriptedModel([gate](const std::string& prompt) {
        gate->pass();
        return promptText(prompt);
    });
    std::string text;
    for (int i = 0; i < 360; ++i) text += "这是一个很长的句子，";  // 3600 characters without a sentence end: three batches
    showNote(text + "\n");
    textView()->setFocus();
    textView()->setSelectedRange(markdown::TextRange{0, qsizetype(QString::fromStdString(text).size())});
    page->controller().refreshSelectionState();
    page->organizeSelection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return modal() != nullptr; }, kWait));
    auto* preview = find<QTextEdit>("markdown.organizeText.preview");
    ASSERT_NE(preview, nullptr);
    QScrollBar* bar = preview->verticalScrollBar();
    const auto batchShown = [&](int batches) {
        gate->release(1);
        EXPECT_TRUE(QTest::qWaitFor([&] { return modal() && modal()->runState().completedBatches == batches; }, kWait));
        settle();
        return preview->toPlainText().size();
    };
    // A selection longer than 1200 characters opens on the end of its first batch (the paragraph's indent
    // before it).
    EXPECT_EQ(batchShown(1), 2 + 1200);
    ASSERT_GT(bar->maximum(), 100);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(modal()->runState().totalBatches, 3);
    EXPECT_NEAR(modal()->runState().progressFraction(), 1.0 / 3, 1e-9);
    // The variant row shows the finished and planned batch counts beside a ring a third full, which a screen
    // reader hears as "33%".
    auto* rowStatus = find<QLabel>("markdown.organizeText.rowStatus");
    ASSERT_NE(rowStatus, nullptr);
    EXPECT_TRUE(rowStatus->isVisible());
    EXPECT_EQ(rowStatus->text().toStdString(), L10n::format("markdown.organization.batchProgress", {"1", "3"}));
    auto* ring = rowStatus->parentWidget()->findChild<OrganizationProgressIndicator*>("markdown.organizeText.progress");
    ASSERT_NE(ring, nullptr);
    EXPECT_TRUE(ring->isVisible());
    ASSERT_TRUE(ring->fraction());
    EXPECT_NEAR(*ring->fraction(), 1.0 / 3, 1e-9);
    QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(ring);
    ASSERT_NE(heard, nullptr);
    EXPECT_EQ(heard->role(), QAccessible::ProgressBar);
    EXPECT_EQ(heard->text(QAccessible::Value), QStringLiteral("33%"));
    const struct {
        int fromBottom;  // how far above the bottom the user leaves the preview before the next batch
        bool follows;
    } steps[] = {{24, true}, {25, false}};
    int batches = 1;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.fromBottom);
        bar->setValue(bar->maximum() - step.fromBottom);
        const int left = bar->value();
        const int maximumBefore = bar->maximum();
        ++batches;
        EXPECT_EQ(batchShown(batches), 2 + 1200 * batches);
        ASSERT_GT(bar->maximum(), maximumBefore);
        EXPECT_EQ(bar->value(), step.follows ? bar->maximum() : left);
    }
    modal()->cancel();
    settle();
}

TEST_F(OrganizationDialogTest, AReadingThatStartsClosesTheDialog) {
    AccessibilityPrefs::shared().setReduceMotion(true);
    auto runner = scriptedModel([](const std::string& prompt) {
        return promptText(prompt).empty() ? std::string("无") : std::string("今天天气很好，我们去公园散步吧。");
    });
    platform::QuitConfirmationCoordinator quit;
    speech::DocumentSpeechReaderController reader(std::make_shared<platform::SettingsStore>(root / "reader.json"), quit);
    using Kind = speech::DocumentSpeechReaderController::State::Kind;
    NoteReadAloudSource::shared().install(&reader);
    showNote("今天天气很好我们去公园散步吧\n");
    // A reading already going when the dialog opens is no reading that starts, nor is any change of it.
    reader.setState(speech::DocumentSpeechReaderController::State::of(Kind::preparing));
    NoteReadAloudSource::shared().notifyChanged();
    ASSERT_NE(tidy(0, QStringLiteral("今天天气很好我们去公园散步吧").size()), nullptr);
    NoteReadAloudSource::shared().notifyChanged();
    settle();
    EXPECT_NE(modal(), nullptr);
    reader.setState(speech::DocumentSpeechReaderController::State::of(Kind::idle));
    NoteReadAloudSource::shared().notifyChanged();
    settle();
    EXPECT_NE(modal(), nullptr);
    // Once it has ended, the next reading closes it.
    reader.setState(speech::DocumentSpeechReaderController::State::of(Kind::preparing));
    NoteReadAloudSource::shared().notifyChanged();
    settle();
    EXPECT_EQ(modal(), nullptr);
    EXPECT_FALSE(shell->markdownOrganizationRequest());
    NoteReadAloudSource::shared().install(nullptr);
}

TEST_F(OrganizationDialogTest, PunctuationBesideALinkStaysAsTheNoteHasIt) {
    AccessibilityPrefs::shared().setReduceMotion(true);
    scriptedModel([](const std::string& prompt) {
        std::string text = promptText(prompt);
        // The model turns the comma after the link into a full-width one and ends the sentence.
        if (const auto comma = text.find("guide,"); comma != std::string::npos) text.replace(comma + 5, 1, "，");
        return text + "。";
    });
    showNote("read the [guide](https://example.org/guide), then start now\n");
    const QString shown = textView()->text().string();
    const qsizetype end = shown.indexOf(u'\n');
    auto* dialog = tidy(0, end);
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(dialog->runState().candidates.size(), 1u);
    EXPECT_EQ(dialog->runState().candidates[0].text, "read the guide, then start now。");
    find<QAbstractButton>("markdown.organizeText.replace")->click();
    settle();
    EXPECT_EQ(textView()->markdown(), QStringLiteral("read the [guide](https://example.org/guide), then start now。\n"));
}

TEST_F(OrganizationDialogTest, TheTidiedTextGoesBackOnlyIntoTheSameNoteWithTheSameWords) {
    scriptedModel([](const std::string&) { return std::string("无"); });
    struct Case {
        const char* name;
        const char* tidied;
        bool moveNote;
        bool accepted;
    };
    const Case cases[] = {
        {"commas and a break", "今天天气很好，\n我们去公园散步吧。", false, true},
        {"one character changed", "今天天气很好，我们去公园跑步吧。", false, false},
        {"the note moved", "今天天气很好，我们去公园散步吧。", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        showNote("开头\n\n今天天气很好我们去公园散步吧\n\n结尾\n");
        const QString before = textView()->text().string();
        const qsizetype start = before.indexOf(u"今天");
        textView()->setFocus();
        textView()->setSelectedRange(markdown::TextRange{start, QStringLiteral("今天天气很好我们去公园散步吧").size()});
        page->controller().refreshSelectionState();
        page->organizeSelection();
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->markdownOrganizationRequest().has_value(); }, kWait));
        ASSERT_TRUE(shell->markdownOrganizationReplacement);
        if (c.moveNote) textView()->setDocumentURL(QUrl::fromLocalFile(QStringLiteral("/elsewhere/renamed.md")));
        const QString tidied = QString::fromUtf8(c.tidied);
        EXPECT_EQ(shell->markdownOrganizationReplacement(tidied.toStdString()), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(textView()->text().string().mid(start, tidied.size()), tidied);
            EXPECT_EQ(textView()->selectedRange(), (markdown::TextRange{start + tidied.size(), 0}));
            textView()->undo();
        }
        EXPECT_EQ(textView()->text().string(), before);
        shell->closeMarkdownOrganization();
        settle();
        host.reset();
    }
}

// The dialog's text flies to the middle of the selected glyphs: over three lines whose ends stand at the same
// column, that is the middle of the widest line, not the column of the two ends.
TEST_F(OrganizationDialogTest, TheTargetPointIsTheMiddleOfTheSelectedGlyphs) {
    scriptedModel([](const std::string&) { return std::string("无"); });
    const QString wide = QStringLiteral("a line much wider than the first and the last, which are short");
    showNote(("ab cd\n\n" + wide + "\n\nab cd\n").toStdString());
    const QString text = textView()->text().string();
    const qsizetype start = text.indexOf(u"cd");
    const qsizetype end = text.lastIndexOf(u"cd");
    const qsizetype wideStart = text.indexOf(wide);
    textView()->setFocus();
    textView()->setSelectedRange(markdown::TextRange{start, end - start});
    page->controller().refreshSelectionState();
    page->organizeSelection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->markdownOrganizationRequest().has_value(); }, kWait));
    const auto target = shell->markdownOrganizationRequest()->targetPoint;
    ASSERT_TRUE(target);

    auto caretAt = [&](qsizetype position) {
        QTextCursor cursor(textView()->document());
        cursor.setPosition(int(position));
        const QRect rect = textView()->cursorRect(cursor);
        return QRect(textView()->viewport()->mapTo(host.get(), rect.topLeft()), rect.size());
    };
    const QRect first = caretAt(start), last = caretAt(end), wideLeft = caretAt(wideStart),
                wideRight = caretAt(wideStart + wide.size());
    ASSERT_EQ(first.left(), last.left());  // both ends stand after "ab "
    ASSERT_GT(wideRight.left() - first.left(), 200);
    constexpr double kTolerance = 3;
    EXPECT_NEAR(target->first, (wideLeft.left() + wideRight.left()) / 2.0, kTolerance);
    // Vertically, the middle line of the three.
    EXPECT_GT(target->second, first.bottom());
    EXPECT_LT(target->second, last.top());
    shell->closeMarkdownOrganization();
}

TEST_F(OrganizationDialogTest, TheStrengthMenuListsTheOtherStrengthsAndAChangedNoteIsRefused) {
    // 300 characters: light (unchanged), medium and deep each add their own comma.
    const QString body = QString(100, u'甲') + QString(100, u'乙') + QString(100, u'丙');
    auto runner = scriptedModel([](const std::string& prompt) -> std::string {
        const QString text = QString::fromStdString(promptText(prompt));
        if (prompt.find("只修正明显错误") != std::string::npos) return text.toStdString();
        const int at = prompt.find("完整整理标点") != std::string::npos ? 200 : 100;
        return (text.left(at) + u'，' + text.mid(at)).toStdString();
    });
    // The selection starts inside its paragraph, so its first line is not indented.
    showNote("前言" + body.toStdString() + "\n");
    auto* dialog = tidy(2, body.size());
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(dialog->runState().candidates.size(), 3u);
    EXPECT_EQ(dialog->selectedID(), "light");
    auto* variants = find<QToolButton>("markdown.organizeText.variants");
    ASSERT_NE(variants, nullptr);
    const auto titles = [&] {
        QStringList names;
        for (QAction* action : variants->menu()->actions())
            names << action->text() + (action->isChecked() ? QStringLiteral(" ✓") : QString()) +
                         (action->isEnabled() ? QString() : QStringLiteral(" (off)"));
        return names;
    };
    EXPECT_EQ(titles(), (QStringList{QStringLiteral("中度整理"), QStringLiteral("深度整理")}));
    variants->menu()->actions().at(0)->trigger();
    settle();
    EXPECT_EQ(dialog->selectedID(), "medium");
    EXPECT_EQ(titles(), (QStringList{QStringLiteral("轻度整理"), QStringLiteral("中度整理 ✓"), QStringLiteral("深度整理")}));

    // The note changes under the selection: the text flies, comes back and the dialog says why.
    textView()->setSelectedRange(markdown::TextRange{body.size() + 2, 0});
    QTest::keyClicks(textView(), "x");
    settle();
    const QRect preview = dialog->previewFrame();
    find<QAbstractButton>("markdown.organizeText.replace")->click();
    QPointer<QWidget> flight = find("markdown.organizeText.flight");
    ASSERT_NE(flight, nullptr);
    // While the text flies, Ctrl+W is taken by the sheet and does nothing: it stays, and nothing behind it
    // (the note's tab) is closed instead.
    EXPECT_TRUE(ModalCloseCoordinator::shared().closeTopmostModal(host.get()));
    EXPECT_TRUE(shell->markdownOrganizationRequest());
    EXPECT_TRUE(flight);
    // The text starts as the preview's box and ends 0.28 of its size, before it comes back refused.
    EXPECT_EQ(flight->property("cardFrame").toRectF().size(), QSizeF(preview.size()));
    EXPECT_EQ(flight->property("cardFrame").toRectF().center(), QRectF(preview).center());
    // The card is the chrome colour inside continuous corners of 6.
    {
        const QRectF card = flight->property("cardFrame").toRectF();
        test::PaintedPaths paths(flight->size());
        flight->render(&paths);
        int cards = 0;
        for (const auto& painted : paths.paintedWithin(card))
            if (painted.filled && painted.fill == ui::palette::themeChromeColor() &&
                test::PaintedPaths::sameOutline(painted.path, ui::continuousRoundedRect(card, 6)))
                ++cards;
        EXPECT_EQ(cards, 1);
    }
    // It moves on a spring of response 0.75 s and damping 0.78, for as long as that spring takes to settle.
    const ui::SpringMotion spring{0.75, 0.78};
    bool springChecked = false;
    QRectF last;
    double lastProgress = 0;
    bool pictured = false;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        if (!flight) return true;
        if (auto* motion = flight->findChild<QPropertyAnimation*>(); motion && !springChecked) {
            springChecked = true;
            EXPECT_EQ(motion->duration(), int(std::lround(spring.settleSeconds() * 1000)));
            for (const double fraction : {0.1, 0.3, 0.5, 0.9})
                EXPECT_NEAR(motion->easingCurve().valueForProgress(fraction),
                            spring.progress(fraction * spring.settleSeconds()), 1e-9)
                    << fraction;
        }
        last = flight->property("cardFrame").toRectF();
        lastProgress = flight->property("progress").toDouble();
        if (!pictured && lastProgress > 0.3) {
            pictured = true;
            const auto directory = test::UiHarness::artifactsDirectory() / "note-editor";
            fs::create_directories(directory);
            host->grab().save(QString::fromStdString((directory / "editor-tidying-flight-zh-light.png").string()), "PNG");
        }
        return false;
    }, kWait));
    // The note is asked 0.9 s into the spring, when it has all but arrived.
    EXPECT_TRUE(springChecked);
    EXPECT_NEAR(lastProgress, 1.0, 0.02);
    EXPECT_NEAR(last.width(), preview.width() * 0.28, preview.width() * 0.02);
    EXPECT_NEAR(last.height(), preview.height() * 0.28, preview.height() * 0.02);
    auto* error = find<QLabel>("markdown.organizeText.error");
    ASSERT_TRUE(QTest::qWaitFor([&] { return error->isVisible(); }, kWait));
    EXPECT_EQ(error->text().toStdString(), l10n("原文已改变，请重新选择文字并整理。"));
    EXPECT_TRUE(shell->markdownOrganizationRequest());
    EXPECT_EQ(textView()->markdown(), QStringLiteral("前言") + body + QStringLiteral("x\n"));
    grab("editor-tidying-refused-zh-light");
    // The message is red in the appearance of the moment, also after a switch while it shows.
    for (const auto appearance : {ui::ThemeAppearance::dark, ui::ThemeAppearance::light}) {
        ui::setCurrentAppearance(appearance);
        settle();
        EXPECT_EQ(error->palette().color(QPalette::WindowText), ui::palette::red(appearance));
    }

    // Escape closes it.
    host->activateWindow();
    QApplication::setActiveWindow(host.get());
    find("markdown.organizeText.cancel")->setFocus();
    QTest::keyClick(find("markdown.organizeText.cancel"), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(shell->markdownOrganizationRequest());
}

// The dialog withdrawn from elsewhere while its text waits to fly, or while it flies, replaces nothing and
// leaves no overlay behind; the same text lands when nothing withdraws it.
TEST_F(OrganizationDialogTest, ADialogWithdrawnBeforeItsTextLandsLeavesTheNoteAsItWas) {
    auto runner = scriptedModel([](const std::string& prompt) {
        const std::string text = promptText(prompt);
        return text.empty() ? std::string("无") : std::string("今天天气很好，我们去公园散步吧。");
    });
    struct Case {
        const char* what;
        int withdrawnAfter;  // milliseconds after the click; negative: never
        bool replaced;
    };
    const Case cases[] = {
        {"withdrawn before the flight starts", 0, false},
        {"withdrawn while the text flies", 500, false},
        {"left alone", -1, true},
    };
    for (const Case& c : cases) {
        showNote("开头\n\n今天天气很好我们去公园散步吧\n\n结尾\n");
        const QString before = textView()->markdown();
        const qsizetype start = textView()->text().string().indexOf(u"今天");
        auto* dialog = tidy(start, QStringLiteral("今天天气很好我们去公园散步吧").size());
        ASSERT_NE(dialog, nullptr) << c.what;
        find<QAbstractButton>("markdown.organizeText.replace")->click();
        ASSERT_NE(find("markdown.organizeText.flight"), nullptr) << c.what;
        if (c.withdrawnAfter >= 0) {
            if (c.withdrawnAfter > 0) QTest::qWait(c.withdrawnAfter);
            ASSERT_TRUE(shell->markdownOrganizationRequest()) << c.what;
            shell->closeMarkdownOrganization();
        }
        // Past the 0.15 s wait and the 0.9 s flight.
        QTest::qWait(1300);
        settle();
        EXPECT_FALSE(shell->markdownOrganizationRequest()) << c.what;
        EXPECT_EQ(modal(), nullptr) << c.what;
        EXPECT_EQ(find("markdown.organizeText.flight"), nullptr) << c.what;
        EXPECT_EQ(textView()->markdown() != before, c.replaced) << c.what;
        host.reset();
        page = nullptr;
        layers = nullptr;
    }
}

TEST_F(OrganizationDialogTest, TheTinyRandomModelsOutputIsRefusedAndTheNoteIsUntouched) {
    const fs::path models = root / "models";
    test::installTinySummaryModel(models / "summaries");
    useModel(std::make_shared<models::QwenSummaryModelRunner>(models / "summaries"));
    const std::string text = "天气很好，我们去公园散步吧。\n";
    showNote(text);
    auto* dialog = tidy(0, QStringLiteral("天气很好，我们去公园散步吧。").size());
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->runState().candidates.empty());
    EXPECT_EQ(dialog->runState().errorMessage, l10n("模型输出改动正文，已跳过；请缩短选区再试。"));
    auto* status = find<QLabel>("markdown.organizeText.status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text().toStdString(), "模型输出改动正文，已跳过；请缩短选区再试。");
    // The message sits in a scroll view that fills the preview box, its block the box's height.
    auto* statusScroll = find<QScrollArea>("markdown.organizeText.statusScroll");
    ASSERT_NE(statusScroll, nullptr);
    EXPECT_TRUE(statusScroll->isAncestorOf(status));
    EXPECT_TRUE(statusScroll->isVisible());
    EXPECT_EQ(statusScroll->widget()->height(), find("markdown.organizeText.previewBox")->height());
    EXPECT_FALSE(find<QAbstractButton>("markdown.organizeText.replace")->isEnabled());
    EXPECT_FALSE(find("markdown.organizeText.variants")->isVisible());
    EXPECT_EQ(shell->noteText(), text);
    EXPECT_FALSE(shell->noteHasUnsavedChanges());
    grab("editor-tidying-refused-model-zh-light");
    find<QAbstractButton>("markdown.organizeText.close")->click();
    settle();
    EXPECT_FALSE(shell->markdownOrganizationRequest());
    EXPECT_EQ(store->readNoteText(shell->activeNote()->id), text);
}

// The previewed text takes the label colour of the appearance of the moment, also after a light/dark switch
// while the dialog shows (the selection's colours were taken in the appearance it was made in).
TEST_F(OrganizationDialogTest, ThePreviewedTextFollowsALightDarkSwitch) {
    AccessibilityPrefs::shared().setReduceMotion(true);
    scriptedModel([](const std::string& prompt) {
        std::string text = promptText(prompt);
        if (const auto space = text.find(' '); space != std::string::npos) text.replace(space, 1, ", ");
        return text;
    });
    setLooks(ThemeAppearance::light);
    showNote("The plan is ready for review and the team agreed on the dates\n");
    auto* dialog = tidy(0, 20);
    ASSERT_NE(dialog, nullptr);
    ASSERT_FALSE(dialog->runState().candidates.empty());
    auto* preview = find<QTextEdit>("markdown.organizeText.preview");
    ASSERT_NE(preview, nullptr);
    const auto colourOfText = [&] {
        QTextCursor cursor(preview->document());
        cursor.setPosition(1);
        return cursor.charFormat().foreground().color();
    };
    ASSERT_FALSE(preview->toPlainText().isEmpty());
    EXPECT_EQ(colourOfText(), QColor(0, 0, 0, 217));
    for (const auto appearance : {ThemeAppearance::dark, ThemeAppearance::light}) {
        ui::setCurrentAppearance(appearance);
        settle();
        EXPECT_EQ(colourOfText(), appearance == ThemeAppearance::dark ? QColor(255, 255, 255, 217) : QColor(0, 0, 0, 217));
    }
    shell->closeMarkdownOrganization();
    settle();
}

// A language switch while the dialog shows: its title, close button, buttons, status and strength menu read
// in the new language; the finished candidate keeps the name it was made with.
TEST_F(OrganizationDialogTest, TheDialogFollowsALanguageSwitchWhileItShows) {
    AccessibilityPrefs::shared().setReduceMotion(true);
    auto gate = std::make_shared<Gate>();
    OpenAtTheEnd openAtTheEnd{gate};
    // 90 characters without a sentence end: light keeps the text, medium adds a comma.
    scriptedModel([gate](const std::string& prompt) {
        gate->pass();
        std::string text = promptText(prompt);
        if (prompt.find("只修正明显错误") != std::string::npos) return text;
        if (const auto space = text.find(' '); space != std::string::npos) text.replace(space, 1, ", ");
        return text;
    });
    showNote("The plan is ready for review and the team agreed on the dates and the places of every meeting in May\n");
    textView()->setFocus();
    textView()->setSelectedRange(markdown::TextRange{0, 90});
    page->controller().refreshSelectionState();
    page->organizeSelection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return modal() != nullptr; }, kWait));
    settle();
    ASSERT_TRUE(modal()->runState().working);
    auto* title = find<QLabel>("markdown.organizeText.title");
    auto* close = find<QAbstractButton>("markdown.organizeText.close");
    auto* cancel = find<QAbstractButton>("markdown.organizeText.cancel");
    auto* replace = find<QAbstractButton>("markdown.organizeText.replace");
    auto* status = find<QLabel>("markdown.organizeText.status");
    ASSERT_TRUE(title && close && cancel && replace && status);
    const auto in = [](const char* key, const char* language) { return QString::fromStdString(L10n::localizedString(key, language)); };
    const auto switchTo = [&](const char* language) {
        setLanguage(language);
        QEvent change(QEvent::LanguageChange);
        QApplication::sendEvent(host.get(), &change);
        settle();
    };
    ASSERT_NE(in("文字整理", "en"), in("文字整理", "zh-Hans"));
    struct Row {
        const char* setting;
        const char* code;
    };
    for (const Row& row : {Row{"en-US", "en"}, Row{"zh-Hans-CN", "zh-Hans"}, Row{"en-US", "en"}}) {
        SCOPED_TRACE(row.setting);
        switchTo(row.setting);
        EXPECT_EQ(title->text(), in("文字整理", row.code));
        EXPECT_EQ(close->accessibleName(), in("关闭", row.code));
        EXPECT_EQ(cancel->text(), in("取消", row.code));
        EXPECT_EQ(replace->text(), in("替换", row.code));
        // The run waits at the gate, so only the switch can have rewritten the status.
        EXPECT_EQ(status->text().toStdString(), modal()->runState().statusText());
    }
    gate->release(1'000'000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return modal() && !modal()->runState().working; }, kWait));
    settle();
    ASSERT_EQ(modal()->runState().candidates.size(), 2u);
    auto* variants = find<QToolButton>("markdown.organizeText.variants");
    ASSERT_NE(variants, nullptr);
    modal()->select("medium");
    settle();
    // The candidates keep the names they were made with (in English); the menu's other entries and the
    // buttons read in the language switched to.
    switchTo("zh-Hans-CN");
    QStringList entries;
    for (QAction* action : variants->menu()->actions()) entries << action->text();
    EXPECT_EQ(entries, (QStringList{in("轻度整理", "en"), in("中度整理", "zh-Hans"), in("深度整理", "zh-Hans")}));
    EXPECT_EQ(variants->menu()->actions().at(1)->toolTip(), in("整理标点，按话题或步骤恢复自然段。", "zh-Hans"));
    EXPECT_EQ(variants->text(), in("中度整理", "en"));
    EXPECT_EQ(replace->text(), in("替换", "zh-Hans"));
    grab("editor-tidying-after-language-switch-zh-light");
    shell->closeMarkdownOrganization();
    settle();
}

TEST_F(OrganizationDialogTest, PicturesInEnglishAndDark) {
    AccessibilityPrefs::shared().setReduceMotion(true);
    scriptedModel([](const std::string& prompt) {
        std::string text = promptText(prompt);
        if (const auto space = text.find(' '); space != std::string::npos) text.replace(space, 1, ", ");
        return text;
    });
    const struct {
        const char* language;
        ThemeAppearance looks;
        const char* name;
    } rows[] = {{"en-US", ThemeAppearance::light, "editor-tidying-candidate-en-light"},
                {"en-US", ThemeAppearance::dark, "editor-tidying-candidate-en-dark"},
                {"zh-Hans-CN", ThemeAppearance::dark, "editor-tidying-candidate-zh-dark"}};
    for (const auto& row : rows) {
        setLanguage(row.language);
        setLooks(row.looks);
        host.reset();
        showNote("The plan is ready for review and the team agreed on the dates\n");
        auto* dialog = tidy(0, 20);
        ASSERT_NE(dialog, nullptr);
        ASSERT_FALSE(dialog->runState().candidates.empty()) << row.name;
        grab(row.name);
        shell->closeMarkdownOrganization();
        settle();
    }
}

}  // namespace
}  // namespace tessaril::ui::editor
