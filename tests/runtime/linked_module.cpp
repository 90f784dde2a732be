// A module whose file nothing else refers to: only its registration brings it into a program, so it
// is there only when its library is linked whole.
#include "platform/runtime/native_module.h"

class Linked : public NativeModule {
 public:
  std::vector<MethodRecord> exportedMethods() override {
    MethodRecord ping;
    ping.nativeSignature = "ping";
    ping.isSynchronous = true;
    ping.synchronousMethod = [](const NSArray&) { return PropertyValue("pong"); };
    return {ping};
  }
};
TAVREL_EXPORT_MODULE(Linked);
