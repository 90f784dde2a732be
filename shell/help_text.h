// What the shell's --help says of the bundle rules: the causes of the fatal path that a bundle makes.
#pragma once

#include <string>

// The causes of exit status 70 that come from the bundle a start runs, in the layout of the
// platform's --help (see UIApplicationSetFatalCausesHelp).
std::string BundleFatalCausesHelp();
