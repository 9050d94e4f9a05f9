// The container readers on any bytes, as the scan gives them: the first
// bytes and the last free, the rest by position within a budget. The first
// input byte picks how much of the head and tail are free and the budget.
// Whatever the bytes, a check reads inside the file and within its budget,
// and its answer stays bounded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "density/container.h"
#include "fuzz/require.h"

namespace {

struct Counted {
    MemoryBytes memory;
    std::uint64_t asked = 0;
};

std::size_t readCounted(const void* context, std::uint64_t offset, unsigned char* out,
                        std::size_t count) {
    auto* counted = static_cast<Counted*>(const_cast<void*>(context));
    require(offset < counted->memory.length && count <= counted->memory.length - offset,
            "reads by position lie inside the file");
    counted->asked += count;
    std::memcpy(out, counted->memory.bytes + offset, count);
    return count;
}

void checkContainer(const Container& found, std::size_t length) {
    require(found.rangeCount <= MOST_CONTAINER_RANGES, "at most MOST_CONTAINER_RANGES ranges");
    for (std::size_t i = 0; i < found.rangeCount; ++i) {
        const ContainerRange& range = found.ranges[i];
        require(range.length > 0 && range.offset + range.length <= length,
                "every range inside the file");
        if (i > 0) {
            const ContainerRange& before = found.ranges[i - 1];
            require(range.offset > before.offset + before.length, "ranges sorted, apart");
        }
    }
    require(found.hasProblem == (found.problem.text != nullptr), "a problem has its text");
    require(!found.hasProblem || found.problem.offset <= length, "a problem inside the file");
    require(found.name != nullptr || (!found.valid && !found.hasProblem && found.rangeCount == 0),
            "no container, nothing else");
    require(found.name == nullptr || found.valid == !found.hasProblem, "valid when no problem");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned choice = data[0];
    const unsigned char* bytes = data + 1;
    const std::size_t length = size - 1;
    checkContainer(recognizeContainerInMemory(bytes, length), length);

    Counted counted{{bytes, length}};
    ContainerBytes given;
    given.source = {&counted, readCounted, length};
    given.head = bytes;
    given.headLength = std::min<std::size_t>(length, (choice & 7) * 64);
    given.tailLength = std::min<std::size_t>(length, ((choice >> 3) & 3) * 128);
    given.tail = bytes + length - given.tailLength;
    given.budget = (choice >> 5) * length / 16;
    const Container found = recognizeContainer(given);
    checkContainer(found, length);
    require(counted.asked <= given.budget, "reads within the budget");
    require(found.bytesRead == counted.asked, "the reads counted");
    return 0;
}
