// Reading a PDF aloud in the app: the real speech service in its mock mode, a private sound server whose sink
// is recorded, PDFs written by Qt. The mock speaks every segment as half a second of a 440 Hz tone.
#include <gtest/gtest.h>

#include <csignal>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QPdfWriter>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/reading/PDFReadabilityCache.hpp"
#include "app/reading/PDFSpeechText.hpp"
#include "app/reading/ReadingFacet.hpp"
#include "app/reading/ReadingShellLink.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "models/DownloadCenter.hpp"
#include "models/LocalModelManifest.hpp"
#include "models/ModelSourceError.hpp"
#include "models/TrustedModelDownload.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "platform/SettingsStore.hpp"
#include "speech/reading/ReadingCueSettings.hpp"
#include "tests/app-reading/ReadingTestSupport.hpp"
#include "tests/app-reading/SoundServer.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

using Kind = speech::DocumentSpeechReaderController::State::Kind;

std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

void writePDF(const std::filesystem::path& path, const std::vector<std::vector<QString>>& pages) {
    QPdfWriter writer(QString::fromStdString(path.string()));
    writer.setResolution(72);
    QPainter painter(&writer);
    painter.setFont(QFont("DejaVu Sans", 14));
    for (std::size_t p = 0; p < pages.size(); ++p) {
        if (p > 0) writer.newPage();
        int y = 80;
        for (const auto& line : pages[p]) {
            painter.drawText(72, y, line);
            y += 24;
        }
    }
}

// One second of a soft tone as a 24 kHz 16-bit WAV, good enough as the mock's reference voice.
void writeVoice(const std::filesystem::path& path) {
    std::vector<int16_t> samples(24'000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(3000 * std::sin(i * 0.05));
    std::ofstream(path, std::ios::binary) << test::speechWAV(samples);
}

using test::waitFor;

// Audible stretch of a recording: its first and last loud samples, and the tone's frequency between.
struct Heard {
    double seconds = 0;
    double hertz = 0;
    std::size_t loudSamples = 0;
};
Heard listen(const std::vector<float>& samples) {
    Heard heard;
    std::size_t first = 0, last = 0;
    bool found = false;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) < 0.01f) continue;
        ++heard.loudSamples;
        if (!found) first = i;
        found = true;
        last = i;
    }
    if (!found) return heard;
    int crossings = 0;
    for (std::size_t i = first + 1; i <= last; ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    heard.seconds = static_cast<double>(last - first) / 24'000;
    heard.hertz = crossings / 2.0 / heard.seconds;
    return heard;
}

class ReadingFacetTest : public ::testing::Test {
protected:
    ReadingFacetTest() {
        environment_.useXdgSandbox(root_.path());
        std::filesystem::create_directories(root_ / "runtime");
        ::chmod((root_ / "runtime").c_str(), 0700);
        environment_.set("XDG_RUNTIME_DIR", (root_ / "runtime").string());
        environment_.set("TESSARIL_TTS_SERVICE_PATH", TTS_SERVICE_EXECUTABLE);
        std::filesystem::create_directories(root_ / "model");
        writeVoice(root_ / "ref.wav");
        ReadingFacet::Options options;
        options.settings = std::make_shared<platform::SettingsStore>(root_ / "settings.json");
        // Readings without cues unless a test asks for them: the tone is then all there is to hear.
        speech::saveCueSettings(*options.settings, {{"off", "off", ""}, {"off", "off", ""}});
        settings_ = options.settings;
        options.quitCoordinator = &coordinator_;
        options.modelDirectory = [folder = root_ / "model"] { return folder; };
        options.serviceArguments = {"--mock"};
        options.referenceVoice = root_ / "ref.wav";
        options.beforeReadabilityExtraction = [this] {
            const int number = ++extractions_;
            std::unique_lock lock(holdMutex_);
            holdChanged_.wait(lock, [this, number] { return !held_ || number > heldUpTo_; });
        };
        facet_ = std::make_unique<ReadingFacet>(options);
        QObject::connect(facet_.get(), &ReadingFacet::changed, [this] {
            // From the start of a reading on, each state once per change.
            const Kind kind = facet_->reader().state().kind;
            if (states_.empty() && kind != Kind::checkingModel) return;
            if (states_.empty() || states_.back() != kind) states_.push_back(kind);
        });
    }
    ~ReadingFacetTest() override {
        holdExtractions(false);
        bool done = false;
        facet_->prepareForTermination([&done] { done = true; });
        waitFor([&] { return done; }, 10'000);
        facet_.reset();
    }
    Kind kind() const { return facet_->reader().state().kind; }
    // Holds back the extractions numbered up to upTo (from 1, all by default), or lets them all go.
    void holdExtractions(bool held, int upTo = std::numeric_limits<int>::max()) {
        {
            std::lock_guard lock(holdMutex_);
            held_ = held;
            heldUpTo_ = upTo;
        }
        holdChanged_.notify_all();
    }

    // The readability checks' extractions, and a gate that holds them back.
    std::atomic<int> extractions_{0};
    std::mutex holdMutex_;
    std::condition_variable holdChanged_;
    bool held_ = false;
    int heldUpTo_ = std::numeric_limits<int>::max();
    test::TempDir root_{"reading-facet"};
    std::shared_ptr<platform::SettingsStore> settings_;
    test::ScopedEnvironment environment_;
    platform::QuitConfirmationCoordinator coordinator_;
    std::unique_ptr<ReadingFacet> facet_;
    std::vector<Kind> states_;
};

TEST_F(ReadingFacetTest, APDFIsReadToTheEndAndHeard) {
    auto* sound = test::SoundServer::shared();
    ASSERT_TRUE(sound) << "no private sound server (pulseaudio)";
    const auto pdf = root_ / "three.pdf";
    writePDF(pdf, {{"The garden needs water every morning.", "The roses bloom in June."},
                   {"Apples ripen in the autumn sun."},
                   {"Winter brings the first snow."}});
    std::vector<std::string> messages;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(facet_.get(), &ReadingFacet::changed, &listener, [&] {
        if (const auto& message = facet_->reader().message(); message && (messages.empty() || messages.back() != *message))
            messages.push_back(*message);
    });
    sound->startRecording();
    facet_->startPDFReading(QString::fromStdString(pdf.string()), 0);
    EXPECT_EQ(kind(), Kind::checkingModel);
    // The quit confirmation holds a reason while reading.
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    EXPECT_FALSE(coordinator_.entries().empty());
    ASSERT_TRUE(waitFor([&] { return facet_->currentLines().has_value(); }));
    EXPECT_EQ(facet_->currentPageIndex(), 0);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle; }));
    const auto recorded = sound->stopRecording();

    // The model folder comes from the fixture's provider, so no model state is shown between.
    EXPECT_EQ(states_, (std::vector<Kind>{Kind::checkingModel, Kind::buffering, Kind::playing, Kind::idle}));
    EXPECT_TRUE(coordinator_.entries().empty());
    EXPECT_TRUE(facet_->connected());  // the service stays up for the next reading
    // While it buffers, the reading tells how many segments are ready and the rate they will play at.
    const std::string buffering = L10n::fillPlaceholders(
        L10n::localizedString("read.service.bufferingSegments", L10n::currentLanguageCode()), {"1", "1.0"});
    EXPECT_NE(buffering.find("1.0"), std::string::npos);
    EXPECT_NE(std::find(messages.begin(), messages.end(), buffering), messages.end());
    // The reading was heard: the mock speaks each segment for 0.5 s, and joins leave no silence between them.
    const auto heard = listen(recorded);
    EXPECT_GE(heard.seconds, 0.45);
    EXPECT_NEAR(heard.hertz, 440, 10);
    EXPECT_GT(static_cast<double>(heard.loudSamples) / 24'000, heard.seconds * 0.9);
}

// The service offers speeds above 1.0 only when it keeps up, which the mock never claims; half speed is
// always offered.
TEST_F(ReadingFacetTest, AtHalfTheSpeedTheToneKeepsItsPitch) {
    auto* sound = test::SoundServer::shared();
    ASSERT_TRUE(sound);
    const auto pdf = root_ / "one.pdf";
    writePDF(pdf, {{"One line.", "Another line.", "A third line.", "And a fourth line."}});
    struct Run {
        double speed;
        Heard heard;
    };
    std::vector<Run> runs{{1.0, {}}, {0.5, {}}};
    for (auto& run : runs) {
        SCOPED_TRACE(run.speed);
        facet_->reader().selectPlaybackSpeed(run.speed);
        sound->startRecording();
        facet_->startPDFReading(QString::fromStdString(pdf.string()), 0);
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle; }));
        run.heard = listen(sound->stopRecording());
        EXPECT_NEAR(run.heard.hertz, 440, 10);
    }
    EXPECT_NEAR(runs[1].heard.seconds / runs[0].heard.seconds, 2.0, 0.2);
}

TEST_F(ReadingFacetTest, PauseHoldsThePositionAndResumeGoesOn) {
    const auto pdf = root_ / "pause.pdf";
    std::vector<QString> lines;
    for (int i = 0; i < 12; ++i) lines.push_back(QString("Line number %1 of the page.").arg(i));
    writePDF(pdf, {lines});
    facet_->startPDFReading(QString::fromStdString(pdf.string()), 0);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    facet_->togglePause();
    EXPECT_EQ(kind(), Kind::paused);
    EXPECT_EQ(facet_->reader().message(), text("已暂停"));
    EXPECT_EQ(facet_->currentAudioLevel(), 0);
    const double held = facet_->playedSecondsInSegment();
    waitFor([] { return false; }, 600);
    EXPECT_EQ(facet_->playedSecondsInSegment(), held);
    EXPECT_EQ(kind(), Kind::paused);
    facet_->togglePause();
    EXPECT_EQ(kind(), Kind::playing);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle; }));
}

TEST_F(ReadingFacetTest, APageTurnedByHandEndsTheReadingOfThatFileAndSaysSo) {
    const auto pdf = root_ / "turned.pdf";
    std::vector<QString> lines;
    for (int i = 0; i < 12; ++i) lines.push_back(QString("Line number %1 of the first page.").arg(i));
    writePDF(pdf, {lines, {"The second page waits its turn."}});
    const QString path = QString::fromStdString(pdf.string());
    facet_->startPDFReading(path, 0);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing && facet_->currentPageIndex() == 0; }));
    // The page being read, or a page of another file: the reading goes on.
    facet_->handleManualPageChange(0, path);
    facet_->handleManualPageChange(1, QString::fromStdString((root_ / "other.pdf").string()));
    EXPECT_EQ(kind(), Kind::playing);
    facet_->handleManualPageChange(1, path);
    EXPECT_EQ(kind(), Kind::idle);
    EXPECT_EQ(facet_->reader().message(), text("页面已切换，朗读已停止。"));
}

// A page shown through a crop box smaller than its media box: the letters of "At the edge" stand on the
// shown page and reach above its top, into the media box, where the line's rectangle goes on too.
void writeCroppedPDF(const std::filesystem::path& path) {
    const QByteArray content = "BT /F1 18 Tf 20 60 Td (Shown line) Tj ET\nBT /F1 18 Tf 20 142 Td (At the edge) Tj ET\n";
    const std::vector<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /CropBox [0 0 300 150] "
        "/Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "endstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    };
    QByteArray out = "%PDF-1.7\n";
    std::vector<qsizetype> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += QByteArray::number(static_cast<int>(i + 1)) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = out.size();
    out += "xref\n0 " + QByteArray::number(static_cast<int>(objects.size() + 1)) + "\n0000000000 65535 f \n";
    for (const qsizetype at : offsets) out += QByteArray::number(at).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(static_cast<int>(objects.size() + 1)) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    std::ofstream(path, std::ios::binary).write(out.constData(), out.size());
}

TEST_F(ReadingFacetTest, LinesAreCutToTheMediaBoxNotToTheShownPage) {
    const auto file = root_ / "cropped.pdf";
    writeCroppedPDF(file);
    const QString path = QString::fromStdString(file.string());
    // Read by the reading itself, and by the readability check whose text a later start reads.
    for (const bool checkedFirst : {false, true}) {
        SCOPED_TRACE(checkedFirst ? "the checked text" : "the reading's own extraction");
        std::optional<pdf::PDFSpeechSnapshot> snapshot;
        if (checkedFirst) {
            facet_->updateAvailability(path);
            ASSERT_TRUE(waitFor([&] { return facet_->readabilitySnapshot().has_value(); }));
            snapshot = facet_->readabilitySnapshot();
        } else {
            facet_->startPDFReading(path, 0);
            ASSERT_TRUE(waitFor([&] { return facet_->speechSnapshot(path).has_value(); }));
            snapshot = facet_->speechSnapshot(path);
            facet_->stopReading(true, true);
            ASSERT_TRUE(waitFor([&] { return !facet_->reader().isActive(); }));
        }
        EXPECT_EQ(snapshot->text, "At the edge\nShown line");
        ASSERT_EQ(snapshot->lines.size(), 2u);
        EXPECT_LT(snapshot->lines[0].bounds.top(), 150);
        EXPECT_GT(snapshot->lines[0].bounds.bottom(), 152);
        EXPECT_LE(snapshot->lines[0].bounds.bottom(), 300);
    }
}

// Documents are compared by their standardized paths: a page turned in the document read, however its path is
// spelled, ends the reading, and its text is offered under every spelling.
TEST_F(ReadingFacetTest, TheDocumentReadIsKnownUnderEverySpellingOfItsPath) {
    const auto pdf = root_ / "spelled.pdf";
    std::vector<QString> lines;
    for (int i = 0; i < 12; ++i) lines.push_back(QString("Line number %1 of the first page.").arg(i));
    writePDF(pdf, {lines, {"The second page waits its turn."}});
    const QString plain = QString::fromStdString(pdf.string());
    const QString dotted = QString::fromStdString((root_ / "." / "spelled.pdf").string());
    const QString doubled = QString::fromStdString(root_.path().string() + "//spelled.pdf");
    facet_->startPDFReading(dotted, 0);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    EXPECT_TRUE(facet_->speechSnapshot(plain).has_value());
    EXPECT_TRUE(facet_->speechSnapshot(doubled).has_value());
    EXPECT_TRUE(facet_->speechSnapshot("file://" + plain).has_value());
    EXPECT_FALSE(facet_->speechSnapshot(QString::fromStdString((root_ / "other.pdf").string())).has_value());
    facet_->handleManualPageChange(1, doubled);
    EXPECT_EQ(kind(), Kind::idle);
    EXPECT_EQ(facet_->reader().message(), text("页面已切换，朗读已停止。"));
}

// What is heard, in 10 ms windows: the cue music (loud), the mock's tone (soft), or nothing. Runs shorter
// than a quarter of a second (the quiet moments between a cue's notes) are dropped, then runs of one kind
// count once.
std::vector<char> soundRuns(const std::vector<float>& samples) {
    std::vector<std::pair<char, int>> windows;
    for (std::size_t at = 0; at + 240 <= samples.size(); at += 240) {
        double sum = 0;
        for (std::size_t i = at; i < at + 240; ++i) sum += samples[i] * samples[i];
        const double rms = std::sqrt(sum / 240);
        const char kind = rms > 0.1 ? 'M' : rms > 0.015 ? 't' : 0;
        if (!kind) continue;
        if (windows.empty() || windows.back().first != kind) windows.push_back({kind, 0});
        ++windows.back().second;
    }
    std::vector<char> runs;
    for (const auto& [kind, count] : windows)
        if (count >= 25 && (runs.empty() || runs.back() != kind)) runs.push_back(kind);
    return runs;
}

TEST_F(ReadingFacetTest, CuesFrameTheReading) {
    auto* sound = test::SoundServer::shared();
    ASSERT_TRUE(sound);
    speech::saveCueSettings(*settings_, speech::ReadingCueSnapshot::defaults());
    const auto pdf = root_ / "cues.pdf";
    writePDF(pdf, {{"The body of the reading."}});
    sound->startRecording();
    facet_->startPDFReading(QString::fromStdString(pdf.string()), 0);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle; }));
    // Start music, then the start phrase and the body (one tone), then the end music and the end phrase.
    EXPECT_EQ(soundRuns(sound->stopRecording()), (std::vector<char>{'M', 't', 'M', 't'}));
}

TEST_F(ReadingFacetTest, DocumentsWithoutTextFailAndStayUntouched) {
    const auto empty = root_ / "empty.pdf";
    writePDF(empty, {{}, {}});
    const auto corrupt = root_ / "corrupt.pdf";
    test::writeFile(corrupt, "%PDF-1.4\nnot really a PDF\n");
    // The pause of background model work taken by the start is given back with the failure.
    std::vector<std::pair<std::string, bool>> pauses;
    facet_->setResourcePause({[&](const std::string& id) { pauses.emplace_back(id, true); },
                              [&](const std::string& id) { pauses.emplace_back(id, false); }});
    for (const auto& path : {empty, corrupt}) {
        SCOPED_TRACE(path.filename().string());
        pauses.clear();
        const std::string before = test::readFile(path);
        facet_->startPDFReading(QString::fromStdString(path.string()), 0);
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::failed; }));
        EXPECT_EQ(facet_->reader().state().message, text("当前页之后没有可提取的文字。"));
        EXPECT_TRUE(coordinator_.entries().empty());
        EXPECT_EQ(test::readFile(path), before);
        ASSERT_EQ(pauses.size(), 2u);
        EXPECT_TRUE(pauses[0].second);
        EXPECT_EQ(pauses[1], std::make_pair(pauses[0].first, false));
    }
}

// The text is read beside the preparation of the service: the model is looked up while the file is still being
// read (here a pipe that gives nothing until the test writes to it), and a file without text then fails the
// reading with its own message.
TEST_F(ReadingFacetTest, TheModelIsCheckedWhileTheTextIsStillBeingRead) {
    const auto pipe = root_ / "slow.pdf";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Whatever happens below, the reading's open of the pipe is let through before the facet goes: opened for
    // reading and writing, a pipe never blocks and counts as a writer.
    struct PipeRelease {
        std::filesystem::path path;
        ~PipeRelease() {
            const int end = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
            if (end >= 0) ::close(end);
        }
    } release{pipe};
    std::atomic<bool> looked{false};
    ReadingFacet::Options options;
    options.settings = settings_;
    options.quitCoordinator = &coordinator_;
    options.modelDirectory = [folder = root_ / "model", &looked] {
        looked = true;
        return folder;
    };
    options.serviceArguments = {"--mock"};
    options.referenceVoice = root_ / "ref.wav";
    facet_ = std::make_unique<ReadingFacet>(options);
    facet_->startPDFReading(QString::fromStdString(pipe.string()), 0);
    EXPECT_EQ(kind(), Kind::checkingModel);
    // A folder from the provider publishes nothing: once the service is loading the model, the reading still
    // shows the model check.
    const bool checkedFirst = waitFor([&] {
        return looked.load() && facet_->reader().message() == text("正在加载本地语音模型…");
    });
    EXPECT_EQ(kind(), Kind::checkingModel);
    // The reader of the pipe waits for a writer: the test's, opened only now, which gives it no PDF.
    int writer = -1;
    ASSERT_TRUE(waitFor([&] { return (writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
        << "the file was never opened for reading";
    // The reader may already have given up on a stream without a size; the write then meets no reader,
    // which must not end the test process.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] const auto written = ::write(writer, "not a PDF", 9);
    std::signal(SIGPIPE, previous);
    ::close(writer);
    EXPECT_TRUE(checkedFirst);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::failed; }));
    EXPECT_EQ(facet_->reader().state().message, text("当前页之后没有可提取的文字。"));
    EXPECT_TRUE(coordinator_.entries().empty());
}

// The readability check reads the whole text once; a later start without a selection cuts it at its page (so it
// reads on even when the file has gone meanwhile), while a start with a selection, or past the last text, does not.
TEST_F(ReadingFacetTest, TheCheckedTextIsCutAtTheStartPageWithoutReadingTheFileAgain) {
    const auto file = root_ / "three pages.pdf";
    writePDF(file, {{"First page line"}, {"Second page line"}, {"Third page line"}});
    const QString path = QString::fromStdString(file.string());
    facet_->updateAvailability(path);
    ASSERT_TRUE(waitFor([&] {
        return facet_->reader().availability() == speech::DocumentSpeechReaderController::Availability::readable;
    }));
    ASSERT_TRUE(facet_->readabilitySnapshot().has_value());
    const pdf::PDFSpeechSnapshot checked = *facet_->readabilitySnapshot();
    ASSERT_EQ(checked.lines.size(), 3u);
    EXPECT_EQ(checked.startPageIndex, 0);
    std::filesystem::remove(file);

    struct Row {
        const char* what;
        int page;
        bool selection;
        bool reads;
    };
    for (const Row row : {Row{"from the second page", 1, false, true}, Row{"from the first page", 0, false, true},
                          Row{"with a selection", 1, true, false}, Row{"past the last text", 3, false, false}}) {
        SCOPED_TRACE(row.what);
        states_.clear();
        facet_->setSelectionStartProvider([&row](const QString&) -> std::optional<pdf::PDFSpeechStartPosition> {
            if (!row.selection) return std::nullopt;
            return pdf::PDFSpeechStartPosition{row.page, 0};
        });
        facet_->startPDFReading(path, row.page, true);
        if (!row.reads) {
            ASSERT_TRUE(waitFor([&] { return kind() == Kind::failed; }));
            EXPECT_EQ(facet_->reader().state().message, text("当前页之后没有可提取的文字。"));
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return facet_->speechSnapshot(path).has_value(); }));
        const auto snapshot = *facet_->speechSnapshot(path);
        const auto expected = reading::snapshotFromPage(checked, row.page);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(snapshot.text, expected->text);
        EXPECT_EQ(snapshot.startPageIndex, row.page);
        EXPECT_EQ(snapshot.lines.front().pageIndex, row.page);
        facet_->stopReading(true, true);
        ASSERT_TRUE(waitFor([&] { return !facet_->reader().isActive(); }));
    }
    // Another document's check drops the text of the first.
    const auto other = root_ / "other.pdf";
    writePDF(other, {{"Only line"}});
    facet_->updateAvailability(QString::fromStdString(other.string()));
    EXPECT_FALSE(facet_->readabilitySnapshot().has_value());
    ASSERT_TRUE(waitFor([&] { return facet_->readabilitySnapshot().has_value(); }));
    EXPECT_EQ(facet_->readabilitySnapshot()->lines.size(), 1u);
}

// A start page outside the document is brought inside it: past the end the last page is read, before the
// start the whole document.
TEST_F(ReadingFacetTest, AStartPageOutsideTheDocumentIsBroughtInsideIt) {
    const auto file = root_ / "two pages.pdf";
    writePDF(file, {{"First page line"}, {"Second page line"}});
    const QString path = QString::fromStdString(file.string());
    struct Row {
        int page;
        int startPage;
        std::size_t lines;
    };
    for (const Row row : {Row{5, 1, 1}, Row{-2, 0, 2}}) {
        SCOPED_TRACE(row.page);
        facet_->startPDFReading(path, row.page);
        ASSERT_TRUE(waitFor([&] { return facet_->speechSnapshot(path).has_value() || kind() == Kind::failed; }));
        const auto snapshot = facet_->speechSnapshot(path);
        ASSERT_TRUE(snapshot.has_value());
        EXPECT_EQ(snapshot->startPageIndex, row.startPage);
        EXPECT_EQ(snapshot->lines.size(), row.lines);
        EXPECT_EQ(snapshot->lines.back().text, "Second page line");
        facet_->stopReading(true, true);
        ASSERT_TRUE(waitFor([&] { return !facet_->reader().isActive(); }));
    }
}

// While a document is read, the availability of another one shown is not checked: the answer published stays
// the read document's. The read document itself, under another spelling, is the one checked: its text stays.
TEST_F(ReadingFacetTest, ADocumentShownWhileAnotherIsReadLeavesTheAvailabilityAlone) {
    using Availability = speech::DocumentSpeechReaderController::Availability;
    const auto read = root_ / "read.pdf";
    std::vector<QString> lines;
    for (int i = 0; i < 12; ++i) lines.push_back(QString("Line number %1 being read aloud.").arg(i));
    writePDF(read, {lines});
    const auto shown = root_ / "shown.pdf";
    writePDF(shown, {{}, {}});
    const QString readPath = QString::fromStdString(read.string());
    facet_->updateAvailability(readPath);
    ASSERT_TRUE(waitFor([&] { return facet_->reader().availability() == Availability::readable; }));
    ASSERT_TRUE(facet_->readabilitySnapshot().has_value());
    facet_->startPDFReading(readPath, 0);
    ASSERT_TRUE(facet_->reader().isActive());
    for (const auto& other : {shown, root_ / "a note.md"}) {
        SCOPED_TRACE(other.string());
        facet_->updateAvailability(QString::fromStdString(other.string()));
        EXPECT_EQ(facet_->reader().availability(), Availability::readable);
        EXPECT_FALSE(facet_->reader().isMarkdownDocument());
        EXPECT_TRUE(facet_->readabilitySnapshot().has_value());
    }
    EXPECT_TRUE(facet_->reader().isActive());
    EXPECT_EQ(facet_->reader().sourceDocumentURL(), std::optional<std::string>(read.string()));
    // The document being read, spelt another way, was checked already.
    facet_->updateAvailability(QString::fromStdString((root_ / "." / "read.pdf").string()));
    EXPECT_EQ(facet_->reader().availability(), Availability::readable);
    EXPECT_TRUE(facet_->readabilitySnapshot().has_value());
    facet_->stopReading(true, true);
    ASSERT_TRUE(waitFor([&] { return !facet_->reader().isActive(); }));
}

// A document opened again unchanged (the same size and modification time) is not read again: its kept check
// answers, even for other bytes under that stamp; a changed file is read again.
TEST_F(ReadingFacetTest, ADocumentOpenedAgainUnchangedIsNotReadAgain) {
    using Availability = speech::DocumentSpeechReaderController::Availability;
    const auto file = root_ / "kept.pdf";
    const auto other = root_ / "between.pdf";
    writePDF(file, {{"Kept first line"}, {"Kept second line"}});
    writePDF(other, {{"Another document"}});
    const auto check = [&](const std::filesystem::path& path) {
        facet_->updateAvailability(QString::fromStdString(path.string()));
        EXPECT_TRUE(waitFor([&] { return facet_->reader().availability() != Availability::checking; }));
        return facet_->reader().availability();
    };
    ASSERT_EQ(check(file), Availability::readable);
    const pdf::PDFSpeechSnapshot first = *facet_->readabilitySnapshot();
    ASSERT_EQ(first.lines.size(), 2u);
    // The same number of bytes that are no PDF at all, under the old modification time.
    const auto size = std::filesystem::file_size(file);
    const auto modified = std::filesystem::last_write_time(file);
    test::writeFile(file, std::string(size, 'x'));
    std::filesystem::last_write_time(file, modified);
    ASSERT_EQ(check(other), Availability::readable);
    ASSERT_EQ(check(file), Availability::readable);
    ASSERT_TRUE(facet_->readabilitySnapshot().has_value());
    EXPECT_EQ(facet_->readabilitySnapshot()->text, first.text);
    EXPECT_EQ(facet_->readabilitySnapshot()->lines.size(), first.lines.size());
    // A new modification time: the file is read again, and found to hold no PDF.
    std::filesystem::last_write_time(file, modified + std::chrono::seconds(5));
    ASSERT_EQ(check(other), Availability::readable);
    EXPECT_EQ(check(file), Availability::unreadable);
    EXPECT_FALSE(facet_->readabilitySnapshot().has_value());
    // Asked again for the same document, with no other between, it keeps its answer; once another was checked
    // between, the changed file is read again.
    writePDF(file, {{"Written anew"}});
    std::filesystem::last_write_time(file, modified + std::chrono::seconds(10));
    facet_->updateAvailability(QString::fromStdString(file.string()));
    EXPECT_EQ(facet_->reader().availability(), Availability::unreadable);
    ASSERT_EQ(check(other), Availability::readable);
    ASSERT_EQ(check(file), Availability::readable);
    ASSERT_TRUE(facet_->readabilitySnapshot().has_value());
    EXPECT_EQ(facet_->readabilitySnapshot()->lines.size(), 1u);
}

// A document is checked once: asked again while its check runs, or after it, it is not read again, and a
// reading started after the second ask takes the checked text (here the file has gone meanwhile).
TEST_F(ReadingFacetTest, TheSameDocumentIsCheckedOnce) {
    using Availability = speech::DocumentSpeechReaderController::Availability;
    const auto file = root_ / "checked once.pdf";
    writePDF(file, std::vector<std::vector<QString>>(24, {QString("A line of this page")}));
    const QString path = QString::fromStdString(file.string());
    // The first extraction is held back until both asks were made.
    holdExtractions(true);
    facet_->updateAvailability(path);
    ASSERT_TRUE(waitFor([&] { return extractions_.load() == 1; }));
    facet_->updateAvailability(path);
    holdExtractions(false);
    ASSERT_TRUE(waitFor([&] { return facet_->reader().availability() == Availability::readable; }));
    EXPECT_EQ(extractions_.load(), 1);

    std::filesystem::remove(file);
    facet_->updateAvailability(path);
    EXPECT_EQ(facet_->reader().availability(), Availability::readable);
    ASSERT_TRUE(facet_->readabilitySnapshot().has_value());
    facet_->startPDFReading(path, 20, false);
    ASSERT_TRUE(waitFor([&] { return facet_->speechSnapshot(path).has_value() || kind() == Kind::failed; }));
    ASSERT_TRUE(facet_->speechSnapshot(path).has_value()) << facet_->reader().state().message;
    EXPECT_EQ(facet_->speechSnapshot(path)->startPageIndex, 20);
    EXPECT_EQ(facet_->speechSnapshot(path)->lines.size(), 4u);
    facet_->stopReading(true, true);
    ASSERT_TRUE(waitFor([&] { return !facet_->reader().isActive(); }));
}

// Another document asked for while the first one's check runs (a PDF, or a note with pictures only): the first
// answer, when it comes, is dropped and the availability stays the second document's. (The first is no PDF, so
// its answer comes right after it is kept for the file.)
TEST_F(ReadingFacetTest, AnotherDocumentAskedForWhileTheFirstIsCheckedDropsTheFirstAnswer) {
    using Availability = speech::DocumentSpeechReaderController::Availability;
    const auto second = root_ / "second.pdf";
    writePDF(second, {{"The second document's line"}});
    ReadingFacet::NoteHooks hooks;
    hooks.snapshot = [](const QString&, bool) { return std::optional<speech::MarkdownSpeechSnapshot>(); };
    hooks.hasImages = [] { return true; };
    facet_->setNoteHooks(std::move(hooks));
    for (const auto& other : {second, root_ / "pictures.md"}) {
        SCOPED_TRACE(other.filename().string());
        const auto first = root_ / ("before " + other.stem().string() + ".pdf");
        test::writeFile(first, "%PDF-1.4\nnot really a PDF\n");
        const int before = extractions_.load();
        holdExtractions(true, before + 1);
        facet_->updateAvailability(QString::fromStdString(first.string()));
        ASSERT_TRUE(waitFor([&] { return extractions_.load() == before + 1; }));
        facet_->updateAvailability(QString::fromStdString(other.string()));
        ASSERT_TRUE(waitFor([&] { return facet_->reader().availability() == Availability::readable; }));
        holdExtractions(false);
        const auto stamp = reading::PDFReadabilityCache::stampOf(first.string());
        ASSERT_TRUE(stamp.has_value());
        ASSERT_TRUE(waitFor([&] { return reading::PDFReadabilityCache::shared().find(*stamp).has_value(); }));
        EXPECT_FALSE(waitFor([&] { return facet_->reader().availability() != Availability::readable; }, 500));
        EXPECT_EQ(facet_->reader().availability(), Availability::readable);
        EXPECT_EQ(facet_->reader().isMarkdownDocument(), other.extension() == ".md");
        if (other == second)
            EXPECT_NE(facet_->readabilitySnapshot().value_or(pdf::PDFSpeechSnapshot{}).text.indexOf("The second document"), -1);
    }
}

// A service that dies under a reading: the reading ends (with what was already fetched, or with a message),
// the quit reason goes, and the next reading starts a new process.
TEST_F(ReadingFacetTest, AServiceThatDiesIsReplacedByTheNextReading) {
    const auto pdf = root_ / "dies.pdf";
    std::vector<QString> lines;
    for (int i = 0; i < 12; ++i) lines.push_back(QString("Sentence number %1 of a longer page.").arg(i));
    writePDF(pdf, {lines});
    facet_->startPDFReading(QString::fromStdString(pdf.string()), 0);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    facet_->togglePause();  // the reading cannot end by itself meanwhile
    const auto first = facet_->servicePid();
    ASSERT_TRUE(first);
    ::kill(*first, SIGKILL);
    facet_->togglePause();
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::failed || kind() == Kind::idle; }));
    EXPECT_TRUE(coordinator_.entries().empty());

    facet_->startPDFReading(QString::fromStdString(pdf.string()), 0);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    const auto second = facet_->servicePid();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle; }));
}

TEST_F(ReadingFacetTest, QuittingWhileReadingShutsTheServiceDown) {
    const auto pdf = root_ / "quit.pdf";
    writePDF(pdf, {{"Reading while the app quits.", "A second line.", "A third line."}});
    facet_->startPDFReading(QString::fromStdString(pdf.string()), 0);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    bool done = false;
    facet_->prepareForTermination([&done] { done = true; });
    EXPECT_EQ(kind(), Kind::idle);
    ASSERT_TRUE(waitFor([&] { return done; }, 10'000));
    EXPECT_FALSE(facet_->connected());
    // Without a service the next quit finishes at once.
    bool again = false;
    facet_->prepareForTermination([&again] { again = true; });
    EXPECT_TRUE(again);
}

// A service that is already gone when the app quits: the shutdown request fails on the transport, which is
// logged at debug level, and the quit still completes.
TEST_F(ReadingFacetTest, AShutdownThatCannotReachTheServiceIsLogged) {
    const auto pdf = root_ / "gone.pdf";
    writePDF(pdf, {{"Reading while the service goes away.", "A second line.", "A third line."}});
    facet_->startPDFReading(QString::fromStdString(pdf.string()), 0);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    const auto pid = facet_->servicePid();
    ASSERT_TRUE(pid);
    testing::internal::CaptureStderr();
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    bool done = false;
    facet_->prepareForTermination([&done] { done = true; });
    const bool finished = waitFor([&] { return done; }, 10'000);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(finished);
    EXPECT_NE(err.find("[PDFSpeech] TTS shutdown transport: the connection to the speech service ended"), std::string::npos)
        << err;
    EXPECT_FALSE(facet_->connected());
}

// The shell's hooks reach the real reader: what it reads, stopping it, and shutting the speech service
// down as the repair of the speech model does before the model's files go.
TEST_F(ReadingFacetTest, TheShellsHooksReachTheReaderAndShutTheServiceDown) {
    AppShellState shell(nullptr, false);
    linkReadingAloud(shell, *facet_);
    int audioChanges = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(&shell, &AppShellState::documentTabAudioChanged, &listener, [&audioChanges] { ++audioChanges; });
    ASSERT_TRUE(shell.isReadingAloudActive && shell.stopAndDiscardReadingAloud && shell.shutdownSpeechService);
    EXPECT_FALSE(shell.isReadingAloudActive());
    // Describing a note's images is asked apart from the reader's own state.
    ASSERT_TRUE(shell.isReadingAloudImageDescriptions);
    EXPECT_FALSE(shell.isReadingAloudImageDescriptions());
    facet_->reader().setReadingImageDescriptions(true);
    EXPECT_TRUE(shell.isReadingAloudImageDescriptions());
    facet_->reader().setReadingImageDescriptions(false);
    EXPECT_FALSE(shell.isReadingAloudImageDescriptions());
    const auto pdf = root_ / "hooks.pdf";
    writePDF(pdf, {{"The shell asks what is being read.", "A second line."}});
    facet_->startPDFReading(QString::fromStdString(pdf.string()), 0);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    EXPECT_TRUE(shell.isReadingAloudActive());
    EXPECT_TRUE(shell.isReadingAloudPlaying());
    ASSERT_TRUE(shell.readingAloudSourcePath());
    EXPECT_EQ(std::filesystem::path(*shell.readingAloudSourcePath()), pdf);
    EXPECT_GT(audioChanges, 0);
    // A tab being read that closes stops the reading.
    shell.stopAndDiscardReadingAloud();
    EXPECT_EQ(kind(), Kind::idle);
    EXPECT_FALSE(shell.isReadingAloudActive());
    ASSERT_TRUE(facet_->connected());
    // The repair's shutdown ends the service's connection before it calls back.
    bool done = false;
    shell.shutdownSpeechService([&done] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }, 10'000));
    EXPECT_FALSE(facet_->connected());
}

// A process that is gone or only waits to be reaped.
bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The repair ends a speech service that has not gone within its wait; the shell's hook reaches the real process.
TEST_F(ReadingFacetTest, TheShellsTerminateEndsTheServiceProcess) {
    AppShellState shell(nullptr, false);
    linkReadingAloud(shell, *facet_);
    ASSERT_TRUE(shell.terminateSpeechService);
    const auto pdf = root_ / "terminate.pdf";
    writePDF(pdf, {{"A service that is ended.", "A second line."}});
    facet_->startPDFReading(QString::fromStdString(pdf.string()), 0);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    const auto pid = facet_->servicePid();
    ASSERT_TRUE(pid);
    ASSERT_FALSE(processEnded(*pid));
    shell.stopReadingAloud();
    shell.terminateSpeechService();
    EXPECT_TRUE(waitFor([&] { return processEnded(*pid); }, 5'000));
}

}  // namespace
}  // namespace tessaril

namespace tessaril {
namespace {

// A private home with a PDF to read and a download centre whose catalog has no entry for the speech model.
struct ReadingWithoutTheModel {
    explicit ReadingWithoutTheModel(const char* name) : root(name) {
        environment.useXdgSandbox(root.path());
        writePDF(pdf, {{"A line to read."}});
        models::DownloadCenter::Configuration configuration;
        configuration.catalog = &noEntries;
        downloads = std::make_unique<models::DownloadCenter>(configuration);
        downloads->restore(root / "models" / "download-center-v1.json",
                           models::DownloadCenter::artifactDefinitions(root / "models"), nullptr);
    }
    test::TempDir root;
    test::ScopedEnvironment environment;
    const std::filesystem::path pdf = root / "doc.pdf";
    const models::ModelCatalog noEntries;
    std::unique_ptr<models::DownloadCenter> downloads;
    platform::QuitConfirmationCoordinator coordinator;
};

// Without the model the reader shows the download and asks the download centre for it; the centre's catalog
// has no entry for the model, so the download cannot start and the reading ends with the centre's reason.
TEST(ReadingFacetDownload, AMissingModelIsDownloadedFirst) {
    ReadingWithoutTheModel sandbox("reading-download");
    const auto& root = sandbox.root;
    const auto& pdf = sandbox.pdf;
    auto& downloads = *sandbox.downloads;
    auto& coordinator = sandbox.coordinator;
    ReadingFacet::Options options;
    options.settings = std::make_shared<platform::SettingsStore>(root / "settings.json");
    options.quitCoordinator = &coordinator;
    options.downloads = &downloads;
    options.pollInterval = std::chrono::milliseconds(50);
    ReadingFacet facet(options);
    std::vector<Kind> states;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(&facet, &ReadingFacet::changed, &listener, [&] {
        const Kind kind = facet.reader().state().kind;
        if ((!states.empty() || kind == Kind::checkingModel) && (states.empty() || states.back() != kind)) states.push_back(kind);
    });
    facet.startPDFReading(QString::fromStdString(pdf.string()), 0);
    ASSERT_TRUE(waitFor([&] { return facet.reader().state().kind == Kind::failed; }));
    EXPECT_EQ(states, (std::vector<Kind>{Kind::checkingModel, Kind::downloadingModel, Kind::failed}));
    EXPECT_EQ(facet.reader().state().message,
              L10n::userMessage(models::ModelSourceError(models::ModelSourceError::Case::catalogUnavailable)));
    EXPECT_TRUE(coordinator.entries().empty());
    EXPECT_FALSE(facet.connected());
}

// A stop ends the wait for the download at once, not after the pause between two looks: the preparation
// lets go of what it holds (here the settings) although its pause would last an hour.
TEST(ReadingFacetDownload, AStopEndsTheWaitForTheDownloadAtOnce) {
    ReadingWithoutTheModel sandbox("reading-download-stop");
    const auto& root = sandbox.root;
    const auto& pdf = sandbox.pdf;
    auto& downloads = *sandbox.downloads;
    auto& coordinator = sandbox.coordinator;
    ReadingFacet::Options options;
    auto settings = std::make_shared<platform::SettingsStore>(root / "settings.json");
    const std::weak_ptr<platform::SettingsStore> held = settings;
    options.settings = std::move(settings);
    options.quitCoordinator = &coordinator;
    options.downloads = &downloads;
    options.startModelDownload = [] {};  // the download never moves: the reading keeps waiting
    options.pollInterval = std::chrono::hours(1);
    auto facet = std::make_unique<ReadingFacet>(options);
    options = {};
    facet->startPDFReading(QString::fromStdString(pdf.string()), 0);
    ASSERT_TRUE(waitFor([&] { return facet->reader().state().kind == Kind::downloadingModel; }));
    facet->stopReading(true, true);
    facet.reset();
    EXPECT_TRUE(waitFor([&] { return held.expired(); }));
}

// What the download turns to while the reading waits for it ends the wait: a pause shows as the paused model
// with its own text, a failure without a recorded error with the general download failure.
TEST(ReadingFacetDownload, APauseOrAFailureDuringTheWaitEndsIt) {
    struct Case {
        const char* name;
        models::DownloadArtifactStatus status;
        Kind ends;
        const char* message;
    };
    for (const Case& c : {Case{"paused", models::DownloadArtifactStatus::paused, Kind::modelPaused, "模型下载已暂停，可继续下载后朗读。"},
                          Case{"failed", models::DownloadArtifactStatus::failed, Kind::failed, "TTS 模型下载失败。"}}) {
        SCOPED_TRACE(c.name);
        ReadingWithoutTheModel sandbox("reading-download-wait");
        ReadingFacet::Options options;
        options.settings = std::make_shared<platform::SettingsStore>(sandbox.root / "settings.json");
        options.quitCoordinator = &sandbox.coordinator;
        options.downloads = sandbox.downloads.get();
        int asked = 0;
        options.startModelDownload = [&asked] { ++asked; };  // the download stays where it is until told otherwise
        options.pollInterval = std::chrono::milliseconds(20);
        ReadingFacet facet(options);
        ASSERT_TRUE(sandbox.downloads->snapshot(ReadingFacet::speechModelID));
        facet.startPDFReading(QString::fromStdString(sandbox.pdf.string()), 0);
        ASSERT_TRUE(waitFor([&] { return facet.reader().state().kind == Kind::downloadingModel; }));
        EXPECT_EQ(facet.reader().message(), std::optional<std::string>(text("正在下载本地语音模型…")));
        // Still waiting some looks later, the download asked for once.
        waitFor([] { return false; }, 200);
        EXPECT_EQ(facet.reader().state().kind, Kind::downloadingModel);
        EXPECT_EQ(asked, 1);
        sandbox.downloads->requestControl(ReadingFacet::speechModelID, c.status);
        ASSERT_TRUE(waitFor([&] { return facet.reader().state().kind != Kind::downloadingModel; }, 10'000));
        EXPECT_EQ(facet.reader().state().kind, c.ends);
        EXPECT_EQ(facet.reader().message(), std::optional<std::string>(text(c.message)));
        EXPECT_EQ(asked, 1);
        EXPECT_FALSE(facet.connected());
    }
}

// A download centre that shows no snapshot of the model keeps the reading waiting for 14 looks; the 15th look
// without one ends the reading with the centre's not-ready text. The download is asked for once.
TEST(ReadingFacetDownload, FifteenLooksWithoutTheModelsSnapshotEndTheWait) {
    struct Case {
        int lookingWithout;
        Kind ends;
        const char* message;
    };
    for (const Case& c : {Case{14, Kind::modelPaused, "模型下载已暂停，可继续下载后朗读。"},
                          Case{15, Kind::failed, "Tessaril 下载中心尚未准备好，请稍后重试。"}}) {
        SCOPED_TRACE(c.lookingWithout);
        ReadingWithoutTheModel sandbox("reading-download-absent");
        models::DownloadCenter::Configuration configuration;
        configuration.catalog = &sandbox.noEntries;
        models::DownloadCenter downloads(configuration);
        const auto modelsFolder = sandbox.root / "centre-models";
        const auto stateFile = modelsFolder / "download-center-v1.json";
        downloads.restore(stateFile, {}, nullptr);
        ASSERT_FALSE(downloads.snapshot(ReadingFacet::speechModelID));
        ReadingFacet::Options options;
        options.settings = std::make_shared<platform::SettingsStore>(sandbox.root / "settings.json");
        options.quitCoordinator = &sandbox.coordinator;
        options.downloads = &downloads;
        std::atomic<int> asked = 0, looks = 0;
        options.startModelDownload = [&asked] { ++asked; };
        options.pollInterval = std::chrono::milliseconds(0);
        // After the looks without a snapshot the model's entry is there, paused, which ends the wait.
        options.beforeDownloadLook = [&] {
            if (++looks != c.lookingWithout + 1) return;
            downloads.restore(stateFile, models::DownloadCenter::artifactDefinitions(modelsFolder), nullptr);
            downloads.requestControl(ReadingFacet::speechModelID, models::DownloadArtifactStatus::paused);
        };
        ReadingFacet facet(options);
        facet.startPDFReading(QString::fromStdString(sandbox.pdf.string()), 0);
        ASSERT_TRUE(waitFor([&] {
            const Kind kind = facet.reader().state().kind;
            return kind == Kind::failed || kind == Kind::modelPaused;
        }, 10'000));
        EXPECT_EQ(facet.reader().state().kind, c.ends);
        EXPECT_EQ(facet.reader().message(), std::optional<std::string>(text(c.message)));
        EXPECT_EQ(looks, std::min(c.lookingWithout, 14) + 1);
        EXPECT_EQ(asked, 1);
        EXPECT_FALSE(facet.connected());
    }
}

// A model whose snapshot says installed while the centre does not know its folder yet is waited for like a
// download: the download state shows, the download is asked for once, and the looks go on until the folder is
// known; then the reading prepares the service with it.
TEST(ReadingFacetDownload, AnInstalledModelWithoutItsFolderIsWaitedFor) {
    for (const int looksWithout : {1, 4}) {
        SCOPED_TRACE(looksWithout);
        ReadingWithoutTheModel sandbox("reading-download-no-folder");
        models::DownloadCenter::Configuration configuration;
        configuration.catalog = &sandbox.noEntries;
        models::DownloadCenter downloads(configuration);
        const auto modelsFolder = sandbox.root / "installed-models";
        const auto definitions = models::DownloadCenter::artifactDefinitions(modelsFolder);
        const auto definition = std::find_if(definitions.begin(), definitions.end(),
                                             [](const auto& d) { return d.id == ReadingFacet::speechModelID; });
        ASSERT_NE(definition, definitions.end());
        const auto installed = definition->cacheDirectory / models::LocalModelManifest::repositoryFolderName(definition->modelID) /
                               "snapshots" / definition->version;
        std::filesystem::create_directories(installed);
        std::ofstream(installed / "config.json") << "{}";
        models::LocalModelManifest::write(installed, definition->modelID, definition->version, "test");
        downloads.restore(modelsFolder / "download-center-v1.json", definitions, nullptr);
        const auto snapshot = downloads.snapshot(ReadingFacet::speechModelID);
        ASSERT_TRUE(snapshot);
        ASSERT_EQ(snapshot->status, models::DownloadArtifactStatus::installed);

        ReadingFacet::Options options;
        options.settings = std::make_shared<platform::SettingsStore>(sandbox.root / "settings.json");
        options.quitCoordinator = &sandbox.coordinator;
        options.downloads = &downloads;
        std::atomic<int> asked = 0, lookups = 0;
        options.startModelDownload = [&asked] { ++asked; };
        options.pollInterval = std::chrono::milliseconds(0);
        // The first lookup (the first look) and `looksWithout` looks after it find no folder.
        options.installedModelFolder = [&]() -> std::optional<std::filesystem::path> {
            if (++lookups <= looksWithout + 1) return std::nullopt;
            return downloads.installedDirectory(ReadingFacet::speechModelID);
        };
        options.connectService = [] { return std::shared_ptr<speech::SpeechServiceChannel>(); };
        ReadingFacet facet(options);
        std::vector<Kind> states;
        QObject listener;  // disconnects the handler before the locals it uses go
        QObject::connect(&facet, &ReadingFacet::changed, &listener, [&] {
            const Kind kind = facet.reader().state().kind;
            if (states.empty() || states.back() != kind) states.push_back(kind);
        });
        facet.startPDFReading(QString::fromStdString(sandbox.pdf.string()), 0);
        ASSERT_TRUE(waitFor([&] { return std::find(states.begin(), states.end(), Kind::preparing) != states.end(); }, 10'000));
        const auto downloading = std::find(states.begin(), states.end(), Kind::downloadingModel);
        ASSERT_NE(downloading, states.end());
        EXPECT_LT(downloading - states.begin(), std::find(states.begin(), states.end(), Kind::preparing) - states.begin());
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(lookups, looksWithout + 2);
        facet.stopReading(true, true);
        bool done = false;
        facet.prepareForTermination([&done] { done = true; });
        waitFor([&] { return done; }, 10'000);
    }
}

// As the app links them: a reading that finds the speech model missing has the shell file the download
// request, and a request that fails before any transfer can run (the catalog has no entry for the model)
// shows in the model's snapshot and ends the reading with its reason instead of leaving it downloading.
// A download paused earlier is resumed by that request, so the reading does not stop at "paused".
TEST(ReadingFacetDownload, TheShellsFailedRequestEndsTheReadingWithItsReason) {
    for (const bool pausedBefore : {false, true}) {
        SCOPED_TRACE(pausedBefore ? "paused before" : "not installed");
        test::TempDir root("reading-shell-download");
        test::ScopedEnvironment environment;
        environment.useXdgSandbox(root.path());
        const auto pdf = root / "doc.pdf";
        writePDF(pdf, {{"A line to read."}});
        const auto vault = std::make_shared<VaultStore>(root / "vault");
        const models::ModelCatalog noEntries;
        models::DownloadCenter::Configuration configuration;
        configuration.catalog = &noEntries;
        models::DownloadCenter downloads(configuration);
        downloads.restore(vault->modelsURL() / "download-center-v1.json",
                          models::DownloadCenter::artifactDefinitions(vault->modelsURL()), vault.get());
        AppShellState shell(nullptr, false);
        shell.downloadCenterOverride = &downloads;
        shell.store = vault;
        platform::QuitConfirmationCoordinator coordinator;
        ReadingFacet::Options options;
        options.settings = std::make_shared<platform::SettingsStore>(root / "settings.json");
        options.quitCoordinator = &coordinator;
        options.downloads = &downloads;
        options.pollInterval = std::chrono::milliseconds(250);
        ReadingFacet facet(options);
        linkReadingAloud(shell, facet);
        if (pausedBefore) downloads.requestControl(ReadingFacet::speechModelID, models::DownloadArtifactStatus::paused);

        facet.startPDFReading(QString::fromStdString(pdf.string()), 0);
        ASSERT_TRUE(waitFor([&] { return facet.reader().state().kind == Kind::failed; }, 20'000))
            << "the reading still shows state " << static_cast<int>(facet.reader().state().kind);
        const auto reason = L10n::userMessage(models::ModelSourceError(models::ModelSourceError::Case::catalogUnavailable));
        EXPECT_EQ(facet.reader().state().message, reason);
        const auto snapshot = downloads.snapshot(ReadingFacet::speechModelID);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->status, models::DownloadArtifactStatus::failed);
        EXPECT_EQ(snapshot->lastError, reason);
        EXPECT_FALSE(downloads.isArmed(ReadingFacet::speechModelID));
        EXPECT_FALSE(facet.connected());
    }
}


// The speech service takes the chosen voice the way the reader registers it: a transcript (its line breaks
// and all) spoken in context, none like the built-in voice. A registration it refused would end the reading.
TEST_F(ReadingFacetTest, TheServiceTakesTheChosenVoiceWithOrWithoutItsTranscript) {
    const auto pdf = root_ / "voice.pdf";
    writePDF(pdf, {{"A short page for the chosen voice."}});
    const auto recording = root_ / "anna.wav";
    writeVoice(recording);
    struct Case {
        const char* name;
        std::optional<ReadingFacet::VoiceReference> voice;
    };
    const std::vector<Case> cases{
        {"the built-in voice", std::nullopt},
        {"no transcript", ReadingFacet::VoiceReference{recording, " \n ", SpeechVoiceSpeed::normal}},
        {"a transcript over two lines", ReadingFacet::VoiceReference{recording, "Hello there,\r\nfriend.", SpeechVoiceSpeed::faster}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        facet_->setSelectedVoiceReferenceProvider([voice = c.voice] { return voice; });
        facet_->startPDFReading(QString::fromStdString(pdf.string()), 0);
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing || kind() == Kind::failed; }));
        ASSERT_EQ(kind(), Kind::playing) << facet_->reader().message().value_or("");
        EXPECT_EQ(facet_->activeVoice(), c.voice);
        facet_->stopReading(true, true);
    }
}

}  // namespace
}  // namespace tessaril
