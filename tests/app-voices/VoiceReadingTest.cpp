// The voice manager with the shared reader and the real speech service in its mock mode: the selected voice
// is what a reading speaks with, and deleting a voice ends the service before the list is read again.
#include <gtest/gtest.h>

#include <QPainter>
#include <QPdfWriter>

#include <signal.h>
#include <sys/stat.h>

#include "app/reading/ReadingFacet.hpp"
#include "platform/SettingsStore.hpp"
#include "speech/reading/ReadingCueSettings.hpp"
#include "tests/app-voices/VoiceManagerFixture.hpp"

namespace tessaril::test {
namespace {

using Kind = speech::DocumentSpeechReaderController::State::Kind;

class VoiceReading : public VoiceManagerFixture {
protected:
    VoiceReading() {
        std::filesystem::create_directories(root / "runtime");
        ::chmod((root / "runtime").c_str(), 0700);
        environment.set("XDG_RUNTIME_DIR", (root / "runtime").string());
        environment.set("TESSARIL_TTS_SERVICE_PATH", TTS_SERVICE_EXECUTABLE);
        std::filesystem::create_directories(root / "model");
        ReadingFacet::Options options;
        options.settings = std::make_shared<platform::SettingsStore>(root / "settings.json");
        speech::saveCueSettings(*options.settings, {{"off", "off", ""}, {"off", "off", ""}});
        options.quitCoordinator = &readingCoordinator;
        options.modelDirectory = [folder = root / "model"] { return folder; };
        options.serviceArguments = {"--mock"};
        reader = std::make_unique<ReadingFacet>(options);
        manager->setReader(reader.get());
    }
    ~VoiceReading() override {
        bool done = false;
        reader->prepareForTermination([&done] { done = true; });
        waitFor([&] { return done; }, 10'000);
        manager.reset();
        reader.reset();
    }
    // Starts reading a one-page PDF and waits until it plays.
    void startReadingOnePage() {
        const auto pdf = root / "page.pdf";
        {
            QPdfWriter writer(QString::fromStdString(pdf.string()));
            writer.setResolution(72);
            QPainter painter(&writer);
            painter.setFont(QFont("DejaVu Sans", 14));
            painter.drawText(72, 80, "The garden needs water every morning.");
        }
        reader->startPDFReading(QString::fromStdString(pdf.string()), 0);
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }, 90'000)) << reader->reader().message().value_or("");
    }
    void readOnePage() {
        startReadingOnePage();
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle; }, 90'000));
    }
    Kind kind() const { return reader->reader().state().kind; }

    platform::QuitConfirmationCoordinator readingCoordinator;
    std::unique_ptr<ReadingFacet> reader;
};

TEST_F(VoiceReading, TheSelectedVoiceReadsAndDeletingItEndsTheService) {
    attach();
    const std::string id = addVoice("Anna");
    manager->beginEditing(manager->voices()[1]);
    manager->setDraftPause(SpeechVoicePause::spacious);
    saveAndWait();
    manager->select(manager->voices()[1]);
    ASSERT_TRUE(waitFor([&] { return manager->selectedID() == id; }));

    readOnePage();
    const auto voice = reader->activeVoice();
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->url, store->rootURL() / ("voices/ref_" + id + ".wav"));
    EXPECT_EQ(voice->pause, SpeechVoicePause::spacious);
    EXPECT_EQ(voice->text, "and mister john dashwood had then leisure to consider");
    const auto pid = reader->servicePid();
    ASSERT_TRUE(pid);

    bool done = false;
    manager->deleteVoice(manager->voices()[1], [&] { done = true; });
    EXPECT_TRUE(manager->working());
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_FALSE(reader->connected());
    EXPECT_TRUE(waitFor([&] { return ::kill(*pid, 0) != 0; }, 10'000));
    EXPECT_EQ(manager->voices().size(), 1u);
    EXPECT_EQ(manager->selectedID(), std::string(speechvoice::builtInVoiceID));
    EXPECT_FALSE(manager->working());

    // The next reading speaks with the built-in voice again.
    readOnePage();
    ASSERT_TRUE(reader->activeVoice());
    EXPECT_EQ(reader->activeVoice()->url, store->speechVoiceAudioURL(std::string(speechvoice::builtInVoiceID)));
}

// Before the vault is open there is nothing to delete in a store, but the service still ends so that it
// forgets the voice.
TEST_F(VoiceReading, DeletingWithoutAStoreStillEndsTheService) {
    readOnePage();
    const auto pid = reader->servicePid();
    ASSERT_TRUE(pid);
    SpeechVoice voice;
    voice.id = "6f1c2a8e-0000-4000-8000-000000000002";
    bool done = false;
    manager->deleteVoice(voice, [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_FALSE(reader->connected());
    EXPECT_TRUE(waitFor([&] { return ::kill(*pid, 0) != 0; }, 10'000));
    EXPECT_FALSE(manager->working());
    EXPECT_TRUE(coordinator.entries().empty());
}

// Choosing the voice already chosen changes nothing: the reading goes on and the store is not asked (its
// recording, now gone, is not even checked); choosing another one stops the reading.
TEST_F(VoiceReading, ChoosingTheChosenVoiceAgainChangesNothing) {
    attach();
    const std::string id = addVoice("Anna");
    manager->select(manager->voices()[1]);
    ASSERT_TRUE(waitFor([&] { return manager->selectedID() == id; }));
    startReadingOnePage();
    if (HasFatalFailure()) return;
    reader->togglePause();
    ASSERT_EQ(kind(), Kind::paused);
    std::filesystem::remove(store->rootURL() / ("voices/ref_" + id + ".wav"));
    manager->select(manager->voices()[1]);
    EXPECT_EQ(kind(), Kind::paused);
    EXPECT_FALSE(waitFor([&] { return manager->error().has_value() || !manager->unavailableIDs().empty(); }, 1'000));
    EXPECT_EQ(manager->selectedID(), id);
    EXPECT_EQ(store->fetchSelectedSpeechVoiceID(), id);
    manager->select(manager->voices()[0]);
    EXPECT_EQ(kind(), Kind::idle);
    ASSERT_TRUE(waitFor([&] { return manager->selectedID() == std::string(speechvoice::builtInVoiceID); }));
}

TEST_F(VoiceReading, ABrokenSelectionFailsTheReadingOnceWithTheMissingText) {
    attach();
    const std::string id = addVoice("Anna");
    store->selectSpeechVoice(id);
    std::filesystem::remove(store->rootURL() / ("voices/ref_" + id + ".wav"));
    const auto pdf = root / "page.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        QPainter painter(&writer);
        painter.drawText(72, 80, "Words.");
    }
    reader->startPDFReading(QString::fromStdString(pdf.string()), 0);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::failed; }, 90'000));
    EXPECT_EQ(reader->reader().message(), text("voice.error.missing"));
    // The selection was repaired for the next reading and the list read again.
    ASSERT_TRUE(waitFor([&] { return manager->unavailableIDs() == std::set<std::string>{id}; }));
    EXPECT_EQ(store->fetchSelectedSpeechVoiceID(), std::string(speechvoice::builtInVoiceID));
    EXPECT_EQ(manager->selectedID(), std::string(speechvoice::builtInVoiceID));
}

}  // namespace
}  // namespace tessaril::test
