// The arithmetic of a channel's range and levels, apart from any request: the coding of a
// physical level for the hardware, the normalisation of an input range to the spans the
// amplifier has, and the relation of gain and span.
//
// Physical values are volts at the amplifier input; user values are multiplier × physical
// (+ the user offset for levels). The hardware codes a level relative to the range: the centre
// is 0, centre ± span / 2 is ± 30000.
#pragma once

#include <array>
#include <cstdint>

namespace korax3300 {

inline constexpr int32_t kFullScaleCode = 30000;
// The spans (volts) the amplifier's range switches to.
inline constexpr std::array<double, 9> kRangeSpans = {0.2, 0.4, 1, 2, 4, 10, 20, 40, 100};
// The spans the capabilities list (× the user multiplier), and which of them are offered.
inline constexpr std::array<double, 12> kListedSpans = {0.04, 0.1, 0.2, 0.4, 1, 2, 4, 10, 20, 40, 100, 200};

// The hardware code of a physical level: (level − centre) / (span / 2) × 30000 toward zero; below
// −30000 gives −30000, above 30000 gives 32767. A span that is not positive gives 0 (no range).
int32_t LevelCode(double level, double centre, double span);

struct NormalisedRange {
    double centre = 0;
    double span = 20;
};
// The range the amplifier takes for the wanted upper and lower values (either order): the width
// clamped to ±100 V and at least 0.2 V, rounded up to a span of kRangeSpans (0.1 % tolerance),
// scaled down by a variable gain of 0.3 ... 1 when asked, and the centre clamped so that the
// range stays within ±100 V and the centre within ±span / 2.
NormalisedRange NormaliseRange(double upper, double lower, bool variableGain);

// The gain paired with a span (200 / span); the span for a gain (200 / gain); 0 for a value that
// is not positive.
double GainForSpan(double span);
double SpanForGain(double gain);

}  // namespace korax3300
