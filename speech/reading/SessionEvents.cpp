/*
 * Polls a session's events one at a time and turns each announced segment into a queued piece of
 * audio with a place in the text. Each event is parsed, a ready segment has its audio fetched, and
 * its offsets and lines are then worked out against the cue bounds and the note. The event id
 * serves as the cursor for the next poll. Decoding the WAV bytes is a separate step that the
 * following loop doesn't run.
 */
#include "speech/reading/SessionEvents.hpp"

#include <algorithm>
#include <cstring>

#include "localization/L10n.hpp"
#include "platform/DecimalText.hpp"
#include "platform/Log.hpp"
#include "speech/reading/ReadingServiceErrors.hpp"

namespace tessaril::speech {
namespace {

using Json = nlohmann::json;

std::string localized(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// Reads little-endian, starting from the highest byte: C0 5D 00 00 becomes 0x5DC0, or 24000. The
// caller must make sure that four bytes exist at the position.
uint32_t readU32(const std::string& bytes, std::size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

uint16_t readU16(const std::string& bytes, std::size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                 (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// A fractional number such as 3.0 counts as missing, since offsets and lines must be stored as
// integers.
std::optional<int64_t> integerMember(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<int64_t>();
}

double numberMember(const Json& object, const char* name, double fallback) {
    const auto found = object.find(name);
    return (found != object.end() && found->is_number()) ? found->get<double>() : fallback;
}

}  // namespace

std::optional<ServiceEvent> parseServiceEvent(const std::string& body, bool terminal, uint64_t previousId) {
    const Json parsed = Json::parse(body);
    if (!parsed.is_object()) return std::nullopt;
    ServiceEvent event;
    event.terminal = terminal;
    const auto id = parsed.find("event_id");
    // A missing, negative or non-integer id falls back to the previous one, so the cursor taken
    // from this event stays where it was.
    event.id = (id != parsed.end() && id->is_number_unsigned()) ? id->get<uint64_t>() : previousId;
    const auto name = parsed.find("event");
    if (name != parsed.end() && name->is_string()) event.name = name->get<std::string>();
    const auto data = parsed.find("data");
    // Otherwise data keeps its empty object, on which later member lookups simply find nothing.
    if (data != parsed.end() && data->is_object()) event.data = *data;
    return event;
}

std::optional<ReadySegment> parseSegmentReady(const Json& data) {
    const auto id = data.find("segment_id");
    const auto start = data.find("start");
    const auto end = data.find("end");
    if (id == data.end() || !id->is_string() || start == data.end() || !start->is_object() || end == data.end() ||
        !end->is_object())
        return std::nullopt;
    const auto startLine = integerMember(*start, "line");
    const auto startOffset = integerMember(*start, "offset_utf8");
    const auto endLine = integerMember(*end, "line");
    const auto endOffset = integerMember(*end, "offset_utf8");
    // The position members are all required, whereas the length and performance figures below have
    // fallbacks, because a segment can't be placed without its position.
    if (!startLine || !startOffset || !endLine || !endOffset) return std::nullopt;
    ReadySegment ready{id->get<std::string>(), *startLine, *endLine, *startOffset, *endOffset};
    ready.audioSeconds = numberMember(data, "audio_seconds", 0);
    const auto performance = data.find("performance");
    if (performance != data.end() && performance->is_object()) {
        ready.recommendedSpeed = numberMember(*performance, "playback_speed_recommended", 1);
        ready.generationSeconds = numberMember(*performance, "generation_seconds", 0);
        ready.rtf = numberMember(*performance, "rtf", 0);
    }
    return ready;
}

AudioSegment placeSegment(const ReadySegment& ready, const std::optional<ReadingCueInput>& cueInput,
                          const MarkdownSpeechSnapshot* note) {
    AudioSegment segment;
    segment.id = ready.id;
    segment.duration = ready.audioSeconds;
    segment.serviceSeconds = ready.audioSeconds;
    segment.recommendedSpeed = ready.recommendedSpeed;
    segment.startOffset = ready.startOffset;
    segment.endOffset = ready.endOffset;
    if (cueInput) {
        // The body occupies the half-open range b to e of the spoken input. For b = 10 and e = 50,
        // a segment 2-10 is the start cue, 5-12 is body because it reaches past 10, and 50-60 is
        // the end cue.
        const int64_t b = cueInput->bodyStart, e = cueInput->bodyEnd;
        segment.role = ready.endOffset <= b  ? ReadingAudioRole::start
                       : ready.startOffset < e ? ReadingAudioRole::body
                                               : ReadingAudioRole::end;
        // Offsets become relative to the body and any cue part is cut off: 5-12 with b = 10 turns
        // into 0-2. The clamp requires e to be no smaller than b.
        segment.startOffset = std::clamp<int64_t>(ready.startOffset - b, 0, e - b);
        segment.endOffset = std::clamp<int64_t>(ready.endOffset - b, 0, e - b);
    }
    // A cue has no place in the note, so its lines stay 0 and the boundary check is skipped.
    if (segment.role != ReadingAudioRole::body) return segment;

    // A null note gives length 0, which makes both range tests below fail; the service's lines are
    // then kept and the pointer is never followed.
    const auto length = note ? static_cast<int64_t>(note->text.size()) : 0;
    int64_t startLine = ready.startLine;
    int64_t endLine = ready.endLine;
    if (segment.startOffset >= 0 && segment.startOffset < length)
        startLine = static_cast<int64_t>(note->lineIndex(segment.startOffset));
    // The end offset is exclusive, so the last spoken byte is one before it; otherwise a segment
    // ending right after a line break would be counted into the next line. The maximum keeps an
    // empty segment at its own start.
    const int64_t last = std::max(segment.startOffset, segment.endOffset - 1);
    if (last >= 0 && last < length) endLine = static_cast<int64_t>(note->lineIndex(last));
    if (startLine != ready.startLine || endLine != ready.endLine)
        platform::log(platform::LogLevel::notice, "PDFSpeech",
                      "corrected " + ready.id + " lines " + std::to_string(ready.startLine) + "-" +
                          std::to_string(ready.endLine) + " to " + std::to_string(startLine) + "-" + std::to_string(endLine));
    if (note) {
        for (int64_t offset : note->transitionOffsets()) {
            // Both comparisons are strict: for a segment 0-20, a transition at 0 or 20 is fine
            // because it lies between segments, while one at 12 throws.
            if (offset > segment.startOffset && offset < segment.endOffset)
                throw ReaderError(localized("read.image.boundaryUnsupported"));
        }
    }
    segment.startLine = startLine;
    // Start and end may come from different sources, the note or the service, so the order is
    // enforced here.
    segment.endLine = std::max(startLine, endLine);
    return segment;
}

SpeechAudio decodeSpeechWAV(const std::string& wav) {
    const ReaderError unreadable(localized("无法解码 TTS 音频段。"));
    // The 12-byte RIFF header is checked before any chunk is read; the size it declares is not
    // used.
    if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) throw unreadable;
    std::size_t at = 12;
    std::optional<uint16_t> format, channels, bits;
    std::optional<uint32_t> rate;
    // Walks the chunks, skipping unknown ones. The condition guarantees a full 8-byte chunk
    // header, so body never exceeds the size and the subtraction below can't wrap.
    while (at + 8 <= wav.size()) {
        const std::string id = wav.substr(at, 4);
        const uint64_t size = readU32(wav, at + 4);
        const std::size_t body = at + 8;
        if (size > wav.size() - body) throw unreadable;
        if (id == "fmt ") {
            if (size < 16) throw unreadable;
            format = readU16(wav, body);
            channels = readU16(wav, body + 2);
            rate = readU32(wav, body + 4);
            bits = readU16(wav, body + 14);
        } else if (id == "data") {
            // The format fields must come before the samples, since they decide how the bytes are
            // read.
            if (!format || !channels || !rate || !bits) throw unreadable;
            if (*rate != 24000 || *channels != 1) throw ReaderError(localized("TTS 音频格式与播放器不匹配。"));
            SpeechAudio audio;
            if (*format == 1 && *bits == 16) {
                audio.samples.resize(size / 2);
                // Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5. An odd trailing byte was
                // already dropped by the integer division of the size.
                for (std::size_t i = 0; i < audio.samples.size(); ++i)
                    audio.samples[i] = static_cast<int16_t>(readU16(wav, body + 2 * i)) / 32768.0f;
            } else if (*format == 3 && *bits == 32) {
                audio.samples.resize(size / 4);
                // Float samples are copied bytewise, as their position in the string need not be
                // aligned for float.
                std::memcpy(audio.samples.data(), wav.data() + body, audio.samples.size() * 4);
            } else {
                throw ReaderError(localized("TTS 音频格式与播放器不匹配。"));
            }
            return audio;
        }
        // RIFF chunks are padded to an even length: a chunk of 5 bytes is followed by one filler
        // byte, so the walk advances by 6.
        at = body + size + (size & 1);
    }
    // Reached when the bytes end without a data chunk.
    throw unreadable;
}

FollowedSession followSession(SpeechServiceRequests& requests, const std::string& sessionId, uint64_t afterId,
                              const std::optional<ReadingCueInput>& cueInput, const MarkdownSpeechSnapshot* note,
                              const std::function<bool(const AudioSegment&)>& onSegment, bool untilGenerated,
                              const std::function<bool()>& onGenerated,
                              const std::function<void(double)>& onRecommendedSpeed, std::stop_token stop) {
    FollowedSession followed;
    uint64_t cursor = afterId;
    for (;;) {
        const tts::EventReply reply = requests.nextEvent(sessionId, cursor, stop);
        const auto event = parseServiceEvent(reply.body, reply.terminal, cursor);
        // The cursor is unchanged here, so the same position is polled again.
        if (!event) continue;
        if (event->name == "segment.ready") {
            if (const auto ready = parseSegmentReady(event->data)) {
                platform::log(platform::LogLevel::info, "PDFSpeech",
                              "segment " + ready->id + " ready: audio=" + platform::fixedDecimal(ready->audioSeconds, 6) +
                                  ", generation=" + platform::fixedDecimal(ready->generationSeconds, 6) +
                                  ", rtf=" + platform::fixedDecimal(ready->rtf, 6) +
                                  ", recommended=" + platform::fixedDecimal(ready->recommendedSpeed, 6));
                if (onRecommendedSpeed) onRecommendedSpeed(ready->recommendedSpeed);
                // The audio is checked when its turn to play comes, so the segments ahead of it are heard first.
                std::string audio =
                    requests.perform("session.audio", sessionId + "/" + ready->id, Json::object(), {200}, std::nullopt, stop);
                // Placement can throw for a pause boundary, which ends the following and discards
                // the segments collected so far; those already passed to onSegment have been
                // delivered.
                AudioSegment segment = placeSegment(*ready, cueInput, note);
                segment.data = std::move(audio);
                followed.segments.push_back(segment);
                // The segment is stored before the callback runs, so the result includes the one
                // at which the caller stopped.
                if (onSegment && !onSegment(followed.segments.back())) return followed;
            }
        }
        if (event->name == "generation.completed") {
            // Set before the callback, so a stop requested there still reports generation as
            // finished.
            followed.completed = true;
            if (untilGenerated) return followed;
            if (onGenerated && !onGenerated()) return followed;
        }
        // Tested ahead of the terminal flag, so a terminal failure counts as failed. Both flags
        // can be true if generation had completed earlier.
        if (event->name == "session.failed" || event->name == "task.failed") {
            followed.failed = true;
            followed.failure = event->data;
            return followed;
        }
        if (event->terminal || event->name == "task.completed") {
            followed.completed = true;
            return followed;
        }
        // Advances only after the event has been handled in full.
        cursor = event->id;
    }
}

}  // namespace tessaril::speech
