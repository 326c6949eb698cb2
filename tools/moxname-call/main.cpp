// moxname-call: calls the name service by hand over its RPC port, with the project's own client.
//
//   moxname-call [--addr 127.0.0.1:8080] [--service moxname] GetName <app>
//   moxname-call ... PutName <app> <name>
//   moxname-call ... Reload
//
// Prints the reply as `App:"..." Name:"..."`, or the call's error on standard error (exit 1).

#include <cstdio>
#include <string>
#include <vector>

#include "app/plugins.hpp"
#include "namepb/moxname.hpp"
#include "tessel/client.hpp"
#include "tessel/codec/proto/codec.hpp"
#include "tessel/plugins.hpp"
#include "tessel/protocol/tcp/tcp.hpp"
#include "tessel/transport/socket/socket.hpp"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: moxname-call [--addr HOST:PORT] [--service NAME] GetName APP\n"
               "       moxname-call [--addr HOST:PORT] [--service NAME] PutName APP NAME\n"
               "       moxname-call [--addr HOST:PORT] [--service NAME] Reload\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:8080";
  std::string service = "moxname";
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--addr" || a == "--service") && i + 1 < argc) {
      (a == "--addr" ? addr : service) = argv[++i];
    } else if (a.starts_with("--")) {
      return Usage();
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty()) {
    return Usage();
  }
  const std::string& method = rest[0];
  namepb::Data arg;
  if (method == "GetName" && rest.size() == 2) {
    arg.App = rest[1];
  } else if (method == "PutName" && rest.size() == 3) {
    arg.App = rest[1];
    arg.Name = rest[2];
  } else if (method != "Reload" || rest.size() != 1) {
    return Usage();
  }

  app::RegisterDefaultPlugins();

  tessel::ClientConfig config;
  config.service = service;
  auto client = tessel::Client::Dial(addr, config);
  if (!client) {
    std::fprintf(stderr, "moxname-call: %s\n", client.error().Text().c_str());
    return 1;
  }
  namepb::Data reply;
  const base::Error err = (*client)->Call(method, &arg, &reply);
  (void)(*client)->Close();
  if (err) {
    std::fprintf(stderr, "moxname-call: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("%s\n", reply.String().c_str());
  return 0;
}
