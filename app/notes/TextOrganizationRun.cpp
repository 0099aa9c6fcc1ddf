/*
 * Takes a selection through a tidying run and publishes one state object as it grows. A short text
 * goes through the strengths in one piece; a longer one is cut into chunks whose results are
 * appended in order, and a failing chunk is cut smaller and tried again. Both ways may first ask
 * the model where paragraphs end, and both merge what comes back with the source before indents
 * and separators are applied. A stop is checked after each model call, since the calls may last
 * long. The scheduled model near the end supplies those calls and turns refusals into numbered
 * errors that steer the run.
 */
#include "app/notes/TextOrganizationRun.hpp"

#include <unicode/unistr.h>

#include "app/notes/ComparableText.hpp"
#include "app/notes/TextOrganization.hpp"
#include "models/scheduler/ScheduledModels.hpp"
#include "platform/Errors.hpp"

namespace tessaril::organization {

namespace {

std::string l10n(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// Both constants are lookup keys, not finished messages: they have to pass through l10n before
// they reach the state or an error.
const char* const kWordsChanged = "模型输出改动正文，已跳过；请缩短选区再试。";
const char* const kContentMismatch = "markdown.organization.contentMismatch";

// The first `units` UTF-16 units of a UTF-8 text.
std::string utf16Prefix(const std::string& text, std::int64_t units) {
    // Chunk places count UTF-16 units, so the cut is made on the UTF-16 form: two units of "a。b"
    // give "a。", which is four bytes of UTF-8. A count beyond the end yields the whole text.
    const icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
    std::string out;
    value.tempSubString(0, int32_t(std::min<std::int64_t>(units, value.length()))).toUTF8String(out);
    return out;
}

// Counts marks, not sentences: "好。行！" gives 2 and so does "？！", while the ASCII full stop is not
// counted, so "Done. Right." gives 0. Each mark is a single UTF-16 unit, which is why no code
// point decoding is needed.
int sentenceEndMarks(const std::string& text) {
    int count = 0;
    const icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
    for (int32_t at = 0; at < value.length(); ++at) {
        const char16_t c = value.charAt(at);
        if (c == u'。' || c == u'！' || c == u'？' || c == u'!' || c == u'?') ++count;
    }
    return count;
}

// Two line feeds must touch; a line holding a space between them does not count as blank.
bool hasBlankLine(const std::string& text) { return text.find("\n\n") != std::string::npos; }

// The content flags of a piece of the selection that begins after `offset` content characters.
struct PieceFlags {
    // Borrowed, so the selection has to outlive the flags. The offset turns a piece's own index
    // into one of the whole selection: with offset 500, index 3 reads entry 503.
    const TidyingSelection& selection;
    std::size_t offset = 0;
    bool isProtected(std::size_t i) const {
        // An index past the end reads as unprotected, so a shorter or empty list is allowed.
        return offset + i < selection.protectedContent.size() && selection.protectedContent[offset + i];
    }
    bool isNonParagraph(std::size_t i) const {
        return offset + i < selection.nonParagraphContent.size() && selection.nonParagraphContent[offset + i];
    }
};

std::optional<std::string> merged(const std::string& model, const std::string& source, const PieceFlags& flags) {
    return mergeOrganizedPunctuation(model, source, [&](std::size_t i) { return flags.isProtected(i); });
}

// The last two steps every finished text goes through: Chinese indents, then the separators.
std::string finished(const std::string& text, const std::string& source, const PieceFlags& flags, bool startsParagraph) {
    // The indents come first because the separator between two paragraphs depends on whether both
    // are indented.
    return chooseParagraphSeparators(
        indentChineseParagraphs(text, source, [&](std::size_t i) { return flags.isNonParagraph(i); }, startsParagraph));
}

bool wantsParagraphQuestion(const std::string& text, const std::vector<std::string>& sentences) {
    // All three conditions must hold: a text that already has a blank line keeps its own division,
    // and one of two sentences or of 79 characters is too small to ask about.
    return !hasBlankLine(text) && sentences.size() >= 3 && characterCount(text) >= 80;
}

// The paragraph question's reply, or none when it failed.
std::optional<std::string> askForBreaks(TidyingModel& model, const std::vector<std::string>& sentences, std::stop_token stop) {
    // Every failure becomes none, a cancellation too, so callers must check for a stop right after
    // this call. With none, the breaks are still resolved from the sentences.
    try {
        return model.requestParagraphBreaks(sentences, stop);
    } catch (...) {
        return std::nullopt;
    }
}

// With a light text: the light text with the merged output's punctuation where both agree on the words.
std::string combinedWithLightText(const std::string& light, const std::optional<std::string>& output) {
    // The light text is the reference and the output the candidate, so breaks the model dropped
    // come back. A missing output or differing words fall back to the light text, so this step
    // cannot fail.
    if (!output) return light;
    return restoreParagraphBreaks(light, *output).value_or(light);
}

// Holds references to the caller's arguments and a state that starts fresh, so an object serves
// one run and must not outlive the call that made it.
class Run {
public:
    Run(const TidyingSelection& selection, TidyingModel& model, std::stop_token stop,
        const std::function<void(const TidyingRunState&)>& publish)
        : selection_(selection), model_(model), stop_(stop), publish_(publish) {}

    void single();
    void batches();

private:
    bool stopped() const { return stop_.stop_requested(); }
    void publish() {
        if (!stopped()) publish_(state_);
    }
    void end() {
        // Every exit that is not a stop has to pass through here, or the last published state
        // would still say that work is going on.
        state_.working = false;
        publish();
    }
    void place(const std::string& key, const std::string& text);
    std::string organizeChunk(const Chunk& chunk, bool startsParagraph);

    const TidyingSelection& selection_;
    TidyingModel& model_;
    std::stop_token stop_;
    const std::function<void(const TidyingRunState&)>& publish_;
    TidyingRunState state_;
};

// Keeps the candidate texts distinct. A new key whose text is already listed is dropped: if medium
// returns exactly the light text, only light remains. A key already listed gets the new text,
// unless another entry has it.
void Run::place(const std::string& key, const std::string& text) {
    auto& candidates = state_.candidates;
    std::optional<std::size_t> duplicate, own;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!duplicate && candidates[i].text == text) duplicate = i;
        if (!own && candidates[i].id == key) own = i;
    }
    if (own) {
        if (!duplicate || duplicate == own) candidates[*own] = {key, variantName(key), text};
        return;
    }
    if (duplicate) return;
    candidates.push_back({key, variantName(key), text});
    // The first entry becomes the selected one, so the selection names an existing candidate even
    // when light was refused and medium came first.
    if (candidates.size() == 1) state_.selectedID = key;
}

void Run::single() {
    const std::string& source = selection_.text;
    const PieceFlags flags{selection_, 0};
    const std::vector<std::string> sentences = splitOrganizationSentences(source);
    // What the model is given; it may become the text with paragraphs below. Merging still goes
    // against the source, whose content characters the flags are indexed by.
    std::string input = source;
    std::optional<std::string> light;
    bool askedForBreaks = false;
    if (wantsParagraphQuestion(source, sentences)) {
        askedForBreaks = true;
        state_.progressName = variantName("light");
        publish();
        const auto reply = askForBreaks(model_, sentences, stop_);
        // A cancelled question looks like a failed one here, so the stop has to be checked before
        // the reply is used.
        if (stopped()) return;
        // The joined sentences stand in for a model's output, so the new breaks pass the same
        // merge as tidied text does.
        const auto paragraphs = merged(joinSentences(sentences, resolveParagraphBreaks(reply, sentences)), source, flags);
        if (paragraphs && hasBlankLine(*paragraphs)) {
            // The base keeps its blank lines, since it serves as model input and as the reference
            // for lost breaks; the separators are chosen for the shown candidate alone.
            const std::string base = indentChineseParagraphs(
                *paragraphs, source, [&](std::size_t i) { return flags.isNonParagraph(i); }, selection_.startsParagraph);
            state_.candidates.push_back({"light", variantName("light"), chooseParagraphSeparators(base)});
            state_.selectedID = "light";
            // Two sentence end marks are taken as enough punctuation, so the run ends with this
            // one candidate and no tidying request.
            if (sentenceEndMarks(source) >= 2) {
                state_.progressName.reset();
                return end();
            }
            input = base;
            light = base;
        }
    }
    const int length = characterCount(source);
    // 79 characters plan light alone, 80 add medium and 300 add deep.
    std::vector<std::string> plan{"light"};
    if (length >= 80) plan.push_back("medium");
    if (length >= 300) plan.push_back("deep");
    for (const std::string& key : plan) {
        if (stopped()) return;
        state_.progressName = variantName(key);
        publish();
        std::string output;
        try {
            output = model_.organizeMarkdownText(input, key, stop_);
        } catch (...) {
            // A stop during the call may arrive as an exception, so it is checked first and not
            // shown as an error. Any other failure ends the run, and candidates found before it
            // stay in the state.
            if (stopped()) return;
            state_.errorMessage = L10n::userMessage(std::current_exception());
            return end();
        }
        if (stopped()) return;
        const auto words = merged(output, source, flags);
        std::string text;
        if (light) {
            text = combinedWithLightText(*light, words);
        } else if (!words) {
            // A refused strength is left out and the next one tried; the message is set only while
            // there is no candidate to show.
            if (state_.candidates.empty()) state_.errorMessage = l10n(kWordsChanged);
            publish();
            continue;
        } else {
            text = *words;
        }
        place(key, finished(text, source, flags, selection_.startsParagraph));
        publish();
        // A light result that changed the source ends the run. If the paragraph question was
        // asked, it must also contain a line feed: with corrected punctuation but still one
        // paragraph, the run goes on to medium.
        if (key == "light") {
            for (const auto& candidate : state_.candidates)
                if (candidate.id == "light" && candidate.text != source &&
                    (!askedForBreaks || candidate.text.find('\n') != std::string::npos))
                    return end();
        }
    }
    end();
}

// Works like the single run at the light strength, but returns the finished text and reports
// trouble by throwing, so that the caller can decide about cutting the chunk smaller.
std::string Run::organizeChunk(const Chunk& chunk, bool startsParagraph) {
    const std::string& source = chunk.text;
    const PieceFlags flags{selection_, chunk.contentOffset};
    const std::vector<std::string> sentences = splitOrganizationSentences(source);
    std::string input = source;
    std::optional<std::string> light;
    if (wantsParagraphQuestion(source, sentences)) {
        const auto reply = askForBreaks(model_, sentences, stop_);
        if (stopped()) throw platform::CancellationError();
        const auto paragraphs = merged(joinSentences(sentences, resolveParagraphBreaks(reply, sentences)), source, flags);
        if (paragraphs && hasBlankLine(*paragraphs)) {
            if (sentenceEndMarks(source) >= 2) return finished(*paragraphs, source, flags, startsParagraph);
            input = *paragraphs;
            light = *paragraphs;
        }
    }
    std::string output;
    try {
        output = model_.organizeMarkdownText(input, "light", stop_);
    } catch (...) {
        // With paragraphs already found, a failed tidying call costs only the punctuation.
        // Otherwise the original exception goes on, because the caller reads its code.
        if (stopped() || !light) throw;
        return finished(*light, source, flags, startsParagraph);
    }
    if (stopped()) throw platform::CancellationError();
    const auto words = merged(output, source, flags);
    std::string text;
    if (light) text = combinedWithLightText(*light, words);
    else if (!words) throw TextOrganizationError(4, l10n(kWordsChanged));
    else text = *words;
    return finished(text, source, flags, startsParagraph);
}

// At the top of each round `output` holds the finished text of all pieces before `index`, and the
// pieces follow each other in selection order.
void Run::batches() {
    const std::string& whole = selection_.text;
    std::vector<Chunk> pieces = chunks(whole, 1200);
    state_.totalCharacters = characterCount(whole);
    state_.totalBatches = int(pieces.size());
    publish();
    std::string output;
    std::size_t index = 0;
    while (index < pieces.size()) {
        if (stopped()) return;
        const Chunk chunk = pieces[index];
        // The first piece takes the selection's own flag; a later one starts a paragraph only
        // after a line feed, so a chunk cut in mid-paragraph gets no indent at its start.
        const bool startsParagraph = chunk.location > 0 ? [&] {
            const std::string before = utf16Prefix(whole, chunk.location);
            return !before.empty() && before.back() == '\n';
        }()
                                                        : selection_.startsParagraph;
        std::exception_ptr failure;
        try {
            const std::string result = organizeChunk(chunk, startsParagraph);
            if (stopped()) throw platform::CancellationError();
            // The output grows only by a result whose words match the selection so far, so that a retry of
            // the same stretch starts from the words before it.
            const std::string grown = output + result;
            if (organizationContentSignature(grown) !=
                organizationContentSignature(utf16Prefix(whole, chunk.location + chunk.length)))
                throw TextOrganizationError(4, l10n(kContentMismatch));
            output = grown;
            state_.partialText = output;
            // Counts the source's characters, not the output's, to match the total that the
            // progress fraction divides by.
            state_.processedCharacters += characterCount(chunk.text);
            state_.completedBatches += 1;
            ++index;
            publish();
            continue;
        } catch (...) {
            failure = std::current_exception();
        }
        if (stopped()) return;
        try {
            std::rethrow_exception(failure);
        } catch (const TextOrganizationError& error) {
            // Without a usable model smaller pieces would fail as well, so these two codes end the
            // run. A prompt too long for the context (3) may fit after cutting.
            if (error.code() == 1 || error.code() == 2) {
                state_.errorMessage = L10n::userMessage(error);
                return end();
            }
        } catch (...) {
        }
        const int count = characterCount(chunk.text);
        std::vector<Chunk> halves;
        // A chunk of 240 characters or fewer is not cut again, so its failure ends the run and
        // retries cannot go on forever. At 241 the limit is 120, which gives at least three
        // pieces.
        if (count >= 241) halves = chunks(chunk.text, count / 2);
        if (halves.size() <= 1) {
            state_.errorMessage = L10n::userMessage(failure);
            return end();
        }
        for (Chunk& half : halves) {
            // The new pieces are placed relative to the chunk; adding its own place makes them
            // relative to the selection, so 550 within a chunk at 1100 becomes 1650.
            half.location += chunk.location;
            half.contentOffset += chunk.contentOffset;
        }
        pieces.erase(pieces.begin() + std::ptrdiff_t(index));
        pieces.insert(pieces.begin() + std::ptrdiff_t(index), halves.begin(), halves.end());
        // One piece was replaced by several: 10 batches with a chunk cut in three make 12. The
        // index stays, so the next round takes the first new piece.
        state_.totalBatches += int(halves.size()) - 1;
        publish();
    }
    if (stopped()) return;
    if (organizationContentSignature(output) == organizationContentSignature(whole)) {
        state_.candidates = {{"light", variantName("light"), output}};
        state_.selectedID = "light";
        state_.partialText.reset();
    } else {
        state_.errorMessage = l10n(kContentMismatch);
    }
    end();
}

}  // namespace

// Any code outside 1 to 4 becomes code 5.
TextOrganizationError TextOrganizationError::make(int code) {
    switch (code) {
    case 1: return {1, l10n("本地文字模型尚未就绪。")};
    case 2: return {2, l10n("Qwen3 1.7B 模型尚未安装。")};
    case 3: return {3, l10n("markdown.organization.contextExceeded")};
    case 4: return {4, l10n(kWordsChanged)};
    default: return {5, l10n("朗读过程中无法使用")};
    }
}

std::string ScheduledTidyingModel::requestParagraphBreaks(const std::vector<std::string>& sentences, std::stop_token stop) {
    // A missing model and one not installed give the same error here, whereas the tidying request
    // tells them apart.
    if (!model_ || !model_->isInstalled()) throw TextOrganizationError::make(2);
    models::ModelScheduler::Context context;
    context.currentPriority = models::ModelScheduler::Priority::userInitiated;
    context.stop = stop;
    return model_->generate(paragraphQuestionPrompt(sentences), 96, context);
}

std::string ScheduledTidyingModel::organizeMarkdownText(const std::string& text, const std::string& variant,
                                                        std::stop_token stop) {
    // Asked before the model is touched; an empty function counts as not reading aloud.
    if (readingAloud_ && readingAloud_(stop)) throw TextOrganizationError::make(5);
    if (!model_) throw TextOrganizationError::make(1);
    if (!model_->isInstalled()) throw TextOrganizationError::make(2);
    models::ModelScheduler::Context context;
    context.currentPriority = models::ModelScheduler::Priority::userInitiated;
    context.stop = stop;
    const std::string prompt = tidyingPrompt(text, variant);
    // The budget follows the bare text, the fit the whole prompt. 100 text tokens give 512, 1000
    // give 2128, and 2000 reach the cap of 4096, which leaves 3840 for the prompt.
    const int budget = outputBudget(model_->tokenCount(text, context));
    if (!fitsContext(model_->tokenCount(prompt, context), budget)) throw TextOrganizationError::make(3);
    return model_->generate(prompt, budget, context);
}

std::string TidyingRunState::statusText() const {
    // A batch total marks a chunked run and wins over the strength name; a single run leaves it at
    // 0.
    if (totalBatches >= 1)
        return L10n::format("markdown.organization.batchProgress", {std::to_string(completedBatches), std::to_string(totalBatches)});
    if (!progressName) return l10n("正在载入本地模型…");
    return L10n::fillPlaceholders(l10n("正在生成{0}…"), {*progressName});
}

std::string variantName(const std::string& key) {
    if (key == "light") return l10n("轻度整理");
    if (key == "medium") return l10n("中度整理");
    // Any other key reads as deep, as it does for the tidying prompt.
    return l10n("深度整理");
}

std::string variantDescription(const std::string& key) {
    if (key == "light") return l10n("修正明显标点，恢复明确的自然段。");
    if (key == "medium") return l10n("整理标点，按话题或步骤恢复自然段。");
    return l10n("整理标点，并适度拆分过长的段落。");
}

void runTidying(const TidyingSelection& selection, TidyingModel& model, std::stop_token stop,
                const std::function<void(const TidyingRunState&)>& publish) {
    Run run(selection, model, stop, publish);
    // Exactly 1200 characters still go in one piece; 1201 are cut into chunks of at most that
    // size.
    if (characterCount(selection.text) <= 1200) run.single();
    else run.batches();
}

}  // namespace tessaril::organization
