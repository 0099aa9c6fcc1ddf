// The read-aloud facet's preparation of a reading, on its worker: the speech model, the service (started and
// checked), its model configured and loaded, the reading's voice, the text, and then the session. The worker
// reaches the facet only through steps posted to the main thread.
#include "app/reading/ReadingFacet.hpp"

#include <poppler-qt6.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "app/reading/PDFSpeechText.hpp"
#include "app/reading/ReadingFacet_impl.hpp"
#include "app/reading/ReadingWorkerState.hpp"
#include "localization/L10n.hpp"
#include "models/DownloadCenter.hpp"
#include "pdf/PDFPageGeometry.hpp"
#include "speech/reading/ReadingServiceErrors.hpp"
#include "speech/reading/SpeechServiceRequests.hpp"
#include "speech/voices/SpeechVoiceAudio.hpp"
#include "vault/organisation/SpeechVoiceChecks.hpp"

namespace tessaril {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using speech::ReaderError;
using namespace reading_impl;

// The model download was paused while the reading waited for it.
struct ModelDownloadPaused {};

speech::DocumentSpeechReaderController::VoiceSpeed readerVoiceSpeed(SpeechVoiceSpeed speed) {
    using VoiceSpeed = speech::DocumentSpeechReaderController::VoiceSpeed;
    switch (speed) {
    case SpeechVoiceSpeed::slower: return VoiceSpeed::slower;
    case SpeechVoiceSpeed::faster: return VoiceSpeed::faster;
    case SpeechVoiceSpeed::normal: break;
    }
    return VoiceSpeed::normal;
}

}  // namespace

void ReadingFacet::runPreparation(ReadingFacet* facet, std::shared_ptr<WorkerState> work,
                                  std::shared_ptr<std::atomic<bool>> alive, uint64_t run, std::stop_token stop,
                                  const Options& options, ReadingSource source,
                                  std::optional<speech::ReusableSession> reusable,
                                  std::optional<speech::ReadingCuePhrases> phrases) {
    const QString& filePath = source.filePath;
    const int pageIndex = source.pageIndex;
    const auto& start = source.start;
    // Everything here runs on a worker that holds what it reads (the shared worker state and its own copies),
    // so the facet may go meanwhile: the facet itself is only touched on the main thread (through toMain, after
    // checking that it still exists), and each step checks the run's serial before it goes on.
    if (!*alive) return;
    const auto& requests = work->requests;
    const auto toMain = [alive](std::function<void()> step) { postToMain(alive, std::move(step)); };
    const auto current = [work, run] { return work->isCurrent(run); };
    const auto check = [&] {
        if (!current()) throw Superseded{};
    };
    // A pause between polls that a stop or a newer reading ends at once: both request the run's stop.
    const auto sleepFor = [&](std::chrono::milliseconds wait) {
        std::mutex pauseLock;
        std::condition_variable_any pause;
        std::unique_lock held(pauseLock);
        pause.wait_for(held, stop, wait, [] { return false; });
        if (stop.stop_requested()) throw Superseded{};
        check();
    };
    // The text is read beside the preparation of the service: a worker of its own extracts it while the model
    // is checked (or downloaded) and the service started; the session waits for both. A document without
    // text fails as soon as that is known, which also stops the preparation (a new run).
    struct TextOutcome {
        std::mutex lock;
        std::condition_variable ready;
        bool done = false;
        bool usable = false;
        pdf::PDFSpeechSnapshot snapshot;
    };
    const auto text = std::make_shared<TextOutcome>();
    const auto settle = [facet, run, text, toMain](pdf::PDFSpeechSnapshot snapshot, bool note) {
        const bool usable = note || !(snapshot.lines.empty() || snapshot.text.trimmed().isEmpty());
        if (!usable) {
            toMain([facet, run] {
                if (!facet->isCurrent(run)) return;
                // Nothing will be read: background model work may go on.
                facet->endResourcePause();
                facet->renewRun();
                facet->snapshot_.reset();
                facet->setState(State::failed(localized("当前页之后没有可提取的文字。")), keyed("当前页之后没有可提取的文字。"));
                facet->work_->requests->setChannel(nullptr);
                facet->stopHeartbeat();
            });
        } else if (!note) {
            toMain([facet, run, snapshot] {
                if (facet->isCurrent(run)) facet->snapshot_ = snapshot;
            });
        }
        std::lock_guard guard(text->lock);
        text->snapshot = std::move(snapshot);
        text->usable = usable;
        text->done = true;
        text->ready.notify_all();
    };
    if (source.prepared) {
        // The checked text cut at the page is known at once: nothing to read ends the run here.
        settle(*source.prepared, false);
        if (!text->usable) return;
    } else if (source.note) {
        settle({}, true);
    } else {
        detach([filePath, pageIndex, start, current, settle] {
            pdf::PDFSpeechSnapshot snapshot;
            std::unique_ptr<Poppler::Document> document(Poppler::Document::load(filePath));
            if (document && !document->isLocked()) {
                const int count = document->numPages();
                const int first = std::clamp(pageIndex, 0, std::max(count - 1, 0));
                std::vector<pdf::PDFPageText> pages;
                for (int i = first; i < count; ++i) {
                    if (!current()) return;
                    std::unique_ptr<Poppler::Page> page(document->page(i));
                    pages.push_back(page ? pdf::PDFPageText::fromPage(*page) : pdf::PDFPageText());
                }
                std::vector<QRectF> mediaBoxes = pdf::displayMediaBoxesOf(filePath);
                mediaBoxes.erase(mediaBoxes.begin(), mediaBoxes.begin() + std::min<std::ptrdiff_t>(first, std::ssize(mediaBoxes)));
                snapshot = reading::makePDFSpeechSnapshot(pages, first, start, mediaBoxes);
            }
            if (current()) settle(std::move(snapshot), false);
        });
    }
    // Whether the text came and can be read; false once the run is superseded (or the text failed it).
    const auto awaitText = [&]() -> bool {
        std::unique_lock guard(text->lock);
        while (!text->done) {
            if (!current()) return false;
            text->ready.wait_for(guard, std::chrono::milliseconds(20));
        }
        return text->usable && current();
    };
    try {
        pdf::PDFSpeechSnapshot snapshot;

        // The speech model.
        std::filesystem::path modelFolder;
        if (options.modelDirectory) {
            // A folder given from outside is taken as it is: no model state to show.
            modelFolder = options.modelDirectory();
            check();
        } else if (models::DownloadCenter* downloads = options.downloads) {
            // The first look shows no installed snapshot; every later look shows the snapshot as it is.
            const auto publishProgress = [&](const std::optional<models::DownloadArtifactSnapshot>& s, bool askDownload) {
                std::optional<speech::DocumentSpeechReaderController::DownloadProgress> progress;
                if (s && (!askDownload || s->status != models::DownloadArtifactStatus::installed))
                    progress = speech::DocumentSpeechReaderController::DownloadProgress{s->fractionCompleted,
                                                                                      s->downloadedBytes, s->totalBytes};
                toMain([facet, run, progress, askDownload] {
                    if (!facet->isCurrent(run)) return;
                    facet->reader_->setModelDownload(progress);
                    if (facet->reader_->state().kind != Kind::downloadingModel)
                        facet->setState(State::of(Kind::downloadingModel), keyed("正在下载本地语音模型…"));
                    if (askDownload && !facet->modelDownloadAsked_) {
                        facet->modelDownloadAsked_ = true;
                        facet->startModelDownload(run);
                    }
                });
            };
            const auto installedFolder = [&]() -> std::optional<std::filesystem::path> {
                if (options.installedModelFolder) return options.installedModelFolder();
                return downloads->installedDirectory(speechModelID);
            };
            auto snapshotNow = downloads->snapshot(speechModelID);
            std::optional<std::filesystem::path> folder;
            if (snapshotNow && snapshotNow->status == models::DownloadArtifactStatus::installed) folder = installedFolder();
            if (!folder) {
                check();
                publishProgress(snapshotNow, true);
                // The first look comes one interval after the download was asked for, so a paused or failed
                // snapshot that the request resumes or retries is not taken for the outcome of this reading.
                sleepFor(options.pollInterval);
                int missing = 0;
                for (int pass = 0;; ++pass) {
                    if (options.beforeDownloadLook) options.beforeDownloadLook();
                    snapshotNow = downloads->snapshot(speechModelID);
                    check();
                    publishProgress(snapshotNow, false);
                    if (!snapshotNow) {
                        if (++missing >= 15) throw ReaderError(keyed("Tessaril 下载中心尚未准备好，请稍后重试。"));
                    } else {
                        missing = 0;
                        using Status = models::DownloadArtifactStatus;
                        if (snapshotNow->status == Status::installed) {
                            folder = installedFolder();
                            if (folder) break;
                        } else if (snapshotNow->status == Status::paused) {
                            throw ModelDownloadPaused{};
                        } else if (snapshotNow->status == Status::failed) {
                            throw ReaderError(snapshotNow->lastErrorMessage ? *snapshotNow->lastErrorMessage
                                                                              : snapshotNow->lastError ? L10n::LocalizedMessage::verbatim(*snapshotNow->lastError)
                                                                                                       : keyed("TTS 模型下载失败。"));
                        }
                    }
                    sleepFor(options.pollInterval);
                    if (pass == 86'399) throw ReaderError(keyed("等待 TTS 模型下载超时。"));
                }
            }
            check();
            modelFolder = *folder;
            // The last snapshot shown stays until the next reading starts.
            toMain([facet, run] {
                if (!facet->isCurrent(run)) return;
                facet->setState(State::of(Kind::preparing), keyed("正在准备本地语音服务…"));
            });
        } else {
            throw ReaderError(keyed("Tessaril 下载中心尚未准备好，请稍后重试。"));
        }

        // The service: started on first use, checked with "health.get", replaced after a failed check.
        Json health;
        {
            std::exception_ptr lastError = std::make_exception_ptr(ReaderError(keyed("TTS Service 暂时不可用。")));
            const auto started = Clock::now();
            for (int attempt = 0;; ++attempt) {
                if (Clock::now() - started >= 20s) std::rethrow_exception(lastError);
                check();
                try {
                    // A service process that went away is replaced at once.
                    if (const auto channel = requests->channel()) {
                        auto* client = dynamic_cast<speech::TtsClientChannel*>(channel.get());
                        if (client && !client->client().connected()) requests->setChannel(nullptr);
                    }
                    if (!requests->connected() && options.connectService) {
                        requests->setChannel(options.connectService());
                    } else if (!requests->connected()) {
                        tts::SpawnOptions spawn;
                        spawn.executable = speech::speechServiceExecutable().string();
                        spawn.arguments = options.serviceArguments;
                        spawn.heartbeatInterval = 0ms;  // the facet's own timer sends them
                        std::string error;
                        auto client = tts::TtsClient::spawn(spawn, &error);
                        if (!client) {
                            log(platform::LogLevel::error, "TTS service did not start: " + error);
                            throw ReaderError(keyed("TTS Service 暂时不可用。"));
                        }
                        requests->setChannel(std::make_shared<speech::TtsClientChannel>(std::move(client)));
                    }
                    toMain([facet] { facet->startHeartbeat(); });
                    health = speech::replyObject(requests->perform("health.get", "", Json::object(), {200}));
                    check();
                    if (health.value("service_state", "") == "shutting_down")
                        throw ReaderError(keyed("TTS Service 正在退出，等待重启。"));
                    break;
                } catch (const std::exception&) {
                    // Any failed check counts (a body that is not JSON with its own parse error), a connection
                    // that ended under it too.
                    lastError = std::current_exception();
                }
                check();
                requests->setChannel(nullptr);
                toMain([facet] { facet->stopHeartbeat(); });
                if (attempt == 9) std::rethrow_exception(lastError);
                sleepFor(std::chrono::milliseconds(700 + 250 * attempt));
            }
        }
        const auto stringMember = [](const Json& object, const char* name) -> std::optional<std::string> {
            const auto found = object.find(name);
            if (found == object.end() || !found->is_string()) return std::nullopt;
            return found->get<std::string>();
        };
        const auto referenceVoice = options.referenceVoice.empty() ? lookUpBuiltInReferenceVoice() : options.referenceVoice;
        if (!std::filesystem::exists(referenceVoice)) throw ReaderError(keyed("找不到内置参考音色文件。"));
        if (stringMember(health, "model_state").value_or("unconfigured") == "unconfigured") {
            speech::replyObject(requests->perform("service.configure", "",
                                                  Json{{"adapter", "duve3-dad-odoz-o"},
                                                       {"model_dir", modelFolder.string()},
                                                       {"ref_audio", referenceVoice.string()},
                                                       {"voice_mode", "demo_icl"},
                                                       {"quant_bits", 8}},
                                                  {200, 202}));
            check();
        }
        toMain([facet, run] {
            if (facet->isCurrent(run)) facet->reader_->setMessage(keyed("正在加载本地语音模型…"));
        });
        for (int attempt = 0;; ++attempt) {
            check();
            const Json reply = speech::replyObject(requests->perform("health.get", "", Json::object(), {200}));
            const std::string value = stringMember(reply, "model_state").value_or(stringMember(reply, "service_state").value_or(""));
            if (value == "ready") break;
            if (value == "error" || value == "failed") throw ReaderError(keyed("TTS 模型加载失败。"));
            sleepFor(options.pollInterval);
            if (attempt == 899) throw ReaderError(keyed("等待 TTS 模型就绪超时。"));
        }
        check();

        // The selected voice (the built-in one without a selection), registered on every preparation and
        // activated when it is not the active one. A user voice goes with its transcript, on one line.
        const auto voice = work->selectedVoice();
        check();
        // A transcript the service cannot take ends the preparation before the voice becomes the active one.
        std::string transcript = voice ? speechvoice::validatedReferenceText(voice->text) : std::string();
        work->setActiveVoice(voice);
        // The voice's own speed scales the playback rate from here on (the built-in voice speaks at normal speed).
        toMain([facet, run, speed = voice ? voice->speed : SpeechVoiceSpeed::normal] {
            if (!facet->isCurrent(run)) return;
            facet->reader_->setActiveVoiceSpeed(readerVoiceSpeed(speed));
            facet->publish();
        });
        // A voice with a transcript is spoken in context; without one it is spoken like the built-in voice.
        Json registration{{"source_path", referenceVoice.string()}, {"mode", "demo_icl"}};
        if (voice) {
            // The service takes a transcript on one line only.
            std::replace_if(transcript.begin(), transcript.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
            registration = Json{{"source_path", voice->url.string()}, {"mode", transcript.empty() ? "demo_icl" : "icl"}};
            if (!transcript.empty()) registration["reference_text"] = transcript;
        }
        const Json registered = speech::replyObject(requests->perform("voices.register", "", registration, {201}));
        const auto voiceID = stringMember(registered, "voice_id");
        check();
        if (!voiceID) throw Superseded{};
        const Json listed = speech::replyObject(requests->perform("voices.list", "", Json::object(), {200}));
        if (stringMember(listed, "active_voice_id") != voiceID) {
            speech::replyObject(requests->perform("voices.activate", "", Json{{"voice_id", *voiceID}}, {200}));
        }
        check();

        // The text, once it is read.
        if (!awaitText()) return;
        snapshot = text->snapshot;
        beginSpeechSession(facet, work, alive, run, source, snapshot, voice, reusable, phrases);
    } catch (const Superseded&) {
        // A step that gives up while the reading is still the current one (a registration that names no
        // voice) ends it quietly, as a stop without a message; a newer reading has already taken over otherwise.
        if (current())
            toMain([facet, run] {
                if (facet->isCurrent(run)) facet->stopReading(true, true);
            });
    } catch (const ModelDownloadPaused&) {
        // A document without text says so rather than the paused download.
        if (!awaitText()) return;
        toMain([facet, run] {
            if (!facet->isCurrent(run)) return;
            facet->endResourcePause();
            facet->setState(State::of(Kind::modelPaused), keyed("模型下载已暂停，可继续下载后朗读。"));
        });
    } catch (const std::exception& error) {
        const auto message = L10n::LocalizedMessage::error(std::current_exception());
        if (!awaitText()) return;
        toMain([facet, run, message] {
            if (facet->isCurrent(run)) facet->fail(message);
        });
    }
}

void ReadingFacet::beginSpeechSession(ReadingFacet* facet, std::shared_ptr<WorkerState> work,
                                      std::shared_ptr<std::atomic<bool>> alive, uint64_t run, const ReadingSource& source,
                                      const pdf::PDFSpeechSnapshot& snapshot, const std::optional<VoiceReference>& voice,
                                      std::optional<speech::ReusableSession> reusable,
                                      std::optional<speech::ReadingCuePhrases> phrases) {
    const auto& requests = work->requests;
    const auto toMain = [alive](std::function<void()> step) { postToMain(alive, std::move(step)); };
    const auto current = [work, run] { return work->isCurrent(run); };
    // The spoken input: the start phrase, the body and the end phrase, each its own segment.
    // A note's pauses are forced segment boundaries, so each pause falls between two segments.
    const auto cueInput = source.note ? speech::makeCueInput(source.note->text, source.note->transitionOffsets(), phrases)
                                      : speech::makeCueInput(snapshot.text.toStdString(), {}, phrases);
    toMain([facet, run, cueInput] {
        if (facet->isCurrent(run)) facet->cueInput_ = cueInput;
    });
    speech::SessionRequest request;
    request.text = cueInput.text;
    request.boundaries = cueInput.boundaries;
    request.playbackRate =
        speech::voiceaudio::playbackSpeed(work->speed.load(), voice ? std::optional(voice->speed) : std::nullopt);
    request.startPageIndex = source.note ? 0 : snapshot.startPageIndex;
    request.reuseAllowed = !source.note;
    request.documentURL = standardizedLocation(source.filePath);  // as the kept session names it
    request.reusable = reusable;
    request.stillCurrent = current;
    // The session is created once the stops before it have reached the service.
    work->stops.wait();
    if (!current()) throw Superseded{};
    request.sleep = [current](std::chrono::milliseconds wait) {
        std::this_thread::sleep_for(wait);
        return current();
    };
    const auto started = speech::startServiceSession(*requests, request);
    if (!started) return;
    toMain([facet, work, run, started = *started] {
        if (!facet->isCurrent(run)) {
            detach([requests = work->requests, id = started.id] { requests->deleteSession(id); });
            return;
        }
        facet->beginSession(run, started);
    });
}

}  // namespace tessaril
