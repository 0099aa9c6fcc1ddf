// Frames of the speech service's socket protocol (see wire.md beside this file).
//
// One frame: a fixed 32-byte header, `meta_length` bytes of JSON metadata, `body_length` bytes of
// body. File descriptors travel as SCM_RIGHTS with the header's bytes; `fd_count` says how many.
// Sending is not synchronised here: callers serialise writes of whole frames on one socket.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kTtsFrameMagic = 0x46535454u;  // "TTSF"
constexpr uint32_t kTtsMaxMetaLength = 65536;
constexpr uint32_t kTtsMaxFrameFds = 8;
constexpr uint64_t kTtsMaxRequestBody = 32ull << 20;
constexpr uint64_t kTtsMaxReplyBody = 96ull << 20;

enum tts_frame_type : uint32_t {
    TTS_FRAME_REQUEST = 1,          // app -> service: meta {"op","resource_id","fd_keys"}, body = payload
    TTS_FRAME_REPLY = 2,            // service -> app: meta {"status"}, body = JSON or WAV bytes
    TTS_FRAME_EVENT_POLL = 3,       // app -> service: meta {"task_id","after_id"}
    TTS_FRAME_EVENT_REPLY = 4,      // service -> app: meta {"terminal"}, body = event JSON
    TTS_FRAME_WATCHDOG_CALL = 5,    // service -> app: liveness call, no meta or body
    TTS_FRAME_WATCHDOG_ANSWER = 6,  // app -> service: answer with the call's id
};

struct tts_frame_header {
    uint32_t magic;
    uint32_t type;
    uint64_t request_id;
    uint32_t meta_length;
    uint32_t fd_count;
    uint64_t body_length;
};
static_assert(sizeof(tts_frame_header) == 32, "the frame header is 32 bytes on the wire");

// A received frame; `meta` and `body` are heap blocks owned by the frame (free with tts_frame_free).
struct tts_frame {
    tts_frame_header header;
    char* meta;
    char* body;
    int fds[kTtsMaxFrameFds];
    uint32_t fd_count;
};

// Sends one whole frame; 0 or -1 (errno set). `fds` may be null when `fd_count` is 0.
int tts_frame_send(int sock, uint32_t type, uint64_t request_id, const void* meta, uint32_t meta_length,
                   const void* body, uint64_t body_length, const int* fds, uint32_t fd_count);
// Receives one frame; 0, 1 at a clean end of stream before a header, -1 on error or a framing
// violation (bad magic, limits exceeded for the given body limit, missing descriptors).
int tts_frame_receive(int sock, tts_frame* frame, uint64_t max_body);
// Frees the frame's blocks and closes descriptors it still holds (set an fd to -1 to keep it).
void tts_frame_free(tts_frame* frame);
// Enlarges the socket's buffers for bulk transfer (best effort).
void tts_socket_tune(int sock);
