/*
 * Points VESKO_HOME at the fixture's home folder before each test and afterwards restores the
 * earlier value, or unsets the variable if it had none.
 */
#include "support/temp_home.hpp"

#include <cstdlib>
#include <stdexcept>

namespace vesko::core::testing {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied at once, because changing the environment may invalidate the pointer from getenv.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void TempHomeTest::SetUp() { env_.emplace("VESKO_HOME", home_.c_str()); }

void TempHomeTest::TearDown() { env_.reset(); }

}  // namespace vesko::core::testing
