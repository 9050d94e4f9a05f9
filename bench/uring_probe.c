// bench/uring_probe.c: is batched I/O (io_uring) faster than one system call
// per open, read and close for reading every file of a tree? Collects the
// tree's regular files first (not timed), then reads each whole file on N
// threads, either with openat/read/close (-m plain) or with io_uring (-m
// uring: per thread, batches of files whose opens, reads and closes are each
// submitted together), and prints the seconds of the reading and
// the bytes read. Build: cc -O2 -pthread -o uring_probe uring_probe.c -luring
#define _GNU_SOURCE
#include <fcntl.h>
#include <ftw.h>
#include <liburing.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { BATCH = 32, BUFFER = 256 << 10 };

static char** paths;
static size_t count, capacity;
static atomic_size_t next;
static atomic_ullong total;
static int useUring;
static atomic_int failures;
static _Thread_local unsigned long long touched;
static atomic_ullong sampled;  // keeps the sampling of the bytes from being left out

static int collect(const char* path, const struct stat* st, int type, struct FTW* ftw) {
    (void)st, (void)ftw;
    if (type != FTW_F) return 0;
    if (count == capacity) {
        capacity = capacity ? capacity * 2 : 1024;
        paths = realloc(paths, capacity * sizeof *paths);
    }
    paths[count++] = strdup(path);
    return 0;
}

static unsigned long long sum(const unsigned char* bytes, ssize_t n) {
    unsigned long long s = 0;
    for (ssize_t i = 0; i < n; i += 64) s += bytes[i];
    return s;
}

static void* plain(void* unused) {
    (void)unused;
    unsigned char* buffer = malloc(65535);
    unsigned long long s = 0;
    for (size_t i; (i = atomic_fetch_add(&next, 1)) < count;) {
        int fd = open(paths[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        for (ssize_t got; (got = read(fd, buffer, 65535)) > 0;) {
            touched += sum(buffer, got);
            s += (unsigned long long)got;
        }
        close(fd);
    }
    atomic_fetch_add(&total, s);
    atomic_fetch_add(&sampled, touched);
    free(buffer);
    return NULL;
}

// Submits what the ring holds and takes `n` completions, each answer into
// answers[user_data].
static void complete(struct io_uring* ring, unsigned n, int* answers) {
    io_uring_submit_and_wait(ring, n);
    for (unsigned seen = 0; seen < n; ++seen) {
        struct io_uring_cqe* cqe;
        io_uring_wait_cqe(ring, &cqe);
        answers[cqe->user_data] = cqe->res;
        io_uring_cqe_seen(ring, cqe);
    }
}

// Per batch of files: every open in one submission, then rounds of one read
// per file still delivering, then every close.
static void* uring(void* unused) {
    (void)unused;
    struct io_uring ring;
    if (io_uring_queue_init(BATCH, &ring, 0) != 0) { perror("io_uring_queue_init"); exit(1); }
    unsigned char* buffers = malloc((size_t)BATCH * BUFFER);
    unsigned long long s = 0;
    int fds[BATCH], answers[BATCH];
    off_t offsets[BATCH];
    for (;;) {
        size_t first = atomic_fetch_add(&next, BATCH);
        if (first >= count) break;
        unsigned n = (unsigned)(count - first < BATCH ? count - first : BATCH);
        for (unsigned k = 0; k < n; ++k) {
            struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
            io_uring_prep_openat(sqe, AT_FDCWD, paths[first + k], O_RDONLY | O_CLOEXEC, 0);
            sqe->user_data = k;
        }
        complete(&ring, n, fds);
        for (unsigned k = 0; k < n; ++k) offsets[k] = fds[k] >= 0 ? 0 : -1;
        for (;;) {
            unsigned reads = 0;
            for (unsigned k = 0; k < n; ++k) {
                if (offsets[k] < 0) continue;
                struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
                io_uring_prep_read(sqe, fds[k], buffers + (size_t)k * BUFFER, BUFFER, (unsigned long long)offsets[k]);
                sqe->user_data = k;
                ++reads;
            }
            if (reads == 0) break;
            for (unsigned k = 0; k < n; ++k) answers[k] = 0;
            complete(&ring, reads, answers);
            for (unsigned k = 0; k < n; ++k) {
                if (offsets[k] < 0) continue;
                if (answers[k] <= 0) {
                    if (answers[k] < 0) atomic_fetch_add(&failures, 1);
                    offsets[k] = -1;
                    continue;
                }
                touched += sum(buffers + (size_t)k * BUFFER, answers[k]);
                s += (unsigned long long)answers[k];
                offsets[k] += answers[k];
            }
        }
        unsigned closes = 0;
        for (unsigned k = 0; k < n; ++k) {
            if (fds[k] < 0) continue;
            struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
            io_uring_prep_close(sqe, fds[k]);
            sqe->user_data = k;
            ++closes;
        }
        complete(&ring, closes, answers);
    }
    atomic_fetch_add(&total, s);
    atomic_fetch_add(&sampled, touched);
    free(buffers);
    io_uring_queue_exit(&ring);
    return NULL;
}

int main(int argc, char** argv) {
    int threads = 1;
    int option;
    while ((option = getopt(argc, argv, "t:m:")) != -1) {
        if (option == 't') threads = atoi(optarg);
        if (option == 'm') useUring = strcmp(optarg, "uring") == 0;
    }
    if (optind >= argc) {
        fprintf(stderr, "usage: uring_probe [-t N] [-m plain|uring] DIR\n");
        return 2;
    }
    nftw(argv[optind], collect, 64, FTW_PHYS);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pthread_t* ids = calloc((size_t)threads, sizeof *ids);
    for (int i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, useUring ? uring : plain, NULL);
    for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (failures) fprintf(stderr, "%d requests failed\n", failures);
    printf("%.4f s reading %zu files (%llu bytes, sample %llu)\n",
           (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9, count,
           (unsigned long long)atomic_load(&total), (unsigned long long)atomic_load(&sampled));
    return 0;
}
