// For tests run once with each variant of the pixel row routines.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "image/pixel_rows.h"

// A test of one variant, allPixelRowRoutines()[GetParam()], skipped where this processor does
// not run it. Instantiated over testing::Range(size_t{0}, allPixelRowRoutines().size()), named
// by rowVariantName.
class EachRowVariant : public testing::TestWithParam<size_t> {
  protected:
    void SetUp() override {
        if (!routines().supported()) {
            GTEST_SKIP() << routines().name << " does not run on this processor";
        }
    }
    const PixelRowRoutines& routines() const { return allPixelRowRoutines()[GetParam()]; }
};

// The variant's name as a test name: "sse4_1" for "sse4.1".
inline std::string rowVariantName(const testing::TestParamInfo<size_t>& info) {
    std::string name = allPixelRowRoutines()[info.param].name;
    for (char& c : name) {
        if (c == '.') {
            c = '_';
        }
    }
    return name;
}
