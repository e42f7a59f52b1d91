// Fixtures shared by the sandbox tests: a private temporary directory and a
// known file-creation mask, so permission bits can be checked exactly.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kestrun::sandbox::testing {

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedMask_ = ::umask(022);
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kestrun-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    ::umask(savedMask_);
  }

  // root_/rel as text.
  [[nodiscard]] std::string At(const std::string& rel) const { return root_ + "/" + rel; }

  static void Put(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string root_;

 private:
  mode_t savedMask_ = 0;
};

}  // namespace kestrun::sandbox::testing
