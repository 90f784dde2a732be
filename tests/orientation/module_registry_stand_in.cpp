// Until the script runtime is part of the build, this stands in for its registry so the module's
// registration links; the methods under test need no runtime.
#include "platform/runtime/native_module.h"

bool native_module_registry::registerModule(const std::string& /*name*/, Factory /*factory*/) { return true; }
