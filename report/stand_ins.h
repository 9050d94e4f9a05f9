// The text report's figures for files without a density. Since its first
// form, the text report has put an empty file where the density 88888888
// would go and an unreadable one where 99999999 would go: that order, the
// limits -l and -p, and the immediate line (which shows seven eights or
// nines) keep those places. Only the text report's rules use them; the
// measurement itself carries a status, never one of these numbers.
#pragma once

#include <limits>

#include "density/file_class.h"
#include "density/profile.h"
#include "settings/measurement.h"

constexpr double EMPTY_STAND_IN = 88888888.0;
constexpr double ERROR_STAND_IN = 99999999.0;

// What the text report orders and limits by: the density in `mode`, or with
// `byBlock` (--rank block) the lowest density of the file's blocks.
struct TextOrder {
    DensityMode mode;
    bool byBlock = false;
    // The sort's order besides the limits': blocks compared by CHI, which
    // holds near 1 for random bytes of any length (ABS falls with the square
    // root of it), and with `byClass` (--rank class) each file by its class
    // first, then by its CHI.
    bool sizeFree = false;
    bool byClass = false;
    TextOrder(DensityMode densityMode, bool lowestBlock = false)  // NOLINT: a mode is an order
        : mode(densityMode), byBlock(lowestBlock) {}
};

// What the limits -l and -p judge.
inline TextOrder textOrder(const Settings& settings) {
    return {settings.mode, settings.rankByBlock};
}

// What the report is sorted by.
inline TextOrder sortOrder(const Settings& settings) {
    TextOrder order(settings.mode, settings.rankByBlock);
    order.sizeFree = settings.rankByBlock || settings.rankByClass;
    order.byClass = settings.rankByClass;
    return order;
}

// The density of `measurement` that `order` takes: a file without blocks
// (no profile) is taken by its whole density.
inline double orderedDensity(const Measurement& measurement, TextOrder order) {
    const bool withBlocks = order.byBlock && measurement.profile && !measurement.profile->blocks.empty();
    if (order.byClass) {
        // The class's place, then within it CHI mapped into [0, 1) in its
        // order, so that one number orders both.
        const double chi = withBlocks ? measurement.profile->lowestTestedChi : measurement.chi;
        return classRank(measurement.fileClass) + chi / (1.0 + chi);
    }
    if (withBlocks) {
        if (order.sizeFree) return measurement.profile->lowestTestedChi;
        return order.mode == DensityMode::CHI ? measurement.profile->lowestChi
                                              : measurement.profile->lowestAbs;
    }
    return densityIn(measurement, order.mode);
}

// The value by which the text report orders, limits and shows `measurement`:
// its density in `order`, or the stand-in of its status. A file emptied
// between the size probe and the open has always been 0 / 0 there, a NaN.
inline double textDensity(const Measurement& measurement, TextOrder order) {
    switch (measurement.status) {
        case MeasureStatus::OK: return orderedDensity(measurement, order);
        case MeasureStatus::EMPTY:
            return measurement.emptiedAtOpen ? std::numeric_limits<double>::quiet_NaN()
                                             : EMPTY_STAND_IN;
        // A member left unread sorts among the unreadable files.
        case MeasureStatus::ERROR:
        case MeasureStatus::LIMIT:
        case MeasureStatus::ENCRYPTED: return ERROR_STAND_IN;
    }
    return ERROR_STAND_IN;
}
