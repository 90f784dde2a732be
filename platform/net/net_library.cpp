// Opens libtavrel-net.so on first use, and the calls that go through it.
#include "platform/net/net_library.h"

#include <gmodule.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/run_later.h"

namespace net {
namespace {

constexpr const char* kFileName = "libtavrel-net.so";

// Beside the running executable first: where the application package keeps it.
std::vector<std::string> candidates() {
  std::vector<std::string> paths;
  g_autofree char* executable = g_file_read_link("/proc/self/exe", nullptr);
  if (executable) {
    g_autofree char* folder = g_path_get_dirname(executable);
    paths.push_back(std::string(folder) + "/" + kFileName);
  }
  paths.push_back(TAVREL_NET_LIBRARY_BUILT);
  return paths;
}

// The first library found is the one: a package that holds a broken one gets its error, not another
// copy from elsewhere.
Result<const Library*> open() {
  for (const std::string& path : candidates()) {
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) continue;
    GModule* module = g_module_open(path.c_str(), G_MODULE_BIND_LOCAL);
    if (!module) return Status::Error("the network library cannot be opened: " + std::string(g_module_error()));
    gpointer entry = nullptr;
    if (!g_module_symbol(module, TAVREL_NET_LIBRARY_ENTRY, &entry) || !entry) {
      g_module_close(module);
      return Status::Error("the network library " + path + " has no " + TAVREL_NET_LIBRARY_ENTRY);
    }
    // Its types stay registered with GLib for the life of the process: it is never closed.
    g_module_make_resident(module);
    const Library* table = reinterpret_cast<const Library* (*)()>(entry)();
    if (!table) return Status::Error("the network library " + path + " cannot start its cryptography");
    return table;
  }
  return Status::Error("the network library cannot be opened: there is no " + std::string(kFileName) +
                       " beside the program, nor where it was built");
}

// A transfer that never began: it ends with `message` (kNetwork), later, on the default main context.
class NoTransfer : public http::Transfer {
 public:
  void cancel() override {}
};

std::shared_ptr<http::Transfer> notStarted(std::string message, http::Handlers handlers) {
  RunLater([message = std::move(message), handlers = std::move(handlers)] {
    if (handlers.onDone) handlers.onDone(Status::Coded(http::kNetwork, message));
  });
  return std::make_shared<NoTransfer>();
}

}  // namespace

Result<const Library*> library() {
  static const Result<const Library*> opened = open();
  return opened;
}

Result<bool> verifySignature(const unsigned char (&signature)[kSignatureBytes], const unsigned char* message,
                             size_t size, const unsigned char (&key)[kPublicKeyBytes]) {
  Result<const Library*> opened = library();
  if (!opened.ok()) return opened.status();
  return (*opened)->verifySignature(signature, message, size, key);
}

}  // namespace net

namespace http {

std::shared_ptr<Transfer> start(Request request, Handlers handlers) {
  Result<const net::Library*> opened = net::library();
  if (!opened.ok()) return net::notStarted(opened.status().message(), std::move(handlers));
  return (*opened)->start(std::move(request), std::move(handlers));
}

}  // namespace http
