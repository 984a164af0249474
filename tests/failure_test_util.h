// Test helper: what a failing call threw, as a code and the message text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "string/exceptions.h"

namespace failure_test {

struct failure {
  int code = -1;
  std::string message;
};

// Runs `call`, which must throw Exp; an absent or other exception fails the
// test and gives code -1.
template <class Exp, class Call>
failure Thrown(Call&& call) {
  try {
    call();
  } catch (const Exp& e) {
    return {e.code, std::string(e.message.data() ? e.message.data() : "", e.message.length())};
  } catch (...) {
    ADD_FAILURE() << "threw another exception";
    return {};
  }
  ADD_FAILURE() << "did not throw";
  return {};
}

}  // namespace failure_test
