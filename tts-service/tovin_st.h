// Read-only safetensors reader: a model folder (one file, shards named by an index, or every
// .safetensors file) opened as one handle of mapped files with a hash index of tensor names.
// An open handle is immutable and may be read from several threads; the owner closes it after use.
#pragma once

#include <cstddef>
#include <cstdint>

struct tovin_st_shard {
    char* path;
    int fd;
    uint64_t length;
    void* map;
    uint64_t data_offset;
};

struct tovin_st_tensor {
    const char* name;
    uint32_t dtype;  // 0xFFFFFFFF for a dtype name outside the table
    uint32_t rank;
    uint64_t shape[8];
    uint64_t elements;
    uint64_t offset;
    uint64_t nbytes;
    uint32_t shard;
};

struct tovin_st {
    tovin_st_shard* shards;
    uint32_t shard_count;
    tovin_st_tensor* tensors;
    uint64_t tensor_count;
    uint64_t tensor_capacity;
    char** names;
    uint64_t* slots;
    uint64_t* hashes;
    uint64_t slot_count;
    char** meta_keys;
    char** meta_values;
    uint64_t meta_count;
    int drop_cache;
};

int tovin_st_open_dir(tovin_st** out, const char* folder, char* msg, size_t msg_size);
int tovin_st_open(tovin_st** out, const char* path, char* msg, size_t msg_size);
int tovin_st_open_shards(tovin_st** out, const char* const* paths, uint64_t count, char* msg,
                         size_t msg_size);
void tovin_st_close(tovin_st* handle);

const tovin_st_tensor* tovin_st_find(const tovin_st* handle, const char* name);
// Whether the tensor has the wanted shape, trailing 1s dropped on both sides, so a pointwise
// convolution stored as [out, in, 1] and a linear layer stored as [out, in] both match.
bool tovin_st_shape_matches(const tovin_st_tensor* tensor, const int64_t* want, int want_rank);
uint64_t tovin_st_count(const tovin_st* handle);
const tovin_st_tensor* tovin_st_at(const tovin_st* handle, uint64_t index);
const void* tovin_st_data(const tovin_st* handle, const tovin_st_tensor* tensor);
int tovin_st_to_f32(const tovin_st* handle, const tovin_st_tensor* tensor, float* destination);
int tovin_st_read(const tovin_st* handle, const tovin_st_tensor* tensor, uint64_t offset, void* buffer,
                  uint64_t length, char* msg, size_t msg_size);
uint32_t tovin_st_shard_count(const tovin_st* handle);
const char* tovin_st_shard_path(const tovin_st* handle, uint32_t index);
int tovin_st_mapping(const tovin_st* handle, uint32_t index, const void** address, uint64_t* length);
int tovin_st_metadata(const tovin_st* handle, const char* key, const char** value);
void tovin_st_prefault(const tovin_st* handle);
void tovin_st_dontneed(const tovin_st* handle);
void tovin_st_set_drop_cache(tovin_st* handle, int flag);

// The name hash shared by the safetensors and GGUF indexes.
uint64_t tovin_name_hash(const char* s, size_t n);
