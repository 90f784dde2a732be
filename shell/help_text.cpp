#include "shell/help_text.h"

#include "bundle_update/record/bundle_layout.h"

std::string BundleFatalCausesHelp() {
  const std::string limit = std::to_string(bundle_layout::kMaxBundleBytes >> 20) + " MiB";
  const std::string folder = std::string("Documents/") + bundle_layout::kBundlesFolder;
  return "no bundle location\n"
         "      at the first start (also when Documents cannot be found or made), a bundle file that is\n"
         "      missing or unreadable, not a regular file, over " +
         limit +
         " or reached through a symbolic link\n"
         "      below " +
         folder +
         ", a bundle that is not UTF-8 text, a syntax error, an uncaught\n"
         "      exception in the bundle's scripts, a root component the bundle did not register";
}
