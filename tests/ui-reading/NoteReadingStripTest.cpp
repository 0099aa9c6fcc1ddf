// Notes read aloud on their page in the detail layout, over a real vault and the real speech service in its
// mock mode: the play button of the inspector's strip reads the note, the band over the spoken text moves
// through it, and an edit of the note stops the reading. Pictures in both looks and both languages.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QScrollBar>
#include <QTest>
#include <QUrl>

#include <QImage>

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/reading/ReadingFacet.hpp"
#include "app/reading/ReadingShellLink.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/note-editor/NotePageFixture.hpp"
#include "tests/support/UiHarness.hpp"
#include "vault/files/markdown/MarkdownDocumentParser.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/NoteEditorView.hpp"
#include "ui/editor/WYSIWYGMarkdownTextView.hpp"
#include "ui/detail/DetailSpeechControls.hpp"
#include "ui/detail/DocumentDetailLayout.hpp"
#include "ui/detail/DocumentInspectorView.hpp"
#include "ui/pdf/DocumentSpeechHighlightView.hpp"
#include "ui/reading/DetailSpeechStrip.hpp"
#include "ui/reading/DocumentSpeechControlsView.hpp"
#include "ui/reading/NoteReadingStrip.hpp"
#include "ui/reading/ReadingSettingsPane.hpp"

namespace tessaril::ui {
namespace {

namespace fs = std::filesystem;
using Kind = speech::DocumentSpeechReaderController::State::Kind;
using Availability = speech::DocumentSpeechReaderController::Availability;
constexpr int kWait = 60'000;

const char* const kNote =
    "# Reading plan\n\n"
    "- first point to read\n- second point to read\n\n"
    "| Name | Age |\n|---|---|\n| Ann | 7 |\n| Bob | 9 |\n\n"
    "$$\nx^2+1\n$$\n\n"
    "![a cat asleep on a chair](cat.png)\n\n"
    "The last paragraph of the note.\n";

class NoteReadingStripTest : public editor::NotePageFixture {
protected:
    void SetUp() override {
        NotePageFixture::SetUp();
        const auto runtime = root / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        environment.set("XDG_RUNTIME_DIR", runtime.string());
        environment.set("TESSARIL_TTS_SERVICE_PATH", TTS_SERVICE_EXECUTABLE);
        fs::create_directories(root / "model");
        ReadingFacet::Options options;
        options.settings = platform::SettingsStore::standard();
        options.quitCoordinator = &coordinator;
        options.modelDirectory = [folder = root / "model"] { return folder; };
        options.serviceArguments = {"--mock"};
        options.referenceVoice = fs::path(TESSARIL_TEST_SOURCE_DIR) / "resources" / "TTS" / "ref.wav";
        facet = std::make_unique<ReadingFacet>(options);
        bridge = &installNoteReadingStrip(*facet, options.settings);
        installDetailSpeechStrip(*facet, *bridge, options.settings, [] {});
    }
    void TearDown() override {
        host.reset();
        bool done = false;
        facet->prepareForTermination([&done] { done = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
        editor::NoteEditorView::setAccessoryFactory({});
        registerDetailSpeechControls({});
        facet.reset();
        NotePageFixture::TearDown();
    }

    editor::NoteEditorView& showNote(const std::string& text, std::optional<VaultItem> made = std::nullopt) {
        VaultItem note = made ? *made : store->createNote("inbox");
        note = store->saveNoteText(note.id, text, false);
        shell->items = store->fetchAllItems();
        shell->openItem(note);
        EXPECT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id == note.id &&
                                                 !shell->isOpeningDetailItem(); }, kWait));
        host = std::make_unique<QWidget>();
        // The note's column as wide as before beside the inspector.
        host->resize(900 + 301, 640);
        page = new editor::NoteEditorView(*shell, shell->activeNote()->id);
        layout = new DocumentDetailLayout(*shell, *shell->activeNote(), page, host.get());
        layout->setGeometry(host->rect());
        host->show();
        host->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(host.get()));
        view()->setFocus();
        EXPECT_TRUE(QTest::qWaitFor([&] { return bridge->attachedView() == view(); }, kWait));
        EXPECT_TRUE(QTest::qWaitFor([&] { return facet->reader().availability() == Availability::readable; }, kWait));
        return *page;
    }
    editor::MarkdownNativeTextView* view() const { return page->editor()->textView(); }
    void play() {
        // The page carries no strip of its own: the inspector's is the one.
        ASSERT_EQ(page->findChild<QAbstractButton*>("detail.pdf.speechReading.playPause"), nullptr);
        ASSERT_NE(layout->inspector()->speechControls(), nullptr);
        auto* button = layout->inspector()->speechControls()->findChild<QAbstractButton*>("detail.pdf.speechReading.playPause");
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
    }
    void picture(const std::string& name) {
        settle();
        const auto directory = test::UiHarness::artifactsDirectory() / "reading";
        fs::create_directories(directory);
        host->grab().save(QString::fromStdString((directory / (name + ".png")).string()));
    }

    // A grey cat.png beside the shown note; the bridge's description requests wait in `pending` and its saves
    // are counted and succeed.
    struct HeldDescriptions {
        MarkdownSpeechBridge::DescriptionsDone pending;
        int saves = 0;
        QString cat;  // the picture's canonical path
    };
    void holdDescriptionsOfACatBesideTheNote(HeldDescriptions& held) {
        const fs::path folder = fs::path(view()->documentURL()->toLocalFile().toStdString()).parent_path();
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::gray);
        image.save(QString::fromStdString((folder / "cat.png").string()));
        held.cat = QString::fromStdString(fs::weakly_canonical(folder / "cat.png").string());
        bridge->imageDescriptionProvider = [&held](std::vector<QString>, std::string,
                                                   MarkdownSpeechBridge::DescriptionsDone done) {
            held.pending = std::move(done);
        };
        bridge->imageDescriptionSaveHandler = [&held](std::function<void(std::optional<std::string>)> done) {
            ++held.saves;
            done(std::nullopt);
        };
    }

    platform::QuitConfirmationCoordinator coordinator;
    std::unique_ptr<ReadingFacet> facet;
    MarkdownSpeechBridge* bridge = nullptr;
    editor::NoteEditorView* page = nullptr;
    DocumentDetailLayout* layout = nullptr;
};

TEST_F(NoteReadingStripTest, ThePlayButtonReadsTheNoteAndTheBandFollowsTheSpeech) {
    struct Look {
        const char* language;
        ThemeAppearance appearance;
        const char* suffix;
    };
    for (const Look look : {Look{"en-US", ThemeAppearance::light, "light-en"}, Look{"zh-Hans-CN", ThemeAppearance::dark, "dark-zh-Hans"}}) {
        SCOPED_TRACE(look.suffix);
        setLanguage(look.language);
        setLooks(look.appearance);
        showNote(kNote);
        picture(std::string("reading-note-idle-") + look.suffix);
        std::vector<Kind> states;
        QObject::connect(facet.get(), &ReadingFacet::changed, host.get(), [&] {
            const Kind kind = facet->reader().state().kind;
            if (states.empty() || states.back() != kind) states.push_back(kind);
        });
        std::set<int> bandTops;
        std::vector<QRectF> bands;
        QTimer watch;
        QObject listener;  // disconnects the handler before the locals it uses go
        QObject::connect(&watch, &QTimer::timeout, &listener, [&] {
            const auto& rects = bridge->overlay() ? bridge->overlay()->highlightRects() : std::vector<QRectF>{};
            if (rects.size() == 1 && bridge->overlay()->isVisible()) {
                const bool moved = bandTops.insert(static_cast<int>(rects.front().top() + view()->verticalScrollBar()->value())).second;
                bands.push_back(rects.front());
                if (moved && bandTops.size() == 3) picture(std::string("reading-note-following-") + look.suffix);
            }
        });
        watch.start(20);

        play();
        // A note with a picture first takes the pictures' descriptions.
        EXPECT_TRUE(facet->reader().isReadingImageDescriptions());
        ASSERT_TRUE(QTest::qWaitFor([&] { return bands.size() >= 3; }, kWait));
        picture(std::string("reading-note-playing-") + look.suffix);
        ASSERT_TRUE(QTest::qWaitFor([&] { return facet->reader().state().kind == Kind::idle; }, kWait));
        watch.stop();

        const std::vector<Kind> expected{Kind::preparing, Kind::checkingModel, Kind::buffering, Kind::playing};
        EXPECT_TRUE(std::search(states.begin(), states.end(), expected.begin(), expected.end()) != states.end());
        EXPECT_EQ(states.back(), Kind::idle);
        // The band moved down the note: the heading, the list, the table, the formula, the picture, the end.
        EXPECT_GE(bandTops.size(), 4u);
        EXPECT_GT(bands.front().width(), 800) << "the band spans the text column";
        EXPECT_TRUE(QTest::qWaitFor([&] { return !bridge->overlay()->isVisible(); }, 10'000));
        host.reset();
    }
}

TEST_F(NoteReadingStripTest, AnEditOfTheNoteBeingReadStopsIt) {
    setLanguage("en-US");
    showNote("# Title\n\nA first paragraph that takes a while to read.\n\nA second paragraph.\n\nA third one.\n");
    play();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge->overlay() && !bridge->overlay()->highlightRects().empty(); }, kWait));
    EXPECT_EQ(facet->reader().state().kind, Kind::playing);
    QTest::keyClicks(view(), "x");
    EXPECT_EQ(facet->reader().state().kind, Kind::idle);
    EXPECT_FALSE(facet->reader().sessionID());
    EXPECT_FALSE(bridge->overlay()->isVisible());
    EXPECT_TRUE(facet->currentTextRanges().empty());
    // The note is looked at again once the typing rests, and it is still readable.
    ASSERT_TRUE(QTest::qWaitFor([&] { return facet->reader().availability() == Availability::readable; }, kWait));
    picture("reading-note-stopped-by-edit-light-en");

    // Reading from the caret at the end of the note has nothing left to say.
    view()->setSelectedRange(markdown::TextRange{view()->text().length(), 0});
    play();
    EXPECT_EQ(facet->reader().state().kind, Kind::idle);
    EXPECT_EQ(facet->reader().message(), std::optional<std::string>(L10n::localizedString("当前位置之后没有可朗读的正文。", "en")));
}

// The note's text replaced from outside (another window, the file changed on disk) stops its reading as an
// edit does, and the note is looked at again.
TEST_F(NoteReadingStripTest, TextReplacedFromOutsideStopsTheReadingOfThatNote) {
    setLanguage("en-US");
    showNote("# Title\n\nA first paragraph that takes a while to read.\n\nA second paragraph.\n");
    play();
    ASSERT_TRUE(QTest::qWaitFor([&] { return facet->reader().state().kind == Kind::playing; }, kWait));
    shell->noteText = std::string("# Title\n\nWritten elsewhere.\n");
    ASSERT_TRUE(view()->text().string().contains(QStringLiteral("Written elsewhere")));
    EXPECT_EQ(facet->reader().state().kind, Kind::idle);
    EXPECT_FALSE(facet->reader().sessionID());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return facet->noteNavigationSnapshot() &&
               facet->noteNavigationSnapshot()->text.find("Written elsewhere") != std::string::npos;
    }, kWait));
}

// A view becomes the note view on the next turn, only when it is then shown in the active window: of two
// offered in one turn the last is taken, and a hidden one or one in an inactive window never is.
TEST_F(NoteReadingStripTest, OnlyAViewShownInTheActiveWindowBecomesTheNoteView) {
    QWidget inactive, active;
    const auto makeView = [this](QWidget& window, const char* name) {
        auto* view = new editor::MarkdownNativeTextView(&window);
        view->setGeometry(0, 0, 300, 200);
        view->setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / name).string())));
        view->loadMarkdown(QStringLiteral("Some text."));
        return view;
    };
    auto* elsewhere = makeView(inactive, "elsewhere.md");
    auto* first = makeView(active, "first.md");
    auto* second = makeView(active, "second.md");
    auto* third = makeView(active, "third.md");
    for (QWidget* window : {&inactive, &active}) window->resize(320, 220);
    inactive.show();
    active.show();
    active.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&active));
    ASSERT_FALSE(inactive.isActiveWindow());
    const auto nextTurn = [] { QTest::qWait(20); };

    bridge->considerTextView(elsewhere);
    nextTurn();
    EXPECT_EQ(bridge->attachedView(), nullptr) << "a view of an inactive window";
    bridge->considerTextView(first);
    bridge->considerTextView(second);
    EXPECT_EQ(bridge->attachedView(), nullptr) << "attached before the next turn";
    nextTurn();
    EXPECT_EQ(bridge->attachedView(), second) << "the last of two offered in one turn";
    third->hide();
    bridge->considerTextView(third);
    nextTurn();
    EXPECT_EQ(bridge->attachedView(), second) << "a hidden view";
    third->show();
    bridge->considerTextView(third);
    third->hide();
    nextTurn();
    EXPECT_EQ(bridge->attachedView(), second) << "a view hidden before the turn";
    third->show();
    bridge->considerTextView(third);
    nextTurn();
    EXPECT_EQ(bridge->attachedView(), third);
    bridge->detach(third);
}

// The band over a note that plays takes the colour chosen for the spoken highlight as it changes (blue for
// anything that is not one of the seven), goes while the reading is paused and comes back when it plays on;
// the note view let go while it is read leaves the reading going without a band.
TEST_F(NoteReadingStripTest, TheBandFollowsTheColourChosenAndThePlayingState) {
    setLanguage("en-US");
    std::string markdown = "# Title\n\n";
    for (int i = 0; i < 12; ++i) markdown += "Paragraph " + std::to_string(i) + " of a note that takes its time to be read aloud.\n\n";
    showNote(markdown);
    auto settings = platform::SettingsStore::standard();
    settings->set(DocumentSpeechControlsView::highlightColorKey, 4);
    play();
    const auto shown = [&] { return bridge->overlay() && bridge->overlay()->isVisible() && !bridge->overlay()->highlightRects().empty(); };
    ASSERT_TRUE(QTest::qWaitFor(shown, kWait));
    const struct {
        const char* name;
        std::optional<nlohmann::json> stored;
        int used;
    } cases[] = {
        {"yellow", 0, 0}, {"missing", std::nullopt, 2}, {"pink", 3, 3}, {"a text", "5", 2}, {"cyan", 5, 5},
        {"above the seven", 9, 2}, {"black", 6, 6}, {"not whole", 4.5, 2}, {"purple", 4, 4}, {"below zero", -1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored) settings->set(DocumentSpeechControlsView::highlightColorKey, *c.stored);
        else settings->remove(DocumentSpeechControlsView::highlightColorKey);
        const QColor expected = DocumentSpeechControlsView::spokenHighlightColor(c.used);
        EXPECT_TRUE(QTest::qWaitFor([&] { return bridge->overlay() && bridge->overlay()->highlightColor() == expected; }, 10'000));
    }
    EXPECT_NE(DocumentSpeechControlsView::spokenHighlightColor(2), DocumentSpeechControlsView::spokenHighlightColor(4));

    facet->togglePause();
    ASSERT_EQ(facet->reader().state().kind, Kind::paused);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !bridge->overlay()->isVisible(); }, 10'000));
    facet->togglePause();
    ASSERT_EQ(facet->reader().state().kind, Kind::playing);
    EXPECT_TRUE(QTest::qWaitFor(shown, 10'000));

    bridge->detach(view());
    EXPECT_EQ(bridge->attachedView(), nullptr);
    EXPECT_FALSE(bridge->overlay() && bridge->overlay()->isVisible());
    EXPECT_EQ(facet->reader().state().kind, Kind::playing);
    EXPECT_TRUE(facet->reader().sessionID());
    // An edit of another note's view leaves the reading alone.
    auto* other = new editor::MarkdownNativeTextView(host.get());
    other->setGeometry(0, 0, 300, 200);
    other->setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "other.md").string())));
    other->loadMarkdown(QStringLiteral("Another note."));
    other->show();
    bridge->considerTextView(other);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge->attachedView() == other; }, 10'000));
    QTest::keyClicks(other, "x");
    EXPECT_TRUE(other->text().string().contains(QLatin1Char('x')));
    EXPECT_EQ(facet->reader().state().kind, Kind::playing);
    bridge->detach(other);
    facet->stopReading(true, true);
    settings->remove(DocumentSpeechControlsView::highlightColorKey);
}

TEST_F(NoteReadingStripTest, PicturesAreDescribedBeforeReading) {
    setLanguage("en-US");
    showNote("Two cats:\n\n![](cat.png)\n\n![](dog.png)\n\n![](cat.png)\n\n![](https://example.com/far.png)\n");
    const fs::path folder = fs::path(view()->documentURL()->toLocalFile().toStdString()).parent_path();
    for (const char* name : {"cat.png", "dog.png"}) {
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(Qt::gray);
        picture.save(QString::fromStdString((folder / name).string()));
    }
    std::vector<std::vector<QString>> asked;
    std::string askedLocale;
    MarkdownSpeechBridge::DescriptionsDone pending;
    bridge->imageDescriptionProvider = [&](std::vector<QString> files, std::string locale, MarkdownSpeechBridge::DescriptionsDone done) {
        std::sort(files.begin(), files.end());
        asked.push_back(files);
        askedLocale = locale;
        pending = std::move(done);
    };
    int saves = 0;
    bridge->imageDescriptionSaveHandler = [&](std::function<void(std::optional<std::string>)> done) {
        ++saves;
        done(std::nullopt);
    };
    const QString cat = QString::fromStdString(fs::weakly_canonical(folder / "cat.png").string());
    const QString dog = QString::fromStdString(fs::weakly_canonical(folder / "dog.png").string());
    const std::map<QString, QString> descriptions{{cat, "A grey cat\nasleep  "}, {dog, "   "}};

    // Reading a note with pictures describes them first, with the note locked, and then reads the descriptions.
    play();
    EXPECT_TRUE(facet->reader().isReadingImageDescriptions());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (std::vector<QString>{cat, dog}));  // each file once, none for the web address
    EXPECT_EQ(askedLocale, "en-US");
    EXPECT_TRUE(view()->isReadOnly());
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->window()->findChild<QWidget*>("loading.modalOverlay"); }, 10'000));
    picture("reading-note-describing-pictures-light-en");
    pending(descriptions, false);
    EXPECT_FALSE(view()->isReadOnly());
    EXPECT_EQ(saves, 1);
    const auto altAt = [&](int occurrence) {
        qsizetype at = -1;
        int seen = 0;
        for (const auto& run : view()->text().runs())
            if (run.attributes.contains("Tessaril.Markdown.imagePath") && seen++ == occurrence) at = run.start;
        return view()->text().attribute("Tessaril.Markdown.imageAlt", at).toString();
    };
    EXPECT_EQ(altAt(0), "A grey cat asleep");
    EXPECT_EQ(altAt(1), "");  // a blank description changes nothing
    EXPECT_EQ(altAt(2), "A grey cat asleep");
    ASSERT_TRUE(QTest::qWaitFor([&] { return facet->reader().state().kind == Kind::playing; }, kWait));
    ASSERT_TRUE(facet->noteSnapshot());
    EXPECT_NE(facet->noteSnapshot()->text.find("A grey cat asleep"), std::string::npos);
    EXPECT_FALSE(page->window()->findChild<QWidget*>("loading.modalOverlay"));
    facet->stopReading(true, true);

    // The same descriptions again change nothing and save nothing.
    bool finished = false;
    bridge->applyImageDescriptions(false, [&](MarkdownSpeechBridge::DescriptionOutcome outcome) {
        finished = true;
        EXPECT_FALSE(outcome.cancelled);
    });
    pending(descriptions, false);
    EXPECT_TRUE(finished);
    EXPECT_EQ(saves, 1);

    // Descriptions that come back after the note was edited are dropped.
    std::optional<MarkdownSpeechBridge::DescriptionOutcome> outcome;
    bridge->applyImageDescriptions(false, [&](MarkdownSpeechBridge::DescriptionOutcome o) { outcome = o; });
    EXPECT_FALSE(view()->isReadOnly());
    QTest::keyClicks(view(), "x");
    pending(std::map<QString, QString>{{cat, "Something else"}}, false);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->cancelled);
    EXPECT_EQ(altAt(0), "A grey cat asleep");
    EXPECT_EQ(saves, 1);
}

// A reading stopped while its pictures are described leaves the note alone: the descriptions that come
// back afterwards are neither written in nor saved, and the note is editable again.
TEST_F(NoteReadingStripTest, DescriptionsThatComeBackAfterTheReadingStoppedAreDropped) {
    setLanguage("en-US");
    showNote("A cat:\n\n![](cat.png)\n\nThe end.\n");
    HeldDescriptions held;
    holdDescriptionsOfACatBesideTheNote(held);
    auto& pending = held.pending;
    const int& saves = held.saves;
    const QString cat = held.cat;
    const QString before = view()->text().string();

    play();
    ASSERT_TRUE(pending);
    ASSERT_TRUE(view()->isReadOnly());
    facet->stopReading(true, true);
    ASSERT_EQ(facet->reader().state().kind, Kind::idle);
    EXPECT_FALSE(facet->reader().isReadingImageDescriptions());
    pending(std::map<QString, QString>{{cat, "A grey cat"}}, false);
    for (const auto& run : view()->text().runs())
        if (run.attributes.contains("Tessaril.Markdown.imagePath"))
            EXPECT_EQ(view()->text().attribute("Tessaril.Markdown.imageAlt", run.start).toString(), "");
    EXPECT_EQ(view()->text().string(), before);
    EXPECT_EQ(saves, 0);
    EXPECT_FALSE(view()->isReadOnly());
    EXPECT_FALSE(page->window()->findChild<QWidget*>("loading.modalOverlay"));
}

// The note replaced from outside while its pictures are described for its reading stops the reading quietly;
// the descriptions that come back afterwards are neither written in nor saved, and the note is editable again.
TEST_F(NoteReadingStripTest, ANoteChangedWhileItsPicturesAreDescribedStopsTheReading) {
    setLanguage("en-US");
    showNote("A cat:\n\n![](cat.png)\n\nThe end.\n");
    HeldDescriptions held;
    holdDescriptionsOfACatBesideTheNote(held);
    play();
    ASSERT_TRUE(held.pending);
    ASSERT_TRUE(facet->reader().isReadingImageDescriptions());
    shell->noteText = std::string("A cat:\n\n![](cat.png)\n\nWritten elsewhere.\n");
    ASSERT_TRUE(view()->text().string().contains(QStringLiteral("Written elsewhere")));
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return facet->reader().state().kind == Kind::idle && !facet->reader().isReadingImageDescriptions();
    }, kWait));
    EXPECT_FALSE(facet->reader().sessionID());
    EXPECT_EQ(facet->reader().state().message, "");
    held.pending(std::map<QString, QString>{{held.cat, QStringLiteral("A grey cat")}}, false);
    for (const auto& run : view()->text().runs())
        if (run.attributes.contains("Tessaril.Markdown.imagePath")) {
            EXPECT_EQ(view()->text().attribute("Tessaril.Markdown.imageAlt", run.start).toString(), "");
        }
    EXPECT_EQ(held.saves, 0);
    EXPECT_FALSE(view()->isReadOnly());
}

// A describer that fails reads the note without descriptions; one that was cancelled ends the reading quietly.
// Neither writes into the note or saves it.
TEST_F(NoteReadingStripTest, ADescriberThatFailsOrIsCancelledLeavesTheNoteAlone) {
    setLanguage("en-US");
    const struct {
        const char* name;
        bool cancelled;
        Kind after;
    } cases[] = {
        {"failed", false, Kind::playing},
        {"cancelled", true, Kind::idle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        showNote("A cat:\n\n![](cat.png)\n\nThe end.\n");
        HeldDescriptions held;
        holdDescriptionsOfACatBesideTheNote(held);
        auto& pending = held.pending;
        const int& saves = held.saves;
        const QString before = view()->text().string();
        bool played = false;
        QObject listener;  // disconnects the handler before the locals it uses go
        QObject::connect(facet.get(), &ReadingFacet::changed, &listener,
                         [&] { played = played || facet->reader().state().kind == Kind::playing; });
        play();
        ASSERT_TRUE(pending);
        ASSERT_TRUE(view()->isReadOnly());
        pending(std::nullopt, c.cancelled);
        EXPECT_FALSE(view()->isReadOnly());
        EXPECT_EQ(view()->text().string(), before);
        for (const auto& run : view()->text().runs())
            if (run.attributes.contains("Tessaril.Markdown.imagePath"))
                EXPECT_EQ(view()->text().attribute("Tessaril.Markdown.imageAlt", run.start).toString(), "");
        EXPECT_EQ(saves, 0);
        if (c.after == Kind::playing) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return facet->reader().state().kind == Kind::playing; }, kWait));
            ASSERT_TRUE(facet->noteSnapshot());
            EXPECT_NE(facet->noteSnapshot()->text.find("The end."), std::string::npos);
        } else {
            // The describing phase lasts its two seconds; then the reading ends without having played.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !facet->reader().isReadingImageDescriptions(); }, kWait));
            EXPECT_EQ(facet->reader().state().kind, Kind::idle);
            EXPECT_FALSE(played);
        }
        EXPECT_EQ(facet->reader().state().message, "");
        EXPECT_TRUE(QTest::qWaitFor([&] { return !page->window()->findChild<QWidget*>("loading.modalOverlay"); }, 2000));
        facet->stopReading(true, true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return facet->reader().state().kind == Kind::idle; }, kWait));
    }
}

// The pictures' descriptions are asked for in the interface language's locale; those that come back after the
// language changed are dropped.
TEST_F(NoteReadingStripTest, DescriptionsAreAskedForInTheInterfaceLanguage) {
    QWidget window;
    window.resize(320, 220);
    auto* note = new editor::MarkdownNativeTextView(&window);
    note->setGeometry(0, 0, 300, 200);
    note->setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "pets.md").string())));
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::gray);
    ASSERT_TRUE(image.save(QString::fromStdString((root / "cat.png").string())));
    const QString cat = QString::fromStdString(fs::weakly_canonical(root / "cat.png").string());
    note->loadMarkdown(QStringLiteral("Pets:\n\n![](cat.png)\n"));
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    bridge->considerTextView(note);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge->attachedView() == note; }, 10'000));
    std::optional<std::string> asked;
    MarkdownSpeechBridge::DescriptionsDone pending;
    bridge->imageDescriptionProvider = [&](std::vector<QString> files, std::string locale, MarkdownSpeechBridge::DescriptionsDone done) {
        EXPECT_EQ(files, std::vector<QString>{cat});
        asked = locale;
        pending = std::move(done);
    };
    const auto alt = [&] {
        for (const auto& run : note->text().runs())
            if (run.attributes.contains("Tessaril.Markdown.imagePath"))
                return note->text().attribute("Tessaril.Markdown.imageAlt", run.start).toString();
        return QString();
    };
    const struct {
        const char* language;
        const char* locale;
    } cases[] = {{"zh-Hans-CN", "zh-Hans-CN"}, {"en-US", "en-US"}, {"zh-Hant-TW", "zh-Hant-TW"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        setLanguage(c.language);
        asked.reset();
        std::optional<MarkdownSpeechBridge::DescriptionOutcome> outcome;
        bridge->applyImageDescriptions(false, [&](MarkdownSpeechBridge::DescriptionOutcome o) { outcome = o; });
        EXPECT_EQ(asked, std::optional<std::string>(c.locale));
        ASSERT_TRUE(pending);
        pending(std::nullopt, false);
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->cancelled);
    }
    std::optional<MarkdownSpeechBridge::DescriptionOutcome> outcome;
    bridge->applyImageDescriptions(false, [&](MarkdownSpeechBridge::DescriptionOutcome o) { outcome = o; });
    setLanguage("en-US");
    pending(std::map<QString, QString>{{cat, QStringLiteral("A grey cat")}}, false);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->cancelled);
    EXPECT_EQ(alt(), QString());
    bridge->detach(note);
}

// Descriptions asked for one note that come back once its view shows another (the same text in the same
// folder) are dropped: nothing is written into the other note and nothing is saved.
TEST_F(NoteReadingStripTest, DescriptionsForANoteLeftWhileTheyWereAskedForAreDropped) {
    setLanguage("en-US");
    QWidget window;
    window.resize(320, 220);
    auto* note = new editor::MarkdownNativeTextView(&window);
    note->setGeometry(0, 0, 300, 200);
    note->setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "first.md").string())));
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::gray);
    ASSERT_TRUE(image.save(QString::fromStdString((root / "cat.png").string())));
    const QString cat = QString::fromStdString(fs::weakly_canonical(root / "cat.png").string());
    note->loadMarkdown(QStringLiteral("A cat:\n\n![](cat.png)\n"));
    bridge->attach(note);
    MarkdownSpeechBridge::DescriptionsDone pending;
    bridge->imageDescriptionProvider = [&](std::vector<QString>, std::string, MarkdownSpeechBridge::DescriptionsDone done) {
        pending = std::move(done);
    };
    int saves = 0;
    bridge->imageDescriptionSaveHandler = [&](std::function<void(std::optional<std::string>)> done) {
        ++saves;
        done(std::nullopt);
    };
    std::optional<MarkdownSpeechBridge::DescriptionOutcome> outcome;
    bridge->applyImageDescriptions(false, [&](MarkdownSpeechBridge::DescriptionOutcome o) { outcome = o; });
    ASSERT_TRUE(pending);
    note->setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "second.md").string())));
    pending(std::map<QString, QString>{{cat, QStringLiteral("A grey cat")}}, false);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->cancelled);
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(saves, 0);
    note->text().enumerateAttribute(QStringLiteral("Tessaril.Markdown.imageAlt"), {0, note->text().length()},
                                    [](markdown::TextRange, const QVariant& value) { EXPECT_EQ(value.toString(), QString()); });
    bridge->detach(note);
}

// The whole note's spoken text is made again only when the note's text (down to one attribute) or the
// interface language changed; the text read from the caret is made each time and leaves the whole note's be.
TEST_F(NoteReadingStripTest, TheWholeNotesSpokenTextIsMadeAgainOnlyWhenTheNoteOrTheLanguageChanged) {
    setLanguage("en-US");
    QWidget window;
    window.resize(320, 220);
    auto* note = new editor::MarkdownNativeTextView(&window);
    note->setGeometry(0, 0, 300, 200);
    note->setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "pets.md").string())));
    note->loadMarkdown(QStringLiteral("Pets:\n\n![](cat.png)\n\nThe end of the note.\n"));
    bridge->attach(note);
    const QString path = MarkdownSpeechBridge::notePath(*note);
    const auto whole = [&] {
        const auto snapshot = bridge->snapshotFor(path, false);
        return snapshot ? snapshot->text : std::string("(none)");
    };
    const std::string first = whole();
    ASSERT_NE(first.find("The end of the note."), std::string::npos);
    const int built = bridge->wholeNoteSnapshotsBuilt();
    EXPECT_EQ(whole(), first);
    EXPECT_EQ(bridge->wholeNoteSnapshotsBuilt(), built) << "the same text again";

    note->setSelectedRange(markdown::TextRange{note->text().string().indexOf(QStringLiteral("The end")), 0});
    const auto fromCaret = bridge->snapshotFor(path, true);
    ASSERT_TRUE(fromCaret);
    EXPECT_EQ(fromCaret->text.find("Pets"), std::string::npos);
    EXPECT_EQ(whole(), first) << "reading from the caret replaced the whole note's";
    EXPECT_EQ(bridge->wholeNoteSnapshotsBuilt(), built);

    std::optional<markdown::TextRange> picture;
    note->text().enumerateAttribute(QStringLiteral("Tessaril.Markdown.imagePath"), {0, note->text().length()},
                                    [&](markdown::TextRange range, const QVariant& value) {
                                        if (value.isValid()) picture = range;
                                    });
    ASSERT_TRUE(picture);
    note->addAttribute(QStringLiteral("Tessaril.Markdown.imageAlt"), QStringLiteral("A grey cat"), *picture);
    EXPECT_NE(whole().find("A grey cat"), std::string::npos) << "one attribute changed";
    EXPECT_EQ(bridge->wholeNoteSnapshotsBuilt(), built + 1);

    setLanguage("zh-Hans-CN");
    whole();
    EXPECT_EQ(bridge->wholeNoteSnapshotsBuilt(), built + 2) << "another interface language";
    whole();
    EXPECT_EQ(bridge->wholeNoteSnapshotsBuilt(), built + 2);
    bridge->detach(note);
}

TEST_F(NoteReadingStripTest, TheVaultsDescriptionsOfThePicturesAreSavedIntoTheNoteBeforeReading) {
    // The app's own provider: the pictures are vault items whose stored descriptions are read and written
    // into the note, which is saved before its reading starts.
    setLanguage("en-US");
    installNoteImageDescriptions(*bridge, *shell);
    const fs::path outside = root / "pictures";
    fs::create_directories(outside);
    std::vector<fs::path> sources;
    for (const char* name : {"cat.png", "dog.png"}) {
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(Qt::gray);
        picture.save(QString::fromStdString((outside / name).string()));
        sources.push_back(outside / name);
    }
    const auto pictures = store->importFile(sources);
    ASSERT_EQ(pictures.size(), 2u);
    store->database().write([&](sqlite::Connection& c) {
        c.execute("INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code,"
                  " value_text, created_at, updated_at) VALUES ('1', ?, 1, 'visual_description', 'en-US', 'A grey cat', 0, 0),"
                  " ('2', ?, 1, 'visual_description', 'zh-Hans-CN', '一只狗', 0, 0)",
                  pictures[0].id, pictures[1].id);
    });
    VaultItem note = store->createNote("inbox");
    const fs::path noteFile = store->itemFileURL(note.id);
    const auto destination = [&](const VaultItem& picture) {
        return MarkdownDocumentParser::relativePath(noteFile, store->filesURL() / picture.managedPath);
    };
    showNote("Pets:\n\n![](" + destination(pictures[0]) + ")\n\n![](" + destination(pictures[1]) + ")\n\nThe end.\n", note);

    // The page's own pass writes the descriptions in as the note opens; a reading started meanwhile would
    // find the note changed under its own pass and stop.
    const auto alt = [&] {
        for (const auto& run : view()->text().runs())
            if (run.attributes.contains("Tessaril.Markdown.imagePath"))
                return view()->text().attribute("Tessaril.Markdown.imageAlt", run.start).toString();
        return QString();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return alt() == QLatin1String("A grey cat") && !shell->noteIsSaving(); }, kWait));
    play();
    ASSERT_TRUE(QTest::qWaitFor([&] { return facet->reader().state().kind == Kind::playing; }, kWait));
    ASSERT_TRUE(facet->noteSnapshot());
    EXPECT_NE(facet->noteSnapshot()->text.find("A grey cat"), std::string::npos);
    EXPECT_EQ(facet->noteSnapshot()->text.find("一只狗"), std::string::npos);  // only the interface language's
    EXPECT_FALSE(view()->isReadOnly());
    facet->stopReading(true, true);
    std::ifstream file(store->itemFileURL(note.id));  // where the note is now (a title may have renamed it)
    std::stringstream saved;
    saved << file.rdbuf();
    EXPECT_NE(saved.str().find("![A grey cat](" + destination(pictures[0]) + ")"), std::string::npos) << saved.str();
    EXPECT_NE(saved.str().find("![](" + destination(pictures[1]) + ")"), std::string::npos) << saved.str();
}

// A vault whose descriptions cannot be read: the note is read without descriptions, with no message, and is
// neither changed nor saved.
TEST_F(NoteReadingStripTest, AVaultThatCannotReadDescriptionsLeavesTheNoteToBeReadWithoutThem) {
    setLanguage("en-US");
    installNoteImageDescriptions(*bridge, *shell);
    const fs::path outside = root / "pictures";
    fs::create_directories(outside);
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::gray);
    image.save(QString::fromStdString((outside / "cat.png").string()));
    const auto pictures = store->importFile({outside / "cat.png"});
    ASSERT_EQ(pictures.size(), 1u);
    VaultItem note = store->createNote("inbox");
    const std::string destination =
        MarkdownDocumentParser::relativePath(store->itemFileURL(note.id), store->filesURL() / pictures[0].managedPath);
    showNote("Pets:\n\n![](" + destination + ")\n\nThe end.\n", note);
    const QString before = view()->text().string();
    const auto saved = [&] {
        std::ifstream file(store->itemFileURL(note.id));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    };
    const std::string onDisk = saved();
    store->database().write([](sqlite::Connection& c) { c.execute("DROP TABLE item_localized_properties"); });
    ASSERT_ANY_THROW(store->fetchVisualDescriptionsByPath({store->filesURL() / pictures[0].managedPath}, "en-US"));

    play();
    EXPECT_TRUE(facet->reader().isReadingImageDescriptions());
    ASSERT_TRUE(QTest::qWaitFor([&] { return facet->reader().state().kind == Kind::playing; }, kWait))
        << facet->reader().state().message;
    ASSERT_TRUE(facet->noteSnapshot());
    EXPECT_NE(facet->noteSnapshot()->text.find("The end."), std::string::npos);
    EXPECT_EQ(facet->reader().state().message, "");
    EXPECT_EQ(view()->text().string(), before);
    EXPECT_FALSE(view()->isReadOnly());
    facet->stopReading(true, true);
    EXPECT_EQ(saved(), onDisk);
    EXPECT_FALSE(shell->noteHasUnsavedChanges());
}

// Opening a note whose pictures the vault has described writes the descriptions into the note and saves it,
// with nothing read and the note editable all the while.
TEST_F(NoteReadingStripTest, ANoteShownWithDescribedPicturesTakesTheirDescriptionsWithoutBeingRead) {
    setLanguage("en-US");
    installNoteImageDescriptions(*bridge, *shell);
    const fs::path outside = root / "pictures";
    fs::create_directories(outside);
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::gray);
    image.save(QString::fromStdString((outside / "cat.png").string()));
    const auto pictures = store->importFile({outside / "cat.png"});
    ASSERT_EQ(pictures.size(), 1u);
    store->database().write([&](sqlite::Connection& c) {
        c.execute("INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code,"
                  " value_text, created_at, updated_at) VALUES ('1', ?, 1, 'visual_description', 'en-US', 'A grey cat', 0, 0)",
                  pictures[0].id);
    });
    VaultItem note = store->createNote("inbox");
    const std::string destination =
        MarkdownDocumentParser::relativePath(store->itemFileURL(note.id), store->filesURL() / pictures[0].managedPath);
    std::vector<Kind> states;
    QObject listener;
    QObject::connect(facet.get(), &ReadingFacet::changed, &listener, [&] { states.push_back(facet->reader().state().kind); });
    showNote("Pets:\n\n![](" + destination + ")\n\nThe end.\n", note);
    const auto saved = [&] {
        std::ifstream file(store->itemFileURL(note.id));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return saved().find("![A grey cat](" + destination + ")") != std::string::npos; }, kWait))
        << saved();
    EXPECT_EQ(view()->text().string().count(QStringLiteral("A grey cat")), 0) << "the description is the picture's, not text";
    EXPECT_FALSE(view()->isReadOnly());
    for (const Kind kind : states) EXPECT_EQ(kind, Kind::idle);
    EXPECT_FALSE(facet->reader().isReadingImageDescriptions());
}

// The line picker's numbers are those of the reader's last look at the note: right after an edit (whose own
// look comes 0.15 s later) a picked line still puts the caret where that line began when it was numbered.
TEST_F(NoteReadingStripTest, ThePickedLineIsTheOneTheReaderNumbered) {
    setLanguage("en-US");
    showNote("First line.\n\nSecond line.\n\nThird line.\n");
    ASSERT_TRUE(facet->noteNavigationSnapshot());
    ASSERT_EQ(facet->noteNavigationSnapshot()->lines.size(), 3u);
    const qsizetype second = view()->text().string().indexOf(QStringLiteral("Second"));
    view()->setSelectedRange(markdown::TextRange{0, 0});
    QTest::keyClicks(view(), "Zero. ");
    facet->selectNoteLine(1);
    EXPECT_EQ(view()->selectedRange().location, second);
    EXPECT_EQ(view()->selectedRange().length, 0);
}

// A line outside the reader's numbered lines does nothing: the reading goes on and the caret stays; a line
// inside stops it and puts the caret there.
TEST_F(NoteReadingStripTest, ALineOutsideTheNumberedOnesDoesNothing) {
    setLanguage("en-US");
    showNote("First line.\n\nSecond line.\n\nThird line.\n");
    play();
    ASSERT_TRUE(facet->reader().isActive());
    ASSERT_TRUE(facet->noteNavigationSnapshot());
    ASSERT_EQ(facet->noteNavigationSnapshot()->lines.size(), 3u);
    const auto caret = view()->selectedRange();
    for (int line : {3, -1, 40}) {
        SCOPED_TRACE(line);
        facet->selectNoteLine(line);
        EXPECT_TRUE(facet->reader().isActive());
        EXPECT_EQ(view()->selectedRange().location, caret.location);
    }
    facet->selectNoteLine(2);
    EXPECT_FALSE(facet->reader().isActive());
    EXPECT_EQ(view()->selectedRange().location, view()->text().string().indexOf(QStringLiteral("Third")));
}

// A text view taken out of its window stops being the note view (the reader keeps no hooks into it), and
// one put back is offered again.
TEST_F(NoteReadingStripTest, AViewThatLeavesItsWindowIsLetGo) {
    setLanguage("en-US");
    showNote("A short note.\n");
    auto* text = view();
    QWidget* parent = text->parentWidget();
    text->setParent(nullptr);
    EXPECT_EQ(bridge->attachedView(), nullptr);
    facet->updateNoteAvailability(MarkdownSpeechBridge::notePath(*text));
    EXPECT_EQ(facet->reader().availability(), Availability::unreadable) << "the reader still reads the view it left";
    text->setParent(parent);
    text->show();
    host->activateWindow();
    EXPECT_TRUE(QTest::qWaitFor([&] { return bridge->attachedView() == text; }, kWait));
}

TEST_F(NoteReadingStripTest, OpeningTheCuePickerPausesAReadingThatPlays) {
    setLanguage("en-US");
    linkReadingAloud(*shell, *facet);  // as the app wires the reader to the shell
    auto settings = std::make_shared<platform::SettingsStore>(root / "cues.json");
    showNote(kNote);
    {
        // Idle: the picker opens and nothing starts.
        ReadingSettingsPane pane(*shell, settings);
        QTest::mouseClick(pane.findChild<QAbstractButton*>("reading.end.music"), Qt::LeftButton);
        EXPECT_EQ(shell->readingCuePickerPhase(), std::optional<std::string>("end"));
        EXPECT_EQ(facet->reader().state().kind, Kind::idle);
        shell->readingCuePickerPhase = std::nullopt;
    }
    play();
    ASSERT_TRUE(QTest::qWaitFor([&] { return facet->reader().state().kind == Kind::playing; }, kWait));
    ReadingSettingsPane pane(*shell, settings);
    QTest::mouseClick(pane.findChild<QAbstractButton*>("reading.start.music"), Qt::LeftButton);
    EXPECT_EQ(shell->readingCuePickerPhase(), std::optional<std::string>("start"));
    EXPECT_EQ(facet->reader().state().kind, Kind::paused);
    // Already paused: opening it again leaves the reading paused.
    shell->readingCuePickerPhase = std::nullopt;
    QTest::mouseClick(pane.findChild<QAbstractButton*>("reading.start.music"), Qt::LeftButton);
    EXPECT_EQ(facet->reader().state().kind, Kind::paused);
    facet->stopReading(true, true);
    shell->isReadingAloudActive = {};
    shell->readingAloudSourcePath = {};
    shell->isReadingAloudPlaying = {};
    shell->pauseReadingAloud = {};
    shell->stopReadingAloud = {};
    shell->stopAndDiscardReadingAloud = {};
    shell->shutdownSpeechService = {};
    shell->terminateSpeechService = {};
}

}  // namespace
}  // namespace tessaril::ui
