// The web globals that bundles expect, in groups (see web_globals.h). A group is the section from
// its line "//# group NAME..." to the next: a script of its own, evaluated on the first read of one
// of its names with `this` as `web`, the native functions, and whose value is an object of them.
// web.use(name) gives the global `name` of another group, evaluating that group first if nothing
// has yet; web.made(name) gives it only when its group has been evaluated, undefined before.

//# group DOMException
"use strict";
{
  const domCodes = {
    IndexSizeError: 1,
    HierarchyRequestError: 3,
    WrongDocumentError: 4,
    InvalidCharacterError: 5,
    NoModificationAllowedError: 7,
    NotFoundError: 8,
    NotSupportedError: 9,
    InvalidStateError: 11,
    SyntaxError: 12,
    InvalidModificationError: 13,
    NamespaceError: 14,
    InvalidAccessError: 15,
    TypeMismatchError: 17,
    SecurityError: 18,
    NetworkError: 19,
    AbortError: 20,
    URLMismatchError: 21,
    QuotaExceededError: 22,
    TimeoutError: 23,
    InvalidNodeTypeError: 24,
    DataCloneError: 25,
  };
  class DOMException extends Error {
    #name;
    constructor(message = "", options = "Error") {
      super(String(message));
      let name = options;
      if (options !== null && typeof options === "object") {
        name = "name" in options ? options.name : "Error";
        if ("cause" in options)
          Object.defineProperty(this, "cause", { value: options.cause, writable: true, configurable: true });
      }
      this.#name = String(name);
    }
    get name() {
      return this.#name;
    }
    get code() {
      return domCodes[this.#name] ?? 0;
    }
  }
  ({ DOMException });
}

//# group Event EventTarget AbortController AbortSignal
"use strict";
{
  const web = this;
  const report = (where, error) => web.report(where, error);
  const timers = { setTimeout: globalThis.setTimeout };
  const domException = (message, name) => new (web.use("DOMException"))(message, name);

  let setEventTarget;
  class Event {
    #type;
    #bubbles;
    #cancelable;
    #canceled = false;
    #stopped = false;
    #target = null;
    #current = null;
    #timeStamp = web.now();
    constructor(type, init) {
      if (arguments.length === 0) throw new TypeError('The "type" argument must be specified');
      this.#type = String(type);
      this.#bubbles = Boolean(init && init.bubbles);
      this.#cancelable = Boolean(init && init.cancelable);
    }
    get type() {
      return this.#type;
    }
    get bubbles() {
      return this.#bubbles;
    }
    get cancelable() {
      return this.#cancelable;
    }
    get composed() {
      return false;
    }
    get defaultPrevented() {
      return this.#canceled;
    }
    get returnValue() {
      return !this.#canceled;
    }
    get target() {
      return this.#target;
    }
    get currentTarget() {
      return this.#current;
    }
    get srcElement() {
      return this.#target;
    }
    get eventPhase() {
      return this.#current ? 2 : 0;
    }
    get isTrusted() {
      return false;
    }
    get timeStamp() {
      return this.#timeStamp;
    }
    preventDefault() {
      if (this.#cancelable) this.#canceled = true;
    }
    stopPropagation() {}
    stopImmediatePropagation() {
      this.#stopped = true;
    }
    composedPath() {
      return this.#current ? [this.#current] : [];
    }
    static {
      // (event, target, current) for a dispatch; returns whether a listener stopped it.
      setEventTarget = (event, target, current) => {
        event.#target = target;
        event.#current = current;
        return event.#stopped;
      };
    }
  }
  Object.assign(Event, { NONE: 0, CAPTURING_PHASE: 1, AT_TARGET: 2, BUBBLING_PHASE: 3 });

  const flag = (options, name) => (typeof options === "boolean" ? name === "capture" && options : Boolean(options && options[name]));
  class EventTarget {
    #listeners = new Map();  // type -> [{ callback, capture, once, removed }]
    #dispatching = false;
    addEventListener(type, callback, options) {
      if (callback === null || callback === undefined) return;
      if (typeof callback !== "function" && typeof callback !== "object")
        throw new TypeError('The "listener" argument must be a function or an object');
      type = String(type);
      const capture = flag(options, "capture");
      const signal = options && typeof options === "object" ? options.signal : undefined;
      if (signal !== undefined && signal.aborted) return;
      if (!this.#listeners.has(type)) this.#listeners.set(type, []);
      const entries = this.#listeners.get(type);
      if (entries.some((e) => e.callback === callback && e.capture === capture)) return;
      entries.push({ callback, capture, once: flag(options, "once"), removed: false });
      if (signal !== undefined) signal.addEventListener("abort", () => this.removeEventListener(type, callback, { capture }));
    }
    removeEventListener(type, callback, options) {
      const entries = this.#listeners.get(String(type));
      if (entries === undefined) return;
      const capture = flag(options, "capture");
      const index = entries.findIndex((e) => e.callback === callback && e.capture === capture);
      if (index < 0) return;
      entries[index].removed = true;
      entries.splice(index, 1);
    }
    dispatchEvent(event) {
      if (!(event instanceof Event)) throw new TypeError('The "event" argument must be an instance of Event');
      if (this.#dispatching) throw domException("The event is already being dispatched", "InvalidStateError");
      this.#dispatching = true;
      setEventTarget(event, this, this);
      try {
        for (const entry of [...(this.#listeners.get(event.type) || [])]) {
          if (entry.removed) continue;
          if (entry.once) this.removeEventListener(event.type, entry.callback, { capture: entry.capture });
          try {
            if (typeof entry.callback === "function") entry.callback.call(this, event);
            else if (typeof entry.callback.handleEvent === "function") entry.callback.handleEvent(event);
          } catch (error) {
            report("an event listener", error);
          }
          if (setEventTarget(event, this, this)) break;
        }
      } finally {
        setEventTarget(event, this, null);
        this.#dispatching = false;
      }
      return !event.defaultPrevented;
    }
  }

  // AbortController and AbortSignal

  const constructing = Symbol("AbortSignal");
  let abortSignal;
  class AbortSignal extends EventTarget {
    #aborted = false;
    #reason = undefined;
    #onabort = null;
    #dependents = [];
    constructor(key) {
      if (key !== constructing) throw new TypeError("Illegal constructor");
      super();
    }
    get aborted() {
      return this.#aborted;
    }
    get reason() {
      return this.#reason;
    }
    throwIfAborted() {
      if (this.#aborted) throw this.#reason;
    }
    get onabort() {
      return this.#onabort;
    }
    set onabort(handler) {
      const first = this.#onabort === null;
      this.#onabort = typeof handler === "function" || (handler && typeof handler === "object") ? handler : null;
      if (first && this.#onabort !== null)
        this.addEventListener("abort", (event) => {
          const current = this.#onabort;
          if (typeof current === "function") current.call(this, event);
        });
    }
    #abort(reason) {
      if (this.#aborted) return;
      this.#aborted = true;
      this.#reason = reason === undefined ? domException("This operation was aborted", "AbortError") : reason;
      const dependents = this.#dependents;
      this.#dependents = [];
      this.dispatchEvent(new Event("abort"));
      for (const dependent of dependents) dependent.#abort(this.#reason);
    }
    static abort(reason) {
      const signal = new AbortSignal(constructing);
      signal.#abort(reason);
      return signal;
    }
    static timeout(milliseconds) {
      const delay = Number(milliseconds);
      if (!Number.isFinite(delay) || delay < 0)
        throw new TypeError('The "delay" argument must be a finite number that is not negative');
      const signal = new AbortSignal(constructing);
      timers.setTimeout(() => signal.#abort(domException("The operation was aborted due to timeout", "TimeoutError")), delay);
      return signal;
    }
    static any(signals) {
      const signal = new AbortSignal(constructing);
      for (const source of signals) {
        if (!(source instanceof AbortSignal)) throw new TypeError("AbortSignal.any takes AbortSignals");
        if (source.#aborted) {
          signal.#abort(source.#reason);
          break;
        }
        source.#dependents.push(signal);
      }
      return signal;
    }
    static {
      abortSignal = (signal, reason) => signal.#abort(reason);
    }
  }
  class AbortController {
    #signal = new AbortSignal(constructing);
    get signal() {
      return this.#signal;
    }
    abort(reason) {
      abortSignal(this.#signal, reason);
    }
  }
  ({ Event, EventTarget, AbortController, AbortSignal });
}

//# group TextEncoder TextDecoder
"use strict";
{
  const web = this;

  class TextEncoder {
    get encoding() {
      return "utf-8";
    }
    encode(input = "") {
      return web.encode(String(input));
    }
    encodeInto(source, destination) {
      if (!(destination instanceof Uint8Array)) throw new TypeError('The "dest" argument must be an instance of Uint8Array');
      const [read, written] = web.encodeInto(String(source), destination);
      return { read, written };
    }
  }

  const utf8Labels = new Set(["unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"]);
  function bytesOf(input) {
    if (input === undefined) return new Uint8Array(0);
    if (input instanceof ArrayBuffer || (typeof SharedArrayBuffer === "function" && input instanceof SharedArrayBuffer))
      return new Uint8Array(input);
    if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
    throw new TypeError('The "input" argument must be an instance of ArrayBuffer or ArrayBufferView');
  }
  class TextDecoder {
    #fatal;
    #ignoreBOM;
    #pending = null;
    #started = false;
    constructor(label = "utf-8", options) {
      const name = String(label).replace(/^[\t\n\f\r ]+|[\t\n\f\r ]+$/g, "").toLowerCase();
      if (!utf8Labels.has(name)) throw new RangeError(`The "${label}" encoding is not supported`);
      this.#fatal = Boolean(options && options.fatal);
      this.#ignoreBOM = Boolean(options && options.ignoreBOM);
    }
    get encoding() {
      return "utf-8";
    }
    get fatal() {
      return this.#fatal;
    }
    get ignoreBOM() {
      return this.#ignoreBOM;
    }
    decode(input, options) {
      let bytes = bytesOf(input);
      const stream = Boolean(options && options.stream);
      if (this.#pending !== null) {
        const joined = new Uint8Array(this.#pending.length + bytes.length);
        joined.set(this.#pending);
        joined.set(bytes, this.#pending.length);
        bytes = joined;
      }
      const decoded = web.decode(bytes, this.#fatal, stream);
      if (decoded === null) {
        this.#pending = null;
        this.#started = false;
        throw new TypeError("The encoded data was not valid for encoding utf-8");
      }
      let [text, pending] = decoded;
      this.#pending = pending ? bytes.slice(bytes.length - pending) : null;
      if (!this.#started && text.length > 0) {
        this.#started = true;
        if (!this.#ignoreBOM && text.charCodeAt(0) === 0xfeff) text = text.slice(1);
      }
      if (!stream) {
        this.#pending = null;
        this.#started = false;
      }
      return text;
    }
  }
  ({ TextEncoder, TextDecoder });
}

//# group atob btoa
"use strict";
{
  const web = this;
  const domException = (message, name) => new (web.use("DOMException"))(message, name);

  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  function btoa(data) {
    if (arguments.length === 0) throw new TypeError('The "data" argument must be specified');
    const text = String(data);
    let out = "";
    for (let i = 0; i < text.length; i += 3) {
      const a = text.charCodeAt(i);
      const b = i + 1 < text.length ? text.charCodeAt(i + 1) : 0;
      const c = i + 2 < text.length ? text.charCodeAt(i + 2) : 0;
      if (a > 0xff || b > 0xff || c > 0xff) throw domException("Invalid character", "InvalidCharacterError");
      const bits = (a << 16) | (b << 8) | c;
      out += alphabet[bits >> 18] + alphabet[(bits >> 12) & 63];
      out += i + 1 < text.length ? alphabet[(bits >> 6) & 63] : "=";
      out += i + 2 < text.length ? alphabet[bits & 63] : "=";
    }
    return out;
  }
  function atob(data) {
    if (arguments.length === 0) throw new TypeError('The "data" argument must be specified');
    let text = String(data).replace(/[\t\n\f\r ]+/g, "");
    if (text.length % 4 === 0) text = text.replace(/==?$/, "");
    if (text.length % 4 === 1 || /[^A-Za-z0-9+/]/.test(text))
      throw domException("The string to be decoded is not correctly encoded.", "InvalidCharacterError");
    const codes = [];
    let out = "";
    let bits = 0;
    let count = 0;
    for (let i = 0; i < text.length; ++i) {
      bits = (bits << 6) | alphabet.indexOf(text[i]);
      count += 6;
      if (count >= 8) {
        count -= 8;
        codes.push((bits >> count) & 0xff);
        if (codes.length === 8192) {
          out += String.fromCharCode.apply(null, codes);
          codes.length = 0;
        }
      }
    }
    return out + String.fromCharCode.apply(null, codes);
  }
  ({ atob, btoa });
}

//# group structuredClone
"use strict";
{
  const web = this;
  const domException = (message, name) => new (web.use("DOMException"))(message, name);
  const dataCloneError = (what) => domException(`${what} could not be cloned.`, "DataCloneError");

  const errorTypes = { Error, EvalError, RangeError, ReferenceError, SyntaxError, TypeError, URIError };
  const uncloneable = [Promise, WeakMap, WeakSet, typeof WeakRef === "function" ? WeakRef : Promise];
  // The objects of the web classes; there is none before its class is made.
  const isWebObject = (v) =>
    ["DOMException", "EventTarget", "Event"].some((name) => {
      const type = web.made(name);
      return type !== undefined && v instanceof type;
    });
  function structuredClone(value, options) {
    if (arguments.length === 0) throw new TypeError('The "value" argument must be specified');
    const memory = new Map();
    const transfer = options && options.transfer ? [...options.transfer] : [];
    for (const buffer of transfer) {
      if (!(buffer instanceof ArrayBuffer)) throw dataCloneError(String(buffer));
      if (memory.has(buffer)) throw domException("An ArrayBuffer is transferred twice.", "DataCloneError");
      memory.set(buffer, null);
    }
    for (const buffer of transfer) memory.set(buffer, buffer.transfer());
    return clone(value);

    function clone(v) {
      if (typeof v === "symbol") throw dataCloneError(String(v));
      if (typeof v === "function") throw dataCloneError(String(v));
      if (typeof v !== "object" || v === null) return v;
      if (memory.has(v)) return memory.get(v);
      let out;
      if (Array.isArray(v)) {
        out = new Array(v.length);
      } else if (v instanceof Date) {
        out = new Date(v.getTime());
      } else if (v instanceof RegExp) {
        out = new RegExp(v.source, v.flags);
      } else if (v instanceof ArrayBuffer) {
        out = v.slice(0);
      } else if (ArrayBuffer.isView(v)) {
        const buffer = clone(v.buffer);
        out = v instanceof DataView ? new DataView(buffer, v.byteOffset, v.byteLength)
                                   : new globalThis[v[Symbol.toStringTag]](buffer, v.byteOffset, v.length);
        memory.set(v, out);
        return out;
      } else if (v instanceof Map) {
        out = new Map();
        memory.set(v, out);
        for (const [key, entry] of v) out.set(clone(key), clone(entry));
        return out;
      } else if (v instanceof Set) {
        out = new Set();
        memory.set(v, out);
        for (const entry of v) out.add(clone(entry));
        return out;
      } else if (v instanceof Error) {
        const type = Object.prototype.hasOwnProperty.call(errorTypes, v.name) ? errorTypes[v.name] : Error;
        out = Object.create(type.prototype);
        memory.set(v, out);
        const message = Object.getOwnPropertyDescriptor(v, "message");
        if (message && "value" in message)
          Object.defineProperty(out, "message", { value: String(message.value), writable: true, configurable: true });
        if (typeof v.stack === "string")
          Object.defineProperty(out, "stack", { value: v.stack, writable: true, configurable: true });
        if (Object.prototype.hasOwnProperty.call(v, "cause"))
          Object.defineProperty(out, "cause", { value: clone(v.cause), writable: true, configurable: true });
        return out;
      } else if (v instanceof Boolean || v instanceof Number || v instanceof String ||
                 (typeof BigInt === "function" && v instanceof BigInt)) {
        out = Object(v.valueOf());
      } else if (uncloneable.some((type) => v instanceof type) || isWebObject(v)) {
        throw dataCloneError(`#<${v.constructor.name}>`);
      } else {
        out = {};
      }
      memory.set(v, out);
      for (const key of Object.keys(v)) out[key] = clone(v[key]);
      return out;
    }
  }
  ({ structuredClone });
}

//# group URL URLSearchParams
"use strict";
{
  const web = this;
  const wellFormed = (text) => (String.prototype.toWellFormed ? String(text).toWellFormed() : String(text));

  // The schemes the URL standard treats apart, with their default ports.
  const specialPorts = { "ftp:": 21, "file:": null, "http:": 80, "https:": 443, "ws:": 80, "wss:": 443 };
  const percentEncode = (text, set) =>
    text.replace(set, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0"));
  const pathSet = /[ "#<>?`{}]/g;
  const querySet = /[ "#<>]/g;
  const specialQuerySet = /[ "#<>']/g;
  const fragmentSet = /[ "<>`]/g;
  const userinfoSet = /[ "#<>?`{}/:;=@[\\\]^|]/g;
  const invalidURL = () => new TypeError("Invalid URL");

  // A parsed URL: { protocol, username, password, host (null for none), port (null or a number),
  // path, query (null for none), fragment (null for none) }.
  function parseURL(input, base) {
    let text = wellFormed(input).replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, "").replace(/[\t\n\r]/g, "");
    const scheme = /^[A-Za-z][A-Za-z0-9+.-]*:/.exec(text);
    const special = scheme ? scheme[0].toLowerCase() in specialPorts : base !== undefined && base.protocol in specialPorts;
    if (special) {
      // A backslash before the query is a slash in these schemes.
      const end = text.search(/[?#]/);
      text = end < 0 ? text.replace(/\\/g, "/") : text.slice(0, end).replace(/\\/g, "/") + text.slice(end);
    }
    // Every "%" goes to GLib as "%25", so that it keeps each escape as written, and comes back after.
    const parts = web.parseURL(text.replace(/%/g, "%25"), base === undefined ? undefined : serialize(base).replace(/%/g, "%25"));
    if (typeof parts === "string") throw invalidURL();
    const restore = (s) => (s === null ? null : s.replace(/%25/g, "%"));
    let [protocol, username, password, host, port, path, query, fragment] = parts;
    protocol = protocol.toLowerCase() + ":";
    const isSpecial = protocol in specialPorts;
    if (isSpecial && protocol !== "file:" && !host) throw invalidURL();
    if (protocol === "file:") {
      host = host === "localhost" ? "" : host ?? "";
      username = password = port = null;
    }
    if (port === specialPorts[protocol]) port = null;
    path = restore(path);
    if (host !== null || isSpecial) {
      path = percentEncode(path, pathSet);
      if (isSpecial && path === "") path = "/";
    }
    query = restore(query);
    if (query !== null) query = percentEncode(query, isSpecial ? specialQuerySet : querySet);
    fragment = restore(fragment);
    if (fragment !== null) fragment = percentEncode(fragment, fragmentSet);
    return {
      protocol,
      username: percentEncode(restore(username) ?? "", userinfoSet),
      password: percentEncode(restore(password) ?? "", userinfoSet),
      host,
      port,
      path,
      query,
      fragment,
    };
  }
  function serialize(url, withFragment = true) {
    let out = url.protocol;
    if (url.host !== null) {
      out += "//";
      if (url.username !== "" || url.password !== "")
        out += url.username + (url.password !== "" ? ":" + url.password : "") + "@";
      out += url.host + (url.port !== null ? ":" + url.port : "");
    } else if (url.path.startsWith("//")) {
      out += "/.";
    }
    out += url.path;
    if (url.query !== null) out += "?" + url.query;
    if (withFragment && url.fragment !== null) out += "#" + url.fragment;
    return out;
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
      } else if (typeof init === "object" && init !== null || typeof init === "function") {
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
      if (this.#url !== null) setQuery(this.#url, this.#list.length ? this.toString() : null);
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
      else this.#list = this.#list.filter(([n], i) => i <= index || n !== name).map((e, i) => (i === index ? [name, value] : e));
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

  class URL {
    #url;
    #params = null;
    constructor(url, base) {
      if (arguments.length === 0) throw new TypeError('The "url" argument must be specified');
      this.#url = parseURL(url, base === undefined ? undefined : parseURL(base));
    }
    static canParse(url, base) {
      try {
        parseURL(url, base === undefined ? undefined : parseURL(base));
        return true;
      } catch (_) {
        return false;
      }
    }
    // Replaces the URL by `text` parsed, when that is a URL; a setter that makes no URL changes nothing.
    #reparse(text) {
      try {
        this.#url = parseURL(text);
      } catch (_) {
        return;
      }
      if (this.#params !== null) attachParams(this.#params, this, this.#url.query);
    }
    get href() {
      return serialize(this.#url);
    }
    set href(value) {
      this.#url = parseURL(value);
      if (this.#params !== null) attachParams(this.#params, this, this.#url.query);
    }
    get origin() {
      const url = this.#url;
      if (url.protocol === "blob:") {
        try {
          const inner = new URL(url.path);
          if (inner.protocol === "http:" || inner.protocol === "https:") return inner.origin;
        } catch (_) {}
        return "null";
      }
      if (!(url.protocol in specialPorts) || url.protocol === "file:") return "null";
      return url.protocol + "//" + url.host + (url.port !== null ? ":" + url.port : "");
    }
    get protocol() {
      return this.#url.protocol;
    }
    set protocol(value) {
      const scheme = String(value).split(":")[0];
      if ((scheme.toLowerCase() + ":" in specialPorts) !== (this.#url.protocol in specialPorts)) return;
      this.#reparse(scheme + serialize(this.#url).slice(this.#url.protocol.length - 1));
    }
    get username() {
      return this.#url.username;
    }
    set username(value) {
      if (this.#url.host === null || this.#url.host === "" || this.#url.protocol === "file:") return;
      this.#url.username = percentEncode(wellFormed(value), userinfoSet);
    }
    get password() {
      return this.#url.password;
    }
    set password(value) {
      if (this.#url.host === null || this.#url.host === "" || this.#url.protocol === "file:") return;
      this.#url.password = percentEncode(wellFormed(value), userinfoSet);
    }
    get host() {
      const url = this.#url;
      return url.host === null ? "" : url.host + (url.port !== null ? ":" + url.port : "");
    }
    set host(value) {
      if (this.#url.host === null) return;
      this.#reparse(serialize({ ...this.#url, host: String(value).split(/[/?#]/)[0], port: null }));
    }
    get hostname() {
      return this.#url.host ?? "";
    }
    set hostname(value) {
      if (this.#url.host === null) return;
      this.#reparse(serialize({ ...this.#url, host: String(value).split(/[/?#:]/)[0] }));
    }
    get port() {
      return this.#url.port === null ? "" : String(this.#url.port);
    }
    set port(value) {
      if (this.#url.host === null || this.#url.host === "" || this.#url.protocol === "file:") return;
      const digits = /^[0-9]*/.exec(String(value))[0];
      if (digits === "" && String(value) !== "") return;
      this.#reparse(serialize({ ...this.#url, port: digits === "" ? null : Number(digits) }));
    }
    get pathname() {
      return this.#url.path;
    }
    set pathname(value) {
      if (this.#url.host === null && !(this.#url.protocol in specialPorts)) return;
      let path = percentEncode(wellFormed(value), /[?#]/g);
      if (!path.startsWith("/")) path = "/" + path;
      this.#reparse(serialize({ ...this.#url, path }));
    }
    get search() {
      const query = this.#url.query;
      return query === null || query === "" ? "" : "?" + query;
    }
    set search(value) {
      let text = wellFormed(value);
      if (text.startsWith("?")) text = text.slice(1);
      this.#url.query = String(value) === "" ? null : percentEncode(text, this.#url.protocol in specialPorts ? specialQuerySet : querySet);
      if (this.#params !== null) attachParams(this.#params, this, this.#url.query);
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
      if (text.startsWith("#")) text = text.slice(1);
      this.#url.fragment = String(value) === "" ? null : percentEncode(text, fragmentSet);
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
      };
    }
  }
  ({ URL, URLSearchParams });
}

//# group queueMicrotask
"use strict";
{
  // A callback runs as a reaction of a promise that is already settled: next in the microtask queue,
  // in order with promise reactions. What it throws is logged.
  const web = this;
  const settled = Promise.resolve();
  const then = Promise.prototype.then;
  function queueMicrotask(callback) {
    if (typeof callback !== "function") throw new TypeError('The "callback" argument must be of type function');
    then.call(settled, () => {
      try {
        callback();
      } catch (error) {
        web.report("a microtask", error);
      }
    });
  }
  ({ queueMicrotask });
}
