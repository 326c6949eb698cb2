#pragma once

// How serving ended, delivered once: by the accept loop when it ends, or by a filter that stops
// waiting for it (the graceful filter on SIGHUP). The serve chain hands one back at once, so
// that a filter can wait for it together with other events without a thread of its own.
//
// Thread-safe. `Wait` blocks and is for threads outside the event loops.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.hpp"

namespace tessel {

class ServeOutcome {
 public:
  // An outcome that is already known.
  static std::shared_ptr<ServeOutcome> Done(base::Error err);

  // The first call wins; later ones do nothing. False when it was already set.
  bool Set(base::Error err);
  // Runs `fn` with the outcome once it is set: at once when it is, else on the thread that
  // sets it.
  void Then(std::function<void(const base::Error&)> fn);
  base::Error Wait();
  // True once the outcome is known.
  bool IsSet() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Error> err_;
  std::vector<std::function<void(const base::Error&)>> then_;
};

using ServeOutcomePtr = std::shared_ptr<ServeOutcome>;

}  // namespace tessel
