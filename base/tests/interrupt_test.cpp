#include "base/interrupt.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base-testing/subprocess.hpp"

namespace base {
namespace {

// Runs `body` in a child process and returns how it ended (its wait status).
template <class F>
int in_child(const F& body) {
  auto child = testing::Subprocess::fork([&] {
    body();
    return 0;
  });
  return child.wait_or_kill(std::chrono::seconds(60)).raw();
}

TEST(InterruptScope, TheFirstSignalIsRecordedTheSecondEndsTheProcess) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const int status = in_child([&] {
      InterruptScope scope;
      if (interrupt_signal() != 0) ::_exit(2);
      ::raise(sig);
      if (interrupt_signal() != sig) ::_exit(3);
      ::raise(sig == SIGINT ? SIGTERM : SIGINT);  // another kind: the first one stays recorded
      if (interrupt_signal() != sig) ::_exit(4);
      ::raise(sig);
      ::_exit(5);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(exit_status_for(sig), 128 + sig);
  }
}

TEST(InterruptScope, DroppedItPutsTheEarlierHandlingBack) {
  const int status = in_child([] {
    ::signal(SIGINT, SIG_IGN);
    {
      InterruptScope scope;
      ::raise(SIGINT);  // started ignored: stays ignored
      if (interrupt_signal() != 0) ::_exit(2);
    }
    ::raise(SIGINT);
    {
      InterruptScope again;  // a new scope starts clear
      if (interrupt_signal() != 0) ::_exit(3);
    }
    ::signal(SIGTERM, SIG_DFL);
    { InterruptScope scope; }
    ::raise(SIGTERM);
    ::_exit(4);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace base
