// A lab test as the lessons' tests are, for labcheck_test to run through
// proclab-labcheck: one case that needs a second processor (run on one, its
// probe's reason reaches the check in the test's own report), and one that
// checks how the test was started.
#include "runner.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

TEST(ProbeLab, NeedsASecondProcessor)
{
    SUITE_NEED(lacks_second_cpu);
}

// Alone in a process group of its own, every signal at its default action
// and none blocked, whatever the check itself ignores or blocks.
TEST(StartLab, AloneWithEverySignalAtItsDefault)
{
    EXPECT_EQ(getpgrp(), getpid());
    sigset_t blocked;
    ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &blocked), 0);
    struct sigaction action {
    };
    for (int sig = 1; sig < NSIG; ++sig) {
        EXPECT_EQ(sigismember(&blocked, sig), 0) << strsignal(sig) << " is blocked";
        // The C library's own signals cannot be asked about (EINVAL).
        if (sigaction(sig, nullptr, &action) == 0) {
            EXPECT_NE(action.sa_handler, SIG_IGN) << strsignal(sig) << " is ignored";
        }
    }
}
