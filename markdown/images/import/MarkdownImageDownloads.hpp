#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "markdown/images/import/MarkdownImageImportJob.hpp"

// The background fetcher of note images. Its work is the set of job files in image folders: scans queue
// the waiting ones, and one worker thread fetches them one at a time (libcurl for network sources), stores
// them without replacing anything and records the outcome in the job file. Nobody is notified; the codec
// and the text view read the job files.
namespace tessaril::markdown {

class MarkdownImageDownloads {
 public:
  static constexpr long long kLargestDownload = 67'108'864;

  MarkdownImageDownloads() = default;
  ~MarkdownImageDownloads();  // stops the worker; a job it was fetching stays "downloading" for the next run
  MarkdownImageDownloads(const MarkdownImageDownloads&) = delete;
  MarkdownImageDownloads& operator=(const MarkdownImageDownloads&) = delete;

  static MarkdownImageDownloads& shared();

  // Local sources are taken only from inside a vault's files folder (this one is added) or from files
  // allowed in this run; job files come from the vault and may have arrived with an imported folder.
  // Queues every folder below `tree` that holds a job file.
  void resumeAll(const std::filesystem::path& tree);
  // The folders below `tree` (itself included) that hold a job file; symbolic links are not followed, and
  // folders that cannot be listed are passed over.
  static std::set<std::filesystem::path> jobFolders(const std::filesystem::path& tree);
  // Queues the folder's waiting jobs (a job left "downloading" waits again); returns at once.
  void enqueue(const std::filesystem::path& folder);
  // A files folder of an open vault: local sources below it may be copied.
  void trustFilesFolder(const std::filesystem::path& folder);
  // A file the user chose in this run (imported, dropped or picked): it may be copied as a local source.
  void allowLocalSource(const std::filesystem::path& file);
  // Blocks until no job is queued or being fetched.
  void waitUntilIdle();

  struct Outcome {
    std::optional<std::string> error;  // none: stored
    bool stopped = false;              // the worker was asked to stop; nothing is recorded
  };
  // Obtains the bytes of one job and stores them at `destination`; never throws.
  Outcome fetch(const MarkdownImageImportJob& job, const std::filesystem::path& jobFile,
                const std::filesystem::path& destination, const std::filesystem::path& folder,
                std::stop_token stop) const;

  static constexpr const char* kLocationChanged = "The image location changed. Reopen the document to resume.";
  static constexpr const char* kSVGNotRendered = "The SVG image could not be rendered.";
  static std::string transferFailed(int code);

 private:
  void run(std::stop_token stop);
  void process(const std::filesystem::path& jobFile, std::stop_token stop);
  bool localSourceAllowed(const std::filesystem::path& resolved) const;
  // Adds the path with every symbolic link resolved; nothing for a path that does not exist.
  void remember(std::set<std::filesystem::path>& paths, const std::filesystem::path& path);

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::deque<std::filesystem::path> pending_;
  std::set<std::filesystem::path> known_;
  std::set<std::filesystem::path> trustedFolders_;
  std::set<std::filesystem::path> allowedSources_;
  bool busy_ = false;
  std::jthread worker_;
};

}  // namespace tessaril::markdown
