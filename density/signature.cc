#include "density/signature.h"

#include "host/files.h"

bool isPortableExecutable(const std::string& path) {
    FileHandle file = openForReading(path);
    if (file == NO_FILE) return false;
    bool executable = false;
    if (fileLength(file) >= 2) {
        unsigned char first = readByte(file);
        unsigned char second = readByte(file);
        executable = first == 0x4D && second == 0x5A;
    }
    closeFile(file);
    return executable;
}
