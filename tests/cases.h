// The shape every table-driven test shares: a row type derives from
// NamedCase, so its name shows in test listings and failure messages, and
// the instantiation names its tests with CaseName.
#ifndef ENROLINK_TESTS_CASES_H
#define ENROLINK_TESTS_CASES_H

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>

struct NamedCase {
    const char *name;
};

template <std::derived_from<NamedCase> Case>
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &info) const {
        return info.param.name;
    }
};

#endif
