#pragma once

// The bytes a connection has read and not yet decoded. It starts small and grows only with the
// bytes that arrive (doubling when a read fills it), never to a length a peer announces; once
// everything is decoded and traffic is light again it gives its storage back. One reader at a
// time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tessel {

class FrameBuffer {
 public:
  // What an idle connection keeps for its next read.
  static constexpr std::size_t kInitial = 512;
  // Above this a buffer that empties is given back.
  static constexpr std::size_t kKeep = 64 * 1024;

  std::span<const std::uint8_t> Data() const { return {buf_.get() + start_, end_ - start_}; }
  std::size_t Size() const { return end_ - start_; }
  bool Empty() const { return start_ == end_; }
  void Consume(std::size_t n);

  // The storage the next read uses: what there is, or twice that when a read filled it or the
  // bytes here fill most of it. `need`, the bytes a frame here still lacks (0: not known), caps
  // the growth at that frame's end.
  std::size_t NextCapacity(std::size_t need = 0) const;
  // Free space to read into, in storage of `capacity` (at least NextCapacity's): compacts or
  // grows to it.
  std::span<std::uint8_t> Space(std::size_t capacity);
  std::span<std::uint8_t> Space() { return Space(NextCapacity()); }
  // `n` bytes were read into Space().
  void Commit(std::size_t n);

  std::size_t Capacity() const { return cap_; }

 private:
  void Reallocate(std::size_t cap);

  // Storage above kKeep is mapped for itself: the pages a read never touched cost nothing, and
  // the whole of it goes back to the system when it is let go (a heap would keep it).
  struct Release {
    std::size_t size;  // mapped bytes; 0: from the heap
    void operator()(std::uint8_t* p) const;
  };
  static std::unique_ptr<std::uint8_t[], Release> Allocate(std::size_t cap);

  std::unique_ptr<std::uint8_t[], Release> buf_;
  std::size_t cap_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool filled_ = false;    // the last read filled all the space it was given
  std::size_t batch_ = 0;  // bytes that arrived since the buffer was last empty
};

}  // namespace tessel
