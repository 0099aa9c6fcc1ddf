// Footprints of rendered extensions across launches, and the sizes attachments take before, during and
// after a render (real renderer page, files in a temporary XDG folder).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <limits>
#include <fstream>

#include "markdown/extensions/MarkdownWebExtensionRenderer.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "tests/support/EventLoopWait.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::markdown::extensions {
namespace {

using Cache = MarkdownExtensionFootprintCache;


// gtest builds a new fixture for each test, so a test starts with its own temporary directory and
// with the XDG variables pointing into it. Files written by one test are therefore not seen by the
// next. The shared renderer and the animation clock are process-wide instead and have to be put
// back by hand.
class Footprints : public ::testing::Test {
 protected:
  void SetUp() override { environment.useXdgSandbox(root.path()); }
  // The shared renderer outlives the fixture object. Clearing it here keeps a renderer installed
  // by one test from answering the attachments of the next.
  void TearDown() override { setSharedExtensionRenderer(nullptr); }
  // Spelled out by hand and not taken from the cache, so that the first test can compare it with
  // defaultFile(). This only builds the path and creates no directory.
  std::filesystem::path file() const { return root / "data" / "com.tessaril.app" / "markdown-render-footprints-v1.json"; }

  // Declared before the environment and so destroyed after it: the directory still exists for as
  // long as the variables point into it.
  test::TempDir root;
  test::ScopedEnvironment environment;
};

TEST_F(Footprints, AfterARestartARenderedDiagramOpensAtItsFinalSize) {
  EXPECT_EQ(Cache::defaultFile(), file());
  const QString source = QStringLiteral("flowchart LR\n  A[Open] --> B[Closed]\n");
  auto renderer = std::make_shared<MarkdownWebExtensionRenderer>();
  setSharedExtensionRenderer(renderer);
  QSizeF rendered;
  {
    // The cache and the attachment live in this inner scope, so the test holds neither of them
    // when the second cache is made. What that one knows has to come from the file.
    auto cache = std::make_shared<Cache>(file());
    auto attachment = std::make_shared<MarkdownExtensionAttachment>(MarkdownExtensionKind::mermaid, source, cache);
    EXPECT_EQ(attachment->bounds, QSizeF(320, 34));  // no footprint yet: the loading card
    bool done = false;
    ASSERT_TRUE(attachment->renderIfNeeded(false, 640, [&] { done = true; }));
    ASSERT_TRUE(test::runEventsUntil([&] { return done; }));
    ASSERT_TRUE(attachment->showsRenderedPicture) << attachment->renderingError.value_or(QString()).toStdString();
    rendered = attachment->bounds;
    EXPECT_NE(rendered, QSizeF(320, 34));
    // This test uses no fake clock, so the event loop has to run until the scheduled write has
    // happened. Leaving the scope earlier would make the check depend on something other than that
    // write.
    ASSERT_TRUE(test::runEventsUntil([&] { return cache->writeCount() == 1; }));  // the debounced write
  }
  // The next launch: a new cache reads the file and the new attachment starts at the picture's size.
  auto reopened = std::make_shared<Cache>(file());
  // This attachment is never asked to render. Its size comes from its constructor, which looks up
  // the footprint by kind and source.
  MarkdownExtensionAttachment again(MarkdownExtensionKind::mermaid, source, reopened);
  EXPECT_EQ(again.bounds, rendered);
  EXPECT_TRUE(again.retainsRenderingFootprint);
  // Only kind and source count: another kind of the same text has no footprint.
  MarkdownExtensionAttachment other(MarkdownExtensionKind::callout, source, reopened);
  EXPECT_FALSE(other.retainsRenderingFootprint);
  // Inline and block math of the same text are laid out differently, so they must not share a
  // footprint.
  EXPECT_NE(Cache::footprintKey(MarkdownExtensionKind::mathInline, QStringLiteral("x")),
            Cache::footprintKey(MarkdownExtensionKind::mathBlock, QStringLiteral("x")));
}

// The key is the digest of the library versions, the font the renderer lays out with, the kind and the
// source: a file written by another build of the same versions is read back under the same keys.
TEST(FootprintKey, NamesTheLibrariesTheFontTheKindAndTheSource) {
  // Gives the 64 lower-case hex digits of the SHA-256 of the UTF-8 text, which is the form a
  // record's key has in the file.
  auto digest = [](const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
  };
  // QFontInfo reports the family that is really used after font matching, not the one asked for.
  // The expected keys therefore follow the fonts installed on the machine that runs the test.
  const QString body = QFontInfo(MarkdownTheme::bodyFont()).family();
  const QString code = QFontInfo(MarkdownTheme::codeFont()).family();
  // Math is keyed with the body family and 16.0, a diagram with the code family and 13.6. A change
  // to any part of this text changes the digest, and footprints stored under the old keys are no
  // longer found.
  EXPECT_EQ(Cache::footprintKey(MarkdownExtensionKind::mathBlock, QStringLiteral("x^2")),
            digest(QStringLiteral("mermaid12.3-katex0.19.1-layout2:") + body + QStringLiteral(":16.0:mathBlock:x^2")));
  EXPECT_EQ(Cache::footprintKey(MarkdownExtensionKind::mermaid, QStringLiteral("graph LR\nA-->B")),
            digest(QStringLiteral("mermaid12.3-katex0.19.1-layout2:") + code + QStringLiteral(":13.6:mermaid:graph LR\nA-->B")));
}

TEST_F(Footprints, AnOversizedFileIsIgnoredAndALaterStoreReplacesIt) {
  std::filesystem::create_directories(file().parent_path());
  {
    Cache writer(file());
    // A store alone leaves the file untouched until the scheduled write is due; flush writes it
    // now, so that there is a valid file to pad.
    writer.store(QRectF(0, 0, 100, 50), 640, MarkdownExtensionKind::mathBlock, QStringLiteral("x"));
    writer.flush();
  }
  // Pad the valid file with spaces to one byte over the limit.
  const auto valid = std::filesystem::file_size(file());
  {
    // The stream needs its own scope: it is flushed and closed at the brace, before the size is
    // measured and the cache reads the file.
    std::ofstream out(file(), std::ios::app);
    // Spaces after the value are legal JSON, so the text would still parse and the size alone can
    // be the reason for ignoring it. A valid file of 300 bytes, for example, gets 524288 + 1 - 300
    // = 523989 spaces.
    out << std::string(Cache::largestFile + 1 - valid, ' ');
  }
  ASSERT_EQ(std::filesystem::file_size(file()), 524289u);
  Cache oversized(file());
  EXPECT_TRUE(oversized.records().isEmpty());
  oversized.store(QRectF(0, 0, 10, 10), 640, MarkdownExtensionKind::mathBlock, QStringLiteral("y"));
  oversized.flush();
  // A small file shows that the write replaced the old content as a whole: neither the padding nor
  // the earlier text is left.
  EXPECT_LT(std::filesystem::file_size(file()), 1000u);
  Cache reread(file());
  // The one record is that of "y". The "x" in the oversized file was not loaded, so it is not
  // carried over into the new file either.
  EXPECT_EQ(reread.records().size(), 1);
}

TEST_F(Footprints, RecordsOutsideTheirBoundsAreDroppedOnLoad) {
  // std::ofstream creates no directories, and here the test writes the file itself before any
  // cache has done so.
  std::filesystem::create_directories(file().parent_path());
  const QString good = Cache::footprintKey(MarkdownExtensionKind::mathBlock, QStringLiteral("a"));
  const QString tall = Cache::footprintKey(MarkdownExtensionKind::mathBlock, QStringLiteral("b"));
  // A record's bounds are two pairs, the origin and then the size: [[0, 0], [100, height]].
  auto record = [](double height) {
    return QJsonObject{{"bounds", QJsonArray{QJsonArray{0, 0}, QJsonArray{100, height}}}, {"renderWidth", 640}, {"updated", 1}};
  };
  // A height of exactly 5000 is accepted and 5000.5 is refused. The third record has harmless
  // bounds, but its key is cut to 63 characters and so is no whole digest. These records are well
  // formed, so they are dropped one by one and the good one stays.
  QJsonObject object{{good, record(5000)}, {tall, record(5000.5)}, {good.left(63), record(10)}};
  std::ofstream(file()) << QJsonDocument(object).toJson().toStdString();
  Cache cache(file());
  EXPECT_EQ(cache.records().keys(), QStringList{good});
  // Storing an empty size, or at a width that is no number, changes nothing.
  const struct {
    QRectF bounds;
    double width;
  } refused[] = {{QRectF(0, 0, 0, 10), 640},
                 {QRectF(0, 0, 10, 10), std::numeric_limits<double>::quiet_NaN()},
                 {QRectF(0, 0, 10, 10), std::numeric_limits<double>::infinity()}};
  // One record was loaded, so an accepted store of "c" would raise the count to 2. The first row
  // fails on its width of zero, the other two on a renderWidth that is not finite.
  for (const auto& store : refused) {
    cache.store(store.bounds, store.width, MarkdownExtensionKind::mathBlock, QStringLiteral("c"));
    EXPECT_EQ(cache.records().size(), 1) << store.width;
  }
}

// One record object of the wrong form makes the whole file unreadable; members the cache does not know are
// ignored.
TEST_F(Footprints, OneMalformedRecordMakesTheWholeFileUnreadable) {
  std::filesystem::create_directories(file().parent_path());
  const QString good = Cache::footprintKey(MarkdownExtensionKind::mathBlock, QStringLiteral("a"));
  const QString other = Cache::footprintKey(MarkdownExtensionKind::mathBlock, QStringLiteral("b"));
  // The origin's y is negative on purpose: a footprint may begin below zero, and the value has to
  // come back from the file unchanged.
  const QJsonObject valid{{"bounds", QJsonArray{QJsonArray{0, -4}, QJsonArray{100, 20}}}, {"renderWidth", 640}, {"updated", 1}};
  // Both helpers change a copy of the valid record, so each case differs from it in a single
  // member and the result can be put down to that member.
  auto without = [&](const char* member) {
    QJsonObject record = valid;
    record.remove(QLatin1String(member));
    return QJsonValue(record);
  };
  auto with = [&](const char* member, const QJsonValue& value) {
    QJsonObject record = valid;
    record.insert(QLatin1String(member), value);
    return QJsonValue(record);
  };
  // The count kept is 2 or 0 and never 1. A malformed record takes the valid one beside it along,
  // unlike a record that is merely out of bounds, which is dropped alone.
  const struct {
    const char* what;
    QJsonValue second;
    int kept;
  } cases[] = {
      {"an extra member", with("colour", QStringLiteral("red")), 2},
      {"no bounds", without("bounds"), 0},
      {"no renderWidth", without("renderWidth"), 0},
      {"no updated", without("updated"), 0},
      {"renderWidth as text", with("renderWidth", QStringLiteral("640")), 0},
      {"bounds as one flat array", with("bounds", QJsonArray{0, 0, 100, 20}), 0},
      {"bounds with a text", with("bounds", QJsonArray{QJsonArray{0, 0}, QJsonArray{100, QStringLiteral("20")}}), 0},
      {"a record that is no object", QJsonValue(QJsonArray{1, 2}), 0},
  };
  for (const auto& c : cases) {
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before the cache opens it. Truncating removes the previous case's text.
    std::ofstream(file(), std::ios::trunc) << QJsonDocument(QJsonObject{{good, valid}, {other, c.second}}).toJson().toStdString();
    Cache cache(file());
    EXPECT_EQ(cache.records().size(), c.kept) << c.what;
    // Where records were kept, the values are checked as well: the pairs [0, -4] and [100, 20]
    // must come back as x 0, y -4, width 100 and height 20.
    if (c.kept) {
      const auto record = cache.record(MarkdownExtensionKind::mathBlock, QStringLiteral("a"));
      ASSERT_TRUE(record) << c.what;
      EXPECT_EQ(record->bounds, QRectF(0, -4, 100, 20)) << c.what;
      EXPECT_EQ(record->renderWidth, 640) << c.what;
      EXPECT_EQ(record->updated, 1) << c.what;
    }
  }
}

// Any cache writes its footprints when the application quits, without waiting for its scheduled write.
TEST_F(Footprints, TheApplicationsQuitWritesAtOnce) {
  // The clock is never advanced in this test, so the scheduled write cannot fall due and a write
  // can be put down to the quit.
  platform::FakeClock clock;
  Cache cache(file(), clock);
  cache.store(QRectF(0, 0, 10, 10), 640, MarkdownExtensionKind::mathBlock, QStringLiteral("x"));
  ASSERT_FALSE(std::filesystem::exists(file()));
  // Raises the signal without ending the application, which later tests still need. With a direct
  // connection the receivers have run when the call returns, so the results can be checked at once
  // without the event loop.
  ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
  EXPECT_EQ(cache.writeCount(), 1);
  EXPECT_TRUE(cache.hasScheduledWrite()) << "the quit's write leaves the scheduled one in place";
  // A second cache reads the file from disk, which shows that the write holds the record and did
  // not merely raise the count.
  EXPECT_EQ(Cache(file()).records().size(), 1);
}

TEST_F(Footprints, TheOldestOf257RecordsIsDropped) {
  platform::FakeClock clock;
  Cache cache(file(), clock);
  for (int i = 0; i < 257; ++i) {
    cache.store(QRectF(0, 0, 10, 10), 640, MarkdownExtensionKind::mathBlock, QString::number(i));
    // Gives the records different times. Without this step they would all be equally old, and
    // which one is the oldest would not be settled.
    clock.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(cache.records().size(), 256);
  // Records "0" to "256" are 257 in number. The first one stored goes, and its neighbour "1" and
  // the newest have to stay.
  EXPECT_FALSE(cache.record(MarkdownExtensionKind::mathBlock, QStringLiteral("0")));
  EXPECT_TRUE(cache.record(MarkdownExtensionKind::mathBlock, QStringLiteral("1")));
  EXPECT_TRUE(cache.record(MarkdownExtensionKind::mathBlock, QStringLiteral("256")));
}

TEST_F(Footprints, ThreeStoresATenthOfASecondApartGiveOneWrite) {
  platform::FakeClock clock;
  Cache cache(file(), clock);
  // The stores fall at 0, 100 and 200 ms. Each one puts the write off again, so what counts is 250
  // ms after the last store, at 450 ms, and not 250 ms after the first.
  for (int i = 0; i < 3; ++i) {
    if (i) clock.advance(std::chrono::milliseconds(100));
    cache.store(QRectF(0, 0, 10, 10), 640, MarkdownExtensionKind::mathBlock, QString::number(i));
    // Writes only if the scheduled time has come, so it can be called after each store to show
    // that nothing is due yet.
    cache.runScheduledWrite();
    EXPECT_EQ(cache.writeCount(), 0);
  }
  // Now at 200 + 249 = 449 ms, one millisecond early. Had the first store's time been kept, the
  // write would have been due at 250 ms and would show up here.
  clock.advance(std::chrono::milliseconds(249));
  cache.runScheduledWrite();
  EXPECT_EQ(cache.writeCount(), 0);
  EXPECT_FALSE(std::filesystem::exists(file()));
  clock.advance(std::chrono::milliseconds(1));
  cache.runScheduledWrite();
  EXPECT_EQ(cache.writeCount(), 1);
  EXPECT_FALSE(cache.hasScheduledWrite());
  // The single write holds the records of all three stores, so putting it off loses none of them.
  EXPECT_EQ(Cache(file()).records().size(), 3);
}

// A picture whose size differs from the kept footprint grows into it over 0.3 s along a smoothstep, by the
// injected clock; an attachment that left the text takes its final size at once.
TEST_F(Footprints, AKeptSizeMovesToTheNewPictureOverAThirdOfASecond) {
  platform::FakeClock clock;
  // The clock is a static setting that holds a pointer to this local object. It has to be reset
  // before the test returns.
  MarkdownExtensionAttachment::setAnimationClock(&clock);
  setSharedExtensionRenderer(std::make_shared<MarkdownWebExtensionRenderer>());
  // Without a path the cache has no file to read at the start, so the footprints here are the ones
  // the test stores.
  auto cache = std::make_shared<Cache>(std::nullopt);
  const QString source = QStringLiteral("flowchart LR\n  A[Open] --> B[Closed]\n");
  const QRectF kept(0, 0, 100, 20);
  // Has to come before the attachment is made, since the attachment looks for its footprint while
  // it is constructed.
  cache->store(kept, 640, MarkdownExtensionKind::mermaid, source);
  auto attachment = std::make_shared<MarkdownExtensionAttachment>(MarkdownExtensionKind::mermaid, source, cache);
  ASSERT_EQ(attachment->bounds, kept.size());
  std::vector<QSizeF> frames;
  // This form takes a flag for animating and a callback that runs after each change of size. The
  // callback's result says whether the attachment is still in the text; false makes it stop
  // animating.
  ASSERT_TRUE(attachment->renderIfNeeded(false, 640, true, [&] {
    frames.push_back(attachment->bounds);
    return true;
  }));
  ASSERT_TRUE(test::runEventsUntil([&] { return !frames.empty(); }));
  EXPECT_EQ(frames.front(), kept.size());  // the first step, at no time elapsed
  // While the size is moving, the picture is already shown but the render still counts as running:
  // renderingKey is set and renderedKey stays empty until the last step.
  EXPECT_EQ(attachment->renderingKey, QStringLiteral("640.0:false:blue"));
  EXPECT_TRUE(attachment->showsRenderedPicture);

  clock.advance(std::chrono::milliseconds(150));
  // The event loop brings the steps and the clock only says how far along they are. Counting the
  // frames after the clock was advanced and waiting for one more makes sure that the frame looked
  // at was worked out with the new time.
  std::size_t seen = frames.size();
  ASSERT_TRUE(test::runEventsUntil([&] { return frames.size() > seen; }));
  const QSizeF halfway = frames.back();
  EXPECT_TRUE(attachment->retainsRenderingFootprint);
  EXPECT_TRUE(attachment->renderedKey.isEmpty());

  // With 150 + 150 = 300 ms the change is complete, and the next step clears renderingKey.
  clock.advance(std::chrono::milliseconds(150));
  ASSERT_TRUE(test::runEventsUntil([&] { return attachment->renderingKey.isEmpty(); }));
  const QSizeF final = attachment->bounds;
  // Makes sure that there is a real change of width to measure. With equal widths the check of the
  // middle would pass without any movement.
  ASSERT_GT(std::abs(final.width() - kept.width()), 0.5);
  EXPECT_EQ(frames.back(), final);
  // The smoothstep is half way at half the time.
  EXPECT_NEAR(halfway.width(), (kept.width() + final.width()) / 2, 0.01);
  EXPECT_NEAR(halfway.height(), (kept.height() + final.height()) / 2, 0.01);
  EXPECT_EQ(attachment->renderedKey, QStringLiteral("640.0:false:blue"));
  EXPECT_FALSE(attachment->retainsRenderingFootprint);
  // The finished render has stored its own size over the kept one, so the next attachment of this
  // source would open at the final size.
  ASSERT_TRUE(cache->record(MarkdownExtensionKind::mermaid, source));
  EXPECT_EQ(cache->record(MarkdownExtensionKind::mermaid, source)->bounds.size(), final);

  // Gone from the text: the first step ends the change.
  cache->store(kept, 640, MarkdownExtensionKind::mermaid, source);
  auto left = std::make_shared<MarkdownExtensionAttachment>(MarkdownExtensionKind::mermaid, source, cache);
  int calls = 0;
  // Returns false on the first call, as if the attachment had left the text, and true on the
  // second.
  ASSERT_TRUE(left->renderIfNeeded(false, 640, true, [&] { return ++calls > 1; }));
  ASSERT_TRUE(test::runEventsUntil([&] { return left->renderingKey.isEmpty(); }));
  EXPECT_EQ(left->bounds, final);
  EXPECT_EQ(calls, 2);  // the step that was refused, then the finish

  // Not animated: one call, at the final size.
  cache->store(kept, 640, MarkdownExtensionKind::mermaid, source);
  auto still = std::make_shared<MarkdownExtensionAttachment>(MarkdownExtensionKind::mermaid, source, cache);
  std::vector<QSizeF> once;
  ASSERT_TRUE(still->renderIfNeeded(false, 640, false, [&] {
    once.push_back(still->bounds);
    return true;
  }));
  ASSERT_TRUE(test::runEventsUntil([&] { return !once.empty(); }));
  EXPECT_EQ(once, std::vector<QSizeF>{final});

  // Asked to animate while the desktop reduces motion: also one call, at the final size.
  setReducedMotionQuery([] { return true; });
  cache->store(kept, 640, MarkdownExtensionKind::mermaid, source);
  auto reduced = std::make_shared<MarkdownExtensionAttachment>(MarkdownExtensionKind::mermaid, source, cache);
  std::vector<QSizeF> jumped;
  ASSERT_TRUE(reduced->renderIfNeeded(false, 640, true, [&] {
    jumped.push_back(reduced->bounds);
    return true;
  }));
  ASSERT_TRUE(test::runEventsUntil([&] { return !jumped.empty(); }));
  // Cleared before the check, since a query left in place would also stop the animation in the
  // tests that follow.
  setReducedMotionQuery({});
  EXPECT_EQ(jumped, std::vector<QSizeF>{final});
  // The local clock is about to be destroyed, so the static pointer to it must not stay set.
  MarkdownExtensionAttachment::setAnimationClock(nullptr);
}

TEST_F(Footprints, UnrenderedCardsAndAFailureAtANarrowWidth) {
  auto cache = std::make_shared<Cache>(std::nullopt);
  const MarkdownExtensionAttachment diagram(MarkdownExtensionKind::mermaid, QStringLiteral("flowchart TD\nA"), cache);
  EXPECT_EQ(diagram.bounds, QSizeF(320, 34));
  EXPECT_EQ(diagram.boundsY, 0);
  const MarkdownExtensionAttachment formula(MarkdownExtensionKind::mathInline, QStringLiteral("x"), cache);
  EXPECT_EQ(formula.bounds, QSizeF(190, 34));
  // boundsY is the bottom edge measured upwards from the baseline. This centres the card on the
  // capital letters: with a cap height of 12 it is (12 - 34) / 2 = -11, so the card reaches from
  // -11 to 23 and its middle is at 6, half the cap height.
  EXPECT_DOUBLE_EQ(formula.boundsY, (QFontMetricsF(MarkdownTheme::bodyFont()).capHeight() - 34) * 0.5);

  setSharedExtensionRenderer(std::make_shared<MarkdownWebExtensionRenderer>());
  // The arrow has no target, so the real renderer reports an error for this source.
  auto broken = std::make_shared<MarkdownExtensionAttachment>(MarkdownExtensionKind::mermaid,
                                                              QStringLiteral("flowchart TD\n  A -->"), cache);
  bool done = false;
  ASSERT_TRUE(broken->renderIfNeeded(false, 160, [&] { done = true; }));
  ASSERT_TRUE(test::runEventsUntil([&] { return done; }));
  EXPECT_FALSE(broken->showsRenderedPicture);
  ASSERT_TRUE(broken->renderingError.has_value());
  // The card is 320 wide and only 160 is available, so both sides are scaled by 160 / 320 = 0.5
  // and the height goes from 34 to 17.
  EXPECT_EQ(broken->bounds, QSizeF(160, 17));
  EXPECT_TRUE(broken->showsFailureCard());
  EXPECT_TRUE(broken->image.isNull());
  // The card keeps its own 320 × 34 and its 12 px text, and is drawn scaled down into the smaller bounds.
  EXPECT_EQ(broken->placeholderCard(2).deviceIndependentSize(), QSizeF(320, 34));
  EXPECT_EQ(broken->renderedKey, QStringLiteral("160.0:false:blue"));
  // The failed key is not tried again; a new width is.
  EXPECT_TRUE(broken->renderIfNeeded(false, 160, {}));
  EXPECT_TRUE(broken->renderingKey.isEmpty());
}

// A renderer that keeps its requests until the test answers them, each with a picture of the given size.
class AnsweringRenderer final : public MarkdownExtensionRenderer {
 public:
  // Nothing is completed inside this call, so a test can look at the state in between and answer
  // in any order it likes. A request and its completion share one index.
  void render(const Request& request, Completion completion) override {
    requests.push_back(request);
    completions.push_back(std::move(completion));
  }
  // Runs the completion before returning, so the attachment's new state can be checked on the next
  // line. Entries are not removed, so indexes go on counting over the whole life of the renderer,
  // and one that was never requested throws from at().
  void answer(std::size_t index, double side, std::optional<double> baselineFromBottom = std::nullopt) {
    Output output;
    output.image = QImage(int(side), int(side), QImage::Format_ARGB32_Premultiplied);
    output.size = QSizeF(side, side);
    output.baselineFromBottom = baselineFromBottom;
    completions.at(index)(output);
  }
  // An output with an error and no picture, which the attachment treats as a failed render.
  void fail(std::size_t index, const QString& message) {
    Output output;
    output.error = message;
    completions.at(index)(output);
  }
  std::vector<Request> requests;
  std::vector<Completion> completions;
};

TEST_F(Footprints, ASecondCallWhileRenderingWaitsForItOrMakesTheFirstResultStale) {
  // A second call with the same width has the same key and joins the running render, so one
  // request is made. Another width has a new key and starts a second request, which makes the
  // first one stale.
  const struct {
    const char* name;
    double secondWidth;
    std::size_t renders;  // that reached the renderer
  } rows[] = {{"same width", 640, 1}, {"another width", 500, 2}};
  for (const auto& row : rows) {
    auto renderer = std::make_shared<AnsweringRenderer>();
    setSharedExtensionRenderer(renderer);
    auto cache = std::make_shared<Cache>(std::nullopt);
    auto attachment = std::make_shared<MarkdownExtensionAttachment>(MarkdownExtensionKind::mathBlock, QStringLiteral("x^2"), cache);
    const QSizeF card = attachment->bounds;
    int frames = 0;
    // Counts the calls and returns true each time, so the attachment counts as still being in the
    // text.
    auto frame = [&] { return ++frames > 0; };
    ASSERT_TRUE(attachment->renderIfNeeded(false, 640, false, frame));
    ASSERT_TRUE(attachment->renderIfNeeded(false, row.secondWidth, false, frame));
    ASSERT_EQ(renderer->requests.size(), row.renders) << row.name;
    EXPECT_DOUBLE_EQ(renderer->requests.back().width, row.secondWidth) << row.name;
    renderer->answer(0, 40);
    if (row.renders == 2) {
      EXPECT_EQ(frames, 0) << row.name << ": the first result is discarded";
      EXPECT_EQ(attachment->bounds, card) << row.name;
      EXPECT_FALSE(attachment->showsRenderedPicture) << row.name;
      renderer->answer(1, 30);
    }
    const double side = row.renders == 2 ? 30 : 40;
    // Both calls passed a callback, yet one frame arrives: in the first row the calls share one
    // result, in the second the stale result brings none.
    EXPECT_EQ(frames, 1) << row.name;
    EXPECT_EQ(attachment->bounds, QSizeF(side, side)) << row.name;
    EXPECT_EQ(attachment->renderedKey, attachment->renderKey(false, row.secondWidth)) << row.name;
    EXPECT_TRUE(attachment->renderingKey.isEmpty()) << row.name;
  }
}

// The width goes back to the one shown while a render for another width is on its way (still waiting, or already
// moving to its picture): what ends up shown is the picture or failure card of the width asked last.
TEST_F(Footprints, GoingBackToTheShownWidthWhileAnotherRenderIsOnItsWay) {
  platform::FakeClock clock;
  MarkdownExtensionAttachment::setAnimationClock(&clock);
  const struct {
    const char* name;
    bool shownFailed;     // else a 300 x 300 picture is shown at 640
    bool otherAnswered;   // the 500 render has placed its picture and is animating to it
  } rows[] = {{"picture, other still coming", false, false},
              {"picture, other animating", false, true},
              {"failure card, other still coming", true, false},
              {"failure card, other animating", true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto renderer = std::make_shared<AnsweringRenderer>();
    setSharedExtensionRenderer(renderer);
    auto cache = std::make_shared<Cache>(std::nullopt);
    auto attachment = std::make_shared<MarkdownExtensionAttachment>(MarkdownExtensionKind::mermaid,
                                                                    QStringLiteral("flowchart TD\n  A --> B"), cache);
    auto frame = [] { return true; };
    ASSERT_TRUE(attachment->renderIfNeeded(false, 640, true, frame));
    if (row.shownFailed) renderer->fail(0, QStringLiteral("Parse error"));
    else renderer->answer(0, 300);
    // No size was being kept before this first result, so the picture takes its size at once
    // although animation was asked for. No events need to run before it is read. The failure card
    // fits into 640 and keeps its full 320 × 34.
    const QSizeF shown = attachment->bounds;
    ASSERT_EQ(shown, row.shownFailed ? QSizeF(320, 34) : QSizeF(300, 300));

    ASSERT_TRUE(attachment->renderIfNeeded(false, 500, true, frame));
    ASSERT_EQ(renderer->requests.size(), 2u);
    if (row.otherAnswered) {
      renderer->answer(1, 200);
      // The answer has arrived but the clock stands still, so the move to 200 × 200 cannot finish
      // and the 500 render still counts as running.
      ASSERT_EQ(attachment->renderingKey, attachment->renderKey(false, 500));  // moving to the new size
    }
    // The width goes back to 640, either before the 500 render was answered or in the middle of
    // its move.
    ASSERT_TRUE(attachment->renderIfNeeded(false, 640, true, frame));
    if (!row.otherAnswered) {
      EXPECT_EQ(renderer->requests.size(), 2u) << "what is shown is not rendered again";
      // This late answer belongs to a width that is no longer wanted. Were it accepted, the bounds
      // would move to 200 × 200 and the check below would fail.
      renderer->answer(1, 200);
    } else {
      ASSERT_EQ(renderer->requests.size(), 3u) << "the shown picture was replaced: it is rendered again";
      EXPECT_DOUBLE_EQ(renderer->requests.back().width, 640);
      if (row.shownFailed) renderer->fail(2, QStringLiteral("Parse error"));
      else renderer->answer(2, 300);
    }
    // Well past the 0.3 s a move takes, so the next step of one still running is its last.
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(test::runEventsUntil([&] { return attachment->renderingKey.isEmpty(); }));
    EXPECT_EQ(attachment->bounds, shown);
    EXPECT_EQ(attachment->showsFailureCard(), row.shownFailed);
    EXPECT_EQ(attachment->renderedKey, attachment->renderKey(false, 640));
  }
  MarkdownExtensionAttachment::setAnimationClock(nullptr);
}

// A failure at a narrow width keeps a size that is being kept (a stored footprint, or the picture shown
// before), shows the failure card in it and keeps the renderer's message.
TEST_F(Footprints, AFailedRenderKeepsTheSizeThatIsBeingKept) {
  const QString source = QStringLiteral("flowchart TD\n  A --> B");
  const struct {
    const char* name;
    bool storedFootprint;   // else a 300 x 300 picture rendered at 640 first
    QSizeF kept;
  } rows[] = {{"stored footprint", true, QSizeF(400, 200)}, {"earlier picture", false, QSizeF(300, 300)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto renderer = std::make_shared<AnsweringRenderer>();
    setSharedExtensionRenderer(renderer);
    auto cache = std::make_shared<Cache>(std::nullopt);
    // Stored before the attachment is made, so that it opens at 400 × 200 without having rendered.
    if (row.storedFootprint) cache->store(QRectF(QPointF(0, 0), row.kept), 640, MarkdownExtensionKind::mermaid, source);
    auto attachment = std::make_shared<MarkdownExtensionAttachment>(MarkdownExtensionKind::mermaid, source, cache);
    if (!row.storedFootprint) {
      ASSERT_TRUE(attachment->renderIfNeeded(false, 640, {}));
      // Takes the newest request, as the number of requests depends on the row: the failure below
      // is request 0 with a stored footprint and request 1 after an earlier picture.
      renderer->answer(renderer->requests.size() - 1, 300);
      ASSERT_TRUE(attachment->showsRenderedPicture);
    }
    ASSERT_EQ(attachment->bounds, row.kept);
    ASSERT_TRUE(attachment->renderIfNeeded(false, 160, {}));
    renderer->fail(renderer->requests.size() - 1, QStringLiteral("Parse error on line 2"));
    EXPECT_TRUE(attachment->showsFailureCard());
    EXPECT_FALSE(attachment->showsRenderedPicture);
    // With no size to keep, a failure at 160 would shrink to 160 × 17. Here the kept size wins
    // even though it is wider than 160, so the text around it does not jump.
    EXPECT_EQ(attachment->bounds, row.kept);
    EXPECT_EQ(attachment->renderingError, QStringLiteral("Parse error on line 2"));
    // A failure also fills in the rendered key, which is why the same width is not tried again.
    EXPECT_EQ(attachment->renderedKey, QStringLiteral("160.0:false:blue"));
    EXPECT_TRUE(attachment->renderingKey.isEmpty());
  }
}

// Only an edited attachment of the same kind with a real size hands its size on.
TEST_F(Footprints, AnEmptyOrForeignSizeIsNotAdopted) {
  auto cache = std::make_shared<Cache>(std::nullopt);
  // Where the size is refused, the attachment stays at its own loading card: 190 × 34 for an
  // inline formula and 320 × 34 for the other kinds here. One side of zero is enough to refuse it.
  const struct {
    const char* name;
    MarkdownExtensionKind kind, replacedKind;
    QSizeF replacedBounds, expected;
    bool keeps;
  } rows[] = {
      {"same kind", MarkdownExtensionKind::mathInline, MarkdownExtensionKind::mathInline, QSizeF(80, 20), QSizeF(80, 20), true},
      {"no width", MarkdownExtensionKind::mathInline, MarkdownExtensionKind::mathInline, QSizeF(0, 20), QSizeF(190, 34), false},
      {"no height", MarkdownExtensionKind::mermaid, MarkdownExtensionKind::mermaid, QSizeF(300, 0), QSizeF(320, 34), false},
      {"another kind", MarkdownExtensionKind::mathBlock, MarkdownExtensionKind::mathInline, QSizeF(80, 20), QSizeF(320, 34), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MarkdownExtensionAttachment replaced(row.replacedKind, QStringLiteral("old"), cache);
    // Set directly in place of a render, since adopting looks at the kind and the bounds of the
    // replaced attachment.
    replaced.bounds = row.replacedBounds;
    MarkdownExtensionAttachment attachment(row.kind, QStringLiteral("new"), cache);
    attachment.adoptFootprint(replaced);
    EXPECT_EQ(attachment.bounds, row.expected);
    EXPECT_EQ(attachment.retainsRenderingFootprint, row.keeps);
    EXPECT_FALSE(attachment.showsFailureCard());
  }
}

TEST_F(Footprints, AnInlineFormulaSitsOnItsBaselineOrOnTheBodyFontsDescender) {
  // A baseline 5.5 above the picture's bottom edge puts that edge at -5.5, so the formula's
  // baseline meets that of the text. Without a baseline from the renderer the bottom edge goes to
  // the body font's descender.
  const struct {
    std::optional<double> baselineFromBottom;
    double y;
  } rows[] = {{std::nullopt, -QFontMetricsF(MarkdownTheme::bodyFont()).descent()}, {5.5, -5.5}};
  for (const auto& row : rows) {
    auto renderer = std::make_shared<AnsweringRenderer>();
    setSharedExtensionRenderer(renderer);
    auto attachment = std::make_shared<MarkdownExtensionAttachment>(MarkdownExtensionKind::mathInline, QStringLiteral("x"),
                                                                    std::make_shared<Cache>(std::nullopt));
    ASSERT_TRUE(attachment->renderIfNeeded(false, 640, {}));
    ASSERT_EQ(renderer->requests.size(), 1u);
    renderer->answer(0, 20, row.baselineFromBottom);
    EXPECT_TRUE(attachment->showsRenderedPicture);
    EXPECT_DOUBLE_EQ(attachment->boundsY, row.y) << row.baselineFromBottom.value_or(-1);
  }
  // Gives the first row its meaning: with a descent of zero it would expect 0 and no longer show
  // that the picture reaches below the baseline.
  EXPECT_GT(QFontMetricsF(MarkdownTheme::bodyFont()).descent(), 0);
}

TEST_F(Footprints, KeysOfAttachments) {
  auto cache = std::make_shared<Cache>(std::nullopt);
  MarkdownExtensionAttachment diagram(MarkdownExtensionKind::mermaid, QStringLiteral("graph TD\nA"), cache);
  EXPECT_EQ(diagram.renderKey(true, 640), QStringLiteral("640.0:true:blue"));
  const QString identity = diagram.identityKey();
  diagram.diagramBackground = MarkdownBlockBackground::pink;
  // The width is rounded to a whole number before it enters the key, so 639.5 gives 640.0, and so
  // does 640.4 below. Changes of less than a pixel that round alike do not cause a new render.
  EXPECT_EQ(diagram.renderKey(false, 639.5), QStringLiteral("640.0:false:pink"));
  EXPECT_NE(diagram.identityKey(), identity);
  MarkdownExtensionAttachment formula(MarkdownExtensionKind::mathBlock, QStringLiteral("x"), cache);
  const QString formulaIdentity = formula.identityKey();
  formula.diagramBackground = MarkdownBlockBackground::pink;
  // The background is part of a diagram's keys but not of a formula's. Changing it therefore
  // leaves a formula's render key and identity as they were.
  EXPECT_EQ(formula.renderKey(false, 640.4), QStringLiteral("640.0:false"));
  EXPECT_EQ(formula.identityKey(), formulaIdentity);
  // The null character separates kind and source, so the end of one cannot be read as the start of
  // the other.
  EXPECT_EQ(formula.identityKey(), QStringLiteral("mathBlock") + QChar(0) + QStringLiteral("x"));
  // Adopting takes the size of an edited attachment of the same kind only.
  MarkdownExtensionAttachment replaced(MarkdownExtensionKind::mathBlock, QStringLiteral("y"), cache);
  replaced.bounds = QSizeF(222, 44);
  formula.adoptFootprint(replaced);
  EXPECT_EQ(formula.bounds, QSizeF(222, 44));
  MarkdownExtensionAttachment other(MarkdownExtensionKind::callout, QStringLiteral("z"), cache);
  other.adoptFootprint(replaced);
  EXPECT_EQ(other.bounds, QSizeF(320, 34));
}

}  // namespace
}  // namespace tessaril::markdown::extensions
