#include "density/signature.h"

#include "host/failure.h"
#include "host/files.h"

Measurement readSignature(const FileAt& located) {
    Measurement tested;
    FileHandle file = openForReadingAt(located.directory, nameForHost(located));
    if (file == NO_FILE) {
        tested.failure = lastFailure();
        return tested;
    }
    bool executable = false;
    if (fileLength(file) >= 2) {
        unsigned char first = readByte(file);
        unsigned char second = readByte(file);
        executable = first == 0x4D && second == 0x5A;
    }
    closeFile(file);
    tested.signature = executable ? Signature::EXECUTABLE : Signature::OTHER;
    return tested;
}

bool isPortableExecutable(const std::string& path) {
    return readSignature(fileAtPath(path)).signature == Signature::EXECUTABLE;
}
