// What holds up a stopping server: whatever must end before it does keeps a hold, and when the
// last hold is let go the server stops.
#pragma once

#include <functional>
#include <memory>
#include <utility>

/// A count of holders, kept by copying: each copy is one more holder, and letting go of the last
/// runs what the first was given, on the thread that let go. Copied and let go from any thread.
class ServingHold {
 public:
  ServingHold() = default;  // holds nothing

  /// The first hold: `lastLetGo` runs once it and every copy of it have been let go.
  explicit ServingHold(std::function<void()> lastLetGo)
      : count_(std::make_shared<Count>(std::move(lastLetGo))) {}

  void letGo() { count_.reset(); }

 private:
  struct Count {
    explicit Count(std::function<void()> last) : lastLetGo(std::move(last)) {}
    Count(const Count&) = delete;
    Count& operator=(const Count&) = delete;
    ~Count() { lastLetGo(); }
    std::function<void()> lastLetGo;
  };

  std::shared_ptr<Count> count_;
};
