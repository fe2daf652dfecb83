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
