// A fresh temporary folder that VESKO_HOME points at for the life of the fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace vesko::core::testing {

// Sets or unsets an environment variable and puts the old value back on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::filesystem::path make_temp_dir();

class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path root_;  // the temporary folder
  std::filesystem::path home_;  // root_/"home", not created
  std::optional<ScopedEnv> env_;
};

}  // namespace vesko::core::testing
