// The program with an allocator that fails one chosen call, for the tests
// that the run survives memory running out anywhere.
//
// VARNOCK_FAIL_NEW_AT=N: the Nth call of operator new (counted over every
// thread) throws std::bad_alloc; the others allocate as usual.
// VARNOCK_NEW_CALLS_FILE=PATH: at the end, the number of calls is written
// there, so that a test knows when N lies past every call of the run.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "cli/driver.h"

namespace {

std::atomic<long> calls{0};
long failAt = 0;

void* allocate(std::size_t size) {
    if (calls.fetch_add(1, std::memory_order_relaxed) + 1 == failAt) throw std::bad_alloc();
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
}

void writeCalls() {
    const char* path = std::getenv("VARNOCK_NEW_CALLS_FILE");
    if (!path) return;
    if (std::FILE* file = std::fopen(path, "w")) {
        std::fprintf(file, "%ld\n", calls.load());
        std::fclose(file);
    }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept {
    return operator new(size, nothrow);
}
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

int main(int argc, char** argv) {
    if (const char* at = std::getenv("VARNOCK_FAIL_NEW_AT")) failAt = std::atol(at);
    std::atexit(writeCalls);
    try {
        std::vector<std::string> parameters(argv + (argc > 0 ? 1 : 0), argv + argc);
        return runVarnock(parameters);
    } catch (const std::bad_alloc&) {
        return endForWantOfMemory();
    }
}
