/*
 * Converts between UTF-16 script strings and UTF-8 bytes for the text functions of the web object.
 * Decoding validates and converts in one pass, and a streamed chunk that ends inside a character
 * is reported by the count of its unfinished bytes. Nothing is remembered between calls, so the
 * caller has to put those bytes in front of the next chunk. The percent decoding of URLs shares
 * the decoder and the string maker.
 */
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/web/web_core.h"

namespace web {

// --- UTF-8, as the Encoding standard reads and writes it

bool decodeUTF8(const uint8_t* p, size_t n, bool fatal, bool stream, std::u16string& out, size_t& pending) {
  // When the result is false, out still holds what was decoded before the bad byte, so callers
  // must drop it. A byte order mark gets no special treatment and comes out as U+FEFF.
  pending = 0;
  // This is enough for the worst case, since no sequence gives more UTF-16 units than it has
  // bytes.
  out.reserve(out.size() + n);
  size_t i = 0;
  while (i < n) {
    uint8_t b = p[i];
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    int need = 0;
    uint32_t c = 0;
    // The range allowed for the next continuation byte. Only the first one is ever narrowed: E0
    // and F0 exclude overlong forms, ED excludes surrogates, F4 excludes values past U+10FFFF.
    uint8_t lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      c = b & 0x0F;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      c = b & 0x07;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    }
    // A byte that can start no character (80 to C1, F5 to FF) arrives here with need at 0 and
    // skips the loop.
    size_t j = i + 1;
    int seen = 0;
    while (need && seen < need && j < n && p[j] >= lower && p[j] <= upper) {
      c = (c << 6) | (p[j] & 0x3F);
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++seen;
    }
    if (need && seen == need) {
      if (c >= 0x10000) {
        // U+1F600 leaves F600 here, which splits into D83D and DE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
      } else {
        out += static_cast<char16_t>(c);
      }
      i = j;
      continue;
    }
    // The bytes so far were valid and the chunk ended first: E2 82 at the end sets pending to 2.
    // Without stream the same bytes count as an error.
    if (need && j == n && stream) {
      pending = n - i;
      return true;
    }
    if (fatal) return false;
    out += u'\uFFFD';
    // The byte that broke a sequence is read again as a possible start: E2 82 41 gives one U+FFFD
    // and then the letter A.
    i = need ? j : i + 1;
  }
  return true;
}

JSValueRef makeString16(JSContextRef ctx, const std::u16string& text) {
  JSStringRef s = JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(text.data()), text.size());
  JSValueRef value = JSValueMakeString(ctx, s);
  JSStringRelease(s);
  return value;
}

namespace {

// Expects a code point up to U+10FFFF and checks nothing; encodeInto replaces lone surrogates
// before calling it. U+20AC becomes E2 82 AC.
void appendUTF8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

JSObjectRef makeBytes(JSContextRef ctx, const std::string& bytes, JSValueRef* exception) {
  JSObjectRef array = JSObjectMakeTypedArray(ctx, kJSTypedArrayTypeUint8Array, bytes.size(), exception);
  if (!array) return nullptr;
  if (!bytes.empty()) std::memcpy(JSObjectGetTypedArrayBytesPtr(ctx, array, exception), bytes.data(), bytes.size());
  return array;
}

// The bytes of a Uint8Array argument (the script side makes one of any buffer or view).
std::pair<const uint8_t*, size_t> bytesOf(JSContextRef ctx, JSValueRef value, JSValueRef* exception) {
  if (JSValueGetTypedArrayType(ctx, value, exception) != kJSTypedArrayTypeUint8Array)
    throw std::invalid_argument("a Uint8Array was expected");
  JSObjectRef array = JSValueToObject(ctx, value, exception);
  size_t length = JSObjectGetTypedArrayByteLength(ctx, array, exception);
  // The pointer is the start of the whole buffer, not of the view.
  auto* data = static_cast<const uint8_t*>(JSObjectGetTypedArrayBytesPtr(ctx, array, exception));
  // A null pointer goes with length 0, so decode yields an empty string and encodeInto writes
  // nothing.
  if (!data) return {nullptr, 0};
  return {data + JSObjectGetTypedArrayByteOffset(ctx, array, exception), length};
}

// encode(string): a Uint8Array of its UTF-8, a lone surrogate as U+FFFD.
JSValueRef encode(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                  JSValueRef* exception) {
  std::string bytes = js::toReadableString(ctx, argument(ctx, argc, argv, 0), exception);
  if (*exception) return nullptr;
  return makeBytes(ctx, bytes, exception);
}

// encodeInto(string, uint8Array): [UTF-16 units read, bytes written], whole characters only.
JSValueRef encodeInto(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                      JSValueRef* exception) {
  // Converting to a string can run script code, so it is done before the pointer into the array is
  // taken.
  JSStringRef text = JSValueToStringCopy(ctx, argument(ctx, argc, argv, 0), exception);
  if (!text) return nullptr;
  js::String owned = js::String::adopt(text);
  auto [data, room] = bytesOf(ctx, argument(ctx, argc, argv, 1), exception);
  auto* out = const_cast<uint8_t*>(data);
  const JSChar* chars = JSStringGetCharactersPtr(text);
  size_t length = JSStringGetLength(text), read = 0, written = 0;
  std::string one;
  while (read < length) {
    uint32_t c = chars[read];
    size_t units = 1;
    if (c >= 0xD800 && c <= 0xDBFF && read + 1 < length && chars[read + 1] >= 0xDC00 && chars[read + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (chars[read + 1] - 0xDC00);
      units = 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    one.clear();
    appendUTF8(one, c);
    // A character that does not fit whole ends the loop before anything of it is written or
    // counted: "a€€" into 4 bytes gives [2, 4].
    if (written + one.size() > room) break;
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the bytes of a Uint8Array, not a C string.
    std::memcpy(out + written, one.data(), one.size());
    written += one.size();
    read += units;
  }
  JSValueRef pair[] = {JSValueMakeNumber(ctx, static_cast<double>(read)),
                       JSValueMakeNumber(ctx, static_cast<double>(written))};
  return JSObjectMakeArray(ctx, 2, pair, exception);
}

// decode(uint8Array, fatal, stream): [string, bytes left over at the end], or null when `fatal` and
// the bytes are not UTF-8.
JSValueRef decode(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                  JSValueRef* exception) {
  auto [data, length] = bytesOf(ctx, argument(ctx, argc, argv, 0), exception);
  bool fatal = JSValueToBoolean(ctx, argument(ctx, argc, argv, 1));
  bool stream = JSValueToBoolean(ctx, argument(ctx, argc, argv, 2));
  std::u16string text;
  size_t pending = 0;
  if (!decodeUTF8(data, length, fatal, stream, text, pending)) return JSValueMakeNull(ctx);
  JSValueRef pair[] = {makeString16(ctx, text), JSValueMakeNumber(ctx, static_cast<double>(pending))};
  return JSObjectMakeArray(ctx, 2, pair, exception);
}

}  // namespace

const JSStaticFunction kTextFunctions[] = {
    {"encode", &guarded<encode>, kFixed},
    {"encodeInto", &guarded<encodeInto>, kFixed},
    {"decode", &guarded<decode>, kFixed},
    {nullptr, nullptr, 0},
};

}  // namespace web
