// Tests only: a test that is the child half of another (a fresh run of the test binary, under a
// umask, a display or a home of its own). It is registered only when its environment variable is
// set, as the parent sets it for the run it starts: a direct run neither runs nor counts it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

// MQ_CHILD_TEST(Suite, Name, "ENV_VAR") { body } — the body as in TEST.
#define MQ_CHILD_TEST(suite, name, env)                                                                  \
  class suite##_##name##_ChildTest : public ::testing::Test {                                            \
   public:                                                                                               \
    void TestBody() override;                                                                            \
  };                                                                                                     \
  [[maybe_unused]] static const bool suite##_##name##_child_registered = [] {                            \
    if (!std::getenv(env)) return false;                                                                 \
    ::testing::RegisterTest(#suite, #name, nullptr, nullptr, __FILE__, __LINE__,                         \
                            []() -> ::testing::Test* { return new suite##_##name##_ChildTest; });       \
    return true;                                                                                         \
  }();                                                                                                   \
  void suite##_##name##_ChildTest::TestBody()

// The same for a test of a fixture (TEST_F): MQ_CHILD_TEST_F(Fixture, Name, "ENV_VAR") { body }.
#define MQ_CHILD_TEST_F(fixture, name, env)                                                              \
  class fixture##_##name##_ChildTest : public fixture {                                                  \
   public:                                                                                               \
    void TestBody() override;                                                                            \
  };                                                                                                     \
  [[maybe_unused]] static const bool fixture##_##name##_child_registered = [] {                          \
    if (!std::getenv(env)) return false;                                                                 \
    ::testing::RegisterTest(#fixture, #name, nullptr, nullptr, __FILE__, __LINE__,                       \
                            []() -> fixture* { return new fixture##_##name##_ChildTest; });              \
    return true;                                                                                         \
  }();                                                                                                   \
  void fixture##_##name##_ChildTest::TestBody()
