#pragma once

// `namepb.Data` (file "moxname.proto"), the argument and reply of the name service's methods:
// an application and one of its server names. It has its own encoder and decoder, so the codec
// never goes through the Protocol Buffers runtime for it; fields it does not know are kept raw,
// in arrival order, and written back after its own fields. Not synchronised: one thread at a
// time uses a message.
//
// `Register()` makes the type known to the Protocol Buffers runtime (the process-wide
// descriptor pool: "namepb.Data" in "moxname.proto"), which the runtime's generic operations
// (`ToProto`, `FromProto`, the deterministic and merging legacy operations) need.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/error.hpp"
#include "tessel/codec.hpp"
#include "tessel/util/bytes.hpp"

namespace namepb {

using tessel::Bytes;

// "proto: negative length found during unmarshaling".
extern const base::Error ErrInvalidLengthMoxname;
// "proto: integer overflow": a varint longer than 10 bytes.
extern const base::Error ErrIntOverflowMoxname;
// "proto: unexpected end of group".
extern const base::Error ErrUnexpectedEndOfGroupMoxname;

class Data : public tessel::Marshaler {
 public:
  Data() = default;
  Data(std::string app, std::string name) : App(std::move(app)), Name(std::move(name)) {}

  std::string App;
  std::string Name;

  const std::string& GetApp() const { return App; }
  const std::string& GetName() const { return Name; }

  // The encoded length: each non-empty field as key, varint length and bytes, plus the kept
  // unknown bytes.
  std::size_t Size() const;
  // The encoding in a new buffer of exactly Size() bytes: App (0x0A), Name (0x12), then the
  // kept unknown bytes. Never fails.
  std::expected<Bytes, base::Error> Marshal() const override;
  // Appends the encoding to `out`, sized once. Never fails.
  base::Error MarshalAppend(Bytes& out) const override;
  // Writes the encoding at the front of `buf`; the count of bytes written. Fails, writing
  // nothing, when `buf` is shorter than Size().
  std::expected<std::size_t, base::Error> MarshalTo(std::span<std::uint8_t> buf) const;
  // Writes the encoding backwards so that it ends at the end of `buf`; the count of bytes
  // written. Fails, writing nothing, when `buf` is shorter than Size().
  std::expected<std::size_t, base::Error> MarshalToSizedBuffer(std::span<std::uint8_t> buf) const;

  // Decodes over what the message holds: a field present in `data` replaces its value (the last
  // occurrence wins), unknown fields are appended to the kept ones. On error the fields decoded
  // so far stay.
  base::Error Unmarshal(std::span<const std::uint8_t> data) override;
  // Clears both fields, the unknown bytes and the cached size.
  void Reset() override;

  // The raw bytes of the fields the decoder did not know, key included, in arrival order.
  std::span<const std::uint8_t> Unrecognized() const { return unrecognized_; }
  // The size that XXX_Size last computed; 0 after Reset.
  std::size_t CachedSize() const { return sizeCache_; }

  // The compact text form: each non-empty field as its name, a colon and the quoted value,
  // separated by blanks (`App:"game" Name:"g_1"`).
  std::string String() const;

  // Marks the type as a Protocol Buffers message.
  void ProtoMessage() const {}
  // The gzip-compressed FileDescriptorProto of "moxname.proto" and the message's index path in
  // it ({0}).
  static std::pair<std::span<const std::uint8_t>, std::vector<int>> Descriptor();

  // The legacy operations of the runtime's older API.
  base::Error XXX_Unmarshal(std::span<const std::uint8_t> data) { return Unmarshal(data); }
  // Appends the encoding to `b`; with `deterministic` the runtime's own encoder writes it (it
  // fails when the type is not registered).
  std::expected<Bytes, base::Error> XXX_Marshal(Bytes b, bool deterministic) const;
  // Merges `src` in with the runtime's merge (non-empty fields replace, unknown fields are
  // appended); fails when the type is not registered.
  base::Error XXX_Merge(const Data& src);
  // Size(), which it also caches.
  std::size_t XXX_Size() const;
  void XXX_DiscardUnknown() { unrecognized_.clear(); }

  friend bool operator==(const Data& a, const Data& b) {
    return a.App == b.App && a.Name == b.Name && a.unrecognized_ == b.unrecognized_;
  }

 private:
  Bytes unrecognized_;
  mutable std::size_t sizeCache_ = 0;
};

// The length of the one field (or group) at the front of `data`, key included. The length may
// run past the end of `data`: the caller checks it.
std::expected<std::size_t, base::Error> skipMoxname(std::span<const std::uint8_t> data);

// Registers "moxname.proto" with the runtime's process-wide descriptor pool. Call it at start-up,
// before any other thread uses the runtime; the first call registers, later calls return its
// result.
base::Error Register();

// "namepb.Data" in the process-wide pool; nullptr until Register succeeded.
const google::protobuf::Descriptor* DataDescriptor();

// The message as a runtime message over the registered descriptor (reflection, text form,
// JSON); an error when the type is not registered.
std::expected<std::unique_ptr<google::protobuf::Message>, base::Error> ToProto(const Data& data);
// A runtime message of type "namepb.Data" (from any factory) read back into a Data.
base::Error FromProto(const google::protobuf::Message& message, Data& data);

}  // namespace namepb
