// The explorer's own file handling: plain calls, outside the preload
// library's reach (the explorer does not load it).
#include "files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

namespace explorer {

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

} // namespace

bool read_file(const std::string& path, std::string* bytes) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    bytes->clear();
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        bytes->append(buffer, static_cast<std::size_t>(got));
    close(fd);
    return got == 0;
}

bool write_file(const std::string& path, const std::string& bytes, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool whole = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return close(fd) == 0 && whole;
}

void remove_tree(const std::string& path) {
    // A read-only leftover directory's contents are the explorer's to remove:
    // root removes them anyway.
    if (nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0 && errno != ENOENT)
        std::fprintf(stderr, "explore: could not remove %s\n", path.c_str());
}

int run_alone(const Options& o, const std::string& dir, const char* option,
              const std::string& output) {
    std::string command =
        "cd '" + dir + "' && '" + o.tool + "' " + option + " >'" + output + "' 2>&1";
    return std::system(command.c_str());
}

} // namespace explorer
