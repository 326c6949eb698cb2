#include "tessel/frame_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace tessel {

void FrameBuffer::Consume(std::size_t n) {
  start_ += std::min(n, end_ - start_);
  if (start_ == end_) {
    start_ = end_ = 0;
    // One big frame, or a burst once traffic is light again, does not pin its storage.
    if (cap_ > kKeep || (cap_ > kInitial && batch_ < cap_ / 4)) {
      Reallocate(0);
    }
    batch_ = 0;
  }
}

void FrameBuffer::Reallocate(std::size_t cap) {
  if (cap == 0) {
    buf_.reset();
    cap_ = 0;
    return;
  }
  auto next = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
  if (end_ > start_) {
    std::memcpy(next.get(), buf_.get() + start_, end_ - start_);
  }
  end_ -= start_;
  start_ = 0;
  buf_ = std::move(next);
  cap_ = cap;
}

std::span<std::uint8_t> FrameBuffer::Space() {
  if (cap_ == 0) {
    Reallocate(kInitial);
  } else if (cap_ - end_ < cap_ / 4) {
    if (filled_ && cap_ < kKeep) {
      // The last read filled what there was: more had arrived than fitted.
      Reallocate(cap_ * 2);
    } else if (Size() <= cap_ / 2) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    } else {
      // More than half of it holds bytes that arrived: a frame that is still coming.
      Reallocate(cap_ * 2);
    }
  }
  return {buf_.get() + end_, cap_ - end_};
}

void FrameBuffer::Commit(std::size_t n) {
  filled_ = end_ + n == cap_;
  end_ += n;
  batch_ += n;
}

}  // namespace tessel
