#include "density/signature.h"

#include "host/failure.h"
#include "host/files.h"

bool isPortableExecutable(const FileAt& located, int* failure) {
    FileHandle file = openForReadingAt(located.directory, nameForHost(located));
    if (failure) *failure = file == NO_FILE ? lastFailure() : FAILURE_NONE;
    if (file == NO_FILE) return false;
    bool executable = false;
    if (fileLength(file) >= 2) {
        unsigned char first = readByte(file);
        unsigned char second = readByte(file);
        executable = first == 0x4D && second == 0x5A;
    }
    // A read that failed leaves the answer unknown, not "no executable": the
    // caller must tell it as it tells a file that could not be opened.
    if (const int error = readFailure(file); error != 0) {
        executable = false;
        if (failure) *failure = error;
    }
    closeFile(file);
    return executable;
}

bool isPortableExecutable(const std::string& path, int* failure) {
    return isPortableExecutable(fileAtPath(path), failure);
}
