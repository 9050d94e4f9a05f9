// The ELF reader on any bytes after the ELF signature.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/executable_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkLayout("\x7F" "ELF" + std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
