// A kept node root against the topology: reads the node's stored preferences
// text ("/prefs.json": {key:value,...} with nested objects, the node's own
// format) and lists the settings that the topology gives differently. A reused
// run directory keeps the nodes' own settings; this tells the user which ones.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "launch_plan.h"

namespace brackle {

// Flattens a preferences text into "radio.sf" -> "8", strings unquoted.
// False when the text is not well formed.
bool readPrefsText(const std::string& text, std::map<std::string, std::string>* out);

// One line per difference: `radio.sf 7 (topology 9)`. Only settings the plan
// sets are compared; a setting missing from the file reads "node default".
std::vector<std::string> prefsDifferences(const std::map<std::string, std::string>& stored, const NodePlan& plan);

}  // namespace brackle
