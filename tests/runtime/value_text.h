// A property-list value as text that shows its kind, e.g. int:42, double:0.5, array[int:1,none],
// map{a=bool:true}: tests compare what crossed the boundary with it.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

#include "platform/foundation/property_list.h"

// Dispatches on the alternative that the value's storage holds; the overloads for arrays and maps
// call ValueText again on their elements, so nested values are spelled out in full.
inline std::string ValueText(const PropertyValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "none"; }
    std::string operator()(bool b) const { return b ? "bool:true" : "bool:false"; }
    std::string operator()(int64_t i) const { return "int:" + std::to_string(i); }
    std::string operator()(double d) const {
      // NaN goes first because printf may write it as nan or -nan; here both give one text.
      if (std::isnan(d)) return "double:nan";
      if (std::isinf(d)) return d > 0 ? "double:inf" : "double:-inf";
      char buffer[40];
      // 17 significant digits tell any two finite doubles apart: 0.1 gives
      // double:0.10000000000000001. The longest result, 31 characters and the terminator, fits the
      // buffer.
      std::snprintf(buffer, sizeof buffer, "double:%.17g", d);
      return buffer;
    }
    std::string operator()(const std::string& s) const { return "string:" + s; }
    std::string operator()(const NSArray& a) const {
      std::string out = "array[";
      for (size_t i = 0; i < a.size(); ++i) out += (i ? "," : "") + ValueText(a[i]);
      return out + "]";
    }
    std::string operator()(const NSDictionary& m) const {
      std::string out = "map{";
      bool first = true;
      for (const auto& [k, v] : m) {
        out += (first ? "" : ",") + k + "=" + ValueText(v);
        first = false;
      }
      return out + "}";
    }
  };
  return std::visit(Visitor{}, value.storage);
}
