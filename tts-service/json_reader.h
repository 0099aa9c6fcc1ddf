// Strict reader for the JSON object payloads of service operations.
//
// Every getter validates the whole payload (one top-level object, strict grammar, at most 32 levels
// of nesting below a member's value) and looks only at top-level members. Nothing is cached between
// calls and no tree is built. All functions are thread-safe: they touch only the caller's buffers.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 when `name` is a top-level member, 0 when it is absent, -1 when the payload is malformed
// (a repeated `name` counts as malformed).
int json_object_has_key(const char* data, size_t length, const char* name);

// 1 when the member is a string whose decoded bytes fit in size - 1 bytes (copied and NUL-terminated);
// 0 otherwise (absent, malformed payload, another type, too long, no buffer). The buffer may hold a
// partial copy after a 0.
int json_object_get_string(const char* data, size_t length, const char* name, char* buffer, size_t size);

// 1 with the value when the member is a number with a finite value; 0 otherwise (output untouched).
int json_object_get_number(const char* data, size_t length, const char* name, double* value);

// 1 with a new array (free() it; null for an empty list) of the member's non-negative integers;
// 0 when absent; -1 when malformed, not an array of digit-only integers below 2^64, longer than
// `maximum`, or out of memory.
int json_object_get_offsets(const char* data, size_t length, const char* name, uint64_t** values,
                            size_t* count, size_t maximum);
