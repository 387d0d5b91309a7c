// Compares console text line by line and, when it differs, names the first
// line that does, quickly and in a few words however long the text is (a
// test's own diff of a 65,535-line report would take minutes).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/FakeFirmware.h"

inline ::testing::AssertionResult SameText(const std::u16string &Expected,
                                           const std::u16string &Actual) {
  if (Expected == Actual) return ::testing::AssertionSuccess();
  size_t Line = 1, Start = 0, At = 0;
  while (At < Expected.size() && At < Actual.size() && Expected[At] == Actual[At]) {
    if (Expected[At++] == u'\n') {
      ++Line;
      Start = At;
    }
  }
  auto LineAt = [Start](const std::u16string &Text) {
    const std::u16string Rest = Text.substr(Start, 80);
    return "\"" + Narrow(Rest.substr(0, Rest.find(u'\n'))) + "\"";
  };
  return ::testing::AssertionFailure()
         << "line " << Line << " differs: expected " << LineAt(Expected) << ", found "
         << LineAt(Actual) << " (" << Expected.size() << " characters expected, "
         << Actual.size() << " found)";
}
