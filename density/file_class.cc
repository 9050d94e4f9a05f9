#include "density/file_class.h"

#include <deque>
#include <mutex>

#include "density/container.h"

const ContainerFacts* keepContainerFacts(const Container& container) {
    ContainerFacts facts;
    facts.name = container.name;
    facts.valid = container.valid;
    facts.encrypted = container.encrypted;
    facts.hasProblem = container.hasProblem && container.problem.text;
    facts.problemOffset = container.problem.offset;
    facts.problemText = container.problem.text;
    static std::mutex lock;
    // Never destroyed: a record may be read until the process ends.
    static auto* kept = new std::deque<ContainerFacts>;
    std::lock_guard<std::mutex> hold(lock);
    kept->push_back(facts);
    return &kept->back();
}

FileClass classOf(const ClassEvidence& evidence) {
    if (evidence.oneValue) return FileClass::CONSTANT;
    if (evidence.recognised) {
        if (!evidence.valid) return FileClass::DAMAGED;
        if (evidence.encrypted) return FileClass::ENCRYPTED;
        if (evidence.compresses) {
            return evidence.randomOutsidePayload ? FileClass::DAMAGED : FileClass::COMPRESSED;
        }
    }
    if (evidence.randomHead) return FileClass::DAMAGED;
    switch (evidence.whole) {
        case RandomReading::RANDOM: return FileClass::UNEXPLAINED;
        case RandomReading::UNEVEN:
        case RandomReading::BITS: return evidence.dense ? FileClass::COMPRESSED : FileClass::STRUCTURED;
        case RandomReading::TOO_EVEN:
        case RandomReading::SHORT: break;
    }
    return FileClass::STRUCTURED;
}

const char* fileClassName(FileClass fileClass) {
    switch (fileClass) {
        case FileClass::CONSTANT: return "constant";
        case FileClass::STRUCTURED: return "structured";
        case FileClass::COMPRESSED: return "compressed";
        case FileClass::ENCRYPTED: return "encrypted";
        case FileClass::UNEXPLAINED: return "unexplained";
        case FileClass::DAMAGED: return "damaged";
        case FileClass::NONE: break;
    }
    return "";
}

FileClass fileClassNamed(std::string_view word) {
    for (const FileClass fileClass : {FileClass::CONSTANT, FileClass::STRUCTURED, FileClass::COMPRESSED,
                                      FileClass::ENCRYPTED, FileClass::UNEXPLAINED, FileClass::DAMAGED}) {
        if (word == fileClassName(fileClass)) return fileClass;
    }
    return FileClass::NONE;
}

int classRank(FileClass fileClass) {
    switch (fileClass) {
        case FileClass::UNEXPLAINED:
        case FileClass::DAMAGED: return 0;
        case FileClass::ENCRYPTED: return 1;
        case FileClass::COMPRESSED: return 2;
        case FileClass::STRUCTURED: return 3;
        case FileClass::CONSTANT: return 4;
        case FileClass::NONE: break;
    }
    return 5;
}
