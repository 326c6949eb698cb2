#pragma once

// The header's descriptor for the Protocol Buffers runtime: file "header.proto", message
// "proto.Header" and map entry "proto.Header.MetaDataEntry", built in code into a descriptor
// pool of the codec's own. It gives the header its text form (`HeaderText`); the framework
// itself never uses it. Thread-safe after `RegisterHeaderDescriptor`.

#include <string>

#include <google/protobuf/descriptor.h>

#include "base/error.hpp"
#include "tessel/codec/proto/header.hpp"

namespace tessel::proto {

// Builds the descriptor once; later calls return the first call's result.
base::Error RegisterHeaderDescriptor();

// The pool holding "header.proto"; empty until `RegisterHeaderDescriptor` succeeded.
const google::protobuf::DescriptorPool& HeaderDescriptorPool();
// "proto.Header"; nullptr until registered.
const google::protobuf::Descriptor* HeaderDescriptor();

// The Protocol Buffers text form of the header (empty when the descriptor is not registered).
std::string HeaderText(const Header& header);

}  // namespace tessel::proto
