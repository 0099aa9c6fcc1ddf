/*
 * Turns UTF-8 text into an index of clauses, groups those clauses into segments sized in speech
 * units, and renders a byte range as the string to be spoken. text_index_build validates and
 * normalises the text and fills the clause array; text_index_make_segments walks that array, and
 * text_index_split_segments can cut the resulting segments again at given offsets. Offsets are
 * bytes into the index's own copy of the text, which is shorter than the input when that held CR
 * LF pairs. unit_counter and text_index_speech_text apply the same whitespace rules, so a change
 * to one needs the same change in the other.
 */
#include "tts-service/text_index.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One more than kHardLimit, so a count that stops here still tells "exactly 400" from "more than
// 400" without reading on through a long text.
constexpr uint64_t kUnitCap = 401;
constexpr uint64_t kHardLimit = 400;

// Entries are whole UTF-8 characters and none is a prefix of another, so match_list gives the same
// answer in whatever order they stand.
const char* const kSentencePunct[] = {
    ".", "!", "?", ";", "\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F", "\xEF\xBC\x9B", "\xE2\x80\xA6"};
const char* const kClausePunct[] = {",", ":", "\xEF\xBC\x8C", "\xE3\x80\x81", "\xEF\xBC\x9A"};
const char* const kClosers[] = {"\"",
                                "'",
                                ")",
                                "]",
                                "}",
                                "\xE2\x80\x9D",
                                "\xE2\x80\x99",
                                "\xEF\xBC\x89",
                                "\xE3\x80\x91",
                                "\xE3\x80\x8B",
                                "\xE3\x80\x8D",
                                "\xE3\x80\x8F",
                                "\xE3\x80\x95",
                                "\xE3\x80\x89"};
// Entries must be lower case and carry no dot, because abbreviation() folds only the input word.
// The longest has four letters, which the five-letter look-back in text_index_build depends on.
const char* const kAbbreviations[] = {"dr", "mr", "mrs", "ms", "prof", "sr", "jr", "st", "vs", "etc", "no"};

void set_message(char* buffer, size_t size, const char* text) {
    // A null or zero-sized buffer means the caller wants no message; otherwise snprintf truncates
    // to fit and still terminates the string.
    if (!buffer || size == 0) return;
    snprintf(buffer, size, "%s", text);
}

bool is_alnum(unsigned char b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}
bool is_letter(unsigned char b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}
bool is_ws(unsigned char b) {
    return b == '\t' || b == '\n' || b == '\r' || b == ' ';
}
bool is_token_delim(unsigned char b) {
    return b < 33 || b == '"' || b == '\'' || b == '(' || b == '<';
}

// Matches one entry of a punctuation list at `p`; answers its byte length or 0.
size_t match_list(const unsigned char* p, size_t avail, const char* const* list, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        size_t len = strlen(list[i]);
        // The length test comes first so that memcmp does not read past the available bytes when
        // the text ends in the middle of an entry.
        if (len <= avail && memcmp(p, list[i], len) == 0) return len;
    }
    return 0;
}
size_t sentence_punct_len(const unsigned char* p, size_t avail) {
    return match_list(p, avail, kSentencePunct, sizeof kSentencePunct / sizeof *kSentencePunct);
}
size_t clause_punct_len(const unsigned char* p, size_t avail) {
    return match_list(p, avail, kClausePunct, sizeof kClausePunct / sizeof *kClausePunct);
}
size_t closer_len(const unsigned char* p, size_t avail) {
    return match_list(p, avail, kClosers, sizeof kClosers / sizeof *kClosers);
}

bool abbreviation(const unsigned char* word, size_t n) {
    for (const char* a : kAbbreviations) {
        if (strlen(a) != n) continue;
        size_t i = 0;
        for (; i < n; ++i) {
            unsigned char c = word[i];
            if (c >= 'A' && c <= 'Z') c = (unsigned char)(c - 'A' + 'a');
            if (c != (unsigned char)a[i]) break;
        }
        if (i == n) return true;
    }
    return false;
}

// Appends a clause, doubling the array when it is full (64, 128, 256 and so on). If realloc fails
// the old array is untouched and still owned by the index, so the caller can release it with
// text_index_dispose.
int push_clause(text_index* idx, const text_clause& c) {
    if (idx->clause_count == idx->clause_capacity) {
        uint64_t cap = idx->clause_capacity ? idx->clause_capacity * 2 : 64;
        void* p = realloc(idx->clauses, cap * sizeof(text_clause));
        if (!p) return -1;
        idx->clauses = (text_clause*)p;
        idx->clause_capacity = cap;
    }
    idx->clauses[idx->clause_count++] = c;
    return 0;
}

// Counts speech units incrementally, mirroring text_index_speech_text.
struct unit_counter {
    uint64_t units = 0;
    bool copied = false;
    bool last_alnum = false;
    bool gap = false;
    // Feeds one character; answers the units it added (0, 1 or 2) and whether a gap unit was among them.
    uint64_t feed(const unsigned char* p, int width, bool* gap_unit) {
        *gap_unit = false;
        unsigned char b = p[0];
        if (width == 1 && is_ws(b)) {
            // Whitespace costs nothing yet; it is only remembered, and a whole run of it collapses
            // into this one flag until the next spoken character decides whether it counts.
            gap = true;
            return 0;
        }
        // Other control bytes add no unit and leave the flags alone, so a gap seen before one is
        // still pending after it.
        if (width == 1 && b < 32) return 0;
        uint64_t added = 1;
        // A gap becomes a unit only between two ASCII letters or digits. "a b" is 3 units, and "a,
        // b" is also 3 because the comma before the space makes the gap silent.
        if (gap && copied && last_alnum && is_alnum(b)) {
            added = 2;
            *gap_unit = true;
        }
        units += added;
        copied = true;
        last_alnum = width == 1 && is_alnum(b);
        gap = false;
        return added;
    }
};

// Advances a counter over [from, to) stopping once it reaches `cap` units.
void count_units(const text_index* idx, unit_counter* uc, uint64_t* pos, uint64_t to, uint64_t cap) {
    const unsigned char* t = (const unsigned char*)idx->text;
    // The position and the counter belong to the caller and persist, so successive calls with
    // growing `to` values continue the count instead of starting again. Near the cap a character
    // worth two units can step over it, for example from 400 to 402.
    while (*pos < to && uc->units < cap) {
        int w = utf8_width(t + *pos, (size_t)(idx->length - *pos));
        if (w <= 0) w = 1;
        bool g;
        uc->feed(t + *pos, w, &g);
        *pos += (uint64_t)w;
    }
}

// Binary search for the first clause whose end lies beyond the offset. An offset between clauses,
// such as a line break, therefore maps to the clause after it, and an offset past the last clause
// maps to the last one. The index must hold at least one clause, or the final subtraction wraps.
uint64_t clause_containing(const text_index* idx, uint64_t offset) {
    uint64_t lo = 0, hi = idx->clause_count;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (idx->clauses[mid].end > offset)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo < idx->clause_count ? lo : idx->clause_count - 1;
}

// True when the range's speech text is not empty: whitespace and control bytes are not spoken.
bool has_speech(const text_index* idx, uint64_t start, uint64_t end) {
    const unsigned char* t = (const unsigned char*)idx->text;
    for (uint64_t i = start; i < end; ++i) {
        if (t[i] > 32) return true;
    }
    return false;
}

}  // namespace

// Returns the byte length of the character at s, or 0 when it is malformed or cut short by n. A
// NUL byte is an ordinary one-byte character here, so callers that forbid it test for it
// separately.
int utf8_width(const unsigned char* s, size_t n) {
    if (!s || n == 0) return 0;
    unsigned char b = s[0];
    if (b < 0x80) return 1;
    int need;
    // Only the second byte has a range that depends on the lead byte. Narrowing it rejects
    // overlong forms (E0 80 80), surrogates (ED A0 80) and code points above U+10FFFF (F4 90 80
    // 80).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF)
        need = 1;
    else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (n < (size_t)need + 1) return 0;
    if (s[1] < lo || s[1] > hi) return 0;
    for (int i = 2; i <= need; ++i) {
        if (s[i] < 0x80 || s[i] > 0xBF) return 0;
    }
    return need + 1;
}

bool terminal(const unsigned char* bytes, size_t available) {
    return sentence_punct_len(bytes, available) > 0;
}

// Takes no available length, so at least strlen(s) bytes must be readable at `bytes`.
bool is_punct(const unsigned char* bytes, const char* s) {
    return memcmp(bytes, s, strlen(s)) == 0;
}

// Clearing the struct after the frees makes a second call harmless and leaves the index ready for
// another build.
void text_index_dispose(text_index* index) {
    if (!index) return;
    free(index->text);
    free(index->clauses);
    memset(index, 0, sizeof *index);
}

// Returns 0 on success and -1 with a message on failure. The index is zeroed without freeing what
// it held, so a used index must go through text_index_dispose first. Empty text succeeds with no
// clauses and a line count of 0.
int text_index_build(const char* text, size_t length, size_t maximum_length, text_index* index, char* message,
                     size_t message_size) {
    if (!text || !index) {
        set_message(message, message_size, "invalid argument");
        return -1;
    }
    memset(index, 0, sizeof *index);
    if (length > maximum_length) {
        set_message(message, message_size, "text exceeds maximum size");
        return -1;
    }
    const unsigned char* in = (const unsigned char*)text;
    // The whole input is checked before anything is allocated, so these failures need no cleanup
    // and the later scans can step through the copy by character width.
    for (size_t i = 0; i < length;) {
        if (in[i] == 0) {
            set_message(message, message_size, "embedded NUL is not allowed");
            return -1;
        }
        int w = utf8_width(in + i, length - i);
        if (w == 0) {
            set_message(message, message_size, "invalid UTF-8");
            return -1;
        }
        i += (size_t)w;
    }
    char* copy = (char*)malloc(length + 1);
    if (!copy) {
        set_message(message, message_size, "out of memory");
        return -1;
    }
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        // CR LF and a lone CR both become one LF, so "a\r\nb" shrinks from 4 bytes to 3. The copy
        // can only get shorter, which is why length + 1 bytes are enough.
        if (in[i] == '\r') {
            copy[n++] = '\n';
            if (i + 1 < length && in[i + 1] == '\n') i++;
        } else {
            copy[n++] = (char)in[i];
        }
    }
    copy[n] = '\0';
    index->text = copy;
    index->length = n;
    set_message(message, message_size, "");
    if (n == 0) return 0;

    const unsigned char* t = (const unsigned char*)copy;
    // Lines are line breaks plus one, so "a\n" counts as two lines, the second of them empty.
    index->total_lines = 1;
    for (size_t i = 0; i < n; ++i) {
        if (t[i] == '\n') index->total_lines++;
    }
    uint64_t line_no = 0;
    uint64_t line_start = 0;
    while (line_start <= n) {
        uint64_t line_end = line_start;
        while (line_end < n && t[line_end] != '\n') line_end++;
        uint64_t line_len = line_end - line_start;
        if (line_len > 0) {
            // Sentence and clause numbers restart on each line. `open` is where the clause being
            // built starts; it moves to just after each accepted mark, so blanks following a mark
            // belong to the next clause.
            uint64_t open = line_start, sentence = 0, clause = 0;
            uint64_t tok_start = line_start;  // start of the token holding the current position
            uint64_t pos = line_start;
            while (pos < line_end) {
                size_t avail = (size_t)(line_end - pos);
                int w = utf8_width(t + pos, avail);
                if (w <= 0) w = 1;
                uint64_t p = pos - line_start;
                bool last_char = pos + (uint64_t)w >= line_end;
                bool sent = sentence_punct_len(t + pos, avail) > 0;
                bool cl = !sent && clause_punct_len(t + pos, avail) > 0;
                if (sent || cl) {
                    size_t tlen = (size_t)(line_end - tok_start);
                    const unsigned char* ts = t + tok_start;
                    // The token is tested from its start up to the end of the line, since its own
                    // end has not been found yet; only the prefix matters.
                    bool url = (tlen >= 7 && memcmp(ts, "http://", 7) == 0) ||
                               (tlen >= 8 && memcmp(ts, "https://", 8) == 0) ||
                               (tlen >= 4 && memcmp(ts, "www.", 4) == 0);
                    if (url && pos != tok_start) {
                        unsigned char nx = last_char ? 0 : t[pos + (uint64_t)w];
                        bool counts =
                            last_char || nx < 33 || nx == ')' || nx == ']' || nx == '"' || nx == '\'';
                        if (!counts) sent = cl = false;
                    }
                }
                // A dot that is the last character of its line skips these exceptions and always
                // closes the sentence, so "etc." at a line end is a full stop. Excluding the first
                // and last positions also keeps the reads at pos - 1 and pos + 1 inside the line.
                if (sent && t[pos] == '.' && p != 0 && !last_char) {
                    unsigned char before = t[pos - 1];
                    unsigned char after = t[pos + 1];
                    // Covers decimals and dotted names such as "3.14" and "a.b".
                    if (is_alnum(before) && is_alnum(after)) {
                        sent = false;
                    } else {
                        // Walks back over at most five letters. whole_run then makes sure the run
                        // is a complete word, so the "st" ending "best" is not taken for an
                        // abbreviation; in "Dr. Lee" the run is "Dr" and the dot is passed over.
                        uint64_t k = pos;
                        while (k > line_start && pos - k < 5 && is_letter(t[k - 1])) k--;
                        size_t run = (size_t)(pos - k);
                        bool whole_run = k == line_start || !is_letter(t[k - 1]);
                        if (run > 0 && whole_run && abbreviation(t + k, run)) {
                            sent = false;
                        } else if (p >= 3 && t[pos - 2] == '.' && is_alnum(t[pos - 1]) &&
                                   is_alnum(t[pos - 3]) && (p == 3 || !is_alnum(t[pos - 4]))) {
                            // Dotted initials: at the second dot of "U.S. law" the pattern is
                            // character, dot, character, with nothing alphanumeric before it.
                            // "10.5. Next" fails because the 1 precedes the 0, so its last dot
                            // does end the sentence.
                            sent = false;
                        }
                    }
                }
                if (cl) {
                    if (t[pos] == ':' && p >= 4 && memcmp(t + pos - 4, "http", 4) == 0 && avail >= 3 &&
                        t[pos + 1] == '/' && t[pos + 2] == '/') {
                        cl = false;
                    } else if (t[pos] == ',' && p >= 1 && !last_char && t[pos - 1] >= '0' &&
                               t[pos - 1] <= '9' && t[pos + 1] >= '0' && t[pos + 1] <= '9') {
                        // A comma between digits is a thousands separator, so "1,000" stays in one
                        // clause.
                        cl = false;
                    }
                }
                uint64_t next = pos + (uint64_t)w;
                if (sent) {
                    // Further sentence marks and closing quotes or brackets join the sentence they
                    // follow. In 'Go!" Then' the clause ends after the quote, and "?!" yields one
                    // sentence rather than two.
                    while (next < line_end) {
                        size_t a = (size_t)(line_end - next);
                        size_t l = sentence_punct_len(t + next, a);
                        if (!l) l = closer_len(t + next, a);
                        if (!l) break;
                        next += l;
                    }
                    text_clause c{line_no, sentence, clause, open, next, 1, 1};
                    if (push_clause(index, c) != 0) goto oom;
                    index->total_sentences++;
                    index->total_clauses++;
                    sentence++;
                    clause = 0;
                    open = next;
                } else if (cl) {
                    // Closes the clause but leaves the sentence open: the clause number advances
                    // and the sentence number stays. Closers are not absorbed here, so a quote
                    // after a comma opens the next clause.
                    text_clause c{line_no, sentence, clause, open, next, 0, 1};
                    if (push_clause(index, c) != 0) goto oom;
                    index->total_clauses++;
                    clause++;
                    open = next;
                }
                // Checks every byte consumed, including absorbed closers, because a quote
                // swallowed above also starts a new token. Bytes of multi-byte characters are
                // never delimiters, so they cannot match by accident.
                for (uint64_t b = pos; b < next; ++b) {
                    if (is_token_delim(t[b])) tok_start = b + 1;
                }
                pos = next;
            }
            bool content = false;
            // A remainder of only blanks or control bytes makes no clause, so those bytes lie
            // outside every clause.
            for (uint64_t b = open; b < line_end; ++b) {
                if (t[b] > 32) {
                    content = true;
                    break;
                }
            }
            if (content) {
                // Only the tail of the text's last line closes a sentence; a line followed by a line break
                // (even one that ends the text) runs on.
                int32_t ends = line_end == n ? 1 : 0;
                text_clause c{line_no, sentence, clause, open, line_end, ends, ends};
                if (push_clause(index, c) != 0) goto oom;
                // The tail raises the sentence total even when its line runs on, so this total can
                // exceed the number of clauses flagged as ending a sentence.
                index->total_sentences++;
                index->total_clauses++;
            }
        }
        if (line_end >= n) break;
        line_start = line_end + 1;
        line_no++;
    }
    return 0;
oom:
    text_index_dispose(index);
    set_message(message, message_size, "out of memory");
    return -1;
}

// Builds segments greedily, extending each from its start clause until a stop rule applies. The
// first sentence end with at least min_units wins; once max_units is reached, a breakable clause
// end will do, even if it lies past max_units. The array is allocated with malloc's family and
// passes to the caller; on failure, or when there are no clauses, it is null with a count of 0.
int text_index_make_segments(const text_index* index, uint64_t min_units, uint64_t max_units,
                             text_segment** segments, uint64_t* count) {
    if (!segments || !count) return -1;
    *segments = nullptr;
    *count = 0;
    if (!index || min_units < 1 || min_units > max_units) return -1;
    if (index->clause_count == 0) return 0;
    text_segment* out = nullptr;
    uint64_t n_out = 0, cap = 0;
    uint64_t f = 0;
    uint64_t S = index->clauses[0].start;
    const unsigned char* t = (const unsigned char*)index->text;
    while (f < index->clause_count) {
        unit_counter uc;
        uint64_t pos = S;
        uint64_t end = 0, last = f, next_f = 0, next_S = 0;
        bool done = false, inside = false;
        // Units from S to the end of each clause of this segment, for the breakable fallback.
        uint64_t best_b = UINT64_MAX, best_b_units = 0;
        for (uint64_t k = f; k < index->clause_count && !done; ++k) {
            const text_clause& ck = index->clauses[k];
            count_units(index, &uc, &pos, ck.end, kUnitCap);
            // Clamped because the counter can overshoot the cap by one.
            uint64_t units = uc.units >= kUnitCap ? kUnitCap : uc.units;
            bool is_last = k + 1 == index->clause_count;
            if (units >= min_units && units <= kHardLimit && ck.ends_sentence) {
                end = ck.end;
                last = k;
                done = true;
            } else if (units >= max_units) {
                if (ck.breakable && units <= kHardLimit) {
                    end = ck.end;
                    last = k;
                    done = true;
                } else if (best_b != UINT64_MAX) {
                    // Falls back to the latest breakable end before clause k. With min 10 and max
                    // 20, a comma at 15 units followed by an unbreakable line reaching 30 cuts at
                    // the comma. Had the comma been at 5 units, the scan would go on, accepting so
                    // short a segment only once the count reached 400.
                    if (best_b_units >= min_units || units >= kHardLimit) {
                        end = index->clauses[best_b].end;
                        last = best_b;
                        done = true;
                    }
                } else if (units >= kHardLimit) {
                    // Cut inside clause k right after the 400th unit.
                    unit_counter c2;
                    // Recounts from the segment start with a fresh counter, because the first one
                    // has already run to the end of clause k or to its cap.
                    uint64_t q = S;
                    uint64_t cut = ck.end;
                    while (q < ck.end) {
                        int w = utf8_width(t + q, (size_t)(index->length - q));
                        if (w <= 0) w = 1;
                        uint64_t before = c2.units;
                        bool gap_unit;
                        c2.feed(t + q, w, &gap_unit);
                        if (c2.units >= kHardLimit) {
                            // When the gap itself is unit 400, the character after it would be
                            // unit 401, so the cut falls before that character. Going from 398 to
                            // 400 in one step keeps the character.
                            if (gap_unit && before + 1 == kHardLimit)
                                cut = q;
                            else
                                cut = q + (uint64_t)w;
                            break;
                        }
                        q += (uint64_t)w;
                    }
                    end = cut;
                    last = k;
                    done = true;
                    if (cut < ck.end) {
                        // The next segment resumes in the middle of clause k, so its first clause
                        // is the same clause that ends this one.
                        next_f = k;
                        next_S = cut;
                        inside = true;
                    }
                }
            }
            if (!done && ck.breakable) {
                // Recorded after the stop rules so that the fallback always refers to a clause
                // before the one being judged.
                best_b = k;
                best_b_units = units;
            }
            if (!done && is_last) {
                end = ck.end;
                last = k;
                done = true;
            }
        }
        // A segment that does not advance would loop forever, so it is treated as failure.
        if (!done || end <= S) {
            free(out);
            return -1;
        }
        if (n_out == cap) {
            uint64_t nc = cap ? cap * 2 : 16;
            void* p = realloc(out, nc * sizeof(text_segment));
            if (!p) {
                free(out);
                return -1;
            }
            out = (text_segment*)p;
            cap = nc;
        }
        out[n_out].start = S;
        out[n_out].end = end;
        out[n_out].first = index->clauses[f];
        out[n_out].last = index->clauses[last];
        n_out++;
        if (inside) {
            f = next_f;
            S = next_S;
        } else {
            // Clauses scanned beyond a fallback cut are visited again for the next segment.
            // Starting at the clause's own start skips the line break or blanks between clauses.
            f = last + 1;
            if (f < index->clause_count) S = index->clauses[f].start;
        }
    }
    *segments = out;
    *count = n_out;
    return 0;
}

// Replaces an existing segment array, in text order, with one cut at the given offsets. The new
// array is built separately, so on failure the caller still has the old one unchanged. With no
// boundaries the array is left as it is.
int text_index_split_segments(const text_index* index, const uint64_t* boundaries, uint64_t boundary_count,
                              text_segment** segments, uint64_t* count) {
    if (!index || !segments || !count || index->clause_count == 0) return -1;
    if (boundary_count == 0) return 0;
    if (!boundaries) return -1;
    const unsigned char* t = (const unsigned char*)index->text;
    for (uint64_t i = 0; i < boundary_count; ++i) {
        uint64_t b = boundaries[i];
        if (b == 0 || b >= index->length) return -1;
        if (i > 0 && b <= boundaries[i - 1]) return -1;
        unsigned char c = t[b];
        // A cut must land on the first byte of a character that is not whitespace, so no piece
        // created by a cut starts with a blank or half a character. Offsets must also rise
        // strictly.
        if ((c >= 0x80 && c <= 0xBF) || c == 0 || is_ws(c)) return -1;
    }
    uint64_t old_n = *count;
    if (old_n > UINT64_MAX - boundary_count) return -1;
    // Each boundary splits at most one segment in two, so this is the largest possible result;
    // skipped boundaries merely leave spare room.
    uint64_t total = old_n + boundary_count;
    if (total > SIZE_MAX / sizeof(text_segment)) return -1;
    text_segment* out = (text_segment*)malloc((size_t)total * sizeof(text_segment));
    if (!out) return -1;
    uint64_t n_out = 0, bi = 0;
    for (uint64_t s = 0; s < old_n; ++s) {
        const text_segment& seg = (*segments)[s];
        while (bi < boundary_count && boundaries[bi] <= seg.start) bi++;
        uint64_t piece_start = seg.start;
        for (;;) {
            uint64_t piece_end = seg.end;
            // A boundary at or before a segment's start, or in the space between segments, cuts
            // nothing and is skipped. One beyond this segment stays pending for a later one.
            bool cut = bi < boundary_count && boundaries[bi] < seg.end;
            if (cut) piece_end = boundaries[bi];
            // A piece with nothing to speak rejects the whole request, for example a cut that
            // leaves only leading blanks in front of it.
            if (!has_speech(index, piece_start, piece_end) || n_out >= total) {
                free(out);
                return -1;
            }
            // Trailing blanks are stepped over before looking up the last clause, because a line
            // break maps to the clause after it. For "ab\ncd" cut at 3, the first piece ends on
            // the break at 2; backing up to byte 1 gives the clause "ab".
            uint64_t q = piece_end;
            while (q > piece_start && (t[q - 1] == 0 || is_ws(t[q - 1]))) q--;
            uint64_t last_byte = q > piece_start ? q - 1 : piece_start;
            text_segment& o = out[n_out++];
            o.start = piece_start;
            o.end = piece_end;
            o.first = index->clauses[clause_containing(index, piece_start)];
            o.last = index->clauses[clause_containing(index, last_byte)];
            if (!cut) break;
            piece_start = piece_end;
            bi++;
        }
    }
    free(*segments);
    *segments = out;
    *count = n_out;
    return 0;
}

// Returns a new string the caller must free, or null for a bad range, a range that splits a
// character, or failed allocation. An empty range gives an empty string.
char* text_index_speech_text(const text_index* index, uint64_t start, uint64_t end) {
    if (!index || !index->text || end < start || end > index->length) return nullptr;
    const unsigned char* t = (const unsigned char*)index->text;
    if (start < index->length && t[start] >= 0x80 && t[start] <= 0xBF) return nullptr;
    if (end < index->length && t[end] >= 0x80 && t[end] <= 0xBF) return nullptr;
    // Large enough without counting spaces, since each space written stands for at least one
    // whitespace byte dropped from the range.
    char* out = (char*)malloc((size_t)(end - start) + 1);
    if (!out) return nullptr;
    size_t n = 0;
    bool gap = false, last_alnum = false;
    for (uint64_t i = start; i < end;) {
        int w = utf8_width(t + i, (size_t)(end - i));
        if (w == 0) {
            free(out);
            return nullptr;
        }
        unsigned char b = t[i];
        if (w == 1 && is_ws(b)) {
            gap = true;
        } else if (w == 1 && b < 32) {
            // dropped
        } else {
            // Only a gap between two ASCII letters or digits is kept, as one space: "a \n b"
            // becomes "a b", but "Hi, you" becomes "Hi,you". Testing n > 0 keeps leading blanks
            // out.
            if (gap && n > 0 && last_alnum && is_alnum(b)) out[n++] = ' ';
            memcpy(out + n, t + i, (size_t)w);
            n += (size_t)w;
            last_alnum = w == 1 && is_alnum(b);
            gap = false;
        }
        i += (uint64_t)w;
    }
    out[n] = '\0';
    return out;
}
