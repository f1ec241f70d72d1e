// A fresh temporary folder that VESKO_HOME points at for the life of the fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base-testing/scratch_folder.hpp"
#include "base/temp_dir.hpp"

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

// This library's scratch folders, named so that a leftover one tells whose it was.
inline base::TempDir make_temp_dir(std::string_view prefix = "vesko-core-test-") {
  return base::testing::make_temp_dir(prefix);
}

class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  base::TempDir root_ = make_temp_dir();
  std::filesystem::path home_ = root_ / "home";  // not created
  std::optional<ScopedEnv> env_;
};

}  // namespace vesko::core::testing
