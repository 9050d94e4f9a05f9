#include "density/unpack.h"

#include <deque>
#include <mutex>

const MemberName* keepMemberName(MemberName&& name) {
    static std::mutex lock;
    // Never destroyed: a record may be read until the process ends.
    static auto* kept = new std::deque<MemberName>;
    std::lock_guard<std::mutex> hold(lock);
    kept->push_back(std::move(name));
    return &kept->back();
}

const char* limitText(UnpackLimit limit) {
    switch (limit) {
        case UnpackLimit::BYTES: return "unpacked bytes";
        case UnpackLimit::RATIO: return "unpacked to packed ratio";
        case UnpackLimit::MEMBERS: return "member count";
        case UnpackLimit::DEPTH: return "nesting depth";
        case UnpackLimit::NONE: break;
    }
    return "";
}
