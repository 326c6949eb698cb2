#pragma once

// The Protocol Buffers message `proto.Header` (file "header.proto") with its own encoder and
// decoder: the one `tessel::Header` implementation of the framework. Fields it does not know
// are kept raw, in arrival order, and written back after its own fields. Not synchronised: one
// thread at a time uses a header.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tessel/codec.hpp"
#include "tessel/message.hpp"

namespace tessel::proto {

// "proto: integer overflow": a varint longer than 10 bytes.
extern const base::Error ErrIntOverflowHeader;
// "proto: negative length found during unmarshaling".
extern const base::Error ErrInvalidLengthHeader;
// "proto: unexpected end of group".
extern const base::Error ErrUnexpectedEndOfGroupHeader;

class Header : public tessel::Header, public tessel::Marshaler {
 public:
  Header() = default;

  std::unique_ptr<tessel::Header> Clone() const override;
  void CopyFrom(const tessel::Header& source) override;
  const std::string& GetError() const override { return error_; }
  const std::string& GetMethod() const override { return method_; }
  const std::string& GetService() const override { return service_; }
  std::string GetMeta(std::string_view key) const override;
  MetaPtr GetMetaData() const override { return metaData_; }
  std::uint64_t GetSeq() const override { return seq_; }
  std::uint32_t GetStatus() const override { return status_; }
  std::uint32_t GetType() const override { return type_; }
  bool MetaIsExist(std::string_view key) const override;
  void Reset() override;
  void SetError(std::string text) override { error_ = std::move(text); }
  void SetMethod(std::string text) override { method_ = std::move(text); }
  void SetService(std::string text) override { service_ = std::move(text); }
  void SetMeta(std::string key, std::string value) override;
  void SetMetaData(MetaPtr metaData) override { metaData_ = std::move(metaData); }
  void SetSeq(std::uint64_t seq) override { seq_ = seq; }
  void SetStatus(std::uint32_t status) override { status_ = status; }
  void SetType(std::uint32_t type) override { type_ = type; }

  // Exact encoded size.
  std::size_t Size() const;
  // Fields in ascending number (proto3 defaults omitted), then the kept unrecognised bytes.
  // Never fails.
  std::expected<Bytes, base::Error> Marshal() const override;
  // Appends the encoding to `out`, sized once. Never fails.
  base::Error MarshalAppend(Bytes& out) const override;
  // Decodes into this header, which the caller has reset. On error the header may be partly
  // filled.
  base::Error Unmarshal(std::span<const std::uint8_t> data) override;

  // The raw bytes of the fields the decoder did not know, in arrival order; empty when none.
  std::span<const std::uint8_t> Unrecognized() const;

 private:
  std::string service_;
  std::string method_;
  std::string error_;
  MetaPtr metaData_;
  std::uint64_t seq_ = 0;
  std::uint32_t type_ = 0;
  std::uint32_t status_ = 0;
  // Shared with clones; never changed once decoded.
  std::shared_ptr<const Bytes> unrecognized_;
};

// The length of the one field (or group) at the front of `data`, key included.
std::expected<std::size_t, base::Error> skipHeader(std::span<const std::uint8_t> data);

}  // namespace tessel::proto
