/*
 * Helpers for the wlroots backend that read and write the owned-outputs JSON and turn compositor
 * data (outputs, workspaces and the window tree) into IPC command strings; none of them talks to
 * the compositor. A parked output is recognised only by its kParkedSide square size, and the
 * layout helpers skip parked and inactive outputs. Edges are summed in 64-bit and capped at 2^30,
 * so x plus width cannot overflow the 32-bit positions sent back.
 */
#include "platform/display/wlroots/wlroots_outputs.h"

#include <algorithm>
#include <filesystem>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace platform::wlroots {

namespace {
// Entries beyond this count are ignored when parsing.
constexpr std::size_t kMaxOwnedOutputs = 256;
}

// With exceptions off, malformed JSON or a non-array gives an empty list. An entry needs a
// nonempty string name, a non-negative integer pid, an unsigned start and a string boot, or it is
// skipped; a later entry with a name already seen is dropped, so the first one wins.
std::vector<OwnedOutput> parseOwnedOutputs(std::string_view text) {
  std::vector<OwnedOutput> outputs;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return outputs;
  for (const auto& entry : parsed) {
    if (outputs.size() >= kMaxOwnedOutputs) break;
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    const auto pid = entry.find("pid");
    const auto start = entry.find("start");
    const auto boot = entry.find("boot");
    if (name == entry.end() || !name->is_string() || name->get<std::string>().empty() ||
        pid == entry.end() || !pid->is_number_integer() || pid->get<std::int64_t>() < 0 ||
        start == entry.end() || !start->is_number_unsigned() || boot == entry.end() ||
        !boot->is_string()) {
      continue;
    }
    OwnedOutput output;
    output.name = name->get<std::string>();
    output.owner.pid = pid->get<std::int64_t>();
    output.owner.startTime = start->get<std::uint64_t>();
    output.owner.bootID = boot->get<std::string>();
    if (std::none_of(outputs.begin(), outputs.end(),
                     [&](const OwnedOutput& known) { return known.name == output.name; })) {
      outputs.push_back(std::move(output));
    }
  }
  return outputs;
}

// Writes exactly the four keys that parseOwnedOutputs requires of each entry.
std::string formatOwnedOutputs(const std::vector<OwnedOutput>& outputs) {
  auto list = nlohmann::json::array();
  for (const auto& output : outputs) {
    list.push_back({{"name", output.name},
                    {"pid", output.owner.pid},
                    {"start", output.owner.startTime},
                    {"boot", output.owner.bootID}});
  }
  return list.dump();
}

bool isParked(const OutputInfo& output) {
  return output.width == kParkedSide && output.height == kParkedSide;
}

// Returns the first active, unparked output other than the one leaving, in list order; 0,0 when
// there is none.
std::pair<std::int32_t, std::int32_t> parkingPlace(const std::vector<OutputInfo>& outputs,
                                                   std::string_view leaving) {
  for (const auto& output : outputs) {
    if (output.active && !isParked(output) && output.name != leaving) {
      return {output.x, output.y};
    }
  }
  return {0, 0};
}

// Walks depth-first; the onOutput flag set at an output node is inherited by its descendants, so
// only floating windows under the named output are collected. Only nodes children are recursed
// into, and windows without a positive id are skipped, while negative sizes become 0.
std::vector<FloatingWindow> floatingWindowsOn(const nlohmann::json& tree, std::string_view output) {
  std::vector<FloatingWindow> found;
  // Bounded: a tree deeper than any desktop makes is not walked further.
  const auto walk = [&](const auto& self, const nlohmann::json& node, bool onOutput,
                        int depth) -> void {
    if (!node.is_object() || depth > 64) return;
    if (node.value("type", "") == "output") onOutput = node.value("name", "") == output;
    const auto floating = node.find("floating_nodes");
    if (onOutput && floating != node.end() && floating->is_array()) {
      for (const auto& window : *floating) {
        const auto rect = window.find("rect");
        if (!window.is_object() || rect == window.end() || !rect->is_object()) continue;
        FloatingWindow w;
        w.id = window.value("id", std::int64_t{0});
        w.x = rect->value("x", 0);
        w.y = rect->value("y", 0);
        w.width = static_cast<std::uint32_t>(std::max(0, rect->value("width", 0)));
        w.height = static_cast<std::uint32_t>(std::max(0, rect->value("height", 0)));
        if (w.id > 0) found.push_back(w);
      }
    }
    const auto children = node.find("nodes");
    if (children != node.end() && children->is_array()) {
      for (const auto& child : *children)
        self(self, child, onOutput, depth + 1);
    }
  };
  walk(walk, tree, false, 0);
  return found;
}

// Windows wholly inside the output get no command. Others larger on either axis are first resized
// to at most the output's size, then centred: on a 1280x800 output at 1920,0, a 1400x600 window at
// x 1800 becomes 1280x600 and is centred.
std::vector<std::string> bringOntoCommands(const std::vector<FloatingWindow>& windows,
                                           const OutputInfo& output) {
  std::vector<std::string> commands;
  const std::int64_t left = output.x, top = output.y;
  const std::int64_t right = left + output.width, bottom = top + output.height;
  for (const auto& w : windows) {
    if (w.x >= left && w.y >= top && std::int64_t{w.x} + w.width <= right &&
        std::int64_t{w.y} + w.height <= bottom) {
      continue;
    }
    const std::string which = "[con_id=" + std::to_string(w.id) + "] ";
    if (w.width > output.width || w.height > output.height) {
      commands.push_back(which + "resize set " + std::to_string(std::min(w.width, output.width)) +
                         " " + std::to_string(std::min(w.height, output.height)));
    }
    commands.push_back(which + "move position center");
  }
  return commands;
}

// Largest x plus width among active, unparked outputs other than `except`; 0 when there are none,
// capped at 2^30.
std::int32_t rightEdge(const std::vector<OutputInfo>& outputs, std::string_view except) {
  std::int64_t edge = 0;
  for (const auto& output : outputs) {
    if (!output.active || isParked(output) || output.name == except) continue;
    edge = std::max(edge, std::int64_t{output.x} + output.width);
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(edge, std::int64_t{1} << 30));
}

// The user's outputs set the edge, and ours are laid out from it at y 0 in their current x order,
// each after the previous one's width. With the user's outputs ending at 1920, ours at x 500
// (width 1280) and x 3000 go to 1920 and 3200. An output already in place gets no command, so a
// settled layout gives none.
std::vector<std::string> followCommands(const std::vector<OutputInfo>& outputs,
                                        const std::vector<std::string>& ours) {
  const auto own = [&](const OutputInfo& output) {
    return std::find(ours.begin(), ours.end(), output.name) != ours.end();
  };
  std::int64_t edge = 0;
  std::vector<const OutputInfo*> placed;
  for (const auto& output : outputs) {
    if (!output.active || isParked(output)) continue;
    if (own(output)) {
      placed.push_back(&output);
    } else {
      edge = std::max(edge, std::int64_t{output.x} + output.width);
    }
  }
  std::stable_sort(placed.begin(), placed.end(),
                   [](const OutputInfo* a, const OutputInfo* b) { return a->x < b->x; });
  std::vector<std::string> commands;
  for (const OutputInfo* output : placed) {
    // Past 2^30 the remaining outputs are left where they are.
    if (edge > (std::int64_t{1} << 30)) break;
    if (output->x != edge || output->y != 0) {
      commands.push_back(fmt::format("output {} position {} 0", output->name, edge));
    }
    edge += output->width;
  }
  return commands;
}

// Order of preference: `preferred`, then the focused workspace's output, then the first output
// listed; each must be active, unparked, not `leaving` and not ours. Empty when none qualifies.
std::string returnOutput(const std::vector<OutputInfo>& outputs,
                         const std::vector<WorkspaceInfo>& workspaces, std::string_view leaving,
                         std::string_view preferred, const std::vector<std::string>& ours) {
  auto real = [&](std::string_view name) {
    if (name.empty() || name == leaving ||
        std::find(ours.begin(), ours.end(), name) != ours.end()) {
      return false;
    }
    return std::any_of(outputs.begin(), outputs.end(), [&](const OutputInfo& output) {
      return output.name == name && output.active && !isParked(output);
    });
  };
  if (real(preferred)) return std::string(preferred);
  for (const auto& workspace : workspaces) {
    if (workspace.focused && real(workspace.output)) return workspace.output;
  }
  for (const auto& output : outputs) {
    if (real(output.name)) return output.name;
  }
  return {};
}

// Nothing happens without a target, or when the leaving output has neither a non-empty workspace
// nor the focus. Hidden workspaces move before visible ones, keeping their relative order; each is
// focused by name without back-and-forth, then moved, and the focus ends on the target.
std::vector<std::string> evacuationCommands(const std::vector<WorkspaceInfo>& workspaces,
                                            std::string_view leaving, std::string_view target) {
  std::vector<std::string> commands;
  if (target.empty() || target == leaving) return commands;
  std::vector<const WorkspaceInfo*> moving;
  bool focusHere = false;
  for (const auto& workspace : workspaces) {
    if (workspace.output != leaving) continue;
    focusHere = focusHere || workspace.focused;
    if (!workspace.empty) moving.push_back(&workspace);
  }
  if (moving.empty() && !focusHere) return commands;
  std::stable_partition(moving.begin(), moving.end(),
                        [](const WorkspaceInfo* workspace) { return !workspace->visible; });
  for (const WorkspaceInfo* workspace : moving) {
    commands.push_back("workspace --no-auto-back-and-forth " + quotedArgument(workspace->name));
    commands.push_back("move workspace to output " + quotedArgument(target));
  }
  commands.push_back("focus output " + quotedArgument(target));
  return commands;
}

// The file sits beside the IPC socket and is named after the socket's file name, so each socket
// has its own file.
std::string ownedOutputsPath(const std::string& socketPath) {
  const std::filesystem::path socket(socketPath);
  return (socket.parent_path() / ("tovarine-outputs." + socket.filename().string() + ".json"))
      .string();
}

}  // namespace platform::wlroots
