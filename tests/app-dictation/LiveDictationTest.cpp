// Dictation end to end: recorded speech played into a private sound server's microphone sink, captured by the
// real microphone capture and recognised by PocketSphinx.
#include <gtest/gtest.h>

#include <QTest>


#include "app/dictation/SpeechInputService.hpp"
#include "speech/recognition/PocketSphinxRecognizer.hpp"
#include "tests/app-dictation/MicrophoneFixture.hpp"

namespace tessaril::test {
namespace {

class LiveDictation : public MicrophoneFixture {
protected:
    std::shared_ptr<platform::SpeechRecognizer> recognizer_ = speech::makePocketSphinxRecognizer();
};

TEST_F(LiveDictation, RecordedSpeechBecomesTheTranscriptAndLevelsMove) {
    SpeechInputService service({recognizer_, {}, nullptr});
    bool started = false;
    service.start("en-US", {}, [&] { started = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return started; }, 5000));
    ASSERT_TRUE(service.isListening()) << service.errorMessage().value_or("");
    // The levels are a short recent window that a busy machine can roll past between two looks, so every
    // level is taken as the service publishes it.
    double loudest = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    const auto levels = QObject::connect(&service, &SpeechInputService::changed,
                                         &listener, [&] { loudest = std::max(loudest, service.audioLevel()); });
    play(goForward);
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.transcript() == "go forward ten meters"; }, 15000))
        << service.transcript();
    QObject::disconnect(levels);
    EXPECT_GT(loudest, 0.3);
    EXPECT_FALSE(service.alternativeTranscripts().empty());

    // A second utterance joins the first with one space.
    play(goForward);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return service.transcript() == "go forward ten meters go forward ten meters"; }, 15000))
        << service.transcript();

    std::optional<std::string> text;
    service.finishListening([&](std::string result) { text = std::move(result); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return text.has_value(); }, 5000));
    EXPECT_EQ(*text, "go forward ten meters go forward ten meters");
}

TEST_F(LiveDictation, LosingTheInputRecoversOrSaysSo) {
    SpeechInputService service({recognizer_, {}, nullptr});
    bool started = false;
    service.start("en-US", {}, [&] { started = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return started; }, 5000));
    ASSERT_TRUE(service.isListening());
    ASSERT_TRUE(server_->removeMicrophone());
    // Either the capture moves to the server's remaining input and listening goes on, or the service
    // says the input is gone.
    QTest::qWait(1500);
    if (service.isListening()) {
        EXPECT_FALSE(service.errorMessage().has_value());
        // A new microphone appears: the changed inputs restart the capture on it, with no call from here.
        ASSERT_TRUE(server_->addMicrophone());
        QTest::qWait(600);
        play(goForward);
        EXPECT_TRUE(QTest::qWaitFor([&] { return service.transcript() == "go forward ten meters"; }, 15000))
            << service.transcript();
    } else {
        ASSERT_TRUE(service.errorMessage().has_value());
        EXPECT_EQ(*service.errorMessage(),
                  SpeechInputService::message(SpeechInputService::ServiceError::audioInputUnavailable).text());
    }
    service.cancel();
}

}  // namespace
}  // namespace tessaril::test
