// Small pure helpers of the benchmark: medians, reading argument values, formatting numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The median of the values: the middle one, or for an even count the mean of the two middle
// ones rounded down; 0 when there are none.
int64_t median(std::vector<int64_t> values);

// Reads a positive decimal integer of at most 9 digits, nothing else; false otherwise.
bool parsePositive(const std::string& text, int& value);

// Reads "N" (a square of N) or "WxH" into width and height; false unless both are positive.
bool parseSize(const std::string& text, int& width, int& height);

// Reads "A,B,C" into three positive integers; false otherwise.
bool parseCounts(const std::string& text, int counts[3]);

// Nanoseconds as seconds with three decimals: 1234567890 gives "1.235".
std::string formatSeconds(int64_t nanoseconds);

// KiB as MiB with one decimal: 1536 gives "1.5".
std::string formatMebibytes(int64_t kibibytes);

// A byte count in the unit that suits it: "600 B", "14.6 KiB", "800.3 MiB".
std::string formatBytes(int64_t bytes);

// numerator / denominator with two decimals, rounded; "-" when the denominator is 0.
std::string formatRatio(int64_t numerator, int64_t denominator);

// How far value lies from baseline, in percent of it with one decimal, signed, rounded half away
// from zero: 1023 against 1000 gives "+2.3 %", 950 gives "-5.0 %"; "-" when baseline is 0.
std::string formatChange(int64_t value, int64_t baseline);

// A target line of the benchmark: what is held, the figure measured, and "met" or "MISSED".
std::string targetLine(const std::string& what, const std::string& figure, bool met);

// One program's runs of a case, in the order they ran: the wall and the CPU time (user +
// system) of each, in nanoseconds.
struct CaseTimes {
    std::vector<int64_t> wallNs;
    std::vector<int64_t> cpuNs;
};

// A case run by this build and by a baseline turn by turn: the medians of each one's runs.
struct BaselineComparison {
    int64_t wallNs = 0, cpuNs = 0;          // this build's
    int64_t baseWallNs = 0, baseCpuNs = 0;  // the baseline's
};

BaselineComparison compareWithBaseline(const CaseTimes& own, const CaseTimes& baseline);

// Whether a time is within `percent` % of the baseline's, above or below; false when the
// baseline's is 0.
bool withinPercent(int64_t value, int64_t baseline, int percent);

// The lines of one case against the baseline: its medians and their ratios, then the target
// line "<name>: CPU within 5 % of the baseline".
std::string baselineLines(const std::string& name, const BaselineComparison& comparison);
