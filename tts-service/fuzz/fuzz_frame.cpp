// The frame reader over arbitrary bytes arriving on a socket.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "tts-service/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One thread writes and then reads, so an input too big for the socket buffer would block in
    // write with nobody draining it.
    if (size > 1 << 16) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    if (size) {
        ssize_t w = write(sv[0], data, size);
        (void)w;
    }
    // Lets the reader meet end of file instead of waiting for more bytes.
    shutdown(sv[0], SHUT_WR);
    tts_frame f;
    while (tts_frame_receive(sv[1], &f, 1 << 20) == 0) tts_frame_free(&f);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
