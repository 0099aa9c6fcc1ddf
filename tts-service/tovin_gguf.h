// Read-only GGUF reader (single files or numbered split sets). Validates the header, metadata and
// tensor table and maps the files. An open handle is immutable and may be read from several threads.
#pragma once

#include <cstddef>
#include <cstdint>

struct tovin_gguf_shard {
    char* path;
    int fd;
    uint64_t length;
    void* map;
    // GGUF tensor offsets count from the start of the data section, which is rounded up to the
    // file's alignment. Each file of a split set has a header of its own, so the base belongs to
    // the shard.
    uint64_t data_base;
    uint64_t alignment;
    uint32_t version;
};

struct tovin_gguf_tensor {
    const char* name;
    uint32_t type;
    uint32_t rank;
    uint64_t dims[8];
    uint64_t elements;
    // Kept beside elements because quantised types pack elements in blocks and have no whole byte
    // size per element; ggml's Q4_0, for example, takes 18 bytes for 32 elements.
    uint64_t nbytes;
    uint64_t offset;
    // An offset has a meaning only together with its shard, since the files of a split set are
    // mapped separately.
    uint32_t shard;
};

struct tovin_kv {
    char* key;
    uint32_t type;
    uint32_t arr_type;
    uint64_t arr_count;
    const void* value;
    uint64_t value_bytes;
    char* str;
    // Strings in a GGUF array are length-prefixed and vary in size, so the position of element i
    // cannot be computed from i alone; it takes a table of offsets and lengths.
    uint64_t* str_offsets;
    uint64_t* str_lengths;
};

struct tovin_gguf {
    tovin_gguf_shard* shards;
    uint32_t shard_count;
    tovin_gguf_tensor* tensors;
    uint64_t tensor_count;
    uint64_t* slots;
    uint64_t* hashes;
    uint64_t slot_count;
    tovin_kv* kvs;
    uint64_t kv_count;
    uint64_t* kv_slots;
    uint64_t* kv_hashes;
    uint64_t kv_slot_count;
    char** names;
};

int tovin_gguf_open(tovin_gguf** out, const char* path, char* msg, size_t msg_size);
int tovin_gguf_open_split(tovin_gguf** out, const char* path, char* msg, size_t msg_size);
void tovin_gguf_close(tovin_gguf* handle);
uint64_t tovin_gguf_count(const tovin_gguf* handle);
const tovin_gguf_tensor* tovin_gguf_at(const tovin_gguf* handle, uint64_t index);
const tovin_gguf_tensor* tovin_gguf_find(const tovin_gguf* handle, const char* name);
const void* tovin_gguf_data(const tovin_gguf* handle, const tovin_gguf_tensor* tensor);
int tovin_gguf_read(const tovin_gguf* handle, const tovin_gguf_tensor* tensor, uint64_t offset, void* buffer,
                    uint64_t length, char* msg, size_t msg_size);
int tovin_gguf_mapping(const tovin_gguf* handle, uint32_t shard, const void** address, uint64_t* length);
// GGUF lists the fastest-varying dimension first, so the row-major shape is the same list
// reversed: 512, 32000 becomes 32000, 512. The caller's array needs room for rank entries, at most
// 8.
void tovin_gguf_shape_row_major(const tovin_gguf_tensor* tensor, uint64_t* dims);
uint64_t tovin_gguf_kv_count(const tovin_gguf* handle);
const tovin_kv* tovin_gguf_kv_at(const tovin_gguf* handle, uint64_t index);
const tovin_kv* tovin_gguf_kv_find(const tovin_gguf* handle, const char* key);
const char* tovin_kv_key(const tovin_kv* kv);
int tovin_kv_type(const tovin_kv* kv);
int tovin_kv_arr_type(const tovin_kv* kv);
int tovin_kv_arr_len(const tovin_kv* kv, uint64_t* count);
int tovin_kv_str(const tovin_kv* kv, const char** text);
int tovin_kv_u64(const tovin_kv* kv, uint64_t* value);
int tovin_kv_i64(const tovin_kv* kv, int64_t* value);
int tovin_kv_f64(const tovin_kv* kv, double* value);
int tovin_kv_bool(const tovin_kv* kv, int* value);
int tovin_kv_arr_str(const tovin_kv* kv, uint64_t index, const char** text, uint64_t* length);
int tovin_kv_arr_f32(const tovin_kv* kv, uint64_t index, float* value);
int tovin_kv_arr_i64(const tovin_kv* kv, uint64_t index, int64_t* value);
const char* tovin_gguf_arch(const tovin_gguf* handle);
uint64_t tovin_gguf_alignment(const tovin_gguf* handle);
uint32_t tovin_gguf_version(const tovin_gguf* handle);
uint32_t tovin_gguf_shard_count(const tovin_gguf* handle);
uint64_t tovin_gguf_data_base(const tovin_gguf* handle, uint32_t shard);
