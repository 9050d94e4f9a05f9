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
    // A read that failed leaves the answer unknown, not "no executable": the
    // caller must tell it as it tells a file that could not be opened.
    const int readError = readFailure(file);
    closeFile(file);
    if (readError != 0) {
        tested.failure = readError;
        return tested;
    }
    tested.signature = executable ? Signature::EXECUTABLE : Signature::OTHER;
    return tested;
}

bool isPortableExecutable(const std::string& path) {
    return readSignature(fileAtPath(path)).signature == Signature::EXECUTABLE;
}
