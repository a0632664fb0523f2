#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Draws on a Wayland compositor's output from a thread and connection of its own, as the X
// animation does: a window holding the desktop picture, fullscreen or tiled over the output, on
// which a square moves every 1/60 s. Each commit damages exactly the square's old and new
// places, so the compositor sees what an application moving one thing would change. Each commit
// asks the compositor whether it was shown: the frames it presented are the frames it drew with
// the animation in them, the rate a capture of the output can at most reach.
class WaylandAnimation {
 public:
  WaylandAnimation(const std::string& waylandDisplay, int width, int height,
                   const std::vector<std::uint8_t>& picture, int side, double hertz,
                   bool fullscreen);
  ~WaylandAnimation();
  WaylandAnimation(const WaylandAnimation&) = delete;
  WaylandAnimation& operator=(const WaylandAnimation&) = delete;

  bool running() const { return ready_; }
  std::uint64_t drawn() const { return drawn_.load(); }
  // What the compositor showed of the animation so far: the commits it presented (the others it
  // discarded, drawing a later one instead), and the output frames its frame callbacks tell it
  // drew with a new commit in them; nullopt where it offers no presentation feedback.
  struct Shown {
    std::uint64_t presented = 0, composited = 0;
  };
  std::optional<Shown> shown() const;
  // The frames shown between two readings: those presented or, where the compositor presented
  // none (a compositor without a display to time, as headless sway, discards every commit it
  // draws), those its frame callbacks tell; nullopt where neither tells any.
  static std::optional<std::uint64_t> shownBetween(const Shown& before, const Shown& after);

  struct State;

 private:
  void run();
  State* state_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> drawn_{0};
  std::thread thread_;
};

}  // namespace bench
