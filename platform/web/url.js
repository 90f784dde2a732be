// URL and URLSearchParams: a group of the web globals (platform/web/web_core.h).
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
