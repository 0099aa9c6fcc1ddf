/*
 * Turns 16-bit samples into cleaned text, timed words and alternative readings through the
 * PocketSphinx C API. Once open() has loaded a model, an utterance runs from startUtterance()
 * through any number of process() calls to endUtterance(), and the same decoder then takes the
 * next one. inUtterance_ guards that order: outside an utterance process() fails and the queries
 * come back empty or false. Partial, final and alternative readings all pass through cleanText(),
 * so they can be compared as plain strings.
 */
#include "speech/recognition/PocketSphinxDecoder.hpp"

#include <pocketsphinx.h>

#include <algorithm>
#include <sstream>

namespace tessaril::speech {
namespace {

// A dictionary word without its variant mark: "read(2)" is "read".
std::string baseWord(std::string word) {
    // A bracket at position 0 is not taken for a variant mark, so "(2)" stays as it is and the cut
    // can't leave an empty word.
    if (const auto open = word.find('('); open != std::string::npos && open > 0 && word.back() == ')') {
        word.erase(open);
    }
    return word;
}

// The empty test comes first because front() needs a character. Sentence and silence marks must
// match exactly; the bracket and "++" forms are recognised by their beginning alone, as in
// "[NOISE]" or "++UH++".
bool isFiller(const std::string& word) {
    return word.empty() || word == "<s>" || word == "</s>" || word == "<sil>" || word.front() == '[' ||
           word.rfind("++", 0) == 0;
}

}  // namespace

PocketSphinxModel PocketSphinxModel::usEnglish(const std::filesystem::path& folder) {
    return {folder / "en-us", folder / "en-us.lm.bin", folder / "cmudict-en-us.dict"};
}

bool PocketSphinxModel::installed() const {
    // With the error_code overloads a path that can't be examined counts as not installed instead
    // of throwing.
    std::error_code error;
    return std::filesystem::is_directory(acousticModel, error) &&
           std::filesystem::is_regular_file(acousticModel / "mdef", error) &&
           std::filesystem::is_regular_file(languageModel, error) && std::filesystem::is_regular_file(dictionary, error);
}

std::unique_ptr<PocketSphinxDecoder> PocketSphinxDecoder::open(const PocketSphinxModel& model, std::string& error) {
    if (!model.installed()) {
        error = "speech model not installed: " + model.acousticModel.string();
        return nullptr;
    }
    const std::string hmm = model.acousticModel.string();
    const std::string lm = model.languageModel.string();
    const std::string dict = model.dictionary.string();
    const std::string postSpeech = std::to_string(model.endSilenceFrames);
    // No second (flat-lexicon) pass at the end of an utterance: it cost 0.2 s per utterance before the final text
    // and changed no more words than it mended on the LibriVox clips.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                   dict.c_str(), "-vad_postspeech", postSpeech.c_str(), "-fwdflat", "no", "-logfn", "/dev/null",
                                   nullptr);
    if (!config) {
        error = "speech decoder configuration refused";
        return nullptr;
    }
    ps_decoder_t* decoder = ps_init(config);
    // ps_init() keeps its own reference to the configuration, so this one is released whether or
    // not the model loaded.
    cmd_ln_free_r(config);
    if (!decoder) {
        error = "speech decoder could not load its model";
        return nullptr;
    }
    return std::unique_ptr<PocketSphinxDecoder>(new PocketSphinxDecoder(decoder));
}

PocketSphinxDecoder::~PocketSphinxDecoder() {
    if (inUtterance_) ps_end_utt(decoder_);
    ps_free(decoder_);
}

bool PocketSphinxDecoder::startUtterance() {
    // A decoder can come back with an utterance still open, for example from a cancelled task;
    // ending it here drops its text and lets the new one start.
    if (inUtterance_) ps_end_utt(decoder_);
    inUtterance_ = ps_start_utt(decoder_) >= 0;
    return inUtterance_;
}

bool PocketSphinxDecoder::process(const std::int16_t* samples, std::size_t count) {
    if (!inUtterance_) return false;
    // Counted before the engine sees them, so secondsProcessed() advances even when decoding
    // fails. An empty call succeeds without reaching the engine.
    samplesProcessed_ += count;
    return count == 0 || ps_process_raw(decoder_, samples, count, FALSE, FALSE) >= 0;
}

bool PocketSphinxDecoder::inSpeech() const { return inUtterance_ && ps_get_in_speech(decoder_) != 0; }

std::string PocketSphinxDecoder::partialText() const {
    if (!inUtterance_) return {};
    int32 score = 0;
    return cleanText(ps_get_hyp(decoder_, &score));
}

std::string PocketSphinxDecoder::cleanText(const char* hypothesis) {
    if (!hypothesis) return {};
    std::istringstream words(hypothesis);
    std::string word;
    std::string text;
    while (words >> word) {
        word = baseWord(word);
        if (isFiller(word)) continue;
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

DecodedUtterance PocketSphinxDecoder::endUtterance(std::size_t maxAlternatives, double timeOrigin) {
    DecodedUtterance result;
    if (!inUtterance_) return result;
    // Cleared before the engine call: even if ending fails, neither the destructor nor
    // startUtterance() tries to end this utterance again.
    inUtterance_ = false;
    if (ps_end_utt(decoder_) < 0) return result;
    int32 score = 0;
    result.text = cleanText(ps_get_hyp(decoder_, &score));
    if (result.text.empty()) return result;
    for (ps_seg_t* seg = ps_seg_iter(decoder_); seg; seg = ps_seg_next(seg)) {
        const std::string word = baseWord(ps_seg_word(seg));
        if (isFiller(word)) continue;
        int start = 0;
        int end = 0;
        ps_seg_frames(seg, &start, &end);
        // The end frame is inclusive, hence the + 1. Frames 250 to 279 with an origin of 2.0 s
        // give 0.5 s to 0.8 s; a word that would start before the origin is held at 0.
        result.words.push_back({word, std::max(0.0, static_cast<double>(start) / framesPerSecond - timeOrigin),
                                std::max(0.0, static_cast<double>(end + 1) / framesPerSecond - timeOrigin)});
    }
    result.alternatives.push_back(result.text);
    // The lattice's readings often differ only in fillers or variants; a bounded walk collects distinct ones.
    constexpr int maxReadingsWalked = 64;
    // The best reading is already listed, so the lattice is searched only when more than one is
    // wanted.
    ps_nbest_t* nbest = maxAlternatives > 1 ? ps_nbest(decoder_) : nullptr;
    for (int walked = 0; nbest && walked < maxReadingsWalked && result.alternatives.size() < maxAlternatives;
         ++walked) {
        const std::string reading = cleanText(ps_nbest_hyp(nbest, &score));
        bool known = reading.empty();
        for (const auto& alternative : result.alternatives) known = known || alternative == reading;
        if (!known) result.alternatives.push_back(reading);
        nbest = ps_nbest_next(nbest);
    }
    // ps_nbest_next() frees the iterator when it runs out and returns null, so one remains to be
    // freed only if a limit stopped the walk.
    if (nbest) ps_nbest_free(nbest);
    return result;
}

}  // namespace tessaril::speech
