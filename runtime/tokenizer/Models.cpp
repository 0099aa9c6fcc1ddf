/*
 * Turns pieces of text into token ids with either a BPE or a Unigram model, and maps ids back to
 * tokens. makeModel picks the model from the JSON and hands it the lists that parseTokenizerJson
 * filled; the constructor checks them, builds its lookup tables and empties the list it reads, so
 * one set of lists serves one model. Both tokenize methods append to the caller's vector and ask a
 * WordCache first, then compute the ids by merging symbols or by a best-path search. After
 * construction the cache is the one member that changes, and it does so under its own lock.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <queue>

#include "runtime/tokenizer/Components.hpp"
#include "runtime/tokenizer/Utf8.hpp"

namespace tessaril::tokenizer::detail {

namespace {

void checkToken(const std::string& token, const Limits& limits) {
    if (token.size() > limits.maxTokenBytes) fail(TokenizerError::Kind::tooLarge, "a vocabulary token is too long");
    // Both models step through text by whole characters, and the Unigram search relies on pieces
    // that end on character boundaries.
    if (!utf8::isValid(token)) malformed("a vocabulary token is not valid UTF-8");
}

// Words seen recently and their ids; bounded, shared by all threads.
class WordCache {
public:
    // A hit appends to out, keeping what the caller already collected; a miss leaves out
    // untouched.
    bool find(std::string_view word, std::vector<TokenId>& out) const {
        std::lock_guard lock(mutex_);
        const auto it = map_.find(word);
        if (it == map_.end()) return false;
        out.insert(out.end(), it->second.begin(), it->second.end());
        return true;
    }
    // A full map is emptied as a whole, which needs no record of use and costs just the
    // recomputing of later words. Two threads may compute the same word at once; emplace then
    // keeps the entry stored first.
    void store(std::string_view word, std::vector<TokenId> ids) const {
        std::lock_guard lock(mutex_);
        if (map_.size() >= kCapacity) map_.clear();
        map_.emplace(std::string(word), std::move(ids));
    }
    // Longer pieces bypass the cache in both models, so the number of entries and the length of
    // their keys are both bounded.
    static constexpr std::size_t kMaxWordBytes = 96;

private:
    static constexpr std::size_t kCapacity = 65536;
    mutable std::mutex mutex_;
    mutable StringMap<std::vector<TokenId>> map_;
};

// Spells a byte as the vocabulary does, with two uppercase hex digits: 0x0A gives "<0x0A>" from
// the high half 0 and the low half A.
std::string byteFallbackToken(unsigned char byte) {
    static const char* hex = "0123456789ABCDEF";
    std::string s = "<0x";
    s.push_back(hex[byte >> 4]);
    s.push_back(hex[byte & 15]);
    s.push_back('>');
    return s;
}

class BpeModel final : public Model {
public:
    BpeModel(const Json& config, const Limits& limits, ModelLists& lists) {
        if (!lists.vocabObject) malformed(config.contains("vocab") ? "BPE vocab is not an object" : "BPE model has no \"vocab\"");
        if (!lists.merges) malformed(config.contains("merges") ? "BPE merges is not a list" : "BPE model has no \"merges\"");
        auto& vocab = *lists.vocabObject;
        vocab_.reserve(vocab.size());
        for (auto& [token, id] : vocab) {
            // The id decides how far tokens_ is resized, so without this bound a single entry
            // could demand an enormous table.
            if (id < 0 || static_cast<std::uint64_t>(id) >= limits.maxVocabularySize) malformed("BPE vocab id out of range");
            checkToken(token, limits);
            // Ids may come in any order and leave gaps: after id 9 alone the table has ten slots,
            // nine of them empty, and idToToken answers nullptr for those.
            if (static_cast<std::size_t>(id) >= tokens_.size()) tokens_.resize(static_cast<std::size_t>(id) + 1);
            // When two tokens share an id, the first keeps the slot for id-to-token lookups, while
            // both names still lead to the id. The copy has to come before the next line moves the
            // token away.
            if (tokens_[id].empty()) tokens_[id] = token;
            vocab_.insert_or_assign(std::move(token), static_cast<TokenId>(id));  // a repeated key: the last wins
        }
        vocab = {};

        const auto& merges = *lists.merges;
        merges_.reserve(merges.size());
        std::uint32_t rank = 0;
        std::string joined;
        for (const auto& [left, right] : merges) {
            // A merge's result is the token spelled by its two halves together, so "th" and "e"
            // need "the" in the vocabulary as well.
            joined.assign(left).append(right);
            const auto a = vocab_.find(left), b = vocab_.find(right), ab = vocab_.find(joined);
            if (a == vocab_.end() || b == vocab_.end() || ab == vocab_.end()) {
                malformed("BPE merge refers to a token outside the vocabulary");
            }
            // A merge's place in the list is its rank, and a lower rank is applied earlier. A
            // repeated pair keeps its first rank; the counter still advances, so later ranks keep
            // following the list positions.
            merges_.try_emplace(pairKey(a->second, b->second), MergeInfo{rank++, ab->second});
        }
        lists.merges.reset();

        if (config.contains("unk_token") && config["unk_token"].is_string()) {
            const auto it = vocab_.find(config["unk_token"].get<std::string>());
            // An unknown token that is not in the vocabulary leaves unkId_ empty, and merge() then
            // drops characters it cannot represent.
            if (it != vocab_.end()) unkId_ = it->second;
        }
        const auto nonEmpty = [&](const char* key) {
            return config.contains(key) && config[key].is_string() && !config[key].get<std::string>().empty();
        };
        if (nonEmpty("continuing_subword_prefix") || nonEmpty("end_of_word_suffix")) {
            fail(TokenizerError::Kind::unsupported, "BPE with subword prefixes or word suffixes");
        }
        fuseUnk_ = boolField(config, "fuse_unk", false);
        byteFallback_ = boolField(config, "byte_fallback", false);
        ignoreMerges_ = boolField(config, "ignore_merges", false);
    }

    void tokenize(std::string_view piece, std::vector<TokenId>& out) const override {
        if (piece.empty()) return;
        // With this flag a piece that is itself a token becomes that one id without any merging.
        // Other pieces still go through the cache and the merges below.
        if (ignoreMerges_) {
            if (const auto it = vocab_.find(piece); it != vocab_.end()) {
                out.push_back(it->second);
                return;
            }
        }
        const bool cacheable = piece.size() <= WordCache::kMaxWordBytes;
        if (cacheable && cache_.find(piece, out)) return;
        // The ids are built in a vector of their own because out may already hold those of earlier
        // pieces, which must not be cached under this word.
        std::vector<TokenId> ids = merge(piece);
        out.insert(out.end(), ids.begin(), ids.end());
        if (cacheable) cache_.store(piece, std::move(ids));
    }

    std::optional<TokenId> tokenToId(std::string_view token) const override {
        const auto it = vocab_.find(token);
        if (it == vocab_.end()) return std::nullopt;
        return it->second;
    }
    const std::string* idToToken(TokenId id) const override {
        // The pointer refers into tokens_, so it is valid as long as the model is. An empty slot
        // means that no token has this id.
        if (id < 0 || static_cast<std::size_t>(id) >= tokens_.size() || tokens_[id].empty()) return nullptr;
        return &tokens_[id];
    }
    // One more than the highest id, gaps included, so it can exceed the number of tokens.
    std::size_t size() const override { return tokens_.size(); }

private:
    struct MergeInfo {
        std::uint32_t rank;
        TokenId merged;
    };
    static std::uint64_t pairKey(TokenId a, TokenId b) {
        // Packs the two ids into one key, left in the upper half: (1, 2) gives 4294967298. Going
        // through uint32 first prevents a sign extension of b from overwriting the upper half. The
        // order counts, so (a, b) and (b, a) are different merges.
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
    }

    // Splits the word into one symbol per character, links the symbols into a list, then keeps
    // joining the neighbouring pair of lowest rank until no merge applies. A heap of candidates
    // replaces a rescan of the word after each join.
    std::vector<TokenId> merge(std::string_view word) const {
        struct Symbol {
            TokenId id;
            int prev, next;
            bool alive;
        };
        std::vector<Symbol> symbols;
        std::size_t pos = 0;
        bool lastWasUnk = false;
        while (pos < word.size()) {
            std::size_t n = utf8::sequenceLength(word, pos);
            // A byte that starts no valid sequence is taken alone, so the loop always advances.
            if (n == 0) n = 1;
            const std::string_view ch = word.substr(pos, n);
            pos += n;
            if (const auto it = vocab_.find(ch); it != vocab_.end()) {
                symbols.push_back({it->second, 0, 0, true});
                lastWasUnk = false;
                continue;
            }
            if (byteFallback_) {
                // The fallback is all or nothing: the ids are collected first, so one missing byte
                // token leaves symbols unchanged and the character is handled as unknown. Byte
                // symbols take part in merging like any others.
                bool all = true;
                std::vector<TokenId> bytes;
                for (char c : ch) {
                    const auto it = vocab_.find(byteFallbackToken(static_cast<unsigned char>(c)));
                    if (it == vocab_.end()) { all = false; break; }
                    bytes.push_back(it->second);
                }
                if (all) {
                    for (TokenId id : bytes) symbols.push_back({id, 0, 0, true});
                    lastWasUnk = false;
                    continue;
                }
            }
            if (unkId_) {
                // With fuse_unk a run of unknown characters yields one unknown token; a known
                // character or a successful byte fallback ends the run.
                if (!(fuseUnk_ && lastWasUnk)) symbols.push_back({*unkId_, 0, 0, true});
                lastWasUnk = true;
            }
            // Without an unknown token a character outside the vocabulary is dropped.
        }
        const int count = static_cast<int>(symbols.size());
        // Links are indices into symbols, with -1 at both ends. The vector no longer grows from
        // here on, so references into it stay valid during the merging.
        for (int i = 0; i < count; ++i) {
            symbols[i].prev = i - 1;
            symbols[i].next = i + 1 < count ? i + 1 : -1;
        }
        struct Candidate {
            std::uint32_t rank;
            int left;
            TokenId leftId, rightId, merged;
            // Together with std::greater this puts the lowest rank on top and, among equal ranks,
            // the leftmost pair. In "aaa" with the merge "a a", the pair at 0 is joined before the
            // pair at 1, giving "aa" and "a".
            bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
        };
        std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
        // Queues the pair that starts at left if a merge exists for it. Both ids are stored as
        // they are now, so that the main loop can tell later whether the pair has changed.
        const auto consider = [&](int left) {
            if (left < 0) return;
            const int right = symbols[left].next;
            if (right < 0) return;
            const auto it = merges_.find(pairKey(symbols[left].id, symbols[right].id));
            if (it != merges_.end()) {
                queue.push({it->second.rank, left, symbols[left].id, symbols[right].id, it->second.merged});
            }
        };
        for (int i = 0; i + 1 < count; ++i) consider(i);
        while (!queue.empty()) {
            const Candidate c = queue.top();
            queue.pop();
            Symbol& left = symbols[c.left];
            // Outdated candidates stay in the heap and are dropped here: the left symbol may have
            // been absorbed, or either id may have changed since the pair was queued.
            if (!left.alive || left.id != c.leftId || left.next < 0) continue;
            Symbol& right = symbols[left.next];
            if (!right.alive || right.id != c.rightId) continue;
            // The left symbol becomes the merged token and the right one is unlinked; its slot
            // stays in the vector so that the indices of the others hold.
            left.id = c.merged;
            right.alive = false;
            left.next = right.next;
            if (right.next >= 0) symbols[right.next].prev = c.left;
            // The merged symbol forms new pairs on both sides. With "a b" and "ab c" as merges,
            // joining a and b in "abc" queues (ab, c) through the second call.
            consider(left.prev);
            consider(c.left);
        }
        std::vector<TokenId> ids;
        // A merge removes its right-hand symbol, so symbol 0 always survives and the walk can
        // begin there; without symbols the result is empty.
        for (int i = count > 0 ? 0 : -1; i >= 0; i = symbols[i].next) ids.push_back(symbols[i].id);
        return ids;
    }

    StringMap<TokenId> vocab_;
    std::vector<std::string> tokens_;
    std::unordered_map<std::uint64_t, MergeInfo> merges_;
    std::optional<TokenId> unkId_;
    bool fuseUnk_ = false;
    bool byteFallback_ = false;
    bool ignoreMerges_ = false;
    WordCache cache_;
};

class UnigramModel final : public Model {
public:
    UnigramModel(const Json& config, const Limits& limits, ModelLists& lists) {
        if (!lists.vocabList) malformed(config.contains("vocab") ? "Unigram vocab is not a list" : "Unigram model has no \"vocab\"");
        auto& vocab = *lists.vocabList;
        // With at least one finite score, minScore_ below ends up finite, and so the unknown score
        // can be derived from it.
        if (vocab.empty()) malformed("Unigram vocab is empty");
        pieces_.reserve(vocab.size());
        scores_.reserve(vocab.size());
        minScore_ = std::numeric_limits<double>::infinity();
        for (auto& [piece, score] : vocab) {
            checkToken(piece, limits);
            // A NaN would make the score comparisons in viterbi() meaningless, and an infinite
            // score would swamp all the others.
            if (!std::isfinite(score)) malformed("Unigram score is not finite");
            const auto id = static_cast<TokenId>(pieces_.size());
            // An empty piece keeps its place, since ids are list positions, but can never match
            // text. Of equal pieces the first one's id is found, while the later ids still map
            // back to their text. The index copies the piece, so this must precede the move below.
            if (!piece.empty()) index_.try_emplace(piece, id);
            minScore_ = std::min(minScore_, score);
            pieces_.push_back(std::move(piece));
            scores_.push_back(score);
        }
        lists.vocabList.reset();
        if (config.contains("unk_id") && !config["unk_id"].is_null()) {
            if (!config["unk_id"].is_number_integer()) malformed("Unigram unk_id is not an integer");
            const auto unk = config["unk_id"].get<std::int64_t>();
            // The unknown id must name an existing piece; an absent or null unk_id leaves the
            // model without one.
            if (unk < 0 || static_cast<std::size_t>(unk) >= pieces_.size()) malformed("Unigram unk_id out of range");
            unkId_ = static_cast<TokenId>(unk);
        }
        byteFallback_ = boolField(config, "byte_fallback", false);
        // An unknown character costs more than the worst piece: with a lowest score of -12.5 it
        // gets -22.5.
        unkScore_ = minScore_ - 10.0;
        sorted_.reserve(index_.size());
        for (const auto& entry : index_) sorted_.push_back(entry.second);
        // std::string compares bytes as unsigned values, the same order that the binary searches
        // in viterbi() assume. The ids come from index_, so empty and duplicate pieces are already
        // absent.
        std::sort(sorted_.begin(), sorted_.end(), [&](TokenId a, TokenId b) { return pieces_[a] < pieces_[b]; });
    }

    void tokenize(std::string_view text, std::vector<TokenId>& out) const override {
        if (text.empty()) return;
        const bool cacheable = text.size() <= WordCache::kMaxWordBytes;
        if (cacheable && cache_.find(text, out)) return;
        std::vector<TokenId> ids = viterbi(text);
        out.insert(out.end(), ids.begin(), ids.end());
        if (cacheable) cache_.store(text, std::move(ids));
    }

    std::optional<TokenId> tokenToId(std::string_view token) const override {
        const auto it = index_.find(token);
        if (it == index_.end()) return std::nullopt;
        return it->second;
    }
    const std::string* idToToken(TokenId id) const override {
        if (id < 0 || static_cast<std::size_t>(id) >= pieces_.size()) return nullptr;
        return &pieces_[id];
    }
    std::size_t size() const override { return pieces_.size(); }

private:
    // Finds the split of text with the highest sum of scores. best[i] describes the best way to
    // cover the first i bytes: its score, where its last piece starts and that piece's id. With a
    // and b at -1 and ab at -1.5, best[2] is first set to -1.5 by ab; a then b would give -2 and
    // does not replace it.
    std::vector<TokenId> viterbi(std::string_view text) const {
        const std::size_t n = text.size();
        struct Best {
            double score = -std::numeric_limits<double>::infinity();
            std::size_t start = 0;
            TokenId id = -1;  // -1: unreached
        };
        std::vector<Best> best(n + 1);
        best[0].score = 0;
        // Any id from 0 up marks a position as reached; this one stands for no token, and the walk
        // back stops before reading it.
        best[0].id = 0;
        std::size_t pos = 0;
        while (pos < n) {
            std::size_t charLength = utf8::sequenceLength(text, pos);
            if (charLength == 0) charLength = 1;
            if (best[pos].id >= 0) {
                const double base = best[pos].score;
                bool singleCharacter = false;
                // Every piece that starts here; pieces end on character boundaries because both the
                // text and the pieces are valid UTF-8.
                // Walk the sorted pieces along the text: [lo, hi) holds the pieces that begin with
                // text[pos, pos + depth); a piece exactly that long is a candidate ending there.
                std::size_t lo = 0, hi = sorted_.size();
                for (std::size_t depth = 0; pos + depth < n && lo < hi; ++depth) {
                    const auto c = static_cast<unsigned char>(text[pos + depth]);
                    const auto begin = sorted_.begin();
                    // Skips pieces that end before this depth or have a smaller byte here. Shorter
                    // pieces sort first, so the second search can read byte depth of each
                    // remaining piece without a length check. For the pieces "a", "ab", "b" and
                    // the text "ab", depth 0 narrows the range to "a" and "ab", and depth 1 to
                    // "ab".
                    lo = static_cast<std::size_t>(
                        std::partition_point(begin + lo, begin + hi, [&](TokenId id) {
                            const std::string& p = pieces_[id];
                            return p.size() <= depth || static_cast<unsigned char>(p[depth]) < c;
                        }) - begin);
                    hi = static_cast<std::size_t>(
                        std::partition_point(begin + lo, begin + hi, [&](TokenId id) {
                            return static_cast<unsigned char>(pieces_[id][depth]) <= c;
                        }) - begin);
                    if (lo >= hi) break;
                    const TokenId id = sorted_[lo];
                    const std::size_t length = depth + 1;
                    // A piece equal to the current prefix sorts ahead of its extensions, so
                    // looking at the first in the range is enough. If that one is longer, no piece
                    // ends here, but a deeper step may still find one.
                    if (pieces_[id].size() != length) continue;
                    const double score = base + scores_[id];
                    Best& target = best[pos + length];
                    // The strict comparison keeps the earlier entry on a tie. Starts are visited
                    // from left to right, so that is the path with the longer last piece.
                    if (target.id < 0 || score > target.score) target = {score, pos, id};
                    if (length == charLength) singleCharacter = true;
                }
                // An unknown step is offered whenever no piece equals this single character, even
                // if longer pieces start here. It spans the whole character, so one of three bytes
                // is charged unkScore_ once, and the position after it is always reachable.
                if (!singleCharacter) {
                    const double score = base + unkScore_;
                    Best& target = best[pos + charLength];
                    if (target.id < 0 || score > target.score) target = {score, pos, kUnknown};
                }
            }
            pos += charLength;
        }
        // Walk back from the end; consecutive unknown stretches become one unknown token.
        struct Step {
            std::size_t start, end;
            TokenId id;
        };
        // The links lead from the end to the start, so the steps are gathered backwards and read
        // in reverse below.
        std::vector<Step> steps;
        for (std::size_t end = n; end > 0;) {
            const Best& b = best[end];
            if (b.id < 0) break;  // cannot happen for valid UTF-8
            steps.push_back({b.start, end, b.id});
            end = b.start;
        }
        std::vector<TokenId> ids;
        bool previousUnknown = false;
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
            if (it->id != kUnknown) {
                ids.push_back(it->id);
                previousUnknown = false;
                continue;
            }
            if (byteFallback_) {
                // Byte tokens are emitted if every byte of the character has one; a partial set is
                // discarded and the character counts as unknown.
                bool all = true;
                std::vector<TokenId> bytes;
                for (std::size_t i = it->start; i < it->end; ++i) {
                    const auto found = index_.find(byteFallbackToken(static_cast<unsigned char>(text[i])));
                    if (found == index_.end()) { all = false; break; }
                    bytes.push_back(found->second);
                }
                if (all) {
                    ids.insert(ids.end(), bytes.begin(), bytes.end());
                    previousUnknown = false;
                    continue;
                }
            }
            // Neighbouring unknown characters share one unknown id, and a known piece or byte
            // tokens between them allow another. Without an unknown id the characters produce
            // nothing.
            if (unkId_ && !previousUnknown) ids.push_back(*unkId_);
            previousUnknown = true;
        }
        return ids;
    }

    // Marks an unknown step during the search. It is not negative, so positions reached through it
    // count as reached.
    static constexpr TokenId kUnknown = std::numeric_limits<TokenId>::max();
    std::vector<std::string> pieces_;
    std::vector<double> scores_;
    StringMap<TokenId> index_;
    std::vector<TokenId> sorted_;  // the ids in index_, ordered by their pieces' bytes
    double minScore_ = 0;
    double unkScore_ = 0;
    std::optional<TokenId> unkId_;
    bool byteFallback_ = false;
    WordCache cache_;
};

}  // namespace

// An explicit type wins. Without one, merges point to BPE and a vocabulary list alone to Unigram;
// a vocabulary object without merges leaves the type empty and ends as unsupported.
std::unique_ptr<Model> makeModel(const Json& config, const Limits& limits, ModelLists& lists) {
    if (!config.is_object()) malformed("model is not an object");
    std::string type;
    if (config.contains("type")) {
        type = stringField(config, "type", "model");
    } else if (lists.merges) {
        type = "BPE";  // older files leave the type out
    } else if (lists.vocabList) {
        type = "Unigram";
    }
    if (type == "BPE") return std::make_unique<BpeModel>(config, limits, lists);
    if (type == "Unigram") return std::make_unique<UnigramModel>(config, limits, lists);
    fail(TokenizerError::Kind::unsupported, "unsupported model type \"" + type + "\"");
}

}  // namespace tessaril::tokenizer::detail
