#pragma once
// The redraw notifier: posts a frame event into the window loop from the media
// and playout threads.
#include <functional>
#include <mutex>

namespace server::media {

// Posts the window loop's frame event; false once the loop has ended.
using PostFrame = std::function<bool()>;

class Notifier {
 public:
  explicit Notifier(PostFrame post) : post_(std::move(post)) {}
  // A failed post (the loop has ended) is ignored.
  void operator()() const {
    std::lock_guard lock(mutex_);
    if (post_) {
      (void)post_();
    }
  }

 private:
  mutable std::mutex mutex_;
  PostFrame post_;
};

}  // namespace server::media
