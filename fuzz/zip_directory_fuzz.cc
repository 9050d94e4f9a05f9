// The zip reader on any bytes: its members lie in the file and are bounded
// in number, and the bytes it reads stay bounded whatever the entries claim
// (entries that all name one header make no more reads than the file holds).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "density/zip_directory.h"
#include "fuzz/require.h"

namespace {

struct Counted {
    const std::uint8_t* bytes;
    std::size_t size;
    std::uint64_t delivered = 0;
};

std::size_t readCounted(const void* context, std::uint64_t offset, unsigned char* destination,
                        std::size_t count) {
    auto* source = static_cast<Counted*>(const_cast<void*>(context));
    if (offset >= source->size) return 0;
    const std::size_t here = static_cast<std::size_t>(
        std::min<std::uint64_t>(count, source->size - offset));
    std::memcpy(destination, source->bytes + offset, here);
    source->delivered += here;
    return here;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Counted counted{data, size};
    ByteSource source;
    source.context = &counted;
    source.read = readCounted;
    source.length = size;
    const ZipDirectory directory = readZipDirectory(source);
    require(directory.members.size() <= MOST_ZIP_MEMBERS, "at most MOST_ZIP_MEMBERS members");
    require(directory.problem.size() < 1000, "a bounded problem text");
    require(directory.found || directory.members.empty(), "members only where an end record is");
    for (const ZipMember& member : directory.members) {
        require(member.storedInFile <= member.storedSize, "no more bytes than stored");
        require(member.storedInFile == 0 || member.dataOffset + member.storedInFile <= size,
                "every member's bytes inside the file");
        require(member.headerOffset < size, "every local header inside the file");
        require(member.headLength <= member.storedInFile && member.headLength <= 2,
                "the head within the member");
    }
    // Each window read is at most 64 KiB (or one entry's length), and each
    // member costs at most a window of its own and the end record's search.
    const std::uint64_t bound =
        (std::uint64_t{4} + 2 * directory.members.size()) * (std::uint64_t{64} << 10) + 4 * size;
    require(counted.delivered <= bound, "bounded reads");
    return 0;
}
