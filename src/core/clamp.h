#pragma once
// Limits written as plain comparisons, so that the order of the comparisons
// decides what a NaN gives (std::clamp and qBound leave it undefined or NaN).
// One rule for every normalised coordinate, speed and weight.

namespace spotwarden::core {

/// min(a, b) is b only when b < a; max(a, b) is b only when b > a. A NaN in
/// b therefore gives a, a NaN in a gives a.
constexpr double min_of(double a, double b) {
    return b < a ? b : a;
}
constexpr double max_of(double a, double b) {
    return b > a ? b : a;
}

/// `value` limited to low..high: first high unless the value is smaller, then
/// low unless the result is larger. NaN gives high; -0.0 gives 0.0 when low
/// is 0.0 and stays -0.0 when low is below it.
constexpr double clamp_to_range(double value, double low, double high) {
    if (!(value < high)) {
        value = high;
    }
    if (!(value > low)) {
        value = low;
    }
    return value;
}

/// `value` limited to 0.0..1.0 (NaN gives 1.0).
constexpr double clamp_unit(double value) {
    return clamp_to_range(value, 0.0, 1.0);
}

} // namespace spotwarden::core
