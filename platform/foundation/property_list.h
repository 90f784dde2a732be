// Property-list values: what the platform's null, numbers, strings, arrays and dictionaries hold.
// Launch options, a root component's initial properties and every value that crosses between native
// code and scripts are made of these.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

struct PropertyValue;
using NSArray = std::vector<PropertyValue>;
using NSDictionary = std::map<std::string, PropertyValue>;
using NSMutableDictionary = NSDictionary;

struct PropertyValue {
  // none, a boolean, an integer (exact in 64 bits), a floating-point number, a string, an array, a map.
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, NSArray, NSDictionary>;
  Storage storage;

  PropertyValue() = default;
  PropertyValue(bool b) : storage(b) {}
  PropertyValue(int i) : storage(int64_t{i}) {}
  PropertyValue(int64_t i) : storage(i) {}
  PropertyValue(double d) : storage(d) {}
  PropertyValue(const char* s) : storage(std::string(s)) {}
  PropertyValue(std::string s) : storage(std::move(s)) {}
  PropertyValue(NSArray a) : storage(std::move(a)) {}
  PropertyValue(NSDictionary d) : storage(std::move(d)) {}

  bool isNone() const { return std::holds_alternative<std::monostate>(storage); }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&storage);
  }
  bool operator==(const PropertyValue& other) const = default;
};
