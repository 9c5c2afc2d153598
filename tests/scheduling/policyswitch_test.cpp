// policyswitch: the child's switch to FIFO granted (started under OTHER or
// under RR) or refused without real-time privilege, its nice value set to
// 10 (not raised by 10), the parent waiting for the child, the quantum line
// against this kernel's, and a refused fork.
#include "runner.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace
{

std::string parent_lines(const timespec &quantum);

const std::string quantum_prefix = "Voici les la valeur du quantum de la politique SCHED_RR, ";

// The quantum line's numbers, where they are not compared, as "#": the line
// must still have its shape.
std::string mask_quantum(const std::string &out)
{
    static const std::regex line(quantum_prefix + "[0-9]+ seconde, [0-9]+ nanosecondes\n");
    return std::regex_replace(out, line, quantum_prefix + "# seconde, # nanosecondes\n");
}

// The parent's block; without a quantum, the quantum line is masked.
std::string parent_block(const std::optional<timespec> &given)
{
    const timespec quantum = given.value_or(timespec{});
    std::string block = parent_lines(quantum);
    return given ? block : mask_quantum(block);
}

std::string parent_lines(const timespec &quantum)
{
    return "Voici les priorités min et max de la politique SCHED_FIFO, " +
           std::to_string(sched_get_priority_min(SCHED_FIFO)) + ", " +
           std::to_string(sched_get_priority_max(SCHED_FIFO)) +
           "\n"
           "Voici les priorités min et max de la politique SCHED_RR, " +
           std::to_string(sched_get_priority_min(SCHED_RR)) + ", " +
           std::to_string(sched_get_priority_max(SCHED_RR)) + "\n" + quantum_prefix +
           std::to_string(quantum.tv_sec) + " seconde, " + std::to_string(quantum.tv_nsec) +
           " nanosecondes\n";
}

// The child's lines when it starts at nice `start`: the nice value is then
// set to 10, whatever it was.
std::string child_block(int start, const std::string &before, const std::string &after)
{
    return "je suis le fils, ma priorité d’ordonnancement est: " + std::to_string(start) +
           "\n"
           "je suis le fils, ma politique d’ordonnancement est " +
           before +
           "\n"
           "je suis le fils, ma priorité d’ordonnancement est: 10\n"
           "je suis le fils, ma nouvelle politique d’ordonnancement est " +
           after + "\n";
}

// On pipes each process writes its whole output when it exits, and the
// parent ends only after its wait for the child: the child's block, then
// the parent's. `masked`: the quantum line is checked for its shape only.
void expect_blocks(const runner::Result &r, const std::string &parent, const std::string &child,
                   bool masked)
{
    const std::string out = masked ? mask_quantum(r.out) : r.out;
    EXPECT_EQ(out, child + parent) << r.describe();
}

// The round-robin quantum, from the kernel's setting in milliseconds.
timespec rr_quantum()
{
    const auto text = runner::read_file("/proc/sys/kernel/sched_rr_timeslice_ms");
    const long ms = text ? std::stol(*text) : 0;
    return timespec{ms / 1000, (ms % 1000) * 1000000};
}

// The parent asks for the quantum of its own PID. Under SCHED_OTHER the
// kernel's answer is not a fixed setting: before Linux 6.6 it is the fair
// scheduler's current slice, which varies with the load, so only the line's
// shape is checked (nullopt).
std::optional<timespec> other_quantum()
{
    return std::nullopt;
}

TEST(PolicyswitchLab, ChildIsGrantedFifoWithRealTimePrivilege)
{
    SUITE_NEED(lacks_realtime);
    struct Case {
        const char *name;
        bool round_robin; // start the program under SCHED_RR 1 (inherited by the child)
        std::string before;
        std::optional<timespec> quantum;
    };
    for (const Case &c : {Case{"started under OTHER", false, "SCHED_OTHER", other_quantum()},
                          Case{"started under RR", true, "SCHED_RR", rr_quantum()}}) {
        SCOPED_TRACE(c.name);
        runner::Options o;
        o.argv = {runner::program("policyswitch")};
        o.nice = 3;
        if (c.round_robin) {
            o.policy = std::pair{SCHED_RR, 1};
        }
        const auto r = runner::run(o);
        ASSERT_EQ(r.setup_error, "");
        EXPECT_TRUE(runner::exited_with(r, 0));
        EXPECT_EQ(r.err, "") << r.describe();
        expect_blocks(r, parent_block(c.quantum), child_block(3, c.before, "SCHED_FIFO"),
                      !c.quantum);
    }
}

// Started at nice 3, the child reports 3, then 10. Its exit takes 300 ms
// (a preloaded shim): the parent still ends after it, having waited, and
// leaves no child for the test (a subreaper) to adopt.
TEST(Policyswitch, WithoutRealTimePrivilegeOnlyTheNiceChangeTakes)
{
    runner::become_subreaper();
    runner::Options o;
    o.argv = {runner::program("policyswitch")};
    o.nice = 3;
    o.drop_rt_privilege = true;
    o.env = runner::with_shim({"SHIM_CHILD_EXIT_DELAY_MS=300"});
    const auto r = runner::run(o);
    ASSERT_EQ(r.setup_error, "") << r.describe();
    EXPECT_TRUE(runner::exited_with(r, 0));
    EXPECT_EQ(r.err, "pb setsceduler: Operation not permitted\n") << r.describe();
    expect_blocks(r, parent_block(other_quantum()), child_block(3, "SCHED_OTHER", "SCHED_OTHER"),
                  true);
    EXPECT_EQ(r.adopted, std::vector<pid_t>{}) << "the parent left its child\n" << r.describe();
    EXPECT_GE(r.ended_at.count(), 0.25) << r.describe();
}

TEST(Policyswitch, RefusedForkIsReported)
{
    runner::Options o;
    o.argv = {runner::program("policyswitch")};
    o.fork_errno = EAGAIN;
    const auto r = runner::run(o);
    SUITE_SKIP_ON_SETUP_ERROR(r);
    EXPECT_TRUE(runner::exited_with(r, 1));
    EXPECT_EQ(r.err, "fork: Resource temporarily unavailable\n") << r.describe();
    EXPECT_EQ(r.out, "") << r.describe();
}

} // namespace
