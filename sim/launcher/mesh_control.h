// Operations on a running mesh, in one place for everyone who drives it: the
// launcher's standard input and control socket (text lines, JSON replies),
// the scenario runner and a web view (these C++ calls, in-process). Nodes are
// named by id or by name. Node operations go to the MeshRuntime, link and
// position changes and counters to the hub's control socket. Thread-safe;
// the runtime must outlive this object.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub_client.h"
#include "mesh_runtime.h"

namespace brackle {

class MeshControl {
 public:
  explicit MeshControl(MeshRuntime* mesh);

  // Nodes. Each returns false with one line in `err`.
  bool stop(const std::string& node, std::string* err);
  bool kill(const std::string& node, std::string* err);  // SIGKILL
  bool start(const std::string& node, std::string* err);
  bool restart(const std::string& node, std::string* err);
  nlohmann::json nodes() const;  // the table, as in the ready line

  // The ether, effective at once (docs/ether-control.md). `oneway`: from a to b only.
  bool setLinkLoss(const std::string& a, const std::string& b, double loss_db, bool oneway, std::string* err);
  bool cutLink(const std::string& a, const std::string& b, bool oneway, std::string* err);
  bool restoreLink(const std::string& a, const std::string& b, bool oneway, std::string* err);
  bool move(const std::string& node, double x_m, double y_m, std::string* err);
  // The hub's counters reply ("stations", "dropped", "elapsed_us").
  bool counters(nlohmann::json* out, std::string* err);

  // One text command (docs/launcher.md), its JSON reply without a newline.
  std::string runCommand(const std::string& line);

 private:
  bool id(const std::string& node, uint32_t* out, std::string* err) const;
  bool link(const std::string& a, const std::string& b, const std::string& what, bool oneway, std::string* err);

  MeshRuntime* _mesh;
  HubClient _hub;
};

}  // namespace brackle
