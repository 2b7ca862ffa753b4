#include "base/askonce.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "base/file.h"

namespace mq {
namespace {

// A cache folder of the test's own, and a program file whose answers are asked.
class AskOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTempDir("mq-askonce-test-").value();
    const char* c = std::getenv("XDG_CACHE_HOME");
    saved = c ? std::optional<std::string>(c) : std::nullopt;
    ::setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
    askOnceForgetForTest();
  }
  void TearDown() override {
    if (saved) ::setenv("XDG_CACHE_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
    askOnceForgetForTest();
    (void)removeAll(dir);
  }
  // The answer, counting the times it was really asked.
  std::string ask(const std::string& question = "what can you do") {
    auto r = askOnce(question, {prog}, [&]() -> Result<std::string> {
      ++asked;
      return "answer " + std::to_string(asked) + " of " + readFile(prog).value_or("");
    });
    return r ? *r : "error: " + r.error().text();
  }
  std::string dir;
  std::string prog = "";
  std::optional<std::string> saved;
  int asked = 0;
};

TEST_F(AskOnce, KeptAcrossStartsUntilTheFileChanges) {
  prog = dir + "/prog";
  ASSERT_TRUE(writeFile(prog, "version 1"));
  EXPECT_EQ(ask(), "answer 1 of version 1");
  EXPECT_EQ(ask(), "answer 1 of version 1");
  askOnceForgetForTest();  // a later start: only the cache folder remembers
  EXPECT_EQ(ask(), "answer 1 of version 1");
  EXPECT_EQ(asked, 1);
  // Another question, and the same question once the file has changed, are asked.
  EXPECT_EQ(ask("something else"), "answer 2 of version 1");
  ASSERT_TRUE(writeFile(prog, "version 2"));
  EXPECT_EQ(ask(), "answer 3 of version 2");
  askOnceForgetForTest();
  EXPECT_EQ(ask(), "answer 3 of version 2");
  EXPECT_EQ(asked, 3);
  // The program's own files: 0600 in 0700.
  struct stat st;
  ASSERT_EQ(::stat((dir + "/cache/Marrowquill/answers").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/cache/Marrowquill").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AskOnce, ErrorsAndMissingFilesAreNeverKept) {
  prog = dir + "/prog";
  ASSERT_TRUE(writeFile(prog, "v"));
  int failures = 0;
  auto failing = [&]() -> Result<std::string> {
    ++failures;
    return fail("it would not say");
  };
  EXPECT_EQ(askOnce("q", {prog}, failing).error().text(), "it would not say");
  EXPECT_FALSE(askOnce("q", {prog}, failing));
  EXPECT_EQ(failures, 2);
  // A file it depends on that is not there: asked each time.
  prog = dir + "/missing";
  EXPECT_EQ(ask(), "answer 1 of ");
  EXPECT_EQ(ask(), "answer 2 of ");
  // A cache folder that cannot be made costs only the question.
  prog = dir + "/prog";
  ASSERT_TRUE(writeFile(dir + "/cache", "a file where the folder would be"));
  EXPECT_EQ(ask("third"), "answer 3 of v");
  askOnceForgetForTest();
  EXPECT_EQ(ask("third"), "answer 4 of v");
}

TEST(FileIdentity, ChangesWithTheFile) {
  auto d = makeTempDir("mq-identity-test-").value();
  const std::string f = d + "/f";
  EXPECT_EQ(fileIdentity(f), "");
  ASSERT_TRUE(writeFile(f, "one"));
  const std::string a = fileIdentity(f);
  EXPECT_NE(a, "");
  EXPECT_EQ(fileIdentity(f), a);
  ASSERT_TRUE(writeFile(f, "two"));  // the same size, written again
  EXPECT_NE(fileIdentity(f), a);
  (void)removeAll(d);
}

}  // namespace
}  // namespace mq
