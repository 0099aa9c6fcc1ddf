// The service's private folders: the cache root under $XDG_RUNTIME_DIR (sessions, voices), the
// voice-profile folder under $XDG_CACHE_HOME, and the export work area inside the export root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tts-service/service_state.h"

namespace {

constexpr const char* kBundleIdentifier = "com.tessaril.app.tts-service";

int open_lock(const char* folder, int* out_fd) {
    char path[kPathMax];
    int n = snprintf(path, sizeof path, "%s/.lock", folder);
    if (n < 0 || (size_t)n >= sizeof path) return -1;
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    *out_fd = fd;
    return 0;
}

// True when `fd` is open on the ".lock" file of `folder`.
bool holds_lock_on(const char* folder, int fd) {
    if (fd < 0) return false;
    char path[kPathMax];
    int n = snprintf(path, sizeof path, "%s/.lock", folder);
    struct stat by_path, by_fd;
    return n >= 0 && (size_t)n < sizeof path && lstat(path, &by_path) == 0 && fstat(fd, &by_fd) == 0 &&
           by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

// Makes every missing parent of `path` with mode 0700 (for XDG folders that do not exist yet).
void make_parents(const char* path) {
    char tmp[kPathMax];
    snprintf(tmp, sizeof tmp, "%s", path);
    for (char* p = tmp + 1; *p; ++p) {
        if (*p == '/') {
            *p = '\0';
            mkdir(tmp, 0700);
            *p = '/';
        }
    }
}

}  // namespace

bool cache_suffix_usable(const char* id) {
    if (!id || !id[0] || strlen(id) > 255) return false;
    for (const char* p = id; *p; ++p) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.'))
            return false;
    }
    return true;
}

int ensure_private_subdir(const char* path) {
    if (mkdir(path, 0700) != 0 && errno != EEXIST) return -1;
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return -1;
    if (chmod(path, 0700) != 0) return -1;
    return 0;
}

int empty_owned_dir(const char* path) {
    int dfd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return -1;
    DIR* d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return -1;
    }
    int rc = 0;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            rc = -1;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(dfd, e->d_name, 0) != 0) rc = -1;
            continue;
        }
        int sub = openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            rc = -1;
            continue;
        }
        DIR* sd = fdopendir(sub);
        if (!sd) {
            close(sub);
            rc = -1;
            continue;
        }
        while (struct dirent* se = readdir(sd)) {
            if (strcmp(se->d_name, ".") == 0 || strcmp(se->d_name, "..") == 0) continue;
            struct stat sst;
            if (fstatat(sub, se->d_name, &sst, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(sst.st_mode)) {
                rc = -1;
                continue;
            }
            if (unlinkat(sub, se->d_name, 0) != 0) rc = -1;
        }
        closedir(sd);
        if (unlinkat(dfd, e->d_name, AT_REMOVEDIR) != 0) rc = -1;
    }
    closedir(d);
    return rc;
}

int create_cache_root() {
    // Private files live in the user's runtime folder; without one, the temporary folder is used with
    // the same ownership and mode checks.
    const char* base = getenv("XDG_RUNTIME_DIR");
    if (!base || !base[0]) base = getenv("TMPDIR");
    if (!base || !base[0]) base = "/tmp";
    const char* id = kBundleIdentifier;
    bool suffix = cache_suffix_usable(id);
    int n = snprintf(cache_root, sizeof cache_root, "%s/tessaril-tts-service%s%s", base, suffix ? "-" : "",
                     suffix ? id : "");
    if (n < 0 || (size_t)n >= sizeof cache_root) return -1;
    if (ensure_private_subdir(cache_root) != 0) return -1;
    if (open_lock(cache_root, &cache_lock_fd) != 0) return -1;
    char path[kPathMax];
    snprintf(path, sizeof path, "%s/sessions", cache_root);
    if (ensure_private_subdir(path) != 0) return -1;
    snprintf(path, sizeof path, "%s/voices", cache_root);
    if (ensure_private_subdir(path) != 0) return -1;
    // Voice profiles survive restarts: they belong in the user's cache folder.
    const char* cache_home = getenv("XDG_CACHE_HOME");
    char fallback[kPathMax];
    if (!cache_home || !cache_home[0]) {
        const char* home = getenv("HOME");
        snprintf(fallback, sizeof fallback, "%s/.cache", home && home[0] ? home : "/tmp");
        cache_home = fallback;
    }
    n = snprintf(profile_root, sizeof profile_root, "%s/com.tessaril.app/tts-service/voice_profiles",
                 cache_home);
    if (n < 0 || (size_t)n >= sizeof profile_root) return -1;
    make_parents(profile_root);
    if (ensure_private_subdir(profile_root) != 0) return -1;
    snprintf(path, sizeof path, "%s/sessions", cache_root);
    if (empty_owned_dir(path) != 0) return -1;
    snprintf(path, sizeof path, "%s/voices", cache_root);
    if (empty_owned_dir(path) != 0) return -1;
    return 0;
}

int setup_export_work_area() {
    if (!export_root[0]) return 0;
    char area[kPathMax];
    int n = snprintf(area, sizeof area, "%s/.tessaril-tts-service", export_root);
    if (n < 0 || (size_t)n >= sizeof area) return -1;
    if (ensure_private_subdir(area) != 0) return -1;
    char tmp[kPathMax];
    n = snprintf(tmp, sizeof tmp, "%s/tmp", area);
    if (n < 0 || (size_t)n >= sizeof tmp) return -1;
    if (ensure_private_subdir(tmp) != 0) return -1;
    snprintf(export_tmp_root, sizeof export_tmp_root, "%s", tmp);
    // A lock this process already holds on the same work area (the command line's, or an earlier
    // configure that failed to empty "tmp") is kept: a second descriptor of ours could not take it.
    if (!holds_lock_on(area, export_lock_fd)) {
        int fd = -1;
        if (open_lock(area, &fd) != 0) return -1;
        if (export_lock_fd >= 0) close(export_lock_fd);
        export_lock_fd = fd;
    }
    return empty_owned_dir(tmp);
}
