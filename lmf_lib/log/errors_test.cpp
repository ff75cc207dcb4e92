/*
 * Checks the exact text of both message styles, and that %w keeps the inner error findable through
 * Is while %v does not.
 */
#include "lmf_lib/log/errors.h"

#include <gtest/gtest.h>

namespace lmf_lib::log {
namespace {

TEST(Errorf, FormatsOrListsArguments) {
  EXPECT_EQ(Errorf("сбой", 1, "x").Message(), "сбой[1 x]");
  // The brackets appear even with no arguments.
  EXPECT_EQ(Errorf("сбой").Message(), "сбой[]");
  EXPECT_EQ(Errorf("сбой %d", 1).Message(), "сбой 1");
}

TEST(Errorf, WrapKeepsIdentity) {
  Error inner = Error::New("inner");
  Error outer = Errorf("outer %d: %w", 3, inner);
  EXPECT_EQ(outer.Message(), "outer 3: inner");
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(Errorf("outer: %v", inner).Is(inner));
}

}  // namespace
}  // namespace lmf_lib::log
