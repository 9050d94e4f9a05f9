// What a measured file is: constant, structured, compressed, encrypted,
// unexplained or damaged, read from its container (density/container.h) and
// its statistics together. The p of the byte chi-square and its verdict stay
// what they are; the class is a reading beside them.
#pragma once

#include <cstdint>
#include <string_view>

#include "density/verdict.h"
#include "settings/measurement.h"

struct Container;

// What the records show of a file's container: kept for the run.
struct ContainerFacts {
    const char* name = nullptr;  // a static string
    bool valid = false;
    bool encrypted = false;
    bool hasProblem = false;
    std::uint64_t problemOffset = 0;
    const char* problemText = nullptr;  // a static string, with hasProblem
};

// Keeps the facts of `container` (recognised: its name not null) for the
// rest of the run and answers where they lie. Safe on several threads.
const ContainerFacts* keepContainerFacts(const Container& container);

// The same for facts read back from an earlier report: their texts are kept
// for the run too.
const ContainerFacts* keepContainerFactsRead(std::string_view name, bool valid, bool encrypted,
                                             bool hasProblem, std::uint64_t problemOffset,
                                             std::string_view problemText);

// The first bytes whose randomness against the rest of the file tells a
// head encrypted in place; a file needs twice as many for the test.
constexpr std::uint64_t HEAD_TEST_BYTES = 4096;

// What a file's class is read from.
struct ClassEvidence {
    std::uint64_t size = 0;
    bool oneValue = false;  // one byte value fills the file
    // The whole file by the file-rate test (density/verdict.h), and whether
    // its entropy is that of dense data.
    RandomReading whole = RandomReading::SHORT;
    bool dense = false;
    // The first HEAD_TEST_BYTES test as random while the rest does not
    // (both at the file rate).
    bool randomHead = false;
    // A valid container places a member's stored bytes (or its payload) over
    // the end of that head: the head's bytes are the member's, and a random
    // member says nothing of the archive (the member is judged on its own).
    bool headInMemberData = false;
    // The container: recognised, and then what it says.
    bool recognised = false;
    bool valid = false;
    bool encrypted = false;
    bool compresses = false;
    // From the blocks, where the file was profiled: bytes that test as
    // random outside the payload of a valid compressing container.
    bool randomOutsidePayload = false;
};

// The class, by these rules in turn: one value fills it: constant; a
// recognised container whose structure fails: damaged; a valid container of
// encryption: encrypted; a valid compressing container: compressed, or
// damaged where its blocks turn random outside its payload; a random head
// before a rest that is not: damaged; random by the tests: unexplained;
// dense and not random: compressed; else structured (a file too short for
// the tests among them). The random head counts only where it does not lie
// in a valid container's member data.
FileClass classOf(const ClassEvidence& evidence);

// What the archive says of a member, besides the member's own bytes.
struct MemberFacts {
    bool encrypted = false;  // its flag says so
    bool compresses = false; // its method is not "stored"
};

// The class of a member, judged on its raw stored bytes (`evidence`: their
// statistics and, stored, the container they make on their own): encrypted
// by its flag; compressed where its method compresses and its bytes are
// dense (or random); else by classOf.
FileClass memberClassOf(const ClassEvidence& evidence, const MemberFacts& facts);

// The JSON word of a class; empty for NONE.
const char* fileClassName(FileClass fileClass);
// The class of a word of fileClassName; NONE for any other.
FileClass fileClassNamed(std::string_view word);

// Where --rank class puts a class: unexplained and damaged first, then
// encrypted, compressed, structured, constant; NONE (not measured) last.
int classRank(FileClass fileClass);
