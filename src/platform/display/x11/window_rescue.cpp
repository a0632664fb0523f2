#include "platform/display/x11/window_rescue.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace platform::x11 {

namespace {

std::int64_t overlap(const LayoutBox& a, const LayoutBox& b) {
  const std::int64_t w =
      std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width) -
      std::max(a.x, b.x);
  const std::int64_t h =
      std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height) -
      std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// How far apart two boxes are (0 when they touch or overlap).
std::int64_t gap(const LayoutBox& a, const LayoutBox& b) {
  const auto axis = [](std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
    return std::max<std::int64_t>({0, b0 - a1, a0 - b1});
  };
  return axis(a.x, std::int64_t{a.x} + a.width, b.x, std::int64_t{b.x} + b.width) +
         axis(a.y, std::int64_t{a.y} + a.height, b.y, std::int64_t{b.y} + b.height);
}

// Whether the middle of `window` lies on `box`: the display the window is on, for one that
// straddles two.
bool centredOn(const LayoutBox& window, const LayoutBox& box) {
  const std::int64_t cx = std::int64_t{window.x} + window.width / 2;
  const std::int64_t cy = std::int64_t{window.y} + window.height / 2;
  return cx >= box.x && cx < std::int64_t{box.x} + box.width && cy >= box.y &&
         cy < std::int64_t{box.y} + box.height;
}

// Windows can lie anywhere: their sizes are bounded by what the screen can show.
constexpr std::int32_t kMaxWindowWidth = 32767;
// How much of the window manager's list of clients is asked for at a time: any client may set
// the list, to any length the server lets it store.
constexpr std::uint32_t kClientListChunk = 16384;
// And how much is looked at in all: far more windows than any desktop shows, and a bound on what
// is kept of them.
constexpr std::uint32_t kMostClients = 262144;
// How many windows' questions are asked before their answers are read: one round trip a batch
// rather than one a window, with no more replies waiting than a batch holds.
constexpr std::size_t kWindowBatch = 512;
// How long the windows are looked at. A desktop has tens of windows, read in a few
// milliseconds; past this, the windows not yet read stay where they are.
constexpr std::chrono::milliseconds kLookingTime{1500};

struct Atoms {
  xcb_atom_t clientList = XCB_NONE, frameExtents = XCB_NONE, moveResize = XCB_NONE,
             windowType = XCB_NONE, typeDesktop = XCB_NONE, typeDock = XCB_NONE, wmCheck = XCB_NONE;
};

Atoms atomsOf(Connection& x) {
  const auto atom = [&](std::string_view name) { return x.internAtom(name).value_or(XCB_NONE); };
  Atoms atoms;
  atoms.clientList = atom("_NET_CLIENT_LIST");
  atoms.frameExtents = atom("_NET_FRAME_EXTENTS");
  atoms.moveResize = atom("_NET_MOVERESIZE_WINDOW");
  atoms.windowType = atom("_NET_WM_WINDOW_TYPE");
  atoms.typeDesktop = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  atoms.typeDock = atom("_NET_WM_WINDOW_TYPE_DOCK");
  atoms.wmCheck = atom("_NET_SUPPORTING_WM_CHECK");
  return atoms;
}

// The 32-bit items of a property's reply of `type`; none for any other reply.
std::span<const std::uint32_t> itemsOf(const xcb_get_property_reply_t* reply, xcb_atom_t type) {
  if (!reply || reply->format != 32 || reply->type != type) return {};
  const int length = xcb_get_property_value_length(reply);
  if (length <= 0) return {};
  return {static_cast<const std::uint32_t*>(xcb_get_property_value(reply)),
          std::size_t(length) / 4};
}

xcb_get_property_cookie_t askProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                      xcb_atom_t type, std::uint32_t offset, std::uint32_t items) {
  return xcb_get_property(c, 0, window, property, type, offset, items);
}

// The window that `property` of `window` names, if it names one.
std::optional<xcb_window_t> windowNamed(Connection& x, xcb_window_t window, xcb_atom_t property) {
  if (property == XCB_NONE) return std::nullopt;
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      x.get(), askProperty(x.get(), window, property, XCB_ATOM_WINDOW, 0, 1), nullptr));
  const auto items = itemsOf(reply.get(), XCB_ATOM_WINDOW);
  if (items.empty()) return std::nullopt;
  return items.front();
}

// The window manager that says it supports the extended hints, if one runs.
bool windowManagerRuns(Connection& x, const Atoms& atoms) {
  const auto check = windowNamed(x, x.root(), atoms.wmCheck);
  return check && windowNamed(x, *check, atoms.wmCheck) == check;
}

using Clock = std::chrono::steady_clock;

// The managed windows among `clients`, asked a batch at a time: first whether each is there (its
// geometry), then the rest of those that are. A window that is no more is skipped, and so are
// the desktop, the docks and a window listed again.
void readManagedWindows(Connection& x, const Atoms& atoms, std::span<const std::uint32_t> clients,
                        Clock::time_point deadline, std::unordered_set<xcb_window_t>& seen,
                        TopWindows& read) {
  xcb_connection_t* c = x.get();
  struct Asked {
    xcb_window_t window;
    Reply<xcb_get_geometry_reply_t> geometry;
    xcb_get_property_cookie_t types, extents;
    xcb_translate_coordinates_cookie_t place;
  };
  std::vector<std::pair<xcb_window_t, xcb_get_geometry_cookie_t>> sizes;
  std::vector<Asked> present;
  for (std::size_t first = 0; first < clients.size(); first += kWindowBatch) {
    if (Clock::now() >= deadline) {
      read.complete = false;
      return;
    }
    sizes.clear();
    for (const xcb_window_t client :
         clients.subspan(first, std::min(kWindowBatch, clients.size() - first))) {
      if (seen.insert(client).second) sizes.emplace_back(client, xcb_get_geometry(c, client));
    }
    present.clear();
    for (const auto& [window, cookie] : sizes) {
      Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, cookie, nullptr));
      if (geometry) present.push_back({window, std::move(geometry), {}, {}, {}});
    }
    for (Asked& asked : present) {
      asked.types = askProperty(c, asked.window, atoms.windowType, XCB_ATOM_ATOM, 0, 16);
      asked.extents = askProperty(c, asked.window, atoms.frameExtents, XCB_ATOM_CARDINAL, 0, 4);
      asked.place = xcb_translate_coordinates(c, asked.window, x.root(), 0, 0);
    }
    for (const Asked& asked : present) {
      // Every answer is read, so that none is left waiting.
      Reply<xcb_get_property_reply_t> types(xcb_get_property_reply(c, asked.types, nullptr));
      Reply<xcb_get_property_reply_t> frame(xcb_get_property_reply(c, asked.extents, nullptr));
      Reply<xcb_translate_coordinates_reply_t> place(
          xcb_translate_coordinates_reply(c, asked.place, nullptr));
      if (!place) continue;
      const auto typeList = itemsOf(types.get(), XCB_ATOM_ATOM);
      if (std::any_of(typeList.begin(), typeList.end(), [&](std::uint32_t type) {
            return type == atoms.typeDesktop || type == atoms.typeDock;
          })) {
        continue;
      }
      // The frame round the window: left, right, top, bottom.
      TopWindow window{asked.window, {}, {}};
      const auto extents = itemsOf(frame.get(), XCB_ATOM_CARDINAL);
      for (std::size_t side = 0; side < std::min<std::size_t>(4, extents.size()); ++side)
        window.frame[side] = std::min<std::uint32_t>(extents[side], std::uint32_t(kMaxWindowWidth));
      const xcb_get_geometry_reply_t& geometry = *asked.geometry;
      const std::uint32_t border = 2u * geometry.border_width;
      window.outer = LayoutBox{place->dst_x - std::int32_t(window.frame[0]),
                               place->dst_y - std::int32_t(window.frame[2]),
                               geometry.width + border + window.frame[0] + window.frame[1],
                               geometry.height + border + window.frame[2] + window.frame[3]};
      read.windows.push_back(window);
    }
  }
}

// The window manager's list of clients, a part at a time, however long another client made it.
void readClientList(Connection& x, const Atoms& atoms, Clock::time_point deadline,
                    TopWindows& read) {
  if (atoms.clientList == XCB_NONE) return;
  xcb_connection_t* c = x.get();
  std::unordered_set<xcb_window_t> seen;
  for (std::uint32_t offset = 0;;) {
    if (offset >= kMostClients) {
      read.complete = false;
      return;
    }
    Reply<xcb_get_property_reply_t> part(
        xcb_get_property_reply(c,
                               askProperty(c, x.root(), atoms.clientList, XCB_ATOM_WINDOW, offset,
                                           std::min(kClientListChunk, kMostClients - offset)),
                               nullptr));
    const auto clients = itemsOf(part.get(), XCB_ATOM_WINDOW);
    readManagedWindows(x, atoms, clients, deadline, seen, read);
    if (!read.complete || clients.empty() || part->bytes_after == 0) return;
    offset += std::uint32_t(clients.size());
  }
}

void readRootChildren(Connection& x, Clock::time_point deadline, TopWindows& read) {
  xcb_connection_t* c = x.get();
  // Every child the server lists: any client may make windows of the root's, mapped or not, and
  // a count of them would let one hide the others from us.
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, x.root()), nullptr));
  if (!tree) return;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const std::size_t count = std::size_t(std::max(0, xcb_query_tree_children_length(tree.get())));
  std::vector<xcb_get_window_attributes_cookie_t> asked;
  for (std::size_t first = 0; first < count; first += kWindowBatch) {
    if (Clock::now() >= deadline) {
      read.complete = false;
      return;
    }
    const std::size_t last = std::min(count, first + kWindowBatch);
    asked.clear();
    for (std::size_t i = first; i < last; ++i)
      asked.push_back(xcb_get_window_attributes(c, children[i]));
    std::vector<xcb_window_t> shown;
    for (std::size_t i = first; i < last; ++i) {
      Reply<xcb_get_window_attributes_reply_t> attributes(
          xcb_get_window_attributes_reply(c, asked[i - first], nullptr));
      // Pop-ups (override-redirect) belong to a window and go with it.
      if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
          attributes->override_redirect || attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) {
        continue;
      }
      shown.push_back(children[i]);
    }
    std::vector<xcb_get_geometry_cookie_t> sizes;
    for (const xcb_window_t window : shown)
      sizes.push_back(xcb_get_geometry(c, window));
    for (std::size_t i = 0; i < shown.size(); ++i) {
      Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, sizes[i], nullptr));
      if (!geometry) continue;
      // Unmanaged, the border is the window's frame.
      const std::uint32_t border = geometry->border_width;
      read.windows.push_back({shown[i],
                              LayoutBox{geometry->x, geometry->y, geometry->width + 2 * border,
                                        geometry->height + 2 * border},
                              {border, border, border, border}});
    }
  }
}

// Where a window of the given outer box goes; nullopt (or the same box) where it stays.
using PlaceOf = std::function<std::optional<LayoutBox>(const LayoutBox&)>;

// Moves every window of `windows` that `placeOf` gives a new place: through the window manager
// when one runs, else directly. Only requests without replies: nothing here waits on another
// client.
int moveTopWindows(Connection& x, const TopWindows& windows, const PlaceOf& placeOf) {
  SigpipeGuard guard;
  xcb_connection_t* c = x.get();
  int moved = 0;
  for (const TopWindow& window : windows.windows) {
    const auto place = placeOf(window.outer);
    if (!place || *place == window.outer) continue;
    const std::uint32_t across = window.frame[0] + window.frame[1];
    const std::uint32_t down = window.frame[2] + window.frame[3];
    if (windows.managed) {
      // Gravity north-west (the frame's corner is the place given), x, y, width and height set,
      // asked for by a pager: the window manager honours it as the user's wish.
      xcb_client_message_event_t message{};
      message.response_type = XCB_CLIENT_MESSAGE;
      message.format = 32;
      message.window = window.window;
      message.type = windows.moveResize;
      message.data.data32[0] = 1u | (0xfu << 8) | (2u << 12);
      message.data.data32[1] = static_cast<std::uint32_t>(place->x);
      message.data.data32[2] = static_cast<std::uint32_t>(place->y);
      message.data.data32[3] = place->width - std::min(place->width, across);
      message.data.data32[4] = place->height - std::min(place->height, down);
      xcb_send_event(c, 0, x.root(),
                     XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&message));
    } else {
      const std::uint32_t values[] = {static_cast<std::uint32_t>(place->x),
                                      static_cast<std::uint32_t>(place->y),
                                      std::max(1u, place->width - std::min(place->width, across)),
                                      std::max(1u, place->height - std::min(place->height, down))};
      xcb_configure_window(c, window.window,
                           XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                               XCB_CONFIG_WINDOW_HEIGHT,
                           values);
    }
    ++moved;
  }
  // The moves have no reply, and a display's release closes its connection right after: a
  // server that sees the connection hang up may drop what it has not yet taken. A reply to a
  // later request says it has taken them all.
  Reply<xcb_get_input_focus_reply_t> taken(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return moved;
}

}  // namespace

std::optional<LayoutBox> rescuedPlace(const LayoutBox& window, const LayoutBox& leaving,
                                      const std::vector<LayoutBox>& screens) {
  if (overlap(window, leaving) == 0 || screens.empty()) return std::nullopt;
  const LayoutBox* target = nullptr;
  std::int64_t best = 0;
  for (const LayoutBox& screen : screens) {
    if (screen.width == 0 || screen.height == 0 || screen == leaving) continue;
    if (const std::int64_t shared = overlap(window, screen); shared > best) {
      best = shared;
      target = &screen;
    }
  }
  if (!target) {
    std::int64_t nearest = std::numeric_limits<std::int64_t>::max();
    for (const LayoutBox& screen : screens) {
      if (screen.width == 0 || screen.height == 0 || screen == leaving) continue;
      if (const std::int64_t distance = gap(screen, leaving); distance < nearest) {
        nearest = distance;
        target = &screen;
      }
    }
  }
  if (!target) return std::nullopt;
  LayoutBox place;
  place.width = std::min(window.width, target->width);
  place.height = std::min(window.height, target->height);
  place.x = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      window.x, target->x, std::int64_t{target->x} + target->width - place.width));
  place.y = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      window.y, target->y, std::int64_t{target->y} + target->height - place.height));
  return place;
}

TopWindows topWindows(Connection& x) {
  SigpipeGuard guard;
  const Clock::time_point deadline = Clock::now() + kLookingTime;
  const Atoms atoms = atomsOf(x);
  TopWindows read;
  read.managed = windowManagerRuns(x, atoms);
  read.moveResize = atoms.moveResize;
  if (read.managed) {
    readClientList(x, atoms, deadline, read);
  } else {
    readRootChildren(x, deadline, read);
  }
  return read;
}

std::optional<LayoutBox> monitorPlace(Connection& x, xcb_atom_t monitor) {
  for (const auto& present : x.monitors(false).value_or(std::vector<Monitor>{})) {
    if (present.name == monitor)
      return LayoutBox{present.x, present.y, present.width, present.height};
  }
  return std::nullopt;
}

int bringWindowsBack(Connection& x, const TopWindows& windows, const std::vector<LayoutBox>& gone) {
  if (gone.empty()) return 0;
  auto remaining = x.monitors(true);
  if (!remaining) return 0;
  std::vector<LayoutBox> screens;
  for (const auto& monitor : *remaining) {
    screens.push_back({monitor.x, monitor.y, monitor.width, monitor.height});
  }
  return moveTopWindows(x, windows, [&](const LayoutBox& window) -> std::optional<LayoutBox> {
    for (const LayoutBox& leaving : gone) {
      if (auto place = rescuedPlace(window, leaving, screens)) return place;
    }
    return std::nullopt;
  });
}

int moveWindowsWith(Connection& x, const TopWindows& windows,
                    const std::vector<DisplayMove>& moves) {
  if (moves.empty()) return 0;
  return moveTopWindows(x, windows, [&](const LayoutBox& window) -> std::optional<LayoutBox> {
    for (const DisplayMove& move : moves) {
      if (!centredOn(window, move.from)) continue;
      LayoutBox place = window;
      place.x = static_cast<std::int32_t>(std::clamp<std::int64_t>(
          std::int64_t{window.x} + move.dx, -kMaxWindowWidth, kMaxWindowWidth));
      place.y = static_cast<std::int32_t>(std::clamp<std::int64_t>(
          std::int64_t{window.y} + move.dy, -kMaxWindowWidth, kMaxWindowWidth));
      return place;
    }
    return std::nullopt;
  });
}

}  // namespace platform::x11
