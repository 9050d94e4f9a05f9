/*
 * Turns evidence about a file or an archive member into one class, and keeps container facts at
 * addresses that hold until the process ends. Both keep functions append to one growing store
 * under a shared lock and return a pointer into it. classOf works from its argument alone;
 * memberClassOf first weighs what the archive says and otherwise defers to it. The remaining
 * functions turn classes into words, words into classes and classes into sort ranks.
 */
#include "density/file_class.h"

#include <deque>
#include <mutex>
#include <string>

#include "density/container.h"

namespace {

std::mutex keptLock;

// Never destroyed: a record may be read until the process ends.
std::deque<ContainerFacts>& keptFacts() {
    // A deque does not move its elements when it grows at the end, so pointers handed out earlier
    // stay good; a vector would break them.
    static auto* kept = new std::deque<ContainerFacts>;
    return *kept;
}

// The texts of facts read back, each kept once.
const char* keptText(std::string_view text) {
    // Call with keptLock held, as the list is shared and has no lock of its own.
    static auto* texts = new std::deque<std::string>;
    for (const std::string& kept : *texts) {
        if (kept == text) return kept.c_str();
    }
    texts->emplace_back(text);
    return texts->back().c_str();
}

}  // namespace

const ContainerFacts* keepContainerFacts(const Container& container) {
    ContainerFacts facts;
    facts.name = container.name;
    facts.valid = container.valid;
    facts.encrypted = container.encrypted;
    facts.hasProblem = container.hasProblem && container.problem.text;
    facts.problemOffset = container.problem.offset;
    // Only the pointer is kept, so the text must last as long as the record.
    facts.problemText = container.problem.text;
    std::lock_guard<std::mutex> hold(keptLock);
    keptFacts().push_back(facts);
    return &keptFacts().back();
}

const ContainerFacts* keepContainerFactsRead(std::string_view name, bool valid, bool encrypted,
                                             bool hasProblem, std::uint64_t problemOffset,
                                             std::string_view problemText) {
    std::lock_guard<std::mutex> hold(keptLock);
    ContainerFacts facts;
    facts.name = keptText(name);
    facts.valid = valid;
    facts.encrypted = encrypted;
    facts.hasProblem = hasProblem;
    facts.problemOffset = problemOffset;
    facts.problemText = hasProblem ? keptText(problemText) : nullptr;
    keptFacts().push_back(facts);
    return &keptFacts().back();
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
    // Reached also by a valid container that neither encrypts nor compresses: its kind explains no
    // randomness, so the statistics decide.
    if (evidence.randomHead && !evidence.headInMemberData) return FileClass::DAMAGED;
    switch (evidence.whole) {
        case RandomReading::RANDOM: return FileClass::UNEXPLAINED;
        case RandomReading::UNEVEN:
        case RandomReading::BITS: return evidence.dense ? FileClass::COMPRESSED : FileClass::STRUCTURED;
        case RandomReading::TOO_EVEN:
        case RandomReading::SHORT: break;
    }
    return FileClass::STRUCTURED;
}

FileClass memberClassOf(const ClassEvidence& evidence, const MemberFacts& facts) {
    if (facts.encrypted) return FileClass::ENCRYPTED;
    // Comes before classOf, which would call random deflated bytes unexplained. A member filled
    // with one value skips this and becomes constant.
    if (facts.compresses && !evidence.oneValue &&
        (evidence.whole == RandomReading::RANDOM || evidence.dense)) {
        return FileClass::COMPRESSED;
    }
    return classOf(evidence);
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
    // A new class must be added to this list as well as to fileClassName, or its word reads back
    // as NONE.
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
