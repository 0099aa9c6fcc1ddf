// Text in, 24 kHz mono WAV out through the real speech service process, with a tiny random model in
// the real folder layout: the main tensors in two shards behind "model.safetensors.index.json" (the
// Talker and Code Predictor of the tiny engine model, the speaker encoder at its real widths), and a
// "speech_tokenizer" folder with the speech encoder at its real widths and a decoder of the
// production widths with one pre-transformer layer (its configuration's layer count). The test
// drives the service as the app does: configure with the model folder, register and activate a
// voice (a bare recording, then an in-context voice with its transcript), open a reading session,
// follow its events and fetch every segment's audio. A model folder without the decoder's tensor
// file, or with a decoder of other widths, is reported as a model error and reading sessions are
// refused.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/tts-codec/SdTestModel.hpp"
#include "tests/tts-codec/VoiceEncoderModels.hpp"
#include "tests/tts-engine/TinySpeechModel.hpp"
#include "tests/tts-service/ServiceHarness.hpp"

namespace tessaril::tts::test {
namespace {

namespace fs = std::filesystem;

constexpr int kFrameSamples = 1920;
constexpr int kEmbedding = 64;  // the tiny Talker's hidden size: a cloned voice's embedding feeds it

// The JSON header of a safetensors file.
Json safetensorsHeader(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    uint64_t length = 0;
    in.read(reinterpret_cast<char*>(&length), 8);
    std::string text(length, '\0');
    in.read(text.data(), (std::streamsize)length);
    return Json::parse(text);
}

// A descriptor the app would pass beside a path it authorises; closed on destruction.
struct Descriptor {
    int fd;
    explicit Descriptor(const fs::path& path, int flags = O_RDONLY)
        : fd(open(path.c_str(), flags | O_CLOEXEC)) {}
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

struct WavFacts {
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0, dataBytes = 0;
    std::vector<int16_t> samples;
};

// Reads a canonical 44-byte-header WAV body; fails the test when it is not one.
WavFacts parseWav(const std::string& bytes) {
    WavFacts w;
    EXPECT_GE(bytes.size(), 44u);
    if (bytes.size() < 44) return w;
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(bytes.substr(36, 4), "data");
    uint32_t riff = 0;
    std::memcpy(&riff, &bytes[4], 4);
    EXPECT_EQ(riff, bytes.size() - 8);
    std::memcpy(&w.format, &bytes[20], 2);
    std::memcpy(&w.channels, &bytes[22], 2);
    std::memcpy(&w.rate, &bytes[24], 4);
    std::memcpy(&w.bits, &bytes[34], 2);
    std::memcpy(&w.dataBytes, &bytes[40], 4);
    EXPECT_EQ(w.dataBytes, bytes.size() - 44);
    w.samples.resize((bytes.size() - 44) / 2);
    std::memcpy(w.samples.data(), bytes.data() + 44, w.samples.size() * 2);
    return w;
}

// What the speech tokenizer folder holds beside its configuration.
enum class DecoderFile { Production, Missing, OtherWidths, WithoutSpeechEncoder };

class TtsServiceSpeech : public ServiceTest {
protected:
    // Writes the tiny model into <root>/model with the decoder tensor file `decoder`.
    fs::path writeModel(DecoderFile decoder) {
        const fs::path dir = root_ / "model";
        tts_test::writeTinyModel(dir.string(), tts_test::TinyModelShape{});

        // The speaker encoder's embedding size in the configuration.
        Json config = Json::parse(tessaril::test::readFile(dir / "config.json"));
        config["speaker_encoder_config"] = Json{{"enc_dim", kEmbedding}};
        tessaril::test::writeFile(dir / "config.json", config.dump(2));

        // Two shards and their index: the engine model, then the speaker encoder.
        const std::string first = "model-00001-of-00002.safetensors",
                          second = "model-00002-of-00002.safetensors";
        fs::rename(dir / "model.safetensors", dir / first);
        voice_test::TensorSet speaker =
            voice_test::speakerModel(qwen_speaker_encoder_default_dims(), kEmbedding, 2027);
        Json index{{"metadata", Json::object()}, {"weight_map", Json::object()}};
        const Json engineTensors = safetensorsHeader(dir / first);
        for (const auto& [name, tensor] : engineTensors.items())
            if (name != "__metadata__") index["weight_map"][name] = first;
        for (auto it = speaker.tensors.begin(); it != speaker.tensors.end();) {
            if (index["weight_map"].contains(it->first)) {
                it = speaker.tensors.erase(it);  // the engine model's own tensor of that name stays
                continue;
            }
            index["weight_map"][it->first] = second;
            ++it;
        }
        speaker.write((dir / second).string());
        tessaril::test::writeFile(dir / "model.safetensors.index.json", index.dump());

        // The speech tokenizer: the decoder (production widths, one pre-transformer layer as its
        // configuration says) and the speech encoder, whose codebooks are the decoder's.
        const fs::path codec = dir / "speech_tokenizer";
        tessaril::test::writeFile(codec / "config.json",
                                  R"({"decoder_config": {"num_hidden_layers": 1, "head_dim": 64,)"
                                  R"( "rope_theta": 10000, "rms_norm_eps": 1e-5}})");
        fs::remove(codec / "model.safetensors");
        if (decoder != DecoderFile::Missing) {
            const qwen_sd_dims dims = decoder != DecoderFile::OtherWidths
                                          ? qwen_sd_dims_production(1, 64, 10000.0f, 1e-5f, 2048)
                                          : tessaril::test::smallDecoderDims(1);
            std::vector<tessaril::test::StTensor> tensors = tessaril::test::randomDecoderTensors(dims, 2028);
            if (decoder == DecoderFile::Production) {
                voice_test::TensorSet encoder =
                    voice_test::speechModel(qwen_speech_encoder_default_dims(), 2048, 2029);
                for (auto& [name, t] : encoder.tensors) {
                    if (name.rfind("decoder.", 0) == 0) continue;
                    tensors.push_back({name, t.dtype, t.shape, std::string(t.bytes.begin(), t.bytes.end())});
                    std::vector<uint8_t>().swap(t.bytes);
                }
            }
            tessaril::test::writeSafetensors(codec / "model.safetensors", tensors);
        }
        return dir;
    }

    // Configures the service with the model folder as the app does (its descriptor beside it), keeping
    // each segment's unshaped engine output beside it, and waits for the load to end; the final
    // health report.
    Json configureAndWait(TtsClient& c, const fs::path& model) {
        Descriptor folder(model, O_RDONLY | O_DIRECTORY);
        Reply r = c.call("service.configure", "",
                         Json{{"model_dir", model.string()}, {"diagnostic_raw_audio", 1}}.dump(),
                         {{"model_dir", folder.fd}});
        EXPECT_EQ(r.status, 202) << r.body;
        EXPECT_EQ(json(r)["model_state"], "loading");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
        Json h;
        do {
            h = json(expectStatus(c, 200, "health.get"));
            if (h["model_state"] != "loading") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
        return h;
    }

    // Follows a session's events until generation ends (completed, failed or terminal).
    std::vector<Json> followGeneration(TtsClient& c, const std::string& session) {
        std::vector<Json> out;
        uint64_t after = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(6);
        while (std::chrono::steady_clock::now() < deadline) {
            EventReply e = c.nextEvent(session, after);
            if (!e.delivered) break;
            Json j = Json::parse(e.body, nullptr, false);
            if (!j.is_object() || j.value("event", "") == "keepalive") continue;
            after = j["event_id"].get<uint64_t>();
            out.push_back(j);
            if (e.terminal || j["event"] == "generation.completed") break;
        }
        return out;
    }
};

TEST_F(TtsServiceSpeech, TextBecomes24kHzMonoWavOfWholeFramesInRecordedAndClonedVoices) {
    const fs::path model = writeModel(DecoderFile::Production);
    SpawnOptions options;
    options.standardErrorPath = (root_ / "service.log").string();
    auto c = start({}, options);
    auto log = [&] { return tessaril::test::readFile(options.standardErrorPath); };

    Json health = configureAndWait(*c, model);
    ASSERT_EQ(health["model_state"], "ready") << health.dump() << "\n" << log();

    // A bare recording (speaker embedding only) and an in-context voice (speaker embedding and the
    // recording's codec frames from the speech encoder, with its transcript).
    struct VoiceCase {
        const char* what;
        int seed;
        const char* transcript;
        const char* mode;
    } voices[] = {
        {"recorded voice", 3, nullptr, "demo_icl"},
        {"in-context voice", 5, "Hello there, this is my voice.", "icl"},
    };
    for (const VoiceCase& v : voices) {
        SCOPED_TRACE(v.what);
        const fs::path recording = root_ / ("voice" + std::to_string(v.seed) + ".wav");
        tessaril::test::writeFile(recording, referenceWav(v.seed));
        Json registration{{"source_path", recording.string()}};
        if (v.transcript) registration["reference_text"] = v.transcript;
        Descriptor file(recording);
        Reply reg = c->call("voices.register", "", registration.dump(), {{"source_path", file.fd}});
        ASSERT_EQ(reg.status, 201) << reg.body << "\n" << log();
        EXPECT_EQ(json(reg)["mode"], v.mode);
        const std::string voiceId = json(reg)["voice_id"];
        Reply activated = c->call("voices.activate", "", Json{{"voice_id", voiceId}}.dump());
        ASSERT_EQ(activated.status, 200) << activated.body << "\n" << log();
        EXPECT_EQ(json(activated)["voice_id"], voiceId);

        Json created = json(
            expectStatus(*c, 201, "session.create", "",
                         Json{{"text", "Hello there."}, {"locale", "en-US"}, {"voice_id", voiceId}}.dump()));
        const std::string session = created["session_id"];
        std::vector<Json> evs = followGeneration(*c, session);
        ASSERT_FALSE(evs.empty());
        EXPECT_EQ(evs.back()["event"], "generation.completed") << evs.back().dump() << "\n" << log();
        int segments = 0;
        for (const Json& e : evs) {
            if (e["event"] != "segment.ready") continue;
            ++segments;
            const std::string id = e["data"]["segment_id"];
            SCOPED_TRACE(id);
            // The engine's output: whole frames of 1,920 samples, not silent.
            WavFacts raw = parseWav(expectStatus(*c, 200, "session.audio.raw", session + "/" + id).body);
            ASSERT_GT(raw.samples.size(), 0u);
            EXPECT_EQ(raw.samples.size() % kFrameSamples, 0u) << raw.samples.size();
            int peak = 0;
            for (int16_t s : raw.samples) peak = std::max(peak, std::abs((int)s));
            EXPECT_GT(peak, 0) << "the decoder produced silence";
            // What the reader plays: the same audio with its quiet edges trimmed and its level shaped.
            WavFacts shaped = parseWav(expectStatus(*c, 200, "session.audio", session + "/" + id).body);
            for (const WavFacts* w : {&raw, &shaped}) {
                EXPECT_EQ(w->format, 1);
                EXPECT_EQ(w->channels, 1);
                EXPECT_EQ(w->rate, 24000u);
                EXPECT_EQ(w->bits, 16);
            }
            ASSERT_GT(shaped.samples.size(), 0u);
            EXPECT_LE(shaped.samples.size(), raw.samples.size());
            EXPECT_NEAR(e["data"]["audio_seconds"].get<double>(), (double)shaped.samples.size() / 24000.0,
                        0.0015);
        }
        EXPECT_EQ(segments, 1);
        expectStatus(*c, 202, "session.delete", session);
    }
}

TEST_F(TtsServiceSpeech, UnusableDecoderFilesAreReportedAsModelErrors) {
    struct Case {
        const char* what;
        DecoderFile file;
        const char* logLine;
    } cases[] = {
        {"no decoder tensor file", DecoderFile::Missing, "Error: Failed to load speech tokenizer"},
        {"a decoder of other widths", DecoderFile::OtherWidths, "Error: speech decoder: "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(root_ / "model");
        const fs::path model = writeModel(k.file);
        SpawnOptions options;
        options.standardErrorPath = (root_ / "service.log").string();
        fs::remove(options.standardErrorPath);
        auto c = start({}, options);
        Json health = configureAndWait(*c, model);
        EXPECT_EQ(health["model_state"], "error");
        EXPECT_EQ(health["service_state"], "degraded");
        Json refused = json(expectStatus(*c, 503, "session.create", "", R"({"text":"Hello there."})"));
        EXPECT_EQ(refused["error"]["code"], "MODEL_NOT_READY");
        expectStatus(*c, 202, "service.shutdown", "", "{}");
        c->waitForExit(std::chrono::seconds(30));
        const std::string log = tessaril::test::readFile(options.standardErrorPath);
        EXPECT_NE(log.find(k.logLine), std::string::npos) << log;
    }
}

// A model whose speech tokenizer holds the decoder but not the speech encoder loads and reads with recorded
// voices, but cannot make in-context voices: registering one checks only the recording, and activating it
// fails and leaves no voice active.
TEST_F(TtsServiceSpeech, AnInContextVoiceWithoutASpeechEncoderFailsToActivate) {
    const fs::path model = writeModel(DecoderFile::WithoutSpeechEncoder);
    SpawnOptions options;
    options.standardErrorPath = (root_ / "service.log").string();
    auto c = start({}, options);
    auto log = [&] { return tessaril::test::readFile(options.standardErrorPath); };
    Json health = configureAndWait(*c, model);
    ASSERT_EQ(health["model_state"], "ready") << health.dump() << "\n" << log();

    const fs::path recording = root_ / "voice.wav";
    tessaril::test::writeFile(recording, referenceWav(5));
    Descriptor file(recording);
    Reply registered = c->call("voices.register", "",
                               Json{{"source_path", recording.string()}, {"reference_text", "Hello there."}}.dump(),
                               {{"source_path", file.fd}});
    ASSERT_EQ(registered.status, 201) << registered.body;
    EXPECT_EQ(json(registered)["mode"], "icl");
    Reply refused = c->call("voices.activate", "", Json{{"voice_id", json(registered)["voice_id"]}}.dump());
    ASSERT_EQ(refused.status, 500) << refused.body;
    EXPECT_EQ(json(refused)["error"]["code"], "VOICE_ACTIVATION_FAILED");
    EXPECT_TRUE(json(expectStatus(*c, 200, "voices.list"))["active_voice_id"].is_null());

    // A recorded voice needs only the speaker encoder: it registers and activates.
    Descriptor again(recording);
    Reply recorded = c->call("voices.register", "", Json{{"source_path", recording.string()}}.dump(),
                             {{"source_path", again.fd}});
    ASSERT_EQ(recorded.status, 201) << recorded.body;
    Reply activated = c->call("voices.activate", "", Json{{"voice_id", json(recorded)["voice_id"]}}.dump());
    EXPECT_EQ(activated.status, 200) << activated.body << "\n" << log();
    EXPECT_EQ(json(expectStatus(*c, 200, "voices.list"))["active_voice_id"], json(recorded)["voice_id"]);
    expectStatus(*c, 202, "service.shutdown", "", "{}");
    c->waitForExit(std::chrono::seconds(30));
}

// A voice profile without reference codes, of the given embedding length, in the service's ".qvoice" layout.
std::string demoProfile(uint32_t dim) {
    std::string out;
    auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    out += "QVCE";
    u32(3);
    u32(dim);
    for (uint32_t i = 0; i < dim; ++i) {
        float v = 0.01f * (float)(i % 7) - 0.03f;
        out.append(reinterpret_cast<const char*>(&v), 4);
    }
    u32(0);  // no transcript
    u32(0);  // no frames
    out += "META";
    u32(0);
    out += std::string(16, '\0');
    u32(0);
    u32(dim);
    u32(0);
    out += std::string(64, '\0');
    u32(5);  // without codes
    return out;
}

// Registering a profile that the model refuses for one mode must not take the private copy away from a
// voice registered earlier from the same file: that voice still activates.
TEST_F(TtsServiceSpeech, ARefusedProfileRegistrationLeavesEarlierVoicesOfTheSameFileUsable) {
    const fs::path model = writeModel(DecoderFile::WithoutSpeechEncoder);
    SpawnOptions options;
    options.standardErrorPath = (root_ / "service.log").string();
    auto c = start({}, options);
    auto log = [&] { return tessaril::test::readFile(options.standardErrorPath); };
    Json health = configureAndWait(*c, model);
    ASSERT_EQ(health["model_state"], "ready") << health.dump() << "\n" << log();

    const fs::path profile = root_ / "voice.qvoice";
    tessaril::test::writeFile(profile, demoProfile(kEmbedding));
    Descriptor first(profile);
    Reply registered = c->call("voices.register", "", Json{{"source_path", profile.string()}}.dump(),
                               {{"source_path", first.fd}});
    ASSERT_EQ(registered.status, 201) << registered.body << "\n" << log();
    EXPECT_EQ(json(registered)["source_kind"], "qvoice");
    EXPECT_EQ(json(registered)["mode"], "demo_icl");

    // The same file as an in-context voice: it holds no reference codes, so the model refuses it.
    Descriptor second(profile);
    Reply refused = c->call("voices.register", "",
                            Json{{"source_path", profile.string()}, {"reference_text", "Hello there."}}.dump(),
                            {{"source_path", second.fd}});
    ASSERT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(json(refused)["error"]["code"], "INVALID_REFERENCE_AUDIO");

    Reply activated = c->call("voices.activate", "", Json{{"voice_id", json(registered)["voice_id"]}}.dump());
    EXPECT_EQ(activated.status, 200) << activated.body << "\n" << log();
    expectStatus(*c, 202, "service.shutdown", "", "{}");
    c->waitForExit(std::chrono::seconds(30));
}

}  // namespace
}  // namespace tessaril::tts::test
