// Reading helpers shared by the host tests.
#pragma once

#include <string>
#include <vector>

#include "host/files.h"

// Reads the open file as the density calculator does: atEnd before every
// chunk of 65535 bytes. Answers every byte delivered.
inline std::string readAllInChunks(FileHandle file) {
    std::string delivered;
    std::vector<unsigned char> chunk(65535);
    while (!atEnd(file)) {
        std::size_t got = readChunk(file, chunk.data(), chunk.size());
        if (got == 0) break;
        delivered.append(reinterpret_cast<const char*>(chunk.data()), got);
    }
    return delivered;
}
