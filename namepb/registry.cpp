// "moxname.proto" for the Protocol Buffers runtime: the file descriptor (built in code, as the
// generator would have emitted it), its gzip-compressed form, the registration with the
// process-wide descriptor pool and the operations that go through the runtime.

#include <zlib.h>

#include <limits>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "namepb/moxname.hpp"

namespace namepb {

namespace {

namespace pb = google::protobuf;

pb::FileDescriptorProto fileProto() {
  pb::FileDescriptorProto file;
  file.set_name("moxname.proto");
  file.set_package("namepb");
  file.set_syntax("proto3");
  pb::DescriptorProto* data = file.add_message_type();
  data->set_name("Data");
  int number = 1;
  for (const char* name : {"App", "Name"}) {
    pb::FieldDescriptorProto* f = data->add_field();
    f->set_name(name);
    f->set_number(number++);
    f->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
    f->set_type(pb::FieldDescriptorProto::TYPE_STRING);
    f->set_json_name(name);
  }
  return file;
}

std::string gzip(const std::string& in) {
  z_stream z{};
  // 15 window bits plus 16: a gzip wrapper rather than zlib's.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

// The file in its two encoded forms. The pool keeps a pointer to `serialized`, so it lives as
// long as the process.
struct File {
  std::string serialized;
  std::string compressed;
};

const File& file() {
  static const File f = [] {
    File made;
    made.serialized = fileProto().SerializeAsString();
    made.compressed = gzip(made.serialized);
    return made;
  }();
  return f;
}

std::once_flag registerOnce;
base::Error registerResult;
const pb::Descriptor* dataDescriptor = nullptr;

pb::DynamicMessageFactory& factory() {
  static pb::DynamicMessageFactory f;
  return f;
}

base::Error notRegistered() {
  return base::Error("namepb: namepb.Data is not registered with the protobuf runtime");
}

}  // namespace

base::Error Register() {
  std::call_once(registerOnce, [] {
    // Added the way generated code adds its files; a look-up before the add would leave the
    // pool remembering the file as missing.
    const File& f = file();
    pb::DescriptorPool::InternalAddGeneratedFile(f.serialized.data(),
                                                 static_cast<int>(f.serialized.size()));
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    dataDescriptor = pool->FindMessageTypeByName("namepb.Data");
    if (dataDescriptor == nullptr || dataDescriptor->file()->name() != "moxname.proto") {
      dataDescriptor = nullptr;
      registerResult = base::Error("namepb: failed to register moxname.proto");
    }
  });
  return registerResult;
}

const pb::Descriptor* DataDescriptor() { return dataDescriptor; }

std::pair<std::span<const std::uint8_t>, std::vector<int>> Data::Descriptor() {
  const std::string& c = file().compressed;
  return {std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()),
          {0}};
}

std::expected<std::unique_ptr<pb::Message>, base::Error> ToProto(const Data& data) {
  if (dataDescriptor == nullptr) {
    return std::unexpected(notRegistered());
  }
  std::unique_ptr<pb::Message> m(factory().GetPrototype(dataDescriptor)->New());
  const Bytes bytes = *data.Marshal();
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected(base::Error("namepb: the protobuf runtime cannot parse namepb.Data"));
  }
  return m;
}

base::Error FromProto(const pb::Message& message, Data& data) {
  if (message.GetDescriptor()->full_name() != "namepb.Data") {
    return base::Error(
        fmt::format("namepb: {} is not namepb.Data", message.GetDescriptor()->full_name()));
  }
  const std::string bytes = message.SerializeAsString();
  data.Reset();
  return data.Unmarshal(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<Bytes, base::Error> Data::XXX_Marshal(Bytes b, bool deterministic) const {
  if (!deterministic) {
    MarshalAppend(b);
    return b;
  }
  auto m = ToProto(*this);
  if (!m) {
    return std::unexpected(m.error());
  }
  std::string out;
  {
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    if (!(*m)->SerializeToCodedStream(&coded)) {
      return std::unexpected(base::Error("namepb: the protobuf runtime cannot encode namepb.Data"));
    }
  }
  b.insert(b.end(), out.begin(), out.end());
  return b;
}

base::Error Data::XXX_Merge(const Data& src) {
  auto dst = ToProto(*this);
  if (!dst) {
    return dst.error();
  }
  auto from = ToProto(src);
  if (!from) {
    return from.error();
  }
  (*dst)->MergeFrom(**from);
  return FromProto(**dst, *this);
}

}  // namespace namepb
