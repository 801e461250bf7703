// SPDX-License-Identifier: MIT
// Test names for the cases of a parameterised suite.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace vicfit::testing {

// A case's `name` as a test name: letters and digits kept, the rest '_'.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

}  // namespace vicfit::testing
