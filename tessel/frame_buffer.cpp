#include "tessel/frame_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace tessel {

void FrameBuffer::Release::operator()(std::uint8_t* p) const {
  if (size > 0) {
    ::munmap(p, size);
  } else {
    delete[] p;
  }
}

std::unique_ptr<std::uint8_t[], FrameBuffer::Release> FrameBuffer::Allocate(std::size_t cap) {
  if (cap <= kKeep) {
    return {new std::uint8_t[cap], Release{0}};
  }
  void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    throw std::bad_alloc();
  }
  return {static_cast<std::uint8_t*>(p), Release{cap}};
}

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
  auto next = Allocate(cap);
  if (end_ > start_) {
    std::memcpy(next.get(), buf_.get() + start_, end_ - start_);
  }
  end_ -= start_;
  start_ = 0;
  buf_ = std::move(next);
  cap_ = cap;
}

std::size_t FrameBuffer::NextCapacity(std::size_t need) const {
  if (cap_ == 0) {
    return kInitial;
  }
  if (cap_ - end_ >= cap_ / 4) {
    return cap_;
  }
  if (filled_ && cap_ < kKeep) {
    // The last read filled what there was: more had arrived than fitted.
    return cap_ * 2;
  }
  if (Size() <= cap_ / 2 || (need > 0 && Size() + need <= cap_)) {
    return cap_;  // compacting makes the room
  }
  // More than half of it holds bytes that arrived: a frame that is still coming.
  return need > 0 ? std::min(cap_ * 2, Size() + need) : cap_ * 2;
}

std::span<std::uint8_t> FrameBuffer::Space(std::size_t capacity) {
  if (capacity > cap_) {
    Reallocate(capacity);
  } else if (start_ > 0 && cap_ - end_ < cap_ / 4) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return {buf_.get() + end_, cap_ - end_};
}

void FrameBuffer::Commit(std::size_t n) {
  filled_ = end_ + n == cap_;
  end_ += n;
  batch_ += n;
}

}  // namespace tessel
