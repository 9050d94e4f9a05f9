// The PE reader on any bytes after the "MZ" signature.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/executable_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkLayout("MZ" + std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
