// For tests: the measurement that the text report orders and shows as a
// given value, so that cases of the text order can be written as numbers.
#pragma once

#include <cmath>

#include "report/stand_ins.h"
#include "settings/measurement.h"

// EMPTY_STAND_IN gives an empty file, ERROR_STAND_IN an unreadable one, NaN
// a file emptied at its open; any other value a file of that density in
// both modes.
inline Measurement shownAs(double value) {
    Measurement measurement;
    if (std::isnan(value)) {
        measurement.status = MeasureStatus::EMPTY;
        measurement.emptiedAtOpen = true;
    } else if (value == EMPTY_STAND_IN) {
        measurement.status = MeasureStatus::EMPTY;
    } else if (value == ERROR_STAND_IN) {
        measurement.status = MeasureStatus::ERROR;
        measurement.failure = 5;  // some failure
    } else {
        measurement.abs = measurement.chi = value;
        measurement.size = 1;
    }
    return measurement;
}

// What the text report orders `entry` by.
template <typename Entry>
double shownValue(const Entry& entry) {
    return textDensity(measurementOf(entry), DensityMode::ABS);
}
