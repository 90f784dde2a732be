// URL and URLSearchParams: a group of the web globals (platform/web/web_core.h). The parser is the URL
// standard's state machine, over code points; hosts that are not plain ASCII go to the native
// domainToASCII (url.cpp), which loads the IDNA library on its first call.
"use strict";
{
  const web = this;
  const wellFormed = (text) => (String.prototype.toWellFormed ? String(text).toWellFormed() : String(text));

  // The schemes the URL standard treats apart, with their default ports.
  const specialPorts = { ftp: 21, file: null, http: 80, https: 443, ws: 80, wss: 443 };
  const isSpecialScheme = (scheme) => Object.prototype.hasOwnProperty.call(specialPorts, scheme);
  const defaultPort = (scheme) => (isSpecialScheme(scheme) ? specialPorts[scheme] : null);
  const isSpecial = (url) => isSpecialScheme(url.scheme);
  const hasOpaquePath = (url) => typeof url.path === "string";
  const includesCredentials = (url) => url.username !== "" || url.password !== "";
  const cannotHaveCredentialsOrPort = (url) => url.host === null || url.host === "" || url.scheme === "file";

  // The percent-encode sets, as tests on a code point.
  const c0Set = (c) => c < 0x20 || c > 0x7e;
  const fragmentSet = (c) => c0Set(c) || c === 0x20 || c === 0x22 || c === 0x3c || c === 0x3e || c === 0x60;
  const querySet = (c) => c0Set(c) || c === 0x20 || c === 0x22 || c === 0x23 || c === 0x3c || c === 0x3e;
  const specialQuerySet = (c) => querySet(c) || c === 0x27;
  // "^" stays as it is in a path, as browsers and node write it; userinfo escapes it.
  const pathSet = (c) => querySet(c) || c === 0x3f || c === 0x60 || c === 0x7b || c === 0x7d;
  const userinfoSet = (c) =>
    pathSet(c) || c === 0x2f || c === 0x3a || c === 0x3b || c === 0x3d || c === 0x40 || (c >= 0x5b && c <= 0x5e) || c === 0x7c;
  const hex = (byte) => "%" + (byte < 16 ? "0" : "") + byte.toString(16).toUpperCase();
  // `c`, one code point, UTF-8 percent-encoded when `set` holds it.
  function encode(c, set) {
    const cp = c.codePointAt(0);
    if (!set(cp)) return c;
    if (cp < 0x80) return hex(cp);
    if (cp < 0x800) return hex(0xc0 | (cp >> 6)) + hex(0x80 | (cp & 63));
    if (cp < 0x10000) return hex(0xe0 | (cp >> 12)) + hex(0x80 | ((cp >> 6) & 63)) + hex(0x80 | (cp & 63));
    return hex(0xf0 | (cp >> 18)) + hex(0x80 | ((cp >> 12) & 63)) + hex(0x80 | ((cp >> 6) & 63)) + hex(0x80 | (cp & 63));
  }
  const encodeAll = (text, set) => {
    let out = "";
    for (const c of text) out += encode(c, set);
    return out;
  };

  const isAlpha = (c) => c !== undefined && /^[A-Za-z]$/.test(c);
  const isDigit = (c) => c !== undefined && c >= "0" && c <= "9";
  const isHexDigit = (c) => c !== undefined && /^[0-9A-Fa-f]$/.test(c);
  const isWindowsDriveLetter = (s) => s.length === 2 && isAlpha(s[0]) && (s[1] === ":" || s[1] === "|");
  const isNormalizedWindowsDriveLetter = (s) => s.length === 2 && isAlpha(s[0]) && s[1] === ":";
  const startsWithWindowsDriveLetter = (cps, i) =>
    cps.length - i >= 2 &&
    isWindowsDriveLetter(cps[i] + cps[i + 1]) &&
    (cps.length - i === 2 || "/\\?#".includes(cps[i + 2]));
  const isSingleDot = (s) => s === "." || s.toLowerCase() === "%2e";
  const isDoubleDot = (s) => {
    s = s.toLowerCase();
    return s === ".." || s === ".%2e" || s === "%2e." || s === "%2e%2e";
  };
  function shorten(url) {
    if (url.scheme === "file" && url.path.length === 1 && isNormalizedWindowsDriveLetter(url.path[0])) return;
    url.path.pop();
  }
  // A query or fragment removed from a URL with an opaque path takes the path's trailing spaces along.
  function stripTrailingSpaces(url) {
    if (!hasOpaquePath(url) || url.fragment !== null || url.query !== null) return;
    url.path = url.path.replace(/ +$/, "");
  }

  // Hosts: IPv4 as a number, IPv6 as eight pieces, serialised; names in ASCII.
  function parseIPv4Number(text) {
    if (text === "") return null;
    let radix = 10;
    if (/^0[xX]/.test(text)) {
      text = text.slice(2);
      radix = 16;
    } else if (text.length >= 2 && text[0] === "0") {
      text = text.slice(1);
      radix = 8;
    }
    if (text === "") return 0;
    const valid = radix === 16 ? /^[0-9A-Fa-f]+$/ : radix === 10 ? /^[0-9]+$/ : /^[0-7]+$/;
    if (!valid.test(text)) return null;
    return parseInt(text, radix);
  }
  function endsInANumber(text) {
    const parts = text.split(".");
    if (parts[parts.length - 1] === "") {
      if (parts.length === 1) return false;
      parts.pop();
    }
    const last = parts[parts.length - 1];
    if (last !== "" && /^[0-9]+$/.test(last)) return true;
    return parseIPv4Number(last) !== null;
  }
  function parseIPv4(text) {
    const parts = text.split(".");
    if (parts[parts.length - 1] === "" && parts.length > 1) parts.pop();
    if (parts.length > 4) return null;
    const numbers = [];
    for (const part of parts) {
      const n = parseIPv4Number(part);
      if (n === null) return null;
      numbers.push(n);
    }
    for (let i = 0; i < numbers.length - 1; ++i) if (numbers[i] > 255) return null;
    const last = numbers[numbers.length - 1];
    if (last >= 256 ** (5 - numbers.length)) return null;
    let address = last;
    for (let i = 0; i < numbers.length - 1; ++i) address += numbers[i] * 256 ** (3 - i);
    const out = [];
    for (let i = 0; i < 4; ++i) {
      out.unshift(String(address % 256));
      address = Math.floor(address / 256);
    }
    return out.join(".");
  }
  function parseIPv6(input) {
    const cps = Array.from(input);
    const address = [0, 0, 0, 0, 0, 0, 0, 0];
    let pieceIndex = 0;
    let compress = null;
    let p = 0;
    if (cps[p] === ":") {
      if (cps[p + 1] !== ":") return null;
      p += 2;
      compress = ++pieceIndex;
    }
    while (cps[p] !== undefined) {
      if (pieceIndex === 8) return null;
      if (cps[p] === ":") {
        if (compress !== null) return null;
        ++p;
        compress = ++pieceIndex;
        continue;
      }
      let value = 0;
      let length = 0;
      while (length < 4 && isHexDigit(cps[p])) {
        value = value * 16 + parseInt(cps[p], 16);
        ++p;
        ++length;
      }
      if (cps[p] === ".") {
        if (length === 0) return null;
        p -= length;
        if (pieceIndex > 6) return null;
        let numbersSeen = 0;
        while (cps[p] !== undefined) {
          let piece = null;
          if (numbersSeen > 0) {
            if (cps[p] === "." && numbersSeen < 4) ++p;
            else return null;
          }
          if (!isDigit(cps[p])) return null;
          while (isDigit(cps[p])) {
            const number = Number(cps[p]);
            if (piece === null) piece = number;
            else if (piece === 0) return null;
            else piece = piece * 10 + number;
            if (piece > 255) return null;
            ++p;
          }
          address[pieceIndex] = address[pieceIndex] * 0x100 + piece;
          ++numbersSeen;
          if (numbersSeen === 2 || numbersSeen === 4) ++pieceIndex;
        }
        if (numbersSeen !== 4) return null;
        break;
      } else if (cps[p] === ":") {
        ++p;
        if (cps[p] === undefined) return null;
      } else if (cps[p] !== undefined) {
        return null;
      }
      address[pieceIndex++] = value;
    }
    if (compress !== null) {
      let swaps = pieceIndex - compress;
      pieceIndex = 7;
      while (pieceIndex !== 0 && swaps > 0) {
        const t = address[pieceIndex];
        address[pieceIndex] = address[compress + swaps - 1];
        address[compress + swaps - 1] = t;
        --pieceIndex;
        --swaps;
      }
    } else if (pieceIndex !== 8) {
      return null;
    }
    // The first longest run of two or more zero pieces becomes "::".
    let best = -1;
    let bestLength = 1;
    for (let i = 0; i < 8; ) {
      let j = i;
      while (j < 8 && address[j] === 0) ++j;
      if (j - i > bestLength) {
        best = i;
        bestLength = j - i;
      }
      i = j > i ? j : i + 1;
    }
    let out = "[";
    for (let i = 0; i < 8; ++i) {
      if (i === best) {
        out += i === 0 ? "::" : ":";
        i += bestLength - 1;
        continue;
      }
      out += address[i].toString(16) + (i < 7 ? ":" : "");
    }
    return out + "]";
  }
  const forbiddenHost = /[\u0000\t\n\r #/:<>?@[\\\]^|]/;
  const forbiddenDomain = /[\u0000-\u001f #%/:<>?@[\\\]^|\u007f]/;
  function domainToASCII(domain) {
    // An ASCII name with no Punycode label maps to itself in lower case; the rest takes the IDNA library.
    const plain = (name) => /^[\u0000-\u007f]*$/.test(name) && !/(^|\.)xn--/i.test(name);
    if (plain(domain)) return domain === "" ? null : domain.toLowerCase();
    let result = web.domainToASCII(domain);
    // libidn2 holds names to DNS's lengths and hyphen rules, which URLs leave out: then each label alone.
    if (result === -205 || result === -206 || result === -301 || result === -302 || result === -304) {
      // libidn2 also refuses the symbols and punctuation that IDNA 2008 leaves out and UTS #46 keeps
      // (U+2603, U+2020): a label of nothing else is mapped as IDNA 2003 maps it, which keeps them.
      const symbolic = (label) => /^[\u0000-\u007f\p{P}\p{S}]*$/u.test(label);
      const one = (label) => {
        const mapped = web.domainToASCII(label);
        if (symbolic(label) && (mapped === -304 || mapped === -301 || mapped === -302)) return web.nameToASCII(label);
        return mapped;
      };
      const labels = domain.split(/[.\u3002\uff0e\uff61]/).map((label) => (plain(label) ? label.toLowerCase() : one(label)));
      result = labels.every((label) => typeof label === "string") ? labels.join(".") : null;
    }
    return typeof result !== "string" || result === "" ? null : result;
  }
  function parseHost(input, opaque) {
    if (input.startsWith("[")) return input.endsWith("]") ? parseIPv6(input.slice(1, -1)) : null;
    if (opaque) return forbiddenHost.test(input) ? null : encodeAll(input, c0Set);
    const domain = /%/.test(input) ? web.percentDecode(input) : input;
    const ascii = domainToASCII(domain);
    if (ascii === null || forbiddenDomain.test(ascii)) return null;
    return endsInANumber(ascii) ? parseIPv4(ascii) : ascii;
  }

  // The states of the basic URL parser.
  const SCHEME_START = 1, SCHEME = 2, NO_SCHEME = 3, SPECIAL_RELATIVE_OR_AUTHORITY = 4, PATH_OR_AUTHORITY = 5;
  const RELATIVE = 6, RELATIVE_SLASH = 7, SPECIAL_AUTHORITY_SLASHES = 8, SPECIAL_AUTHORITY_IGNORE_SLASHES = 9;
  const AUTHORITY = 10, HOST = 11, HOSTNAME = 12, PORT = 13, FILE = 14, FILE_SLASH = 15, FILE_HOST = 16;
  const PATH_START = 17, PATH = 18, OPAQUE_PATH = 19, QUERY = 20, FRAGMENT = 21;

  const newRecord = () => ({ scheme: "", username: "", password: "", host: null, port: null, path: [], query: null, fragment: null });

  // The basic URL parser: the record of `input` against `base` (a record or null), or null when it is
  // no URL. With a state override it changes `url` in place, as the setters do.
  function basicParse(input, base, url, override) {
    if (!url) {
      url = newRecord();
      input = input.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, "");
    }
    input = input.replace(/[\t\n\r]/g, "");
    const cps = Array.from(input);
    let state = override || SCHEME_START;
    let buffer = "";
    let atSignSeen = false;
    let insideBrackets = false;
    let passwordTokenSeen = false;
    for (let p = 0; ; ++p) {
      const c = cps[p];
      const eof = c === undefined;
      switch (state) {
        case SCHEME_START:
          if (isAlpha(c)) {
            buffer += c.toLowerCase();
            state = SCHEME;
          } else if (!override) {
            state = NO_SCHEME;
            --p;
          } else {
            return null;
          }
          break;
        case SCHEME:
          if (c !== undefined && /^[A-Za-z0-9+.-]$/.test(c)) {
            buffer += c.toLowerCase();
          } else if (c === ":") {
            if (override) {
              if (isSpecial(url) !== isSpecialScheme(buffer)) return url;
              if ((includesCredentials(url) || url.port !== null) && buffer === "file") return url;
              if (url.scheme === "file" && url.host === "") return url;
            }
            url.scheme = buffer;
            if (override) {
              if (url.port === defaultPort(url.scheme)) url.port = null;
              return url;
            }
            buffer = "";
            if (url.scheme === "file") {
              state = FILE;
            } else if (isSpecial(url) && base && base.scheme === url.scheme) {
              state = SPECIAL_RELATIVE_OR_AUTHORITY;
            } else if (isSpecial(url)) {
              state = SPECIAL_AUTHORITY_SLASHES;
            } else if (cps[p + 1] === "/") {
              state = PATH_OR_AUTHORITY;
              ++p;
            } else {
              url.path = "";
              state = OPAQUE_PATH;
            }
          } else if (!override) {
            buffer = "";
            state = NO_SCHEME;
            p = -1;
          } else {
            return null;
          }
          break;
        case NO_SCHEME:
          if (!base || (hasOpaquePath(base) && c !== "#")) return null;
          if (hasOpaquePath(base)) {
            url.scheme = base.scheme;
            url.path = base.path;
            url.query = base.query;
            url.fragment = "";
            state = FRAGMENT;
          } else {
            state = base.scheme !== "file" ? RELATIVE : FILE;
            --p;
          }
          break;
        case SPECIAL_RELATIVE_OR_AUTHORITY:
          if (c === "/" && cps[p + 1] === "/") {
            state = SPECIAL_AUTHORITY_IGNORE_SLASHES;
            ++p;
          } else {
            state = RELATIVE;
            --p;
          }
          break;
        case PATH_OR_AUTHORITY:
          if (c === "/") {
            state = AUTHORITY;
          } else {
            state = PATH;
            --p;
          }
          break;
        case RELATIVE:
          url.scheme = base.scheme;
          if (c === "/" || (isSpecial(url) && c === "\\")) {
            state = RELATIVE_SLASH;
          } else {
            url.username = base.username;
            url.password = base.password;
            url.host = base.host;
            url.port = base.port;
            url.path = base.path.slice();
            url.query = base.query;
            if (c === "?") {
              url.query = "";
              state = QUERY;
            } else if (c === "#") {
              url.fragment = "";
              state = FRAGMENT;
            } else if (!eof) {
              url.query = null;
              shorten(url);
              state = PATH;
              --p;
            }
          }
          break;
        case RELATIVE_SLASH:
          if (isSpecial(url) && (c === "/" || c === "\\")) {
            state = SPECIAL_AUTHORITY_IGNORE_SLASHES;
          } else if (c === "/") {
            state = AUTHORITY;
          } else {
            url.username = base.username;
            url.password = base.password;
            url.host = base.host;
            url.port = base.port;
            state = PATH;
            --p;
          }
          break;
        case SPECIAL_AUTHORITY_SLASHES:
          state = SPECIAL_AUTHORITY_IGNORE_SLASHES;
          if (c === "/" && cps[p + 1] === "/") ++p;
          else --p;
          break;
        case SPECIAL_AUTHORITY_IGNORE_SLASHES:
          if (c !== "/" && c !== "\\") {
            state = AUTHORITY;
            --p;
          }
          break;
        case AUTHORITY:
          if (c === "@") {
            if (atSignSeen) buffer = "%40" + buffer;
            atSignSeen = true;
            for (const b of buffer) {
              if (b === ":" && !passwordTokenSeen) {
                passwordTokenSeen = true;
                continue;
              }
              if (passwordTokenSeen) url.password += encode(b, userinfoSet);
              else url.username += encode(b, userinfoSet);
            }
            buffer = "";
          } else if (eof || c === "/" || c === "?" || c === "#" || (isSpecial(url) && c === "\\")) {
            if (atSignSeen && buffer === "") return null;
            p -= Array.from(buffer).length + 1;
            buffer = "";
            state = HOST;
          } else {
            buffer += c;
          }
          break;
        case HOST:
        case HOSTNAME:
          if (override && url.scheme === "file") {
            --p;
            state = FILE_HOST;
          } else if (c === ":" && !insideBrackets) {
            if (buffer === "") return null;
            if (override === HOSTNAME) return null;
            const host = parseHost(buffer, !isSpecial(url));
            if (host === null) return null;
            url.host = host;
            buffer = "";
            state = PORT;
          } else if (eof || c === "/" || c === "?" || c === "#" || (isSpecial(url) && c === "\\")) {
            --p;
            if (isSpecial(url) && buffer === "") return null;
            if (override && buffer === "" && (includesCredentials(url) || url.port !== null)) return null;
            const host = parseHost(buffer, !isSpecial(url));
            if (host === null) return null;
            url.host = host;
            buffer = "";
            state = PATH_START;
            if (override) return url;
          } else {
            if (c === "[") insideBrackets = true;
            if (c === "]") insideBrackets = false;
            buffer += c;
          }
          break;
        case PORT:
          if (isDigit(c)) {
            buffer += c;
          } else if (eof || c === "/" || c === "?" || c === "#" || (isSpecial(url) && c === "\\") || override) {
            if (buffer !== "") {
              const port = Number(buffer);
              if (port > 65535) return null;
              url.port = port === defaultPort(url.scheme) ? null : port;
              buffer = "";
              if (override) return url;
            }
            if (override) return null;
            state = PATH_START;
            --p;
          } else {
            return null;
          }
          break;
        case FILE:
          url.scheme = "file";
          url.host = "";
          if (c === "/" || c === "\\") {
            state = FILE_SLASH;
          } else if (base && base.scheme === "file") {
            url.host = base.host;
            url.path = base.path.slice();
            url.query = base.query;
            if (c === "?") {
              url.query = "";
              state = QUERY;
            } else if (c === "#") {
              url.fragment = "";
              state = FRAGMENT;
            } else if (!eof) {
              url.query = null;
              if (!startsWithWindowsDriveLetter(cps, p)) shorten(url);
              else url.path = [];
              state = PATH;
              --p;
            }
          } else {
            state = PATH;
            --p;
          }
          break;
        case FILE_SLASH:
          if (c === "/" || c === "\\") {
            state = FILE_HOST;
          } else {
            if (base && base.scheme === "file") {
              url.host = base.host;
              if (!startsWithWindowsDriveLetter(cps, p) && base.path.length > 0 && isNormalizedWindowsDriveLetter(base.path[0]))
                url.path.push(base.path[0]);
            }
            state = PATH;
            --p;
          }
          break;
        case FILE_HOST:
          if (eof || c === "/" || c === "\\" || c === "?" || c === "#") {
            --p;
            if (!override && isWindowsDriveLetter(buffer)) {
              state = PATH;
            } else if (buffer === "") {
              url.host = "";
              if (override) return url;
              state = PATH_START;
            } else {
              let host = parseHost(buffer, !isSpecial(url));
              if (host === null) return null;
              if (host === "localhost") host = "";
              url.host = host;
              if (override) return url;
              buffer = "";
              state = PATH_START;
            }
          } else {
            buffer += c;
          }
          break;
        case PATH_START:
          if (isSpecial(url)) {
            state = PATH;
            if (c !== "/" && c !== "\\") --p;
          } else if (!override && c === "?") {
            url.query = "";
            state = QUERY;
          } else if (!override && c === "#") {
            url.fragment = "";
            state = FRAGMENT;
          } else if (!eof) {
            state = PATH;
            if (c !== "/") --p;
          } else if (override && url.host === null) {
            url.path.push("");
          }
          break;
        case PATH:
          if (eof || c === "/" || (isSpecial(url) && c === "\\") || (!override && (c === "?" || c === "#"))) {
            const slash = c === "/" || (isSpecial(url) && c === "\\");
            if (isDoubleDot(buffer)) {
              shorten(url);
              if (!slash) url.path.push("");
            } else if (isSingleDot(buffer) && !slash) {
              url.path.push("");
            } else if (!isSingleDot(buffer)) {
              if (url.scheme === "file" && url.path.length === 0 && isWindowsDriveLetter(buffer))
                buffer = buffer[0] + ":";
              url.path.push(buffer);
            }
            buffer = "";
            if (c === "?") {
              url.query = "";
              state = QUERY;
            }
            if (c === "#") {
              url.fragment = "";
              state = FRAGMENT;
            }
          } else {
            buffer += encode(c, pathSet);
          }
          break;
        case OPAQUE_PATH:
          if (c === "?") {
            url.query = "";
            state = QUERY;
          } else if (c === "#") {
            url.fragment = "";
            state = FRAGMENT;
          } else if (!eof) {
            url.path += encode(c, c0Set);
          }
          break;
        case QUERY:
          if ((!override && c === "#") || eof) {
            url.query += encodeAll(buffer, isSpecial(url) ? specialQuerySet : querySet);
            buffer = "";
            if (c === "#") {
              url.fragment = "";
              state = FRAGMENT;
            }
          } else {
            buffer += c;
          }
          break;
        case FRAGMENT:
          if (!eof) url.fragment += encode(c, fragmentSet);
          break;
      }
      if (p >= cps.length) break;
    }
    return url;
  }
  const parse = (input, base) => basicParse(wellFormed(input), base, null, 0);

  const serializePath = (url) => (hasOpaquePath(url) ? url.path : url.path.map((s) => "/" + s).join(""));
  function serialize(url, withFragment = true) {
    let out = url.scheme + ":";
    if (url.host !== null) {
      out += "//";
      if (includesCredentials(url)) out += url.username + (url.password !== "" ? ":" + url.password : "") + "@";
      out += url.host + (url.port !== null ? ":" + url.port : "");
    } else if (!hasOpaquePath(url) && url.path.length > 1 && url.path[0] === "") {
      out += "/.";
    }
    out += serializePath(url);
    if (url.query !== null) out += "?" + url.query;
    if (withFragment && url.fragment !== null) out += "#" + url.fragment;
    return out;
  }
  function origin(url) {
    if (url.scheme === "blob") {
      const inner = parse(serializePath(url), null);
      return inner && (inner.scheme === "http" || inner.scheme === "https") ? origin(inner) : "null";
    }
    if (!isSpecial(url) || url.scheme === "file") return "null";
    return url.scheme + "://" + url.host + (url.port !== null ? ":" + url.port : "");
  }

  const decodeForm = (text) => (/[%+]/.test(text) ? web.percentDecode(text.replace(/\+/g, " ")) : text);
  function parseQuery(query) {
    const list = [];
    for (const piece of wellFormed(query).split("&")) {
      if (piece === "") continue;
      const at = piece.indexOf("=");
      list.push(at < 0 ? [decodeForm(piece), ""] : [decodeForm(piece.slice(0, at)), decodeForm(piece.slice(at + 1))]);
    }
    return list;
  }

  let attachParams, setQuery;
  class URLSearchParams {
    #list = [];
    #url = null;
    constructor(init = "") {
      if (init instanceof URLSearchParams) {
        this.#list = init.#list.map(([name, value]) => [name, value]);
      } else if ((typeof init === "object" && init !== null) || typeof init === "function") {
        if (typeof init[Symbol.iterator] === "function") {
          for (const pair of init) {
            if (typeof pair !== "object" || pair === null || typeof pair[Symbol.iterator] !== "function")
              throw new TypeError("Each query pair must be an iterable [name, value] tuple");
            const entry = [...pair];
            if (entry.length !== 2) throw new TypeError("Each query pair must be an iterable [name, value] tuple");
            this.#list.push([wellFormed(entry[0]), wellFormed(entry[1])]);
          }
        } else {
          for (const key of Object.keys(init)) this.#list.push([wellFormed(key), wellFormed(init[key])]);
        }
      } else {
        const text = String(init);
        this.#list = parseQuery(text.startsWith("?") ? text.slice(1) : text);
      }
    }
    #update() {
      if (this.#url === null) return;
      const query = this.toString();
      setQuery(this.#url, query === "" ? null : query);
    }
    get size() {
      return this.#list.length;
    }
    append(name, value) {
      this.#list.push([wellFormed(name), wellFormed(value)]);
      this.#update();
    }
    delete(name, value) {
      name = wellFormed(name);
      value = value === undefined ? undefined : wellFormed(value);
      this.#list = this.#list.filter(([n, v]) => n !== name || (value !== undefined && v !== value));
      this.#update();
    }
    get(name) {
      name = wellFormed(name);
      const found = this.#list.find(([n]) => n === name);
      return found ? found[1] : null;
    }
    getAll(name) {
      name = wellFormed(name);
      return this.#list.filter(([n]) => n === name).map(([, v]) => v);
    }
    has(name, value) {
      name = wellFormed(name);
      value = value === undefined ? undefined : wellFormed(value);
      return this.#list.some(([n, v]) => n === name && (value === undefined || v === value));
    }
    set(name, value) {
      name = wellFormed(name);
      value = wellFormed(value);
      const index = this.#list.findIndex(([n]) => n === name);
      if (index < 0) this.#list.push([name, value]);
      else
        this.#list = this.#list
          .filter(([n], i) => i <= index || n !== name)
          .map((e, i) => (i === index ? [name, value] : e));
      this.#update();
    }
    sort() {
      this.#list.sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
      this.#update();
    }
    forEach(callback, thisArg) {
      if (typeof callback !== "function") throw new TypeError('The "callback" argument must be of type function');
      for (let i = 0; i < this.#list.length; ++i) callback.call(thisArg, this.#list[i][1], this.#list[i][0], this);
    }
    *entries() {
      for (let i = 0; i < this.#list.length; ++i) yield [this.#list[i][0], this.#list[i][1]];
    }
    *keys() {
      for (let i = 0; i < this.#list.length; ++i) yield this.#list[i][0];
    }
    *values() {
      for (let i = 0; i < this.#list.length; ++i) yield this.#list[i][1];
    }
    [Symbol.iterator]() {
      return this.entries();
    }
    toString() {
      return this.#list.map(([name, value]) => web.formEncode(name) + "=" + web.formEncode(value)).join("&");
    }
    get [Symbol.toStringTag]() {
      return "URLSearchParams";
    }
    static {
      attachParams = (params, url, query) => {
        params.#url = url;
        params.#list = query === null ? [] : parseQuery(query);
      };
    }
  }

  const invalidURL = () => new TypeError("Invalid URL");
  // The record of `url` against `base` as the constructor takes them; null when either is no URL.
  function parseWithBase(url, base) {
    let baseRecord = null;
    if (base !== undefined) {
      baseRecord = parse(base, null);
      if (baseRecord === null) return null;
    }
    return parse(url, baseRecord);
  }

  class URL {
    #url;
    #params = null;
    constructor(url, base) {
      if (arguments.length === 0) throw new TypeError('The "url" argument must be specified');
      const record = parseWithBase(url, base);
      if (record === null) throw invalidURL();
      this.#url = record;
    }
    static canParse(url, base) {
      return parseWithBase(url, base) !== null;
    }
    static parse(url, base) {
      try {
        return new URL(url, base);
      } catch (_) {
        return null;
      }
    }
    #queryChanged() {
      if (this.#params !== null) attachParams(this.#params, this, this.#url.query);
    }
    get href() {
      return serialize(this.#url);
    }
    set href(value) {
      const record = parse(value, null);
      if (record === null) throw invalidURL();
      this.#url = record;
      this.#queryChanged();
    }
    get origin() {
      return origin(this.#url);
    }
    get protocol() {
      return this.#url.scheme + ":";
    }
    set protocol(value) {
      basicParse(wellFormed(value) + ":", null, this.#url, SCHEME_START);
    }
    get username() {
      return this.#url.username;
    }
    set username(value) {
      if (!cannotHaveCredentialsOrPort(this.#url)) this.#url.username = encodeAll(wellFormed(value), userinfoSet);
    }
    get password() {
      return this.#url.password;
    }
    set password(value) {
      if (!cannotHaveCredentialsOrPort(this.#url)) this.#url.password = encodeAll(wellFormed(value), userinfoSet);
    }
    get host() {
      const url = this.#url;
      return url.host === null ? "" : url.host + (url.port !== null ? ":" + url.port : "");
    }
    #change(value, state) {
      basicParse(wellFormed(value), null, this.#url, state);
    }
    set host(value) {
      if (!hasOpaquePath(this.#url)) this.#change(value, HOST);
    }
    get hostname() {
      return this.#url.host ?? "";
    }
    set hostname(value) {
      if (!hasOpaquePath(this.#url)) this.#change(value, HOSTNAME);
    }
    get port() {
      return this.#url.port === null ? "" : String(this.#url.port);
    }
    set port(value) {
      if (cannotHaveCredentialsOrPort(this.#url)) return;
      if (wellFormed(value) === "") this.#url.port = null;
      else this.#change(value, PORT);
    }
    get pathname() {
      return serializePath(this.#url);
    }
    set pathname(value) {
      if (hasOpaquePath(this.#url)) return;
      this.#url.path = [];
      this.#change(value, PATH_START);
    }
    get search() {
      const query = this.#url.query;
      return query === null || query === "" ? "" : "?" + query;
    }
    set search(value) {
      let text = wellFormed(value);
      if (text === "") {
        this.#url.query = null;
        stripTrailingSpaces(this.#url);
      } else {
        if (text.startsWith("?")) text = text.slice(1);
        this.#url.query = "";
        basicParse(text, null, this.#url, QUERY);
      }
      this.#queryChanged();
    }
    get searchParams() {
      if (this.#params === null) {
        this.#params = new URLSearchParams();
        attachParams(this.#params, this, this.#url.query);
      }
      return this.#params;
    }
    get hash() {
      const fragment = this.#url.fragment;
      return fragment === null || fragment === "" ? "" : "#" + fragment;
    }
    set hash(value) {
      let text = wellFormed(value);
      if (text === "") {
        this.#url.fragment = null;
        stripTrailingSpaces(this.#url);
        return;
      }
      if (text.startsWith("#")) text = text.slice(1);
      this.#url.fragment = "";
      basicParse(text, null, this.#url, FRAGMENT);
    }
    toString() {
      return this.href;
    }
    toJSON() {
      return this.href;
    }
    get [Symbol.toStringTag]() {
      return "URL";
    }
    static {
      setQuery = (url, query) => {
        url.#url.query = query;
        if (query === null) stripTrailingSpaces(url.#url);
      };
    }
  }
  ({ URL, URLSearchParams });
}
