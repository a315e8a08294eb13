// The machine's task ids: every process and every thread takes one, and the
// kernel hands out at most kernel.pid_max of them machine-wide. A mesh that
// runs out half-way leaves every program on the machine unable to start a
// thread, so the launcher and the benches check before they start any node.
// Plain functions; any thread.
#pragma once

#include <string>

namespace brackle {

// A node runs its main thread, its companion reader, the chip library's
// thread and, while it writes stored adverts, the writer's.
constexpr long kThreadsPerNode = 4;
// The hub, the launcher's helpers and what else the launch starts.
constexpr long kTasksBesideNodes = 64;

struct TaskIds {
  long pid_max = 0;  // 0: unknown
  long in_use = 0;   // tasks on the machine now
};
TaskIds machineTaskIds();

// Empty when a mesh of `nodes` fits: its tasks with a tenth of pid_max to
// spare. Otherwise the line that says why not and what to do.
std::string taskIdShortfall(long nodes, const TaskIds& now);

}  // namespace brackle
