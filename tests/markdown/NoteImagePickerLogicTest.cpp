// The picker's logic without its view: the three-slot work limiter, the pager's generations and the
// wide-character test of the read-aloud cues.

#include <QCoreApplication>
#include <QEventLoop>

#include <future>

#include "markdown/images/MarkdownImagePager.hpp"
#include "markdown/images/MarkdownImageWorkLimiter.hpp"
#include "speech/reading/WideDisplayCharacter.hpp"
#include "tests/markdown/NoteImagesTestSupport.hpp"

namespace tessaril::test {
namespace {

using markdown::MarkdownImagePager;
using markdown::MarkdownImageViewport;
using markdown::MarkdownImageWorkLimiter;
using Choice = MarkdownImagePager::Choice;

TEST(NoteImageWorkLimiter, AtMostThreeHoldSlotsAndWaitersAreServedInArrivalOrder) {
  MarkdownImageWorkLimiter limiter;
  std::vector<int> granted;
  for (int caller = 0; caller < 6; ++caller) limiter.acquire([&, caller] { granted.push_back(caller); });
  EXPECT_EQ(granted, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(limiter.active(), 3);
  EXPECT_EQ(limiter.waiting(), 3u);

  limiter.release();  // any holder: the oldest waiter gets the slot
  EXPECT_EQ(granted, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(limiter.active(), 3);
  // A caller arriving now queues behind the ones already waiting.
  limiter.acquire([&] { granted.push_back(6); });
  limiter.release();
  limiter.release();
  limiter.release();
  EXPECT_EQ(granted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(limiter.active(), 3);
  for (int i = 0; i < 3; ++i) limiter.release();
  EXPECT_EQ(limiter.active(), 0);
  EXPECT_EQ(limiter.waiting(), 0u);
}

TEST_F(NoteImagesTest, ALoadedThumbnailGivesItsSlotBackWhetherOrNotTheFileIsThere) {
  writeFile(sandbox / "thumb.png", asString(encodedImage(20, 10)));
  for (const auto& [file, size] : {std::pair{sandbox / "thumb.png", QSize(20, 10)}, std::pair{sandbox / "gone.png", QSize()}}) {
    std::promise<QImage> loaded;
    MarkdownImageWorkLimiter::loadImage(file, [&](const QImage& image) { loaded.set_value(image); });
    EXPECT_EQ(loaded.get_future().get().size(), size.isValid() ? size : QSize(0, 0));
    EXPECT_EQ(MarkdownImageWorkLimiter::shared().active(), 0);
  }
  // A load whose tile went away while it waited for a slot reads nothing and passes the slot on.
  auto& limiter = MarkdownImageWorkLimiter::shared();
  for (int i = 0; i < 3; ++i) limiter.acquire([] {});
  std::stop_source gone;
  std::promise<QImage> cancelled;
  MarkdownImageWorkLimiter::loadImage(sandbox / "thumb.png", [&](const QImage& image) { cancelled.set_value(image); },
                                      gone.get_token());
  std::promise<QImage> next;
  MarkdownImageWorkLimiter::loadImage(sandbox / "thumb.png", [&](const QImage& image) { next.set_value(image); });
  EXPECT_EQ(limiter.waiting(), 2u);
  gone.request_stop();
  limiter.release();
  EXPECT_TRUE(cancelled.get_future().get().isNull());
  EXPECT_EQ(next.get_future().get().size(), QSize(20, 10));
  for (int i = 0; i < 2; ++i) limiter.release();
  EXPECT_EQ(limiter.active(), 0);
}

// A loader whose requests the test answers by hand, in any order.
struct ManualLoader {
  struct Request {
    std::string search;
    std::optional<Choice> after;
    int limit;
    MarkdownImagePager::Completion done;
  };
  std::vector<Request> requests;
  MarkdownImagePager::Loader loader() {
    return [this](const std::string& search, const std::optional<Choice>& after, int limit,
                  MarkdownImagePager::Completion done) { requests.push_back({search, after, limit, std::move(done)}); };
  }
};

std::vector<Choice> page(int first, int count) {
  std::vector<Choice> choices;
  for (int i = first; i < first + count; ++i) choices.push_back({"id" + std::to_string(i), "n", 1000 - i});
  return choices;
}

TEST(NoteImagePager, PagesFollowTheLastChoiceUntilAShortPage) {
  MarkdownImagePager pager;
  EXPECT_TRUE(pager.hasMore());
  EXPECT_FALSE(pager.errorText());
  ManualLoader manual;
  pager.configure("", 3, manual.loader());
  ASSERT_EQ(manual.requests.size(), 1u);
  EXPECT_FALSE(manual.requests[0].after);
  pager.loadNextPage();  // one request at a time
  EXPECT_EQ(manual.requests.size(), 1u);
  manual.requests[0].done({page(0, 3), std::nullopt});
  EXPECT_TRUE(pager.hasMore());
  EXPECT_FALSE(pager.loading());

  // A report about an older last choice triggers nothing; one about the current last one does.
  pager.updateViewport({std::string("id1"), true});
  EXPECT_EQ(manual.requests.size(), 1u);
  pager.updateViewport({std::string("id2"), true});
  ASSERT_EQ(manual.requests.size(), 2u);
  EXPECT_EQ(manual.requests[1].after->id, "id2");
  manual.requests[1].done({{}, std::nullopt});
  EXPECT_FALSE(pager.hasMore());
  pager.loadNextPage();
  EXPECT_EQ(manual.requests.size(), 2u);
  EXPECT_EQ(pager.choices().size(), 3u);
}

TEST(NoteImagePager, ResultsOfAnAbandonedSearchAreNeverShown) {
  MarkdownImagePager pager;
  ManualLoader manual;
  pager.configure("c", 2, manual.loader());
  pager.configure("ca", 2, manual.loader());
  ASSERT_EQ(manual.requests.size(), 2u);
  manual.requests[1].done({page(10, 1), std::nullopt});
  manual.requests[0].done({page(0, 2), std::nullopt});  // arrives late
  ASSERT_EQ(pager.choices().size(), 1u);
  EXPECT_EQ(pager.choices()[0].id, "id10");
  EXPECT_FALSE(pager.loading());

  pager.configure("cat", 2, manual.loader());
  pager.cancel();
  manual.requests[2].done({{}, std::string("the vault is busy")});
  EXPECT_FALSE(pager.errorText());
}

TEST(NoteImagePager, ALateOldResultLeavesTheNewRequestLoadingAndAnEmptyFirstPageEndsPaging) {
  MarkdownImagePager pager;
  ManualLoader manual;
  pager.configure("c", 2, manual.loader());
  pager.configure("ca", 2, manual.loader());
  ASSERT_EQ(manual.requests.size(), 2u);
  EXPECT_EQ(manual.requests[1].search, "ca");
  // The first search answers while the second is still on its way: nothing of it shows.
  manual.requests[0].done({page(0, 2), std::nullopt});
  EXPECT_TRUE(pager.choices().empty());
  EXPECT_TRUE(pager.loading());
  EXPECT_TRUE(pager.hasMore());
  manual.requests[0].done({{}, std::string("late failure")});
  EXPECT_FALSE(pager.errorText());
  EXPECT_TRUE(pager.loading());

  // The probe already says the end is near; an empty page ends paging instead of asking again.
  pager.updateViewport({std::nullopt, true});
  EXPECT_EQ(manual.requests.size(), 2u);  // one request at a time
  manual.requests[1].done({{}, std::nullopt});
  EXPECT_FALSE(pager.loading());
  EXPECT_FALSE(pager.hasMore());
  EXPECT_EQ(manual.requests.size(), 2u);
  pager.updateViewport({std::nullopt, true});
  EXPECT_EQ(manual.requests.size(), 2u);
}

TEST(NoteImagePager, AnErrorStopsPagingUntilRetryAsksForTheSamePage) {
  MarkdownImagePager pager;
  ManualLoader manual;
  pager.configure("", 2, manual.loader());
  manual.requests[0].done({page(0, 2), std::nullopt});
  pager.loadNextPage();
  manual.requests[1].done({{}, std::string("The vault could not be read.")});
  EXPECT_EQ(pager.errorText(), "The vault could not be read.");
  EXPECT_TRUE(pager.hasMore());
  pager.loadNextPage();
  EXPECT_EQ(manual.requests.size(), 2u);
  pager.retry();
  ASSERT_EQ(manual.requests.size(), 3u);
  EXPECT_EQ(manual.requests[2].after, manual.requests[1].after);
  EXPECT_FALSE(pager.errorText());
}

TEST(NoteImageWideCharacters, EastAsianAndEmojiCharactersTakeTwoColumns) {
  const struct {
    const char* text;
    bool wide;
  } cases[] = {{"a", false},          {"1", false},           {"\u4E2D", true},  {"\uD55C", true},
               {"\uFF21", true},      {"\U0001F600", true},   {"\u2764", false}, {"\u2764\uFE0F", true},
               {"\u1160", false},     {"\u115F", true},       {"", false},       {"ab\u4E2D", true},
               {"\u231A", true} /* watch: emoji presentation */,
               // Both ends of the ranges are inside; the scalars beside them are not.
               {"\u10FF", false},     {"\u2E7F", false},     {"\u2E80", true},  {"\uA4CF", true},
               {"\uA4D0", false},     {"\uD7A3", true},      {"\uD7A4", false}, {"\uFAFF", true},
               {"\uFE0E", false},     {"\uFE6F", true},      {"\uFE70", false}, {"\uFF60", true},
               {"\uFF61", false},     {"\U0003FFFD", true},  {"\U00040000", false}};
  for (const auto& c : cases) EXPECT_EQ(speech::isWideDisplayCharacter(c.text), c.wide) << c.text;
}

}  // namespace
}  // namespace tessaril::test
