/*
 * Unit tests for Executor's path handling, output limit and file operations. The lexical tests
 * build an Executor with withWorkDir, which sets WorkDir without touching the disk. The
 * ExecutorFiles tests get a real work directory from Executor::New inside a SandboxTest scratch
 * area reached through At, and they check files with Put, Slurp and ModeOf. Error tests compare
 * whole messages, so they pin both the resolved path and the wording of each failing step.
 */
#include "sandbox/executor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "sandbox/paths.hpp"
#include "sandbox_test_support.hpp"

namespace kestrun::sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::SandboxTest;

// Skips New, so no directory is created; this serves the lexical tests and a work directory that
// does not exist.
Executor withWorkDir(std::string dir) {
  Executor ex;
  ex.WorkDir = std::move(dir);
  return ex;
}

struct PathCase {
  std::string workDir;
  std::string path;
  std::string want;
};

// Relative paths are joined to WorkDir and cleaned lexically, so .. may leave the work directory
// and ~ is not expanded. A relative WorkDir stays relative: data joined with ../../x gives
// data/../../x, where the first .. cancels data and the second has nothing to cancel, leaving
// ../x.
TEST(ResolvePath, JoinsRelativePathsAndCleansThem) {
  const std::vector<PathCase> cases = {
      {"/workspace", "src/app.js", "/workspace/src/app.js"},
      {"/workspace", "./a//b/", "/workspace/a/b"},
      {"/workspace", "../etc/hosts", "/etc/hosts"},
      {"/workspace", "../../../x", "/x"},
      {"/workspace", "", "/workspace"},
      {"/workspace", ".", "/workspace"},
      {"/workspace", "~/x", "/workspace/~/x"},
      {"/workspace", "a/.../b", "/workspace/a/.../b"},
      {"/workspace", "..a/b..", "/workspace/..a/b.."},
      {"/workspace/", "a", "/workspace/a"},
      {"/workspace/", "", "/workspace"},
      {"data", "a.txt", "data/a.txt"},
      {"data", "../x", "x"},
      {"data", "../../x", "../x"},
      {"data", "..", "."},
      {"./data/", "", "data"},
      {"../up", "../../x", "../../x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withWorkDir(c.workDir).resolvePath(c.path), c.want)
        << "WorkDir " << c.workDir << ", path " << c.path;
  }
}

// Absolute paths come back unchanged and are not even cleaned: /tmp/../x stays as written.
TEST(ResolvePath, LeavesAbsolutePathsUntouched) {
  const Executor ex = withWorkDir("/workspace");
  for (const std::string_view p : {"/tmp/../x", "/a//b/", "/", "//x/./y"}) EXPECT_EQ(ex.resolvePath(p), p);
}

// A leading .. in a relative path accumulates, while a .. at the root vanishes. For ../a/../..,
// the first .. is kept, a is cancelled by the next .., and the last .. has only .. before it,
// which gives ../..
TEST(CleanPath, AppliesEveryLexicalRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a/../..", "../.."},
      {"a/b/../c", "a/c"},
      {"a/./b/.", "a/b"},
      {"/a/b/", "/a/b"},
      {".//a", "a"},
      {"a/b/c/../../..", "."},
      {"/a/b/../../..", "/"},
      {"...", "..."},
      {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

// truncate strips trailing line feeds only when the input fits in MaxOutputBytes, and it keeps
// carriage returns and leading line feeds. Longer input keeps its first MaxOutputBytes bytes and
// gets a notice with the total size. The notice counts imply that MaxOutputBytes is 1048576, since
// three times that is 3145728.
TEST(OutputLimit, StripsTrailingLineFeedsOnlyWhenItFits) {
  const std::string notice1048577 = "\n... [truncated, 1048577 bytes total]";
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"hello\n", "hello"},
      {"\n\n\n", ""},
      {"", ""},
      {"a\r\n", "a\r"},
      {"\n a \n\n", "\n a "},
      {std::string(MaxOutputBytes, 'x'), std::string(MaxOutputBytes, 'x')},
      {std::string(MaxOutputBytes - 1, 'x') + "\n", std::string(MaxOutputBytes - 1, 'x')},
      // Over the limit nothing is stripped: the kept part may end in line feeds.
      {std::string(MaxOutputBytes - 1, 'x') + "\n\n",
       std::string(MaxOutputBytes - 1, 'x') + "\n" + notice1048577},
      {std::string(3 * MaxOutputBytes, 'y'),
       std::string(MaxOutputBytes, 'y') + "\n... [truncated, 3145728 bytes total]"},
  };
  for (const auto& c : cases) {
    const std::string got = truncate(c.in);
    // Sizes are compared first and the strings go through EXPECT_TRUE, so a failure prints byte
    // counts instead of megabytes of text.
    EXPECT_EQ(got.size(), c.want.size()) << "input of " << c.in.size() << " bytes";
    EXPECT_TRUE(got == c.want) << "input of " << c.in.size() << " bytes";
  }
}

// The cut counts bytes, not characters. MaxOutputBytes - 1 letters plus two bytes is one byte over
// the limit, so the kept part ends in a lone lead byte.
TEST(OutputLimit, CutsInsideAMultiByteCharacter) {
  // "é" is two bytes; the cut keeps its first one.
  const std::string in = std::string(MaxOutputBytes - 1, 'a') + "\xC3\xA9";
  const std::string got = truncate(in);
  EXPECT_EQ(got.substr(0, MaxOutputBytes), std::string(MaxOutputBytes - 1, 'a') + "\xC3");
  EXPECT_EQ(got.substr(MaxOutputBytes), "\n... [truncated, 1048577 bytes total]");
}

using NewExecutor = SandboxTest;

// Both missing levels are created with mode 0755, and WorkDir keeps the string as it was passed.
TEST_F(NewExecutor, CreatesMissingParentsWithMode0755) {
  const std::string dir = At("sb/x/");
  auto ex = Executor::New(dir);
  ASSERT_TRUE(ex.has_value()) << ex.error().message;
  EXPECT_EQ(ex->WorkDir, dir);  // kept as given, trailing slash included
  EXPECT_EQ(ModeOf(At("sb")), 0755U);
  EXPECT_EQ(ModeOf(At("sb/x")), 0755U);
}

// A symbolic link to a directory, with or without a trailing slash, is accepted as the work
// directory.
TEST_F(NewExecutor, AcceptsAnExistingDirectoryOrALinkToOne) {
  ASSERT_EQ(::mkdir(At("d").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(At("d").c_str(), At("link").c_str()), 0);
  for (const std::string& dir : {At("d"), At("link"), At("link/")}) {
    auto ex = Executor::New(dir);
    ASSERT_TRUE(ex.has_value()) << dir << ": " << ex.error().message;
    EXPECT_EQ(ex->WorkDir, dir);
  }
  EXPECT_EQ(ModeOf(At("d")), 0700U);  // an existing directory is left as it is
}

// The inner message names the component that failed: for f/sub that is f, the regular file, not
// f/sub.
TEST_F(NewExecutor, FailsOnARegularFileInThePath) {
  Put(At("f"), "x");
  const struct {
    std::string dir;
    std::string want;
  } cases[] = {
      {At("f"), "failed to create work directory " + At("f") + ": mkdir " + At("f") + ": not a directory"},
      {At("f/sub"),
       "failed to create work directory " + At("f/sub") + ": mkdir " + At("f") + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto ex = Executor::New(c.dir);
    ASSERT_FALSE(ex.has_value()) << c.dir;
    EXPECT_EQ(ex.error().message, c.want);
  }
}

class ExecutorFiles : public SandboxTest {
 protected:
  // A failed New stops the test in SetUp, so every test body starts with an existing, empty wd_.
  void SetUp() override {
    SandboxTest::SetUp();
    wd_ = At("wd");
    auto ex = Executor::New(wd_);
    ASSERT_TRUE(ex.has_value()) << ex.error().message;
    ex_ = std::move(*ex);
  }
  std::string wd_;
  Executor ex_;
};

// Writing creates missing parents at 0755 and new files at 0644, and each write replaces the whole
// content, down to an empty file.
TEST_F(ExecutorFiles, WriteCreatesParentsAndReplacesContent) {
  ASSERT_TRUE(ex_.WriteFile("notes/a.txt", "x").has_value());
  EXPECT_EQ(ModeOf(wd_ + "/notes"), 0755U);
  EXPECT_EQ(ModeOf(wd_ + "/notes/a.txt"), 0644U);
  EXPECT_EQ(Slurp(wd_ + "/notes/a.txt"), "x");

  ASSERT_TRUE(ex_.WriteFile("notes/a.txt", "yz").has_value());
  EXPECT_EQ(Slurp(wd_ + "/notes/a.txt"), "yz");
  ASSERT_TRUE(ex_.WriteFile("notes/a.txt", "").has_value());
  EXPECT_EQ(Slurp(wd_ + "/notes/a.txt"), "");

  // The length is given because the literal holds a NUL byte, which would otherwise end the string
  // after one character.
  const std::string bytes("a\0b\xff\n", 5);
  ASSERT_TRUE(ex_.WriteFile("bin", bytes).has_value());
  EXPECT_EQ(Slurp(wd_ + "/bin"), bytes);
}

// A write through a symbolic link changes the target's content, while its 0600 mode and the link
// itself remain. The file is therefore written in place, not replaced.
TEST_F(ExecutorFiles, WriteKeepsModeOfExistingFileAndFollowsLinks) {
  Put(wd_ + "/target", "old content");
  ASSERT_EQ(::chmod((wd_ + "/target").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("target", (wd_ + "/link").c_str()), 0);
  ASSERT_TRUE(ex_.WriteFile("link", "new").has_value());
  EXPECT_EQ(Slurp(wd_ + "/target"), "new");
  EXPECT_EQ(ModeOf(wd_ + "/target"), 0600U);
  struct stat st {};
  ASSERT_EQ(::lstat((wd_ + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// There is no confinement: a relative path that climbs and an absolute path both write outside the
// work directory, and missing parents are created.
TEST_F(ExecutorFiles, WriteReachesOutsideTheWorkDirectory) {
  ASSERT_TRUE(ex_.WriteFile("../climbed.txt", "up").has_value());
  EXPECT_EQ(Slurp(At("climbed.txt")), "up");
  ASSERT_TRUE(ex_.WriteFile(At("abs/deep/f"), "abs").has_value());
  EXPECT_EQ(Slurp(At("abs/deep/f")), "abs");
}

// A failed open gets no prefix of its own, while a failed parent creation is wrapped in failed to
// create directory.
TEST_F(ExecutorFiles, WriteErrorsCarryTheRightPrefix) {
  Put(wd_ + "/a.txt", "x");
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      // The work directory itself: its parent exists, the open fails alone.
      {"", "open " + wd_ + ": is a directory"},
      {"a.txt/b.txt",
       "failed to create directory " + wd_ + "/a.txt: mkdir " + wd_ + "/a.txt: not a directory"},
      // An absolute path ending in '/' makes the path itself the parent.
      {At("made/"), "open " + At("made/") + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto st = ex_.WriteFile(c.path, "data");
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_EQ(st.error().message, c.want);
  }
  // The parent made/ was created before the open failed.
  EXPECT_EQ(ModeOf(At("made")), 0755U);
}

// ReadFile applies the same rules as truncate, so 5 * MaxOutputBytes + 3 bytes is reported as
// 5242883.
TEST_F(ExecutorFiles, ReadStripsTrailingLineFeedsAndCuts) {
  const struct {
    std::string content;
    std::string want;
  } cases[] = {
      {"hello\n", "hello"},
      {"\n\n\n", ""},
      {std::string(MaxOutputBytes - 1, 'r') + "\n", std::string(MaxOutputBytes - 1, 'r')},
      {std::string(MaxOutputBytes + 1, 'r'),
       std::string(MaxOutputBytes, 'r') + "\n... [truncated, 1048577 bytes total]"},
      {std::string(5 * MaxOutputBytes + 3, 's'),
       std::string(MaxOutputBytes, 's') + "\n... [truncated, 5242883 bytes total]"},
  };
  for (const auto& c : cases) {
    Put(wd_ + "/f", c.content);
    auto got = ex_.ReadFile("f");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_TRUE(*got == c.want) << "content of " << c.content.size() << " bytes gave " << got->size();
  }
}

// Files under /proc report a size of 0, so reading must continue to end of file instead of
// stopping at the reported size.
TEST_F(ExecutorFiles, ReadCountsFilesThatReportNoSize) {
  auto got = ex_.ReadFile("/proc/self/status");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_THAT(*got, ::testing::StartsWith("Name:"));
}

// /dev/zero never ends, so reading stops at a bound and the notice says at least; the time check
// makes sure that bound is reached quickly.
TEST_F(ExecutorFiles, ReadOfAnEndlessDeviceIsBounded) {
  const auto start = std::chrono::steady_clock::now();
  auto got = ex_.ReadFile("/dev/zero");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(got->substr(0, MaxOutputBytes) == std::string(MaxOutputBytes, '\0'));
  EXPECT_EQ(got->substr(MaxOutputBytes), "\n... [truncated, at least 1073741824 bytes total]");
  EXPECT_LT(elapsed, std::chrono::seconds(60));
}

// The empty path reads the work directory itself, and d/ appears as d in the message, so the path
// is cleaned. A directory fails at read, not at open.
TEST_F(ExecutorFiles, ReadErrorsNameTheResolvedPath) {
  ASSERT_EQ(::mkdir((wd_ + "/d").c_str(), 0755), 0);
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"missing.txt", "failed to read file " + wd_ + "/missing.txt: open " + wd_ +
                          "/missing.txt: no such file or directory"},
      {"", "failed to read file " + wd_ + ": read " + wd_ + ": is a directory"},
      {"d/", "failed to read file " + wd_ + "/d: read " + wd_ + "/d: is a directory"},
  };
  for (const auto& c : cases) {
    auto got = ex_.ReadFile(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message, c.want);
  }
}

// Names are sorted by their bytes before the directory slash is added. So A precedes a, 10
// precedes 9, and a/ precedes a-b because a is a prefix of a-b. A link to a directory is listed as
// a plain l, and hidden names are included.
TEST_F(ExecutorFiles, ListSortsByBytesAndMarksDirectories) {
  Put(wd_ + "/b", "");
  Put(wd_ + "/A", "");
  ASSERT_EQ(::mkdir((wd_ + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((wd_ + "/a").c_str(), (wd_ + "/l").c_str()), 0);
  auto got = ex_.ListFiles("");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_THAT(*got, ElementsAre("A", "a/", "b", "l"));

  ASSERT_EQ(::mkdir(At("other").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(At("other/a").c_str(), 0755), 0);
  Put(At("other/a-b"), "");
  Put(At("other/a.txt"), "");
  Put(At("other/.hidden"), "");
  Put(At("other/10"), "");
  Put(At("other/9"), "");
  auto other = ex_.ListFiles("../other");
  ASSERT_TRUE(other.has_value()) << other.error().message;
  EXPECT_THAT(*other, ElementsAre(".hidden", "10", "9", "a/", "a-b", "a.txt"));
}

// An empty directory gives an empty list, and . lists the work directory just as the empty path
// does.
TEST_F(ExecutorFiles, ListOfTheWorkDirectoryAndOfAnEmptyOne) {
  auto empty = ex_.ListFiles("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());
  Put(wd_ + "/x", "");
  auto dot = ex_.ListFiles(".");
  ASSERT_TRUE(dot.has_value());
  EXPECT_THAT(*dot, ElementsAre("x"));
}

TEST_F(ExecutorFiles, ListErrorsNameTheDirectory) {
  Put(wd_ + "/a.txt", "x");
  // This work directory was never created.
  const Executor slashed = withWorkDir(At("gone/"));
  const struct {
    const Executor* ex;
    std::string path;
    std::string want;
  } cases[] = {
      {&ex_, "a.txt", "failed to list directory " + wd_ + "/a.txt: open " + wd_ + "/a.txt: not a directory"},
      {&ex_, "nope",
       "failed to list directory " + wd_ + "/nope: open " + wd_ + "/nope: no such file or directory"},
      // An empty path lists WorkDir exactly as chosen, uncleaned.
      {&slashed, "",
       "failed to list directory " + At("gone/") + ": open " + At("gone/") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = c.ex->ListFiles(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message, c.want);
  }
}

// After the work directory is removed, listing fails, but writing creates it again as a missing
// parent.
TEST_F(ExecutorFiles, RemovedWorkDirectoryIsRecreatedByWrite) {
  std::filesystem::remove_all(wd_);
  EXPECT_FALSE(ex_.ListFiles("").has_value());
  ASSERT_TRUE(ex_.WriteFile("again.txt", "1").has_value());
  EXPECT_EQ(Slurp(wd_ + "/again.txt"), "1");
}

}  // namespace
}  // namespace kestrun::sandbox
