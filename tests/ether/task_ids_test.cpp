/*
 * Checks whether a mesh's threads fit the machine's free task ids, first with made-up figures at
 * the exact limit, then with the running machine's own.
 */
#include "task_ids.h"

#include <gtest/gtest.h>

namespace brackle {
namespace {

TEST(TaskIds, AMeshFitsWithATenthOfPidMaxToSpare) {
  struct Case {
    long nodes, pid_max, in_use;
    bool fits;
  };
  // 1,000 nodes take 4,064 ids; 32,768 leaves 29,492 under the margin.
  const Case cases[] = {{1000, 32768, 25428, true},  {1000, 32768, 25429, false}, {10000, 32768, 500, false},
                        {10000, 4194304, 500, true}, {10000, 0, 0, true}};  // 0: pid_max unreadable
  // An empty text means the mesh fits. The first two rows straddle the limit: 4,064 + 25,428 is
  // exactly 29,492, and one more id in use is refused.
  for (const Case& c : cases)
    EXPECT_EQ(taskIdShortfall(c.nodes, TaskIds{c.pid_max, c.in_use}).empty(), c.fits)
        << c.nodes << " nodes, pid_max " << c.pid_max << ", " << c.in_use << " in use";
  EXPECT_EQ(taskIdShortfall(10000, TaskIds{32768, 1200}),
            "10000 nodes need about 40064 task ids (4 threads a node); kernel.pid_max is 32768 and 1200 are in use: "
            "raise it as root with `sysctl -w kernel.pid_max=4194304` (the usual default on 64-bit machines)");
}

TEST(TaskIds, ThisMachineIsRead) {
  TaskIds t = machineTaskIds();
  EXPECT_GT(t.pid_max, 0);
  EXPECT_GT(t.in_use, 0);
  EXPECT_LE(t.in_use, t.pid_max);
}

}  // namespace
}  // namespace brackle
