/*
 * Turns raw benchmark measurements into report text and parses size and count arguments from
 * strings. Sample lists are reduced to medians, which are compared with a baseline and then
 * formatted as ratios, percentages and a met or missed verdict. All arithmetic is on integers,
 * with half the divisor added before dividing where a figure is rounded. The functions share no
 * state, and a baseline of zero, which is also the median of no samples, shows as "-" and fails
 * its target.
 */
#include "bench/bench_stats.h"

#include <algorithm>
#include <cstdio>

// Takes its own copy because sorting would otherwise reorder the caller's samples.
int64_t median(std::vector<int64_t> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    if (values.size() % 2 == 1) {
        return values[middle];
    }
    // Halving the gap avoids overflow from adding two large values; 10 and 13 give 10 + 3 / 2 =
    // 11.
    return values[middle - 1] + (values[middle] - values[middle - 1]) / 2;
}

bool parsePositive(const std::string& text, int& value) {
    // Nine digits reach at most 999999999, which fits a 32-bit int, so the loop needs no overflow
    // check.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    int result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + (c - '0');
    }
    if (result == 0) {
        return false;
    }
    // Written only on success, so a rejected text leaves the caller's value as it was.
    value = result;
    return true;
}

// A single number means a square, so "64" gives 64 by 64 and "64x32" gives 64 by 32. On failure
// width may already be overwritten.
bool parseSize(const std::string& text, int& width, int& height) {
    std::string::size_type cross = text.find('x');
    if (cross == std::string::npos) {
        if (!parsePositive(text, width)) {
            return false;
        }
        height = width;
        return true;
    }
    return parsePositive(text.substr(0, cross), width) &&
           parsePositive(text.substr(cross + 1), height);
}

bool parseCounts(const std::string& text, int counts[3]) {
    std::string::size_type first = text.find(',');
    std::string::size_type second =
        first == std::string::npos ? std::string::npos : text.find(',', first + 1);
    if (second == std::string::npos) {
        return false;
    }
    // A fourth number is rejected because the last piece keeps its comma: "1,2,3,4" leaves "3,4",
    // which is not all digits. Earlier counts may be set even when this returns false.
    return parsePositive(text.substr(0, first), counts[0]) &&
           parsePositive(text.substr(first + 1, second - first - 1), counts[1]) &&
           parsePositive(text.substr(second + 1), counts[2]);
}

std::string formatSeconds(int64_t nanoseconds) {
    int64_t milliseconds = (nanoseconds + 500000) / 1000000;
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(milliseconds / 1000),
                  static_cast<long long>(milliseconds % 1000));
    return text;
}

std::string formatMebibytes(int64_t kibibytes) {
    int64_t tenths = (kibibytes * 10 + 512) / 1024;
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%lld", static_cast<long long>(tenths / 10),
                  static_cast<long long>(tenths % 10));
    return text;
}

std::string formatBytes(int64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    if (bytes < 1024 * 1024) {
        // The helper only divides by 1024 to one decimal, so passing bytes yields KiB: 1536
        // becomes 15 tenths, "1.5".
        return formatMebibytes(bytes) + " KiB";
    }
    return formatMebibytes(bytes / 1024) + " MiB";
}

std::string formatRatio(int64_t numerator, int64_t denominator) {
    if (denominator == 0) {
        return "-";
    }
    int64_t hundredths = (numerator * 100 + denominator / 2) / denominator;
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(hundredths / 100),
                  static_cast<long long>(hundredths % 100));
    return text;
}

std::string formatChange(int64_t value, int64_t baseline) {
    if (baseline <= 0) {
        return "-";
    }
    // The sign is printed separately, so the remainder below stays non-negative: 95 against 100
    // gives 50 tenths, "-5.0 %".
    int64_t difference = value >= baseline ? value - baseline : baseline - value;
    int64_t tenths = (difference * 1000 + baseline / 2) / baseline;
    char text[32];
    std::snprintf(text, sizeof text, "%s%lld.%lld %%", value >= baseline ? "+" : "-",
                  static_cast<long long>(tenths / 10), static_cast<long long>(tenths % 10));
    return text;
}

std::string targetLine(const std::string& what, const std::string& figure, bool met) {
    char text[160];
    std::snprintf(text, sizeof text, "  %-58s %-22s %s\n", what.c_str(), figure.c_str(),
                  met ? "met" : "MISSED");
    return text;
}

BaselineComparison compareWithBaseline(const CaseTimes& own, const CaseTimes& baseline) {
    BaselineComparison comparison;
    comparison.wallNs = median(own.wallNs);
    comparison.cpuNs = median(own.cpuNs);
    comparison.baseWallNs = median(baseline.wallNs);
    comparison.baseCpuNs = median(baseline.cpuNs);
    return comparison;
}

bool withinPercent(int64_t value, int64_t baseline, int percent) {
    if (baseline <= 0) {
        return false;
    }
    int64_t difference = value > baseline ? value - baseline : baseline - value;
    // Multiplying instead of dividing loses no fraction. The limit is inclusive and applies both
    // ways: at 5 percent of 100, 95 and 105 pass, 94 and 106 do not.
    return difference * 100 <= baseline * percent;
}

std::string baselineLines(const std::string& name, const BaselineComparison& c) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "  %-10s wall %7s s against %7s s: %5s x   CPU %7s s against %7s s: %5s x\n",
                  name.c_str(), formatSeconds(c.wallNs).c_str(),
                  formatSeconds(c.baseWallNs).c_str(), formatRatio(c.wallNs, c.baseWallNs).c_str(),
                  formatSeconds(c.cpuNs).c_str(), formatSeconds(c.baseCpuNs).c_str(),
                  formatRatio(c.cpuNs, c.baseCpuNs).c_str());
    return text + targetLine(name + ": CPU within 5 % of the baseline",
                             formatChange(c.cpuNs, c.baseCpuNs),
                             withinPercent(c.cpuNs, c.baseCpuNs, 5));
}
