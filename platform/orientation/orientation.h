// The orientation-lock package: the interface orientations the application allows right now.
//
// All orientations are allowed until a script locks one. Scripts change the mask through the native
// module "OrientationModule" (this class, made by the script runtime); the application answers the
// operating system's supported-orientations question with getOrientation().
//
// REQUIRES: nothing; the mask may be read and changed from any thread.
#pragma once

#include <vector>

#include "platform/runtime/native_module.h"
#include "platform/uikit/ui_kit.h"

class Orientation : public NativeModule {
 public:
  // The current mask.
  static UIInterfaceOrientationMask getOrientation();
  // Replaces the mask and logs "Orientation: mask <decimal>, <names>".
  static void setOrientation(UIInterfaceOrientationMask mask);

  // Synchronous, without arguments: lockToPortrait, lockToLandscape, lockToLandscapeLeft,
  // lockToLandscapeRight and unlockAllOrientations return nothing; getOrientationMask returns the
  // mask as an integer.
  std::vector<MethodRecord> exportedMethods() override;
};
