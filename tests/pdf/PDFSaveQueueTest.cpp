// The save queue on real files: coalescing, refusals that leave the file byte-identical, retries, flushes and
// what a rewrite keeps (mode, user attributes).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QTest>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <QProcess>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "pdf/PDFAnnotationFile.hpp"
#include "pdf/PDFMarkupDocument.hpp"
#include "pdf/PDFMarkupFactory.hpp"
#include "pdf/PDFMarkupPersistence.hpp"
#include "platform/Clock.hpp"
#include "tests/pdf/PDFFixtures.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::pdf {
namespace {

using namespace test;
using namespace std::chrono_literals;

// An addition record for a phrase of the fixture's first page.
PDFMarkupMutation addition(const QString& path, const QString& phrase, PDFMarkupColor color = PDFMarkupColor::yellow) {
    auto document = PDFMarkupDocument::load(path);
    const auto selection = select(*document, 0, phrase);
    const auto geometry = PDFMarkupAnnotationFactory::lineRects(selection[0].ranges[0], document->text(0),
                                                                PDFMarkupTool::highlight, PDFUnderlineStyle::straight);
    PDFMarkupMutation m;
    m.pageIndex = 0;
    m.tool = PDFMarkupTool::highlight;
    m.color = color;
    m.bounds = geometry->bounds;
    m.rects = geometry->lineRects;
    m.name = PDFMarkupAnnotationFactory::freshMarkupName();
    return m;
}

// Watches a folder through inotify: files renamed into it and files created in it, by name.
class FolderWatch {
public:
    explicit FolderWatch(const std::filesystem::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CREATE);
    }
    ~FolderWatch() { ::close(fd_); }
    // Reads what has arrived; with a wait, blocks up to that long for the first event.
    void read(int waitMilliseconds = 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMilliseconds) <= 0) return;
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                const std::string name = event->len ? event->name : "";
                if (event->mask & IN_MOVED_TO) renamedInto.push_back(name);
                if (event->mask & IN_CREATE) created.push_back(name);
                at += sizeof(inotify_event) + event->len;
            }
        }
    }
    int renamesOnto(const std::string& name) const { return static_cast<int>(std::count(renamedInto.begin(), renamedInto.end(), name)); }
    std::vector<std::string> renamedInto, created;

private:
    int fd_;
};

struct QueueFixture {
    tessaril::test::TempDir dir{"pdf-queue"};
    platform::FakeClock clock;
    PDFMarkupPersistence queue{clock};
    int errors = 0;
    QString path;
    QueueFixture() { path = writeTextPDF(dir.path() / "doc.pdf"); }
    PDFMarkupPersistence::Callback onError() {
        return [this] { ++errors; };
    }
    // Flushes and returns the completion's answer.
    std::pair<bool, QStringList> flush() {
        std::optional<std::pair<bool, QStringList>> result;
        queue.flushPendingSaves([&](bool ok, QStringList failed) { result = {ok, failed}; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 30000));
        return result.value_or(std::pair<bool, QStringList>{false, {}});
    }
    // Lets the delayed save of a burst run: moves the clock and waits for the write.
    void advanceAndWaitForWrites(std::chrono::milliseconds step, int writes) {
        clock.advance(step);
        EXPECT_TRUE(QTest::qWaitFor([&] { return queue.completedWrites() >= writes; }, 30000));
        queue.waitUntilIdle();
    }
};

TEST(PDFSaveQueue, ABurstBecomesOneWrite) {
    QueueFixture f;
    FolderWatch watch(f.dir.path());
    f.queue.enqueue({addition(f.path, "quick")}, f.path, f.onError());
    f.queue.waitUntilIdle();
    f.clock.advance(50ms);
    f.queue.enqueue({addition(f.path, "lazy")}, f.path, f.onError());
    f.queue.waitUntilIdle();
    EXPECT_EQ(f.queue.completedWrites(), 0);
    // 150 ms after the first change (not restarted by the second) both are written in one rename.
    f.advanceAndWaitForWrites(100ms, 1);
    EXPECT_EQ(f.queue.completedWrites(), 1);
    watch.read();
    EXPECT_EQ(watch.renamesOnto("doc.pdf"), 1);
    EXPECT_EQ(fileAnnotations(f.path).size(), 2u);
    EXPECT_FALSE(f.queue.hasPendingChanges(f.path));
    EXPECT_EQ(f.errors, 0);
    // Two files, two writes.
    const QString other = writeTextPDF(f.dir.path() / "other.pdf");
    f.queue.enqueue({addition(f.path, "dog")}, f.path, f.onError());
    f.queue.enqueue({addition(other, "dog")}, other, f.onError());
    f.queue.waitUntilIdle();
    f.advanceAndWaitForWrites(150ms, 3);
    EXPECT_EQ(f.queue.completedWrites(), 3);
}

// A change that comes after a save took its file's batch starts a batch of its own with its own 150 ms; and
// after a failed save, the next change alone schedules a save again, which writes the kept changes and the new
// one together.
TEST(PDFSaveQueue, AChangeAfterASaveOrAFailureSchedulesItsOwnSave) {
    QueueFixture f;
    f.queue.enqueue({addition(f.path, "quick")}, f.path, f.onError());
    f.queue.waitUntilIdle();
    f.advanceAndWaitForWrites(150ms, 1);
    f.queue.enqueue({addition(f.path, "lazy")}, f.path, f.onError());
    f.queue.waitUntilIdle();
    f.clock.advance(100ms);
    f.queue.waitUntilIdle();
    EXPECT_EQ(f.queue.completedWrites(), 1);
    EXPECT_TRUE(f.queue.hasPendingChanges(f.path));
    f.advanceAndWaitForWrites(50ms, 2);
    EXPECT_EQ(fileAnnotations(f.path).size(), 2u);
    // A read-only file: the delayed save fails and keeps its change, with nothing scheduled after it.
    ::chmod(QFile::encodeName(f.path).constData(), 0444);
    f.queue.enqueue({addition(f.path, "dog")}, f.path, f.onError());
    f.queue.waitUntilIdle();
    f.clock.advance(150ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.errors == 1; }, 30000));
    EXPECT_TRUE(f.queue.hasPendingChanges(f.path));
    EXPECT_EQ(fileAnnotations(f.path).size(), 2u);
    // Writable again, one more change writes both in one save.
    ::chmod(QFile::encodeName(f.path).constData(), 0644);
    f.queue.enqueue({addition(f.path, "brown")}, f.path, f.onError());
    f.queue.waitUntilIdle();
    f.advanceAndWaitForWrites(150ms, 3);
    EXPECT_EQ(f.queue.completedWrites(), 3);
    EXPECT_EQ(fileAnnotations(f.path).size(), 4u);
    EXPECT_FALSE(f.queue.hasPendingChanges(f.path));
    EXPECT_EQ(f.errors, 1);
}

TEST(PDFSaveQueue, RefusedFilesStayByteIdenticalUntilTheCauseIsGone) {
    struct Case {
        const char* name;
        std::function<void(const QString&)> spoil;
        std::function<void(const QString&)> mend;  // none: the cause stays
    };
    const std::vector<Case> cases = {
        {"read-only", [](const QString& p) { ::chmod(QFile::encodeName(p).constData(), 0444); },
         [](const QString& p) { ::chmod(QFile::encodeName(p).constData(), 0644); }},
        {"signed",
         [](const QString& p) {
             editWithQPDF(p, [](QPDF& pdf) {
                 auto field = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /FT /Sig /T (Signature1) /V << /Type /Sig >> >>"));
                 auto form = QPDFObjectHandle::parse("<< /SigFlags 3 /Fields [ ] >>");
                 form.getKey("/Fields").appendItem(field);
                 pdf.getRoot().replaceKey("/AcroForm", form);
             });
         },
         {}},
        {"annotation-locked",
         [](const QString& p) {
             run("qpdf", {p, "--encrypt", "", "owner", "256", "--annotate=n", "--", p + ".locked"});
             QFile::remove(p);
             QFile::rename(p + ".locked", p);
         },
         {}},
        {"password",
         [](const QString& p) {
             run("qpdf", {p, "--encrypt", "user", "owner", "256", "--", p + ".locked"});
             QFile::remove(p);
             QFile::rename(p + ".locked", p);
         },
         {}},
        {"damaged",
         [](const QString& p) {
             QFile file(p);
             file.open(QIODevice::ReadOnly);
             QByteArray bytes = file.readAll();
             file.close();
             const int at = bytes.lastIndexOf("startxref");
             bytes.replace(at, bytes.size() - at, "startxref\n999999\n%%EOF\n");
             file.open(QIODevice::WriteOnly | QIODevice::Truncate);
             file.write(bytes);
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFixture f;
        const auto first = addition(f.path, "quick");
        c.spoil(f.path);
        const QByteArray before = sha256(f.path);
        const unsigned mode = fileMode(f.path);
        f.queue.enqueue({first}, f.path, f.onError());
        const auto [ok, failed] = f.flush();
        EXPECT_FALSE(ok);
        EXPECT_EQ(failed, QStringList{f.path});
        EXPECT_TRUE(QTest::qWaitFor([&] { return f.errors == 1; }, 10000));
        EXPECT_EQ(sha256(f.path), before);
        EXPECT_EQ(fileMode(f.path), mode);
        EXPECT_TRUE(f.queue.hasPendingChanges(f.path));
        EXPECT_TRUE(QDir(QString::fromStdString(f.dir.path().string())).entryList({".tessaril-*"}, QDir::Hidden | QDir::Files).isEmpty());
        if (!c.mend) continue;
        // With the cause gone one more mark writes both: the failed batch is replayed first.
        c.mend(f.path);
        const QString pristine = writeTextPDF(f.dir.path() / "pristine.pdf");
        f.queue.enqueue({addition(pristine, "lazy")}, f.path, f.onError());
        EXPECT_TRUE(f.flush().first);
        EXPECT_EQ(fileAnnotations(f.path).size(), 2u);
        EXPECT_EQ(fileMode(f.path), 0644u);
    }
}

TEST(PDFSaveQueue, FlushTriesEveryFileAndFailsWhileACauseRemains) {
    QueueFixture f;
    const QString gone = writeTextPDF(f.dir.path() / "gone.pdf");
    f.queue.enqueue({addition(gone, "quick")}, gone, f.onError());
    f.queue.enqueue({addition(f.path, "quick")}, f.path, f.onError());
    QFile::remove(gone);
    auto [ok, failed] = f.flush();
    EXPECT_FALSE(ok);
    EXPECT_EQ(failed, QStringList{gone});
    EXPECT_EQ(fileAnnotations(f.path).size(), 1u);  // the good file was still written
    // A gone file fails every flush (and so every quit) while it is gone, keeping its mark…
    EXPECT_FALSE(f.flush().first);
    EXPECT_TRUE(f.queue.hasPendingChanges(gone));
    // …and once it is back the kept mark is written.
    writeTextPDF(f.dir.path() / "gone.pdf");
    EXPECT_TRUE(f.flush().first);
    EXPECT_EQ(fileAnnotations(gone).size(), 1u);
    // Nothing pending: true.
    EXPECT_TRUE(f.flush().first);
}

// A batch keeps the callback that came with its first change: when its save fails, the editor that made that
// change hears of it, and a later caller's callback for the same file is not run.
TEST(PDFSaveQueue, AFailedBatchTellsTheCallbackOfItsFirstChange) {
    QueueFixture f;
    int later = 0;
    f.queue.enqueue({addition(f.path, "quick")}, f.path, f.onError());
    f.queue.enqueue({addition(f.path, "lazy")}, f.path, [&later] { ++later; });
    QFile::remove(f.path);
    EXPECT_FALSE(f.flush().first);
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.errors == 1; }, 30000));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(f.errors, 1);
    EXPECT_EQ(later, 0);
}

TEST(PDFSaveQueue, ARemovalTheFileNoLongerHoldsFailsTheSaveAndKeepsTheBatch) {
    QueueFixture f;
    const QByteArray original = sha256(f.path);
    PDFMarkupMutation removal = addition(f.path, "quick");
    removal.removesAnnotation = true;  // the file has no such highlight
    f.queue.enqueue({removal, addition(f.path, "lazy")}, f.path, f.onError());
    EXPECT_FALSE(f.flush().first);
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.errors == 1; }, 30000));
    EXPECT_EQ(sha256(f.path), original);  // nothing written, not even the addition
    EXPECT_TRUE(f.queue.hasPendingChanges(f.path));
    // Every later save replays the failed removal first and fails again while the cause remains.
    f.queue.enqueue({addition(f.path, "dog")}, f.path, f.onError());
    EXPECT_FALSE(f.flush().first);
    EXPECT_EQ(sha256(f.path), original);
}

TEST(PDFSaveQueue, RemovalsMatchByNameOrByKindPlaceAndColour) {
    QueueFixture f;
    PDFMarkupMutation yellow = addition(f.path, "quick");
    f.queue.enqueue({yellow}, f.path, f.onError());
    ASSERT_TRUE(f.flush().first);
    struct Case {
        const char* name;
        std::function<void(PDFMarkupMutation&)> change;
        bool removes;
    };
    const std::vector<Case> cases = {
        {"other colour, no name", [](auto& m) { m.name.reset(); m.color = PDFMarkupColor::blue; }, false},
        {"other colour, same name", [](auto& m) { m.color = PDFMarkupColor::blue; }, true},
        {"squiggly at the same place", [](auto& m) { m.name.reset(); m.tool = PDFMarkupTool::underline; m.underlineStyle = PDFUnderlineStyle::squiggly; }, false},
        {"bounds 2.5 off, lines elsewhere", [](auto& m) { m.name.reset(); m.bounds.adjust(2.5, 2.5, 5, 5); m.rects = {QRectF(0, 0, 5, 5)}; }, true},
        {"bounds 2.6 off, lines elsewhere", [](auto& m) { m.name.reset(); m.bounds.translate(2.6, 0); m.rects = {QRectF(0, 0, 5, 5)}; }, false},
        {"same lines, no name", [](auto& m) { m.name.reset(); }, true},
    };
    const QByteArray original = sha256(f.path);
    const QString copy = QString::fromStdString((f.dir.path() / "copy.pdf").string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(copy);
        ASSERT_TRUE(QFile::copy(f.path, copy));
        PDFMarkupMutation removal = yellow;
        removal.bounds = fileAnnotations(copy)[0].bounds;  // as the file stores it (four decimals)
        removal.removesAnnotation = true;
        c.change(removal);
        // A removal that matches nothing fails and leaves the copy as it was.
        EXPECT_EQ(rewritePDFWithChanges(copy, {removal}), c.removes);
        EXPECT_EQ(fileAnnotations(copy).size(), c.removes ? 0u : 1u);
    }
    EXPECT_EQ(sha256(f.path), original);
}

// The two underline styles do not stand in for each other when a removal is matched by kind and place: a
// straight underline's removal leaves a squiggly one at the same words, and the reverse, unless the names match.
TEST(PDFSaveQueue, UnderlineRemovalsKeepToTheirStyleUnlessTheNamesMatch) {
    struct Case {
        PDFUnderlineStyle stored;
        PDFUnderlineStyle removed;
        bool sameName;
        bool removes;
    };
    const PDFUnderlineStyle straight = PDFUnderlineStyle::straight, squiggly = PDFUnderlineStyle::squiggly;
    const std::vector<Case> cases = {
        {straight, squiggly, false, false}, {squiggly, straight, false, false}, {straight, squiggly, true, true},
        {squiggly, straight, true, true},   {straight, straight, false, true},  {squiggly, squiggly, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stored " << static_cast<int>(c.stored) << ", removed " << static_cast<int>(c.removed)
                                        << (c.sameName ? ", same name" : ", no name"));
        QueueFixture f;
        PDFMarkupMutation stored = addition(f.path, "quick");
        stored.tool = PDFMarkupTool::underline;
        stored.underlineStyle = c.stored;
        f.queue.enqueue({stored}, f.path, f.onError());
        ASSERT_TRUE(f.flush().first);
        ASSERT_EQ(fileAnnotations(f.path).size(), 1u);
        PDFMarkupMutation removal = stored;
        removal.underlineStyle = c.removed;
        removal.removesAnnotation = true;
        if (!c.sameName) removal.name.reset();
        EXPECT_EQ(rewritePDFWithChanges(f.path, {removal}), c.removes);
        EXPECT_EQ(fileAnnotations(f.path).size(), c.removes ? 0u : 1u);
    }
}

// A change for a page the file does not have fails its save like any other cause: nothing is written, the
// batch waits and the editor hears of it. The colour refresh of a file that cannot be opened tells the editor
// too; one with nothing to refresh writes nothing and says nothing.
TEST(PDFSaveQueue, APageTheFileLacksAndAColourRefreshThatCannotOpenAreReported) {
    struct Case {
        const char* name;
        std::function<void(QueueFixture&)> act;
        int errors;
        bool pending;
    };
    const std::vector<Case> cases = {
        {"a page the file lacks",
         [](QueueFixture& f) {
             PDFMarkupMutation change = addition(f.path, "quick");
             change.pageIndex = 3;
             f.queue.enqueue({addition(f.path, "lazy"), change}, f.path, f.onError());
             EXPECT_FALSE(f.flush().first);
         },
         1, true},
        {"a colour refresh of a file that is gone",
         [](QueueFixture& f) { f.queue.saveColorRefresh(f.path + ".gone", f.onError()); }, 1, false},
        {"a colour refresh with nothing to refresh", [](QueueFixture& f) { f.queue.saveColorRefresh(f.path, f.onError()); }, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFixture f;
        const QByteArray before = sha256(f.path);
        c.act(f);
        f.queue.waitUntilIdle();
        if (c.errors > 0) EXPECT_TRUE(QTest::qWaitFor([&] { return f.errors == c.errors; }, 10000));
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(f.errors, c.errors);
        EXPECT_EQ(sha256(f.path), before);
        EXPECT_EQ(f.queue.hasPendingChanges(f.path), c.pending);
    }
}

TEST(PDFSaveQueue, ARewriteKeepsModeAndUserAttributesAndRemovesStaleParts) {
    QueueFixture f;
    const QByteArray local = QFile::encodeName(f.path);
    ::chmod(local.constData(), 0640);
    const char id[] = "0b7c8a8e-7d7c-4c1e-9d1e-2f3a4b5c6d7e";
    const bool xattrs = ::setxattr(local.constData(), "user.com.tessaril.item-id", id, sizeof id - 1, 0) == 0;
    const auto stale = f.dir.path() / ".tessaril-markup-00000000-0000-4000-8000-000000000000.part";
    std::ofstream(stale) << "left by a save that was killed";
    f.queue.enqueue({addition(f.path, "quick")}, f.path, f.onError());
    ASSERT_TRUE(f.flush().first);
    EXPECT_EQ(fileMode(f.path), 0640u);
    EXPECT_FALSE(std::filesystem::exists(stale));
    if (xattrs) {
        char value[64] = {};
        const ssize_t length = ::getxattr(local.constData(), "user.com.tessaril.item-id", value, sizeof value);
        EXPECT_EQ(std::string(value, std::max<ssize_t>(length, 0)), id);
    }
    // The original's page count and text survive.
    EXPECT_EQ(pageCountOfFile(f.path), 1);
    EXPECT_TRUE(PDFMarkupDocument::load(f.path)->text(0).text().contains("quick brown"));
}

TEST(PDFSaveQueue, ASaveKilledBeforeItsRenameLeavesTheOriginal) {
    QueueFixture f;
    // A large stream makes the copy take long enough to be killed while it is written.
    editWithQPDF(f.path, [](QPDF& pdf) {
        std::string noise(48 * 1024 * 1024, '\0');
        std::uint32_t x = 2463534242u;
        for (char& c : noise) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = static_cast<char>(x);
        }
        auto stream = QPDFObjectHandle::newStream(&pdf, noise);
        pdf.getRoot().replaceKey("/TessarilTestNoise", stream);
    });
    const QByteArray before = sha256(f.path);
    FolderWatch watch(f.dir.path());
    QProcess helper;
    helper.start(QStringLiteral(TESSARIL_PDF_SAVE_HELPER), {f.path, "quick"});
    ASSERT_TRUE(helper.waitForStarted(10000));
    bool killed = false;
    for (int i = 0; i < 600 && !killed; ++i) {
        watch.read(100);
        for (const auto& name : watch.created) {
            if (name.rfind(".tessaril-markup-", 0) == 0) {
                // A helper that has already ended has no process id; never signal pid 0 (this process group).
                if (const auto pid = static_cast<pid_t>(helper.processId()); pid > 0) ::kill(pid, SIGKILL);
                killed = true;
            }
        }
    }
    ASSERT_TRUE(killed);
    helper.waitForFinished(10000);
    EXPECT_EQ(helper.exitStatus(), QProcess::CrashExit);
    watch.read();
    EXPECT_EQ(watch.renamesOnto("doc.pdf"), 0);
    EXPECT_EQ(sha256(f.path), before);
    // The half-written copy is left beside it; the next save clears it away and writes the mark.
    EXPECT_FALSE(QDir(QString::fromStdString(f.dir.path().string())).entryList({".tessaril-markup-*.part"}, QDir::Hidden | QDir::Files).isEmpty());
    f.queue.enqueue({addition(f.path, "lazy")}, f.path, f.onError());
    EXPECT_TRUE(f.flush().first);
    EXPECT_EQ(fileAnnotations(f.path).size(), 1u);
    EXPECT_TRUE(QDir(QString::fromStdString(f.dir.path().string())).entryList({".tessaril-markup-*.part"}, QDir::Hidden | QDir::Files).isEmpty());
}

}  // namespace
}  // namespace tessaril::pdf
