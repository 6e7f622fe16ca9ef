// The least that any program must do to rewrite files in place safely, for
// bench/shares.sh to time vrxport against: each file named is read and
// written unchanged into temp.vrx in the working directory, which is flushed
// and renamed over the file; the directory is flushed at the end. No lock,
// no check, no metadata copied: whatever vrxport takes beyond this is the
// price of what it does beyond this.
//
//   rewrite_floor FILE...   (in the files' directory)
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char TEMP_NAME[] = "temp.vrx";
constexpr std::size_t BLOCK_SIZE = 256 << 10; // vrxport's own read size
char block[BLOCK_SIZE];

bool write_all(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        ssize_t done = write(fd, bytes, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        bytes += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

bool copy(int from, int to) {
    for (;;) {
        ssize_t got = read(from, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got == 0;
        if (!write_all(to, block, static_cast<std::size_t>(got))) return false;
    }
}

bool rewrite(const char* name) {
    int from = open(name, O_RDONLY | O_CLOEXEC);
    if (from < 0) return false;
    int to = open(TEMP_NAME, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = to >= 0 && copy(from, to) && fsync(to) == 0;
    if (to >= 0 && close(to) != 0) ok = false;
    close(from);
    return ok && rename(TEMP_NAME, name) == 0;
}

bool sync_directory() {
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!rewrite(argv[i])) {
            std::fprintf(stderr, "%s: %s\n", argv[i], std::strerror(errno));
            return 1;
        }
    }
    if (!sync_directory()) {
        std::fprintf(stderr, ".: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
