#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vault/Records.hpp"

// The image picker's list of vault images, page by page with a keyset cursor (the last loaded choice).
// A new search starts a new generation; nothing of an abandoned request is ever published. Main thread.
namespace tessaril::markdown {

// The picker's scroll report: the last choice it knew of and whether the end of the loaded content is
// within 80 points of the visible area's bottom.
struct MarkdownImageViewport {
  std::optional<std::string> cursor;
  bool nearEnd = false;
  bool operator==(const MarkdownImageViewport&) const = default;
};

class MarkdownImagePager {
 public:
  using Choice = VaultMarkdownImageChoice;
  // A page, or the user message of a failure. Call on the main thread.
  struct Result {
    std::vector<Choice> page;
    std::optional<std::string> error;
  };
  using Completion = std::function<void(Result)>;
  using Loader = std::function<void(const std::string& search, const std::optional<Choice>& after, int limit,
                                    Completion done)>;

  const std::vector<Choice>& choices() const { return choices_; }
  bool loading() const { return loading_; }
  bool hasMore() const { return hasMore_; }
  const std::optional<std::string>& errorText() const { return errorText_; }
  int limit() const { return limit_; }

  // A new run for a search: clears the list and asks for the first page.
  void configure(const std::string& search, int limit, Loader loader);
  // Asks for the next page unless one is in flight, the list is complete, an error shows or no loader is set.
  void loadNextPage();
  void updateViewport(const MarkdownImageViewport& viewport);
  // Abandons the current request; its late result is dropped.
  void cancel();
  // The retry button: clears the error and asks for the page after the same cursor.
  void retry();

  // Runs after every published change.
  std::function<void()> changed;

 private:
  bool concernsLastChoice(const MarkdownImageViewport& viewport) const;
  void publish();

  std::vector<Choice> choices_;
  bool loading_ = false;
  bool hasMore_ = true;
  std::optional<std::string> errorText_;
  Loader loader_;
  std::string search_;
  int limit_ = 12;
  std::shared_ptr<int> generation_ = std::make_shared<int>(0);  // replaced on configure and cancel
  MarkdownImageViewport viewport_;
};

}  // namespace tessaril::markdown
