// Text index and segmentation ("punct-v3" rules, "utf8-v1" forced boundaries).
//
// Plain functions over caller-owned records; no shared state, safe on any thread. Offsets are bytes
// of the normalised text (CR LF and lone CR become LF).
#pragma once

#include <cstddef>
#include <cstdint>

struct text_clause {
    uint64_t line;
    uint64_t sentence;
    uint64_t clause;
    uint64_t start;
    uint64_t end;
    int32_t ends_sentence;
    int32_t breakable;
};

struct text_index {
    char* text;
    uint64_t length;
    uint64_t total_lines;
    uint64_t total_sentences;
    uint64_t total_clauses;
    text_clause* clauses;
    uint64_t clause_count;
    uint64_t clause_capacity;
};

struct text_segment {
    uint64_t start;
    uint64_t end;
    text_clause first;
    text_clause last;
};

// 0 on success, -1 on failure with a message in `message` (empty on success).
int text_index_build(const char* text, size_t length, size_t maximum_length, text_index* index, char* message,
                     size_t message_size);
// 0 with a new segment array (free() it) and its count, or -1.
int text_index_make_segments(const text_index* index, uint64_t min_units, uint64_t max_units,
                             text_segment** segments, uint64_t* count);
// Cuts the segments at the given increasing offsets; -1 leaves them unchanged.
int text_index_split_segments(const text_index* index, const uint64_t* boundaries, uint64_t boundary_count,
                              text_segment** segments, uint64_t* count);
// The text to speak for [start, end): a new string (free() it), or null.
char* text_index_speech_text(const text_index* index, uint64_t start, uint64_t end);
void text_index_dispose(text_index* index);

// Helpers shared with callers that walk UTF-8 themselves.
int utf8_width(const unsigned char* bytes, size_t available);
bool terminal(const unsigned char* bytes, size_t available);
bool is_punct(const unsigned char* bytes, const char* s);
