#include "platform/display/x11/window_rescue.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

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
// The window manager's list of clients, read whole: a property holds at most what the server
// lets a client store, and that is all there is to read.
constexpr std::size_t kAllClients = std::numeric_limits<std::uint32_t>::max() / 4;
// How many windows' attributes are asked for before their answers are read.
constexpr std::size_t kWindowBatch = 256;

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

// Up to `maxItems` 32-bit items of a window property of `type`.
std::vector<std::uint32_t> cardinals(Connection& x, xcb_window_t window, xcb_atom_t property,
                                     xcb_atom_t type, std::size_t maxItems) {
  if (property == XCB_NONE) return {};
  xcb_connection_t* c = x.get();
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, property, type, 0, static_cast<std::uint32_t>(maxItems)),
      nullptr));
  if (!reply || reply->format != 32 || reply->type != type) return {};
  const int length = xcb_get_property_value_length(reply.get());
  if (length < 0) return {};
  const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  return {items, items + std::min<std::size_t>(std::size_t(length) / 4, maxItems)};
}

// The window manager that says it supports the extended hints, if one runs.
bool windowManagerRuns(Connection& x, const Atoms& atoms) {
  auto check = cardinals(x, x.root(), atoms.wmCheck, XCB_ATOM_WINDOW, 1);
  if (check.empty()) return false;
  auto again = cardinals(x, check.front(), atoms.wmCheck, XCB_ATOM_WINDOW, 1);
  return !again.empty() && again.front() == check.front();
}

// Where a window of the given outer box goes; nullopt (or the same box) where it stays.
using PlaceOf = std::function<std::optional<LayoutBox>(const LayoutBox&)>;

std::optional<LayoutBox> geometryOnRoot(Connection& x, xcb_window_t window) {
  xcb_connection_t* c = x.get();
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  Reply<xcb_translate_coordinates_reply_t> place(xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, window, x.root(), 0, 0), nullptr));
  if (!geometry || !place) return std::nullopt;
  return LayoutBox{place->dst_x, place->dst_y, geometry->width + 2u * geometry->border_width,
                   geometry->height + 2u * geometry->border_width};
}

int moveManagedWindows(Connection& x, const Atoms& atoms, const PlaceOf& placeOf) {
  xcb_connection_t* c = x.get();
  int moved = 0;
  for (const xcb_window_t client :
       cardinals(x, x.root(), atoms.clientList, XCB_ATOM_WINDOW, kAllClients)) {
    const auto types = cardinals(x, client, atoms.windowType, XCB_ATOM_ATOM, 16);
    if (std::any_of(types.begin(), types.end(), [&](std::uint32_t type) {
          return type == atoms.typeDesktop || type == atoms.typeDock;
        })) {
      continue;
    }
    auto inner = geometryOnRoot(x, client);
    if (!inner) continue;
    // The frame round the window: left, right, top, bottom.
    auto extents = cardinals(x, client, atoms.frameExtents, XCB_ATOM_CARDINAL, 4);
    extents.resize(4, 0);
    for (auto& extent : extents)
      extent = std::min<std::uint32_t>(extent, std::uint32_t(kMaxWindowWidth));
    const LayoutBox outer{inner->x - std::int32_t(extents[0]), inner->y - std::int32_t(extents[2]),
                          inner->width + extents[0] + extents[1],
                          inner->height + extents[2] + extents[3]};
    auto place = placeOf(outer);
    if (!place || *place == outer) continue;
    // Gravity north-west (the frame's corner is the place given), x, y, width and height set,
    // asked for by a pager: the window manager honours it as the user's wish.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = client;
    message.type = atoms.moveResize;
    message.data.data32[0] = 1u | (0xfu << 8) | (2u << 12);
    message.data.data32[1] = static_cast<std::uint32_t>(place->x);
    message.data.data32[2] = static_cast<std::uint32_t>(place->y);
    message.data.data32[3] = place->width - std::min(place->width, extents[0] + extents[1]);
    message.data.data32[4] = place->height - std::min(place->height, extents[2] + extents[3]);
    xcb_send_event(c, 0, x.root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    ++moved;
  }
  return moved;
}

int moveRootChildren(Connection& x, const PlaceOf& placeOf) {
  xcb_connection_t* c = x.get();
  // Every child the server lists: any client may make windows of the root's, mapped or not, and
  // a count of them would let one hide the others from us.
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, x.root()), nullptr));
  if (!tree) return 0;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const std::size_t count = std::size_t(std::max(0, xcb_query_tree_children_length(tree.get())));
  int moved = 0;
  // The questions go out a batch at a time, their answers read after: one round trip a batch
  // rather than one a window, with no more replies waiting than a batch holds.
  std::vector<xcb_get_window_attributes_cookie_t> asked;
  for (std::size_t first = 0; first < count; first += kWindowBatch) {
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
      const xcb_window_t window = shown[i];
      Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, sizes[i], nullptr));
      if (!geometry) continue;
      const std::uint32_t border = 2u * geometry->border_width;
      const LayoutBox box{geometry->x, geometry->y, geometry->width + border,
                          geometry->height + border};
      auto place = placeOf(box);
      if (!place || *place == box) continue;
      const std::uint32_t values[] = {
          static_cast<std::uint32_t>(place->x), static_cast<std::uint32_t>(place->y),
          std::max(1u, place->width - std::min(place->width, border)),
          std::max(1u, place->height - std::min(place->height, border))};
      xcb_configure_window(c, window,
                           XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                               XCB_CONFIG_WINDOW_HEIGHT,
                           values);
      ++moved;
    }
  }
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

// Moves every top-level window `placeOf` gives a new place: through the window manager
// (_NET_MOVERESIZE_WINDOW to the windows of _NET_CLIENT_LIST) when one runs, else the root's
// mapped children directly.
int moveTopWindows(Connection& x, const PlaceOf& placeOf) {
  SigpipeGuard guard;
  const Atoms atoms = atomsOf(x);
  const int moved = windowManagerRuns(x, atoms) ? moveManagedWindows(x, atoms, placeOf)
                                                : moveRootChildren(x, placeOf);
  // The moves have no reply, and a display's release closes its connection right after: a
  // server that sees the connection hang up may drop what it has not yet taken. A reply to a
  // later request says it has taken them all.
  Reply<xcb_get_input_focus_reply_t> taken(
      xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr));
  return moved;
}

std::optional<LayoutBox> monitorPlace(Connection& x, xcb_atom_t monitor) {
  for (const auto& present : x.monitors(false).value_or(std::vector<Monitor>{})) {
    if (present.name == monitor)
      return LayoutBox{present.x, present.y, present.width, present.height};
  }
  return std::nullopt;
}

int bringWindowsBack(Connection& x, const std::vector<LayoutBox>& gone) {
  if (gone.empty()) return 0;
  auto remaining = x.monitors(true);
  if (!remaining) return 0;
  std::vector<LayoutBox> screens;
  for (const auto& monitor : *remaining) {
    screens.push_back({monitor.x, monitor.y, monitor.width, monitor.height});
  }
  return moveTopWindows(x, [&](const LayoutBox& window) -> std::optional<LayoutBox> {
    for (const LayoutBox& leaving : gone) {
      if (auto place = rescuedPlace(window, leaving, screens)) return place;
    }
    return std::nullopt;
  });
}

int moveWindowsWith(Connection& x, const std::vector<DisplayMove>& moves) {
  if (moves.empty()) return 0;
  return moveTopWindows(x, [&](const LayoutBox& window) -> std::optional<LayoutBox> {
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
