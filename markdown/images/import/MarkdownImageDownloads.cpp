/*
 * Carries out the image jobs that lie as files in image folders, one after another on a single
 * worker thread. enqueue lists a folder, queues its unfinished jobs and starts the thread when
 * first needed; run takes them out, and process loads each, lets fetch get and store the picture
 * and writes the outcome back to the job file. One mutex guards the queue, the known job files,
 * the busy flag and the permitted local sources; run lets go of it while a job is carried out. A
 * job cut short by a stop stays unfinished on disk, so a later enqueue takes it up again.
 */
#include "markdown/images/import/MarkdownImageDownloads.hpp"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "markdown/images/MarkdownSVGPreview.hpp"
#include "markdown/images/import/MarkdownImageStorage.hpp"
#include "platform/Uuid.hpp"
#include "vault/files/ManagedFileNaming.hpp"

namespace tessaril::markdown {

namespace fs = std::filesystem;
using Phase = MarkdownImageImportJob::Phase;

namespace {

constexpr const char* kProtocols = "http,https,ftp,ftps,sftp";
constexpr long kConnectTimeoutSeconds = 15;
constexpr long kTransferTimeoutSeconds = 90;
// Limits when the second try may start, not when it ends: a first try that times out after about
// 90 s is still repeated, as 90 + 1 < 100.
constexpr auto kRetryWindow = std::chrono::seconds(100);

// Looks at the entry itself, so a link whose target is gone still counts as present.
bool entryExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Accepts a single name, so that folder / name is a direct entry of the folder. The test for a
// leading dot refuses "." and ".." along with hidden names, and needs the test for an empty name
// before it.
bool isSafeFilename(const std::string& name) {
  return !name.empty() && name.front() != '.' && name.find('\\') == std::string::npos && name.size() <= 255 &&
         name.find('/') == std::string::npos && fs::path(name).filename().string() == name;
}

// The slash matters: without it /notes/a.files2/x would count as inside /notes/a.files. The
// comparison is purely textual, so both paths have to be resolved beforehand.
bool isInside(const fs::path& file, const fs::path& folder) {
  const std::string prefix = folder.string() + "/";
  return file.string().rfind(prefix, 0) == 0;
}

// State that curl hands back to the two callbacks as a plain pointer; it has to outlive the
// transfer.
struct Transfer {
  int fd = -1;
  long long written = 0;
  bool tooLarge = false;
  std::stop_token stop;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // A return value other than this length makes curl end the transfer with an error.
  const size_t length = size * count;
  // Without a Content-Length curl cannot enforce its size limit itself.
  if (transfer->written + static_cast<long long>(length) > MarkdownImageDownloads::kLargestDownload) {
    // To curl this looks like any failed write; the flag lets download report the size as the
    // reason.
    transfer->tooLarge = true;
    return 0;
  }
  size_t done = 0;
  while (done < length) {
    // write may take just a part of the data or be interrupted by a signal, so it is repeated
    // until the whole block is stored.
    const ssize_t n = ::write(transfer->fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    done += size_t(n);
  }
  transfer->written += static_cast<long long>(length);
  return length;
}

// A value other than 0 aborts the transfer. curl also calls this while no data arrives, so a stop
// does not have to wait for the server.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// Failures that may pass by themselves: a timeout, or a status that speaks of overload or a
// passing server fault. A 404, for one, is final.
bool isTransient(CURL* curl, CURLcode code) {
  if (code == CURLE_OPERATION_TIMEDOUT) return true;
  if (code != CURLE_HTTP_RETURNED_ERROR) return false;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Holds bytes on success, error on failure, and neither when the transfer was stopped.
struct Downloaded {
  std::optional<QByteArray> bytes;
  std::optional<std::string> error;
  bool stopped = false;
};

// One transfer into a 0600 temporary file, with one retry of a transient failure inside the retry window.
Downloaded download(const std::string& url, std::stop_token stop) {
  // A local static is initialised once even when threads race for it, which curl_global_init
  // needs.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return {std::nullopt, MarkdownImageDownloads::transferFailed(CURLE_FAILED_INIT), false};
  const fs::path temporary = fs::path(QDir::tempPath().toStdString()) /
                             ("tessaril-image-" + platform::randomUUIDUppercase());
  Transfer transfer;
  transfer.stop = stop;
  // O_EXCL makes the call fail when the name is already taken, so no existing file or link is
  // opened.
  transfer.fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (transfer.fd < 0) return {std::nullopt, std::error_code(errno, std::generic_category()).message(), false};
  // Closes and removes the temporary file on each return below. It is declared after the check of
  // the descriptor, so it only ever sees an open one.
  struct Cleanup {
    Transfer& transfer;
    const fs::path& path;
    ~Cleanup() {
      ::close(transfer.fd);
      ::unlink(path.c_str());
    }
  } cleanup{transfer, temporary};

  CURL* curl = curl_easy_init();
  if (!curl) return {std::nullopt, MarkdownImageDownloads::transferFailed(CURLE_FAILED_INIT), false};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // Without this the body of an error page would arrive as if it were the picture.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
  // Refuses a file whose announced size is too large before its body is fetched; writeBody covers
  // sizes that are not announced.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(MarkdownImageDownloads::kLargestDownload));
  // Set for redirects as well, so a server cannot lead the transfer to a file: address or another
  // scheme outside the list.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  // Timeouts must not use signals here, since the transfer runs on a worker thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // curl calls the progress function only when progress is switched on.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  const auto started = std::chrono::steady_clock::now();
  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK && !transfer.tooLarge && !stop.stop_requested() && isTransient(curl, code) &&
      std::chrono::steady_clock::now() - started + std::chrono::seconds(1) < kRetryWindow) {
    std::mutex mutex;
    std::condition_variable_any pause;
    std::unique_lock lock(mutex);
    // The condition is always false, so the pause ends after one second or as soon as a stop is
    // requested.
    pause.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    // The first try may have stored a part of the body. The file is emptied and rewound and the
    // count set back, or the second body would follow the first. If that fails, the first error
    // stands.
    if (!stop.stop_requested() && ::ftruncate(transfer.fd, 0) == 0 && ::lseek(transfer.fd, 0, SEEK_SET) == 0) {
      transfer.written = 0;
      code = curl_easy_perform(curl);
    }
  }
  curl_easy_cleanup(curl);
  // Asked before the result code, because an aborted transfer reports an error that is none of the
  // job's.
  if (stop.stop_requested()) return {std::nullopt, std::nullopt, true};
  if (transfer.tooLarge) code = CURLE_FILESIZE_EXCEEDED;
  if (code != CURLE_OK) return {std::nullopt, MarkdownImageDownloads::transferFailed(int(code)), false};

  QFile file(QString::fromStdString(temporary.string()));
  if (!file.open(QIODevice::ReadOnly)) return {std::nullopt, file.errorString().toStdString(), false};
  return {file.readAll(), std::nullopt, false};
}

}  // namespace

std::string MarkdownImageDownloads::transferFailed(int code) {
  return "Transfer failed (code " + std::to_string(code) +
         "). The server may require authentication, or this protocol may be unavailable.";
}

MarkdownImageDownloads& MarkdownImageDownloads::shared() {
  // Made on first use and destroyed at program end, which stops the worker.
  static MarkdownImageDownloads downloads;
  return downloads;
}

// Joins here, before the members the thread uses are destroyed. The stop request also aborts a
// running transfer through progress.
MarkdownImageDownloads::~MarkdownImageDownloads() {
  if (worker_.joinable()) {
    worker_.request_stop();
    wake_.notify_all();
    worker_.join();
  }
}

// Stores the resolved path, because fetch compares resolved paths; one that cannot be resolved is
// left out. The disk is asked before the lock is taken.
void MarkdownImageDownloads::remember(std::set<fs::path>& paths, const fs::path& path) {
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  if (error) return;
  std::lock_guard lock(mutex_);
  paths.insert(resolved);
}

void MarkdownImageDownloads::trustFilesFolder(const fs::path& folder) { remember(trustedFolders_, folder); }

void MarkdownImageDownloads::allowLocalSource(const fs::path& file) { remember(allowedSources_, file); }

// Expects a canonical path: a link or ".." left in it would make the comparison meaningless.
bool MarkdownImageDownloads::localSourceAllowed(const fs::path& resolved) const {
  std::lock_guard lock(mutex_);
  if (allowedSources_.contains(resolved)) return true;
  for (const fs::path& folder : trustedFolders_)
    if (isInside(resolved, folder)) return true;
  return false;
}

// A set, so a folder with many job files is returned once.
std::set<fs::path> MarkdownImageDownloads::jobFolders(const fs::path& tree) {
  std::set<fs::path> folders;
  // Folder by folder, one open at a time: a folder that cannot be listed, or whose listing breaks off, is
  // left there and the walk goes on with the rest of the tree.
  std::deque<fs::path> waiting{tree};
  while (!waiting.empty()) {
    const fs::path folder = std::move(waiting.front());
    waiting.pop_front();
    std::error_code error;
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
      std::error_code linkError;
      const fs::file_status status = it->symlink_status(linkError);
      // A link is not followed; an entry whose link flag cannot be read counts as no link.
      if (!linkError && fs::is_symlink(status)) continue;
      const fs::path& path = it->path();
      if (MarkdownImageImportJob::isJobFileName(path.filename().string())) folders.insert(path.parent_path());
      std::error_code typeError;
      if (linkError ? it->is_directory(typeError) : fs::is_directory(status)) waiting.push_back(path);
    }
  }
  return folders;
}

void MarkdownImageDownloads::resumeAll(const fs::path& tree) {
  // Comes before the first enqueue, which may start the worker at once; jobs with sources inside
  // the tree would otherwise be refused.
  trustFilesFolder(tree);
  for (const fs::path& folder : jobFolders(tree)) enqueue(folder);
}

void MarkdownImageDownloads::enqueue(const fs::path& folder) {
  std::error_code error;
  // Resolved, so that one job file has one spelling in known_ however the folder was named.
  const fs::path resolved = fs::canonical(folder, error);
  if (error) return;
  std::vector<fs::path> jobFiles;
  for (fs::directory_iterator it(resolved, error); !error && it != fs::directory_iterator(); it.increment(error))
    if (MarkdownImageImportJob::isJobFileName(it->path().filename().string())) jobFiles.push_back(it->path());
  if (error) return;

  std::lock_guard lock(mutex_);
  for (const fs::path& jobFile : jobFiles) {
    // Queued or running already. The entry is removed once the job is done, so the file can be
    // queued again later.
    if (known_.contains(jobFile)) continue;
    auto job = MarkdownImageImportJob::load(jobFile);
    if (!job || !isSafeFilename(job->filename)) continue;
    if (job->phase == Phase::complete || job->phase == Phase::failed) continue;
    // Also resets a job left as downloading by a run that was stopped.
    job->phase = Phase::waiting;
    job->error.reset();
    try {
      job->save(resolved);
    } catch (const std::exception&) {
      // queued all the same; the drain reads the listed file
    }
    known_.insert(jobFile);
    pending_.push_back(jobFile);
  }
  if (pending_.empty()) return;
  // Started with the first job and then kept; the lock held here prevents a second thread.
  if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
  wake_.notify_all();
}

void MarkdownImageDownloads::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: the job being carried out has already been taken from it.
  idle_.wait(lock, [this] { return pending_.empty() && !busy_; });
}

void MarkdownImageDownloads::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!wake_.wait(lock, stop, [this] { return !pending_.empty(); })) break;
    const fs::path jobFile = pending_.front();
    pending_.pop_front();
    // Set under the same lock as the removal, so waitUntilIdle cannot see an empty queue and an
    // idle worker in between.
    busy_ = true;
    lock.unlock();
    process(jobFile, stop);
    lock.lock();
    known_.erase(jobFile);
    busy_ = false;
    if (pending_.empty()) idle_.notify_all();
  }
  busy_ = false;
  idle_.notify_all();
}

void MarkdownImageDownloads::process(const fs::path& jobFile, std::stop_token stop) {
  // Loaded anew, as the file may have changed or gone since it was queued.
  auto job = MarkdownImageImportJob::load(jobFile);
  if (!job) return;
  if (!QUrl(QString::fromStdString(job->source), QUrl::StrictMode).isValid() &&
      job->source.rfind("data:", 0) != 0)
    return;  // stays waiting on disk
  const fs::path folder = jobFile.parent_path();
  const fs::path destination = folder / job->filename;
  // The job file has to be the one that belongs to its picture's name, so a renamed job file is
  // ignored.
  if (MarkdownImageImportJob::manifestURL(destination) != jobFile) return;
  job->phase = Phase::downloading;
  try {
    job->save(folder);
  } catch (const std::exception&) {
  }
  const Outcome outcome = fetch(*job, jobFile, destination, folder, stop);
  // After a stop the phase on disk stays unfinished for the next enqueue. If the job file was
  // removed meanwhile, saving would bring it back.
  if (outcome.stopped || !entryExists(jobFile)) return;
  job->phase = outcome.error ? Phase::failed : Phase::complete;
  job->error = outcome.error;
  try {
    job->save(folder);
  } catch (const std::exception&) {
  }
}

// Gets the bytes from a local file, from the location itself or over the network, then stores them
// through one common path. An Outcome without an error means success.
MarkdownImageDownloads::Outcome MarkdownImageDownloads::fetch(const MarkdownImageImportJob& job,
                                                              const fs::path& jobFile, const fs::path& destination,
                                                              const fs::path& folder, std::stop_token stop) const {
  QByteArray bytes;
  const QUrl url(QString::fromStdString(job.source));
  if (url.isLocalFile()) {
    // The source of a job file is outside input: follow it only to a file of the vault or one the user
    // chose in this run, after resolving every symbolic link.
    std::error_code error;
    // The resolved path is used for the check and for the read, so a link cannot pass as one file
    // and be read as another.
    const fs::path resolved = fs::canonical(url.toLocalFile().toStdString(), error);
    if (error) return {error.message()};
    if (!localSourceAllowed(resolved)) return {std::error_code(EACCES, std::generic_category()).message()};
    const auto status = fs::status(resolved, error);
    if (error) return {error.message()};
    // Only a regular file tells its size; any other file is read all the same, and the cap is kept while
    // reading, so a file that grows or never ends is refused too.
    if (status.type() == fs::file_type::regular) {
      const auto size = fs::file_size(resolved, error);
      if (error) return {error.message()};
      if (size > std::uintmax_t(kLargestDownload)) return {MarkdownImageImport::ImportError().what()};
    }
    QFile file(QString::fromStdString(resolved.string()));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return {file.errorString().toStdString()};
    while (bytes.size() <= kLargestDownload) {
      // Asks for at most 1 MiB at a time and one byte more than the cap in total; that byte is
      // enough to tell that the file is too large.
      const QByteArray chunk = file.read(std::min<qint64>(kLargestDownload + 1 - bytes.size(), 1 << 20));
      if (chunk.isEmpty()) break;
      bytes.append(chunk);
    }
    if (file.error() != QFileDevice::NoError) return {file.errorString().toStdString()};
    if (bytes.size() > kLargestDownload) return {MarkdownImageImport::ImportError().what()};
  } else if (url.scheme() == u"data" || job.source.rfind("data:", 0) == 0) {
    try {
      bytes = MarkdownImageImport::dataURLContents(job.source);
    } catch (const std::exception& error) {
      return {error.what()};
    }
  } else {
    Downloaded downloaded = download(job.source, stop);
    if (downloaded.stopped) return {std::nullopt, true};
    if (downloaded.error) return {downloaded.error};
    bytes = std::move(*downloaded.bytes);
  }

  // The transfer may have taken long: the job may have been removed, a file of that name may have
  // appeared, or the folder may have been replaced by a link. Each of these ends the job without
  // writing.
  if (!entryExists(jobFile)) return {kLocationChanged};
  try {
    if (ManagedFileNaming::existingEntry(destination.filename().string(), folder)) return {kLocationChanged};
  } catch (const fs::filesystem_error& error) {
    return {error.code().message()};
  }
  std::error_code error;
  const auto status = fs::symlink_status(folder, error);
  if (error || status.type() != fs::file_type::directory) return {kLocationChanged};
  try {
    // An SVG that is to become PNG is rendered first and its PNG bytes are stored; without
    // conversion the SVG is written as it is.
    if (job.convertToPNG && MarkdownImageImport::isSVG(bytes)) {
      const auto png = MarkdownSVGPreview::pngData(bytes);
      if (!png) return {kSVGNotRendered};
      MarkdownImageImport::writeImage(*png, destination, true);
    } else {
      MarkdownImageImport::writeImage(bytes, destination, job.convertToPNG);
    }
  } catch (const fs::filesystem_error& failure) {
    return {failure.code().message()};
  } catch (const std::exception& failure) {
    return {failure.what()};
  }
  return {};
}

}  // namespace tessaril::markdown
