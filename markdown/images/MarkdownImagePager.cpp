/*
 * Loads the list page by page, with loadNextPage as the one place that calls the loader:
 * configure, retry, a scroll report and a finished page all lead there, and its guards turn away
 * calls that come too early or too late.
 */
#include "markdown/images/MarkdownImagePager.hpp"

namespace tessaril::markdown {

void MarkdownImagePager::cancel() { generation_ = std::make_shared<int>(0); }

void MarkdownImagePager::configure(const std::string& search, int limit, Loader loader) {
  cancel();
  loader_ = std::move(loader);
  search_ = search;
  limit_ = limit;
  choices_.clear();
  loading_ = false;
  hasMore_ = true;
  errorText_.reset();
  viewport_ = {};
  publish();
  loadNextPage();
}

void MarkdownImagePager::loadNextPage() {
  if (loading_ || !hasMore_ || errorText_ || !loader_) return;
  loading_ = true;
  publish();
  std::weak_ptr<int> generation = generation_;
  const int limit = limit_;
  const std::optional<Choice> cursor = choices_.empty() ? std::nullopt : std::optional<Choice>(choices_.back());
  // A superseded generation has no owner left: its result finds the weak pointer expired.
  loader_(search_, cursor, limit, [this, generation, limit](Result result) {
    if (generation.expired() || generation.lock() != generation_) return;
    loading_ = false;
    if (result.error) {
      errorText_ = result.error;
      publish();
      return;
    }
    // A short page ends the list: with a limit of 12, 7 choices are the end, while 24 in total
    // take a third, empty page to find out.
    hasMore_ = int(result.page.size()) == limit;
    choices_.insert(choices_.end(), result.page.begin(), result.page.end());
    publish();
    // Reports made during the load were turned away. One is followed up here only if it already
    // names the new last choice.
    if (viewport_.nearEnd && concernsLastChoice(viewport_)) loadNextPage();
  });
}

bool MarkdownImagePager::concernsLastChoice(const MarkdownImageViewport& viewport) const {
  const std::optional<std::string> last = choices_.empty() ? std::nullopt : std::optional<std::string>(choices_.back().id);
  return viewport.cursor == last;
}

void MarkdownImagePager::updateViewport(const MarkdownImageViewport& viewport) {
  viewport_ = viewport;
  if (viewport.nearEnd && concernsLastChoice(viewport)) loadNextPage();
}

void MarkdownImagePager::retry() {
  errorText_.reset();
  publish();
  loadNextPage();
}

void MarkdownImagePager::publish() {
  if (changed) changed();
}

}  // namespace tessaril::markdown
