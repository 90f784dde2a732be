/*
 * Keeps one orientation mask for the whole process and builds the method records that set and read
 * it. Each lock record carries its own mask into setOrientation(), which stores and logs it;
 * getOrientationMask reads the same atomic. Nothing here turns the screen: the mask takes effect
 * only where getOrientation() is consulted.
 */
#include "platform/orientation/orientation.h"

#include <atomic>

#include "platform/foundation/ns_log.h"

TAVREL_EXPORT_MODULE(Orientation);

namespace {

// Each store replaces the whole mask, so the last call wins and unlocking goes back to All, not to
// an earlier lock.
std::atomic<UIInterfaceOrientationMask> gMask{UIInterfaceOrientationMaskAll};

MethodRecord lockMethod(const char* name, UIInterfaceOrientationMask mask) {
  MethodRecord record;
  record.nativeSignature = name;
  record.isSynchronous = true;
  record.synchronousMethod = [mask](const NSArray&) {
    Orientation::setOrientation(mask);
    return PropertyValue();
  };
  return record;
}

}  // namespace

UIInterfaceOrientationMask Orientation::getOrientation() { return gMask.load(); }

void Orientation::setOrientation(UIInterfaceOrientationMask mask) {
  gMask.store(mask);
  NSLog("Orientation: mask %@, %@", mask, UIInterfaceOrientationMaskNames(mask));
}

std::vector<MethodRecord> Orientation::exportedMethods() {
  std::vector<MethodRecord> methods = {
      lockMethod("lockToPortrait", UIInterfaceOrientationMaskPortrait),
      lockMethod("lockToLandscape", UIInterfaceOrientationMaskLandscape),
      lockMethod("lockToLandscapeLeft", UIInterfaceOrientationMaskLandscapeLeft),
      lockMethod("lockToLandscapeRight", UIInterfaceOrientationMaskLandscapeRight),
      lockMethod("unlockAllOrientations", UIInterfaceOrientationMaskAll),
  };
  MethodRecord get;
  get.nativeSignature = "getOrientationMask";
  get.isSynchronous = true;
  get.synchronousMethod = [](const NSArray&) { return PropertyValue(static_cast<int64_t>(getOrientation())); };
  methods.push_back(std::move(get));
  return methods;
}
