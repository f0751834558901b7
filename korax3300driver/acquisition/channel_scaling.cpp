// Range and level arithmetic (see channel_scaling.h).
#include "acquisition/channel_scaling.h"

#include <algorithm>
#include <cmath>

namespace korax3300 {

// Stateless arithmetic that fits a wanted voltage range to an amplifier span, codes levels
// relative to a range's centre and half span, and converts between span and gain; unusable spans
// or gains yield 0 instead of a division by zero.
int32_t LevelCode(double level, double centre, double span) {
    if (!(span > 0) || !std::isfinite(level) || !std::isfinite(centre)) return 0;
    double code = std::trunc((level - centre) / (span / 2) * kFullScaleCode);
    if (code < -kFullScaleCode) return -kFullScaleCode;
    if (code > kFullScaleCode) return 32767;
    return int32_t(code);
}

NormalisedRange NormaliseRange(double upper, double lower, bool variableGain) {
    double lo = std::min(upper, lower), hi = std::max(upper, lower);
    if (!std::isfinite(lo) || !std::isfinite(hi)) lo = -10, hi = 10;
    NormalisedRange r;
    r.centre = (lo + hi) / 2;
    // Measured from 0 V outward, so 5 to 10 V needs a width of 10, not 5.
    double width = std::max(0.2, std::clamp(hi, 0.0, 100.0) - std::clamp(lo, -100.0, 0.0));
    r.span = 100;
    for (double s : kRangeSpans) {
        // The tolerance keeps 10.005 V on the 10 V span instead of jumping to 20.
        if (std::fabs(s - width) <= 0.001 * width || s > width) {
            r.span = s;
            break;
        }
    }
    if (variableGain) {
        double g = std::clamp(width, 0.2, 100.0) / r.span;
        // Rounds up to thousandths so the scaled span still covers the width; the 1e-9 stops
        // floating-point noise from adding a step. Width 15 on span 20 gives 0.75, hence 15 V.
        g = std::ceil(g * 1000.0 - 1e-9) / 1000.0;
        r.span *= std::clamp(g, 0.3, 1.0);
    }
    r.centre = std::clamp(r.centre, r.span / 2 - 100, 100 - r.span / 2);
    // Keeps 0 V inside the range: for 5 to 10 V the centre moves from 7.5 to 5, giving 0 to 10 V.
    r.centre = std::clamp(r.centre, -r.span / 2, r.span / 2);
    return r;
}

double GainForSpan(double span) { return span > 0 ? 200.0 / span : 0.0; }
double SpanForGain(double gain) { return gain > 0 ? 200.0 / gain : 0.0; }

}  // namespace korax3300
