/*
 * Moves whole frames over a socket: a fixed header, then metadata, then body, with file
 * descriptors attached to the first bytes sent. The sender keeps calling sendmsg until the three
 * parts are gone, while the receiver checks the header before it allocates anything for the parts
 * that follow. Both sides treat short transfers and EINTR as normal and carry on. A received frame
 * owns its blocks and descriptors, and every failure path of the receiver releases them, so a
 * caller has nothing to free after a nonzero result.
 */
#include "tts-service/wire.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Large bodies (audio replies, big payloads) come from their own mapping advised for huge pages:
// fresh small pages cost one fault each, which dominates an 80 MiB transfer.
constexpr uint64_t kLargeBody = 32ull << 20;

// The extra byte holds the terminator that tts_frame_receive writes, so a body of 32 MiB less one
// byte already reaches kLargeBody and is mapped.
char* alloc_body(uint64_t n) {
    if (n + 1 < kLargeBody) return (char*)malloc((size_t)n + 1);
    void* p = mmap(nullptr, (size_t)n + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, (size_t)n + 1, MADV_HUGEPAGE);
    return (char*)p;
}

// Repeats the size test of alloc_body to choose between free and munmap, so n must be the length
// the block was allocated with.
void free_body(char* p, uint64_t n) {
    if (!p) return;
    if (n + 1 < kLargeBody)
        free(p);
    else
        munmap(p, (size_t)n + 1);
}

// Receives exactly n bytes, collecting any descriptors that arrive with them.
int recv_exact(int sock, void* buf, size_t n, int* fds, uint32_t* fd_count, bool* clean_eof) {
    char* p = (char*)buf;
    size_t got = 0;
    while (got < n) {
        struct iovec iov {
            p + got, n - got
        };
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kTtsMaxFrameFds)];
        struct msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t r = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                int* in = (int*)CMSG_DATA(c);
                for (size_t i = 0; i < k; ++i) {
                    // Descriptors with no room, or arriving when fds is null as in the metadata
                    // and body reads, are closed here, since the kernel has already installed them
                    // in this process.
                    if (fds && *fd_count < kTtsMaxFrameFds)
                        fds[(*fd_count)++] = in[i];
                    else
                        close(in[i]);
                }
            }
        }
        // Checked after the loop above so that descriptors which did arrive are already recorded
        // in fds and the caller can close them.
        if (msg.msg_flags & MSG_CTRUNC) return -1;
        if (r == 0) {
            // Only an end before the first byte is clean; after 10 of 32 header bytes it is an
            // error.
            if (clean_eof) *clean_eof = got == 0;
            return -1;
        }
        got += (size_t)r;
    }
    return 0;
}

}  // namespace

int tts_frame_send(int sock, uint32_t type, uint64_t request_id, const void* meta, uint32_t meta_length,
                   const void* body, uint64_t body_length, const int* fds, uint32_t fd_count) {
    if (fd_count > kTtsMaxFrameFds || meta_length > kTtsMaxMetaLength) {
        errno = EINVAL;
        return -1;
    }
    tts_frame_header h{kTtsFrameMagic, type, request_id, meta_length, fd_count, body_length};
    struct iovec iov[3] = {{&h, sizeof h}, {(void*)meta, meta_length}, {(void*)body, (size_t)body_length}};
    int iovcnt = 3;
    struct iovec* cur = iov;
    bool fds_sent = fd_count == 0;
    while (iovcnt > 0) {
        struct msghdr msg {};
        msg.msg_iov = cur;
        msg.msg_iovlen = (size_t)iovcnt;
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kTtsMaxFrameFds)];
        if (!fds_sent) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fd_count);
            struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fd_count);
            memcpy(CMSG_DATA(c), fds, sizeof(int) * fd_count);
        }
        ssize_t w = sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return -1;
        // Ancillary data goes out with the first bytes accepted, so even a short write ends it;
        // attaching it again would deliver duplicates.
        fds_sent = true;
        size_t left = (size_t)w;
        // With 2 bytes of metadata and w = 33, the header uses 32 and left = 1 moves into the
        // metadata; empty parts are stepped over because 0 >= 0.
        while (iovcnt > 0 && left >= cur->iov_len) {
            left -= cur->iov_len;
            cur++;
            iovcnt--;
        }
        if (iovcnt > 0) {
            cur->iov_base = (char*)cur->iov_base + left;
            cur->iov_len -= left;
        }
    }
    return 0;
}

int tts_frame_receive(int sock, tts_frame* f, uint64_t max_body) {
    memset(f, 0, sizeof *f);
    for (int& fd : f->fds) fd = -1;
    bool clean = false;
    if (recv_exact(sock, &f->header, sizeof f->header, f->fds, &f->fd_count, &clean) != 0) {
        tts_frame_free(f);
        return clean ? 1 : -1;
    }
    const tts_frame_header& h = f->header;
    if (h.magic != kTtsFrameMagic || h.meta_length > kTtsMaxMetaLength || h.body_length > max_body ||
        h.fd_count > kTtsMaxFrameFds || h.fd_count != f->fd_count) {
        tts_frame_free(f);
        return -1;
    }
    f->meta = (char*)malloc((size_t)h.meta_length + 1);
    f->body = alloc_body(h.body_length);
    if (!f->meta || !f->body) {
        tts_frame_free(f);
        return -1;
    }
    uint32_t extra = 0;
    if (recv_exact(sock, f->meta, h.meta_length, nullptr, &extra, nullptr) != 0 ||
        recv_exact(sock, f->body, (size_t)h.body_length, nullptr, &extra, nullptr) != 0) {
        tts_frame_free(f);
        return -1;
    }
    f->meta[h.meta_length] = '\0';
    f->body[h.body_length] = '\0';
    return 0;
}

void tts_frame_free(tts_frame* f) {
    if (!f) return;
    free(f->meta);
    // A rejected header may carry any body_length, but body is still null then and free_body
    // returns at once.
    free_body(f->body, f->header.body_length);
    f->meta = f->body = nullptr;
    for (uint32_t i = 0; i < f->fd_count; ++i) {
        if (f->fds[i] >= 0) close(f->fds[i]);
        f->fds[i] = -1;
    }
    f->fd_count = 0;
}

void tts_socket_tune(int sock) {
    int size = 4 << 20;
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}
