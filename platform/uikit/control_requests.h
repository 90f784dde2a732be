// How the application answers what the operating system asks over the control socket: each request
// becomes the delegate's call of the same name, on the main thread.
//
// REQUIRES: main thread, as every delegate call.
#pragma once

#include "platform/control/control_server.h"
#include "platform/uikit/ui_application.h"

// A handler for ControlServer::serve that asks `delegate` of `application`; both must outlive it.
ControlServer::Handler UIApplicationControlHandler(UIApplication& application, UIApplicationDelegate& delegate);
