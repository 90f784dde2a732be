"use strict";
// The code of fetch, Headers and Response, parsed and run when a script first uses one of them
// (fetch.js stands in for them until then). Its completion value is what fetch.js keeps.
(() => {
  const native = tavrel.module("FetchModule");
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
      const key = String(name).toLowerCase();
      const old = this.#map.get(key);
      this.#map.set(key, old === undefined ? String(value) : old + ", " + String(value));
    }
    set(name, value) {
      this.#map.set(String(name).toLowerCase(), String(value));
    }
    get(name) {
      const value = this.#map.get(String(name).toLowerCase());
      return value === undefined ? null : value;
    }
    has(name) {
      return this.#map.has(String(name).toLowerCase());
    }
    delete(name) {
      this.#map.delete(String(name).toLowerCase());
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

  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const sextets = new Uint8Array(128);
  for (let i = 0; i < alphabet.length; i++) sextets[alphabet.charCodeAt(i)] = i;
  function bytesOf(base64) {
    const clean = base64.replace(/=+$/, "");
    const bytes = new Uint8Array(Math.floor((clean.length * 3) / 4));
    let bits = 0,
      count = 0,
      at = 0;
    for (let i = 0; i < clean.length; i++) {
      bits = (bits << 6) | sextets[clean.charCodeAt(i)];
      count += 6;
      if (count >= 8) {
        count -= 8;
        bytes[at++] = (bits >> count) & 0xff;
      }
    }
    return bytes;
  }

  class Response {
    #text;
    #base64;
    #used = false;
    constructor(parts) {
      this.status = parts.status;
      this.statusText = parts.statusText;
      this.url = parts.url;
      this.headers = new Headers(parts.headers);
      this.ok = parts.status >= 200 && parts.status < 300;
      this.redirected = false;
      this.type = "basic";
      this.#text = parts.text;
      this.#base64 = parts.base64;
      Object.freeze(this);
    }
    get bodyUsed() {
      return this.#used;
    }
    #take() {
      if (this.#used) return Promise.reject(new TypeError("the body of this response has been read already"));
      this.#used = true;
      return Promise.resolve();
    }
    text() {
      return this.#take().then(() => this.#text);
    }
    json() {
      return this.#take().then(() => JSON.parse(this.#text));
    }
    arrayBuffer() {
      return this.#take().then(() => bytesOf(this.#base64).buffer);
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
      const method = String(init.method === undefined ? "GET" : init.method).toUpperCase();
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
      native.request({ method, url, headers: [...headers], body, timeout: init.timeout }, id).then(
        (parts) => {
          if (settled) return;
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
})();
