/*
 * Describes the header's schema in code and uses it to print headers as text.
 * RegisterHeaderDescriptor builds the schema into a private pool and stores a pointer to the
 * message descriptor; HeaderText then encodes a header with its own Marshal and parses those bytes
 * into a dynamic message of that type. The field numbers and types here therefore have to agree
 * with the header's hand-written encoder.
 */
#include "tessel/codec/proto/descriptor.hpp"

#include <mutex>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>

namespace tessel::proto {

namespace {

namespace pb = google::protobuf;

// Built on first use. The pool owns the descriptors, so `headerDescriptor` is a borrowed pointer
// into it.
pb::DescriptorPool& pool() {
  static pb::DescriptorPool instance;
  return instance;
}

void addField(pb::DescriptorProto* message, const char* name, int number,
              pb::FieldDescriptorProto::Type type, const char* json_name) {
  pb::FieldDescriptorProto* f = message->add_field();
  f->set_name(name);
  f->set_number(number);
  f->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
  f->set_type(type);
  f->set_json_name(json_name);
}

pb::FileDescriptorProto headerFile() {
  pb::FileDescriptorProto file;
  file.set_name("header.proto");
  file.set_package("proto");
  file.set_syntax("proto3");
  pb::DescriptorProto* header = file.add_message_type();
  header->set_name("Header");
  addField(header, "Service", 1, pb::FieldDescriptorProto::TYPE_STRING, "Service");
  addField(header, "Method", 2, pb::FieldDescriptorProto::TYPE_STRING, "Method");
  addField(header, "Error", 3, pb::FieldDescriptorProto::TYPE_STRING, "Error");
  // On the wire a map is a repeated message with the key as field 1 and the value as field 2. The
  // leading dot marks the type name as fully qualified.
  pb::FieldDescriptorProto* meta = header->add_field();
  meta->set_name("MetaData");
  meta->set_number(4);
  meta->set_label(pb::FieldDescriptorProto::LABEL_REPEATED);
  meta->set_type(pb::FieldDescriptorProto::TYPE_MESSAGE);
  meta->set_type_name(".proto.Header.MetaDataEntry");
  meta->set_json_name("MetaData");
  addField(header, "Seq", 5, pb::FieldDescriptorProto::TYPE_UINT64, "Seq");
  addField(header, "Type", 6, pb::FieldDescriptorProto::TYPE_UINT32, "Type");
  addField(header, "Status", 7, pb::FieldDescriptorProto::TYPE_UINT32, "Status");

  pb::DescriptorProto* entry = header->add_nested_type();
  // The runtime expects a map entry to be named after its field in camel case plus "Entry";
  // BuildFile rejects the schema otherwise.
  entry->set_name("MetaDataEntry");
  addField(entry, "key", 1, pb::FieldDescriptorProto::TYPE_STRING, "key");
  addField(entry, "value", 2, pb::FieldDescriptorProto::TYPE_STRING, "value");
  entry->mutable_options()->set_map_entry(true);
  return file;
}

std::once_flag once;
base::Error registerResult;
const pb::Descriptor* headerDescriptor = nullptr;

}  // namespace

base::Error RegisterHeaderDescriptor() {
  std::call_once(once, [] {
    // BuildFile gives null when it rejects the schema; `headerDescriptor` then stays null and
    // later callers get the stored error.
    const pb::FileDescriptor* file = pool().BuildFile(headerFile());
    if (file == nullptr) {
      registerResult = base::Error("proto: failed to register header.proto");
      return;
    }
    headerDescriptor = file->FindMessageTypeByName("Header");
  });
  return registerResult;
}

const pb::DescriptorPool& HeaderDescriptorPool() { return pool(); }

const pb::Descriptor* HeaderDescriptor() { return headerDescriptor; }

std::string HeaderText(const Header& header) {
  if (headerDescriptor == nullptr) {
    return {};
  }
  // A factory must outlive the messages it makes and caches one prototype per descriptor, so a
  // single one serves all calls.
  static pb::DynamicMessageFactory factory;
  std::unique_ptr<pb::Message> message(factory.GetPrototype(headerDescriptor)->New());
  auto bytes = header.Marshal();
  if (!bytes || !message->ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
    return {};
  }
  std::string text;
  pb::TextFormat::PrintToString(*message, &text);
  return text;
}

}  // namespace tessel::proto
