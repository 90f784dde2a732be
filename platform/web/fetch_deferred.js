"use strict";
// The code of fetch, Headers and Response, parsed and run when a script first uses one of them
// (fetch.js stands in for them until then). Its completion value is a function of the native body
// functions (fetch.h) that makes them; fetch.js calls it once and keeps what it gives.
(bodies) => {
  const native = tavrel.module("FetchModule");

  // Names and values as the Fetch standard checks them: a name is a token, a value a byte string
  // without NUL, CR or LF once leading and trailing HTTP whitespace is gone.
  const token = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
  function headerName(name) {
    const text = String(name);
    if (!token.test(text)) throw new TypeError(JSON.stringify(text) + " is not a valid header name");
    return text.toLowerCase();
  }
  function headerValue(value) {
    const text = String(value).replace(/^[\t\n\r ]+|[\t\n\r ]+$/g, "");
    if (/[\0\r\n]|[^\0-\xff]/.test(text))
      throw new TypeError(JSON.stringify(text) + " is not a valid header value: no NUL, CR, LF or character past U+00FF");
    return text;
  }
  // A method as the Fetch standard takes it: a token, not CONNECT, TRACE or TRACK, and the standard
  // ones in upper case.
  function methodOf(method) {
    const text = String(method);
    if (!token.test(text)) throw new TypeError(JSON.stringify(text) + " is not a valid HTTP method");
    const upper = text.toUpperCase();
    if (["CONNECT", "TRACE", "TRACK"].includes(upper)) throw new TypeError("the method " + text + " is forbidden");
    return ["DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"].includes(upper) ? upper : text;
  }
  let nextRequest = 1;

  class Headers {
    #map = new Map();
    constructor(init) {
      if (init === undefined || init === null) return;
      const pairs =
        init instanceof Headers || Array.isArray(init) || typeof init[Symbol.iterator] === "function"
          ? init
          : Object.entries(init);
      for (const pair of pairs) {
        const [name, value] = pair;
        this.append(name, value);
      }
    }
    append(name, value) {
      const key = headerName(name);
      const text = headerValue(value);
      const old = this.#map.get(key);
      this.#map.set(key, old === undefined ? text : old + ", " + text);
    }
    set(name, value) {
      this.#map.set(headerName(name), headerValue(value));
    }
    get(name) {
      const value = this.#map.get(headerName(name));
      return value === undefined ? null : value;
    }
    has(name) {
      return this.#map.has(headerName(name));
    }
    delete(name) {
      this.#map.delete(headerName(name));
    }
    forEach(callback, thisArg) {
      for (const [name, value] of this) callback.call(thisArg, value, name, this);
    }
    *entries() {
      yield* [...this.#map.entries()].sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
    }
    *keys() {
      for (const [name] of this.entries()) yield name;
    }
    *values() {
      for (const [, value] of this.entries()) yield value;
    }
    [Symbol.iterator]() {
      return this.entries();
    }
  }

  // A body's text, from the strings that decode makes of its pieces, joined in pairs: the engine keeps
  // such a join as its parts, no deeper than the log of their count, until the text is read.
  function decode(bytes) {
    const parts = bodies.decode(bytes);
    for (let n = parts.length; n > 1; n = (n + 1) >> 1)
      for (let i = 0; i < n; i += 2) parts[i >> 1] = i + 1 < n ? parts[i] + parts[i + 1] : parts[i];
    return parts.length ? parts[0] : "";
  }

  // A response holds its body once: the ArrayBuffer that owns the bytes, until a read gives it away.
  class Response {
    #bytes;
    #used = false;
    constructor(parts) {
      this.status = parts.status;
      this.statusText = parts.statusText;
      this.url = parts.url;
      this.headers = new Headers(parts.headers);
      this.ok = parts.status >= 200 && parts.status < 300;
      this.redirected = parts.redirected === true;
      this.type = "basic";
      this.#bytes = bodies.take(parts.body);
      Object.freeze(this);
    }
    get bodyUsed() {
      return this.#used;
    }
    #take() {
      if (this.#used) return Promise.reject(new TypeError("the body of this response has been read already"));
      this.#used = true;
      const bytes = this.#bytes ?? new ArrayBuffer(0);
      this.#bytes = null;
      return Promise.resolve(bytes);
    }
    text() {
      return this.#take().then(decode);
    }
    json() {
      return this.#take().then((bytes) => JSON.parse(decode(bytes)));
    }
    arrayBuffer() {
      return this.#take().then((bytes) => bytes);
    }
  }

  function abortReason(signal) {
    if (signal.reason !== undefined) return signal.reason;
    if (typeof DOMException === "function") return new DOMException("The operation was aborted.", "AbortError");
    const error = new Error("The operation was aborted.");
    error.name = "AbortError";
    return error;
  }

  function fetch(input, init = {}) {
    return new Promise((resolve, reject) => {
      const url = typeof input === "string" ? input : input && input.href !== undefined ? input.href : String(input);
      const method = methodOf(init.method === undefined ? "GET" : init.method);
      const headers = new Headers(init.headers);
      let body = init.body === undefined || init.body === null ? null : init.body;
      if (body !== null && typeof body !== "string") {
        if (body instanceof ArrayBuffer || ArrayBuffer.isView(body))
          throw new TypeError("fetch here sends text bodies only; give the body as a string");
        body = String(body);
      }
      if (body !== null && (method === "GET" || method === "HEAD"))
        throw new TypeError("a " + method + " request cannot have a body");
      if (body !== null && !headers.has("content-type")) headers.set("content-type", "text/plain;charset=UTF-8");
      const signal = init.signal;
      if (signal && signal.aborted) throw abortReason(signal);
      const id = nextRequest++;
      let settled = false;
      const done = () => {
        settled = true;
        if (signal && typeof signal.removeEventListener === "function") signal.removeEventListener("abort", onAbort);
      };
      function onAbort() {
        if (settled) return;
        done();
        native.abort(id).catch(() => {});
        reject(abortReason(signal));
      }
      if (signal && typeof signal.addEventListener === "function") signal.addEventListener("abort", onAbort);
      const { timeout, deadline, minBytesPerSecond, minRateWindow } = init;
      const options = { method, url, headers: [...headers], body, timeout, deadline, minBytesPerSecond, minRateWindow };
      native.request(options, id).then(
        (parts) => {
          // A body that no response will hold is taken only to be dropped.
          if (settled) return bodies.take(parts.body);
          done();
          resolve(new Response(parts));
        },
        (error) => {
          if (settled) return;
          done();
          reject(new TypeError("fetch failed: " + error.message));
        },
      );
    });
  }

  return { fetch, Headers, Response };
};
