// The background downloader against a loopback server: job phases, curl's failures, the size cap, jobs
// removed mid-download, resuming after a restart, one image at a time and where local sources may come from.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QImage>

#include "markdown/images/import/MarkdownImageDownloads.hpp"
#include "markdown/images/import/MarkdownImageImportJob.hpp"
#include "tests/markdown/ImageTestServer.hpp"
#include "tests/markdown/NoteImagesTestSupport.hpp"

namespace tessaril::test {
namespace {

namespace fs = std::filesystem;
using markdown::MarkdownImageDownloads;
using markdown::MarkdownImageImportJob;
using Phase = MarkdownImageImportJob::Phase;

class NoteImageDownloads : public NoteImagesTest {
 protected:
  void SetUp() override {
    NoteImagesTest::SetUp();
    fs::create_directories(folder);
  }
  void addJob(const std::string& source, const std::string& filename, Phase phase = Phase::waiting,
              bool local = false) {
    MarkdownImageImportJob{source, filename, phase, {}, false, local}.save(folder);
  }
  std::optional<MarkdownImageImportJob> job(const std::string& filename) {
    return MarkdownImageImportJob::load(MarkdownImageImportJob::manifestURL(folder / filename));
  }

  fs::path folder = sandbox / "vault" / "files" / "Note.files";
  const QByteArray png = encodedImage(12, 9);
};

TEST_F(NoteImageDownloads, AWaitingJobIsDownloadingWhileFetchedAndCompleteAfter) {
  std::optional<Phase> phaseDuringRequest;
  ImageTestServer server([&](const std::string&) {
    phaseDuringRequest = job("a.png")->phase;
    return ImageTestServer::Response{200, asString(png)};
  });
  addJob(server.url("/a.png"), "a.png");
  MarkdownImageDownloads downloads;
  downloads.enqueue(folder);
  downloads.waitUntilIdle();
  EXPECT_EQ(phaseDuringRequest, Phase::downloading);
  ASSERT_EQ(job("a.png")->phase, Phase::complete) << job("a.png")->error.value_or("");
  EXPECT_FALSE(job("a.png")->error);
  EXPECT_EQ(readFile(folder / "a.png"), asString(png));
  EXPECT_TRUE(temporaryFiles().empty());

  // Complete jobs are left alone by later scans.
  downloads.enqueue(folder);
  downloads.waitUntilIdle();
  EXPECT_EQ(server.requests("/a.png"), 1);
}

TEST_F(NoteImageDownloads, FailedTransfersGiveCurlsCodeAndKeepNoFile) {
  ImageTestServer server([&](const std::string& path) {
    if (path == "/redirect") return ImageTestServer::Response{302, "", {{"Location", "file:///etc/hostname"}}};
    return ImageTestServer::Response{404, "not here"};
  });
  addJob(server.url("/missing.png"), "missing.png");
  addJob(server.url("/redirect"), "redirect.png");
  addJob("gopher://127.0.0.1:1/x.png", "gopher.png");  // a scheme outside the list still goes to the transfer
  MarkdownImageDownloads downloads;
  downloads.enqueue(folder);
  downloads.waitUntilIdle();
  EXPECT_EQ(job("missing.png")->phase, Phase::failed);
  EXPECT_EQ(job("missing.png")->error,
            "Transfer failed (code 22). The server may require authentication, or this protocol may be unavailable.");
  EXPECT_EQ(job("redirect.png")->phase, Phase::failed);
  EXPECT_EQ(job("redirect.png")->error, MarkdownImageDownloads::transferFailed(1));  // unsupported protocol
  EXPECT_EQ(job("gopher.png")->phase, Phase::failed);
  EXPECT_EQ(job("gopher.png")->error, MarkdownImageDownloads::transferFailed(1));
  EXPECT_FALSE(fs::exists(folder / "missing.png"));
  EXPECT_FALSE(fs::exists(folder / "redirect.png"));
  EXPECT_TRUE(temporaryFiles().empty());

  // A failed job stays failed until the retry puts it back to waiting.
  downloads.enqueue(folder);
  downloads.waitUntilIdle();
  EXPECT_EQ(server.requests("/missing.png"), 1);
  auto retried = *job("missing.png");
  retried.phase = Phase::waiting;
  retried.error.reset();
  retried.save(folder);
  downloads.enqueue(folder);
  downloads.waitUntilIdle();
  EXPECT_EQ(server.requests("/missing.png"), 2);
}

// An embedded image is decoded in place of a transfer: whole Base64 is stored, Base64 without its padding is
// malformed and fails the job with the text of a refused image.
TEST_F(NoteImageDownloads, EmbeddedImagesAreDecodedAndMalformedOnesFail) {
  const std::string encoded = png.toBase64().toStdString();
  ASSERT_EQ(encoded.back(), '=');
  std::string unpadded = encoded;
  while (unpadded.back() == '=') unpadded.pop_back();
  addJob("data:image/png;base64," + encoded, "whole.png");
  addJob("data:image/png;base64," + unpadded, "unpadded.png");
  MarkdownImageDownloads downloads;
  downloads.enqueue(folder);
  downloads.waitUntilIdle();
  EXPECT_EQ(job("whole.png")->phase, Phase::complete) << job("whole.png")->error.value_or("");
  EXPECT_EQ(readFile(folder / "whole.png"), asString(png));
  EXPECT_EQ(job("unpadded.png")->phase, Phase::failed);
  EXPECT_EQ(job("unpadded.png")->error, "The resource is missing, too large, or is not a supported image.");
  EXPECT_FALSE(fs::exists(folder / "unpadded.png"));
}

TEST_F(NoteImageDownloads, AChunkedBodyOverSixtyFourMebibytesLeavesNoFile) {
  ImageTestServer server([](const std::string&) {
    ImageTestServer::Response response;
    response.chunkedTotal = 65u << 20;
    return response;
  });
  addJob(server.url("/huge.png"), "huge.png");
  MarkdownImageDownloads downloads;
  downloads.enqueue(folder);
  downloads.waitUntilIdle();
  EXPECT_EQ(job("huge.png")->error, MarkdownImageDownloads::transferFailed(63));
  EXPECT_FALSE(fs::exists(folder / "huge.png"));
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(NoteImageDownloads, DeletingTheJobMidDownloadLeavesNothing) {
  std::promise<void> requested;
  std::promise<void> deleted;
  auto deletedFuture = deleted.get_future().share();
  ImageTestServer server([&](const std::string&) {
    ImageTestServer::Response response{200, asString(png)};
    response.beforeBody = [&, deletedFuture] {
      requested.set_value();
      deletedFuture.wait();
    };
    return response;
  });
  addJob(server.url("/slow.png"), "slow.png");
  MarkdownImageDownloads downloads;
  downloads.enqueue(folder);
  requested.get_future().wait();
  fs::remove(MarkdownImageImportJob::manifestURL(folder / "slow.png"));
  deleted.set_value();
  downloads.waitUntilIdle();
  EXPECT_EQ(entries(folder), std::vector<std::string>{});
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(NoteImageDownloads, AJobLeftDownloadingIsFetchedAfterARestart) {
  ImageTestServer server([&](const std::string&) { return ImageTestServer::Response{200, asString(png)}; });
  addJob(server.url("/left.png"), "left.png", Phase::downloading);
  // A folder of its own deeper in the tree, and one reached only through a link (not walked).
  fs::create_directories(sandbox / "vault" / "files" / "deep" / "Other.files");
  MarkdownImageImportJob{server.url("/other.png"), "other.png", Phase::waiting, {}, false, false}.save(
      sandbox / "vault" / "files" / "deep" / "Other.files");
  fs::create_directory_symlink(folder, sandbox / "vault" / "files" / "link");
  {
    MarkdownImageDownloads restarted;
    restarted.resumeAll(sandbox / "vault" / "files");
    restarted.waitUntilIdle();
  }
  EXPECT_EQ(job("left.png")->phase, Phase::complete);
  EXPECT_EQ(readFile(folder / "left.png"), asString(png));
  EXPECT_TRUE(fs::exists(sandbox / "vault" / "files" / "deep" / "Other.files" / "other.png"));
  EXPECT_EQ(server.requests("/left.png"), 1);
}

// A folder the walk of the tree cannot open is passed over, and the walk goes on with the rest. Here the
// process runs short of file descriptors deep down a branch in each image folder.
TEST_F(NoteImageDownloads, TheWalkOfTheTreeGoesOnPastAFolderItCannotOpen) {
  const fs::path files = sandbox / "vault" / "files";
  std::set<fs::path> expected;
  for (const char* name : {"A.files", "B.files", "C.files"}) {
    fs::create_directories(files / name);
    MarkdownImageImportJob{"data:image/png;base64,AA==", "a.png", Phase::complete, {}, false, false}.save(files / name);
    expected.insert(files / name);
  }
  // The highest descriptor in use now, and a limit that leaves only a few more.
  int highest = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const rlim_t limit = rlim_t(highest) + 4;
  ASSERT_LT(limit, before.rlim_cur);
  // Deeper than the descriptors left: a walk that keeps every folder on its way open runs out down there.
  for (const fs::path& folder : expected) {
    fs::path deep = folder;
    for (rlim_t level = 0; level < limit + 8; ++level) deep /= "d";
    fs::create_directories(deep);
  }
  rlimit lowered = before;
  lowered.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::set<fs::path> found = MarkdownImageDownloads::jobFolders(files);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(found, expected);
}

// The same job is recognised whichever path led to its folder.
TEST_F(NoteImageDownloads, AFolderReachedThroughALinkIsFetchedOnce) {
  std::promise<void> requested;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  std::atomic<bool> first{true};
  ImageTestServer server([&](const std::string&) {
    ImageTestServer::Response response{200, asString(png)};
    response.beforeBody = [&, releaseFuture] {
      if (!first.exchange(false)) return;  // only the first transfer is held
      requested.set_value();
      releaseFuture.wait();
    };
    return response;
  });
  addJob(server.url("/a.png"), "a.png");
  const fs::path link = sandbox / "vault" / "files" / "link";
  fs::create_directory_symlink(folder, link);
  MarkdownImageDownloads downloads;
  downloads.enqueue(link);
  requested.get_future().wait();
  downloads.enqueue(folder);  // while the first path's job is being fetched
  release.set_value();
  downloads.waitUntilIdle();
  EXPECT_EQ(server.requests("/a.png"), 1);
  EXPECT_EQ(job("a.png")->phase, Phase::complete);
  EXPECT_EQ(readFile(folder / "a.png"), asString(png));
}

TEST_F(NoteImageDownloads, ImagesAreFetchedOneAtATimeInQueueOrder) {
  std::vector<std::string> order;
  std::mutex mutex;
  ImageTestServer server([&](const std::string& path) {
    {
      std::lock_guard lock(mutex);
      order.push_back(path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // keeps each transfer open a while
    return ImageTestServer::Response{200, asString(png)};
  });
  const fs::path second = sandbox / "vault" / "files" / "Second.files";
  fs::create_directories(second);
  for (const char* name : {"1.png", "2.png", "3.png"}) addJob(server.url(std::string("/") + name), name);
  MarkdownImageImportJob{server.url("/4.png"), "4.png", Phase::waiting, {}, false, false}.save(second);
  MarkdownImageDownloads downloads;
  downloads.enqueue(folder);
  downloads.enqueue(second);
  downloads.enqueue(folder);  // queued jobs are not queued twice
  downloads.waitUntilIdle();
  EXPECT_EQ(server.totalRequests(), 4);
  EXPECT_EQ(server.mostAtOnce(), 1);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.back(), "/4.png");
}

TEST_F(NoteImageDownloads, LocalSourcesComeOnlyFromTheVaultOrFromFilesChosenInThisRun) {
  const fs::path outside = sandbox / "outside";
  fs::create_directories(outside);
  writeFile(outside / "secret.png", asString(png));
  writeFile(sandbox / "vault" / "files" / "inside.png", asString(png));
  fs::create_symlink(outside / "secret.png", sandbox / "vault" / "files" / "escape.png");
  const auto fileURL = [](const fs::path& path) { return "file://" + path.string(); };
  addJob(fileURL(outside / "secret.png"), "secret.png", Phase::waiting, true);
  addJob(fileURL(sandbox / "vault" / "files" / "escape.png"), "escape.png", Phase::waiting, true);
  addJob(fileURL(sandbox / "vault" / "files" / "inside.png"), "inside.png", Phase::waiting, true);

  MarkdownImageDownloads downloads;
  downloads.trustFilesFolder(sandbox / "vault" / "files");
  downloads.enqueue(folder);
  downloads.waitUntilIdle();
  EXPECT_EQ(job("secret.png")->phase, Phase::failed);
  EXPECT_EQ(job("escape.png")->phase, Phase::failed);
  EXPECT_FALSE(fs::exists(folder / "secret.png"));
  EXPECT_FALSE(fs::exists(folder / "escape.png"));
  EXPECT_EQ(job("inside.png")->phase, Phase::complete);

  // Once the user chose the file in this run, its job may copy it.
  downloads.allowLocalSource(outside / "secret.png");
  auto retried = *job("secret.png");
  retried.phase = Phase::waiting;
  retried.save(folder);
  downloads.enqueue(folder);
  downloads.waitUntilIdle();
  EXPECT_EQ(job("secret.png")->phase, Phase::complete);
  EXPECT_EQ(readFile(folder / "secret.png"), asString(png));
}

// A local source of exactly 64 MiB is copied; one byte more is refused before it is read.
TEST_F(NoteImageDownloads, ALocalSourceIsCopiedUpToSixtyFourMebibytes) {
  const fs::path files = sandbox / "vault" / "files";
  struct Case {
    const char* name;
    std::uintmax_t size;
    bool stored;
  };
  const std::vector<Case> cases{{"exact.png", 64u << 20, true}, {"over.png", (64u << 20) + 1, false}};
  for (const auto& testCase : cases) {
    // The picture's own bytes, then padding after its end up to the size.
    writeFile(files / (std::string("source-") + testCase.name), asString(png));
    fs::resize_file(files / (std::string("source-") + testCase.name), testCase.size);
    addJob("file://" + (files / (std::string("source-") + testCase.name)).string(), testCase.name, Phase::waiting,
           true);
  }
  MarkdownImageDownloads downloads;
  downloads.trustFilesFolder(files);
  downloads.enqueue(folder);
  downloads.waitUntilIdle();
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const auto after = job(testCase.name);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->phase, testCase.stored ? Phase::complete : Phase::failed) << after->error.value_or("");
    if (testCase.stored) {
      EXPECT_FALSE(after->error);
      EXPECT_TRUE(fs::exists(folder / testCase.name));
    } else {
      EXPECT_EQ(after->error, "The resource is missing, too large, or is not a supported image.");
      EXPECT_FALSE(fs::exists(folder / testCase.name));
    }
    fs::remove(files / (std::string("source-") + testCase.name));
  }
}

// A local file that tells no size (a pipe) is read anyway, within the same cap.
TEST_F(NoteImageDownloads, ALocalSourceOfUnknownSizeIsReadAnyway) {
  const fs::path pipe = sandbox / "vault" / "files" / "pipe.png";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream out(pipe, std::ios::binary);  // waits for the reader
    out << asString(png);
  });
  addJob("file://" + pipe.string(), "piped.png", Phase::waiting, true);
  MarkdownImageDownloads downloads;
  downloads.trustFilesFolder(sandbox / "vault" / "files");
  downloads.enqueue(folder);
  downloads.waitUntilIdle();
  // Releases the writer when nobody read the pipe.
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (reader >= 0) ::close(reader);
  EXPECT_EQ(job("piped.png")->phase, Phase::complete) << job("piped.png")->error.value_or("");
  EXPECT_EQ(readFile(folder / "piped.png"), asString(png));
}

TEST_F(NoteImageDownloads, UnsafeFileNamesAreNeverFetched) {
  ImageTestServer server([&](const std::string&) { return ImageTestServer::Response{200, asString(png)}; });
  const std::string longest(251, 'n');
  for (const std::string name : {std::string(".hidden.png"), std::string("back\\slash.png"), longest + "x.png"})
    addJob(server.url("/unsafe"), name);
  addJob(server.url("/unsafe"), "");
  // A name with a folder in it cannot be saved beside the others: its job file is written by hand.
  writeFile(MarkdownImageImportJob::manifestURL(folder / "by-hand"),
            MarkdownImageImportJob{server.url("/unsafe"), "sub/path.png", Phase::waiting, {}, false, false}
                .encoded()
                .toStdString());
  addJob(server.url("/safe"), longest + ".png");  // 255 bytes
  MarkdownImageDownloads downloads;
  downloads.enqueue(folder);
  downloads.waitUntilIdle();
  EXPECT_EQ(server.requests("/unsafe"), 0);
  EXPECT_EQ(server.requests("/safe"), 1);
}

// What changes in the folder while the bytes are on their way: a file now holding the image's name (in any letter
// case) is never replaced, and a folder swapped for a link is not written through; both fail the job with the
// location message.
TEST_F(NoteImageDownloads, AFolderChangedMidDownloadIsNeverWrittenInto) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;  // run while the server holds the body back
    const char* takenName;                        // the user's file that must stay as it is, if any
  };
  const std::vector<Case> cases{
      {"a file with the image's name", [](const fs::path& dir) { writeFile(dir / "photo.png", "mine"); }, "photo.png"},
      {"the name in other letter case", [](const fs::path& dir) { writeFile(dir / "PHOTO.png", "mine"); }, "PHOTO.png"},
      {"the folder replaced by a link",
       [](const fs::path& dir) {
         fs::rename(dir, fs::path(dir.string() + ".moved"));
         fs::create_directory_symlink(fs::path(dir.string() + ".moved"), dir);
       },
       nullptr},
  };
  int index = 0;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    const fs::path dir = sandbox / "vault" / "files" / ("Case" + std::to_string(index++) + ".files");
    fs::create_directories(dir);
    std::promise<void> requested;
    std::promise<void> changed;
    auto changedFuture = changed.get_future().share();
    ImageTestServer server([&](const std::string&) {
      ImageTestServer::Response response{200, asString(png)};
      response.beforeBody = [&, changedFuture] {
        requested.set_value();
        changedFuture.wait();
      };
      return response;
    });
    MarkdownImageImportJob{server.url("/photo.png"), "photo.png", Phase::waiting, {}, false, false}.save(dir);
    MarkdownImageDownloads downloads;
    downloads.enqueue(dir);
    requested.get_future().wait();
    testCase.change(dir);
    changed.set_value();
    downloads.waitUntilIdle();
    const fs::path real = fs::canonical(dir);
    const auto after = MarkdownImageImportJob::load(MarkdownImageImportJob::manifestURL(real / "photo.png"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->phase, Phase::failed);
    EXPECT_EQ(after->error, "The image location changed. Reopen the document to resume.");
    if (testCase.takenName) {
      EXPECT_EQ(readFile(real / testCase.takenName), "mine");
      if (std::string(testCase.takenName) != "photo.png") EXPECT_FALSE(fs::exists(real / "photo.png"));
    } else {
      EXPECT_FALSE(fs::exists(real / "photo.png"));
    }
    EXPECT_TRUE(temporaryFiles().empty());
  }
}

// A job asking for PNG whose source is SVG is stored rasterised; an SVG that gives no picture fails with its
// own message and leaves no file.
TEST_F(NoteImageDownloads, SVGSourcesAreStoredAsPNGOrFailWithTheirMessage) {
  const std::string drawing =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="6"><rect width="8" height="6" fill="red"/></svg>)";
  const std::string empty = R"(<svg xmlns="http://www.w3.org/2000/svg" width="0" height="0"></svg>)";
  ImageTestServer server([&](const std::string& path) {
    return ImageTestServer::Response{200, path == "/drawing.svg" ? drawing : empty};
  });
  MarkdownImageImportJob{server.url("/drawing.svg"), "drawing.png", Phase::waiting, {}, true, false}.save(folder);
  MarkdownImageImportJob{server.url("/empty.svg"), "empty.png", Phase::waiting, {}, true, false}.save(folder);
  MarkdownImageDownloads downloads;
  downloads.enqueue(folder);
  downloads.waitUntilIdle();
  ASSERT_EQ(job("drawing.png")->phase, Phase::complete) << job("drawing.png")->error.value_or("");
  const QImage stored(QString::fromStdString((folder / "drawing.png").string()), "PNG");
  EXPECT_EQ(stored.size(), QSize(8, 6));
  EXPECT_EQ(readFile(folder / "drawing.png").rfind("\x89PNG", 0), 0u);
  EXPECT_EQ(job("empty.png")->phase, Phase::failed);
  EXPECT_EQ(job("empty.png")->error, "The SVG image could not be rendered.");
  EXPECT_FALSE(fs::exists(folder / "empty.png"));
}

// A job file renamed by hand: the scan writes the reset job where its name belongs and the listed file is dropped
// untouched; the next scan fetches from the properly named file.
TEST_F(NoteImageDownloads, ARenamedJobFileIsDroppedUntouchedAndFetchedFromItsOwnName) {
  ImageTestServer server([&](const std::string&) { return ImageTestServer::Response{200, asString(png)}; });
  MarkdownImageImportJob{server.url("/a.png"), "a.png", Phase::downloading, "ended", false, false}.save(folder);
  const fs::path proper = MarkdownImageImportJob::manifestURL(folder / "a.png");
  const fs::path renamed = MarkdownImageImportJob::manifestURL(folder / "other.png");
  fs::rename(proper, renamed);
  const std::string renamedBytes = readFile(renamed);
  MarkdownImageDownloads downloads;
  downloads.enqueue(folder);
  downloads.waitUntilIdle();
  EXPECT_EQ(server.requests("/a.png"), 0);
  EXPECT_EQ(readFile(renamed), renamedBytes);
  EXPECT_FALSE(fs::exists(folder / "a.png"));
  ASSERT_EQ(job("a.png")->phase, Phase::waiting);
  EXPECT_FALSE(job("a.png")->error);  // waiting again, without the old reason
  downloads.enqueue(folder);
  downloads.waitUntilIdle();
  EXPECT_EQ(server.requests("/a.png"), 1);
  EXPECT_EQ(job("a.png")->phase, Phase::complete);
  EXPECT_EQ(readFile(folder / "a.png"), asString(png));
  EXPECT_EQ(readFile(renamed), renamedBytes);
}

}  // namespace
}  // namespace tessaril::test
