#include "host/posix/io.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>


namespace {

// Waits until `fd` takes bytes again. Answers 0 or the error number of the wait.
int waitUntilWritable(int fd) {
    pollfd ready{fd, POLLOUT, 0};
    for (;;) {
        const int polled = ::poll(&ready, 1, -1);
        if (polled > 0) return ready.revents & POLLNVAL ? EBADF : 0;
        if (polled < 0 && errno != EINTR) return errno;
    }
}

}  // namespace

int writeFully(int fd, const void* bytes, std::size_t count) {
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        ssize_t written = ::write(fd, next, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            // A descriptor left non-blocking by whoever shares it: wait for
            // room and go on, so that no byte is lost.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (int error = waitUntilWritable(fd); error != 0) return error;
                continue;
            }
            return errno;
        }
        next += written;
        count -= static_cast<std::size_t>(written);
    }
    return 0;
}

std::size_t readOnce(int fd, void* destination, std::size_t count, int& error) {
    for (;;) {
        ssize_t got = ::read(fd, destination, count);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) {
            error = errno;
            return 0;
        }
    }
}

std::size_t readOnceAt(int fd, std::uint64_t offset, void* destination, std::size_t count, int& error) {
    for (;;) {
        ssize_t got = ::pread(fd, destination, count, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) {
            error = errno;
            return 0;
        }
    }
}

bool needsComponentWalk(int error) { return error == ENAMETOOLONG; }

int openParentOf(std::string_view path, std::string& leaf) {
    int dir = ::open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    std::size_t start = 0;
    for (;;) {
        while (start < path.size() && path[start] == '/') ++start;
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            leaf.assign(path.substr(start));
            if (leaf.empty()) leaf.assign(1, '.');
            return dir;
        }
        std::size_t after = end;
        while (after < path.size() && path[after] == '/') ++after;
        if (after == path.size()) {
            // The path ends in separators: its last component is a directory.
            leaf.assign(path.substr(start, end - start));
            return dir;
        }
        std::string component(path.substr(start, end - start));
        int child = ::openat(dir, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        int saved = errno;
        ::close(dir);
        if (child < 0) {
            errno = saved;
            return -1;
        }
        dir = child;
        start = after;
    }
}

// The directories of a deep descent stay open, so a deep tree needs more
// descriptors than the usual soft limit; take what the hard limit allows
// before the walk has to give descriptors back.
bool raiseOpenFileLimit() {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return false;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}
