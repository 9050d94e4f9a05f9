/*
 * Moves an outcome to the heap, where it lives until released, and words the limits.
 */
#include "density/unpack.h"

const UnpackOutcome* keepUnpacked(UnpackOutcome&& unpacked) {
    return new UnpackOutcome(std::move(unpacked));
}

// Null does nothing; the same pointer must not come twice.
void releaseUnpacked(const UnpackOutcome* unpacked) { delete unpacked; }

const char* limitText(UnpackLimit limit) {
    switch (limit) {
        case UnpackLimit::BYTES: return "unpacked bytes";
        case UnpackLimit::RATIO: return "unpacked to packed ratio";
        case UnpackLimit::MEMBERS: return "member count";
        case UnpackLimit::DEPTH: return "nesting depth";
        case UnpackLimit::NONE: break;
    }
    // NONE, or a value outside the enumeration, gives empty text, not null.
    return "";
}
