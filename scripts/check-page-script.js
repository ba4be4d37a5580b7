// Drives headless Chromium through its DevTools pipe over the visitor pages
// that tst_starter writes, served by a small static web server on 127.0.0.1
// under a strict Content-Security-Policy and reached by the name
// vexmoor.test (mapped to 127.0.0.1 inside Chromium: no name is resolved,
// and the page is plain http on a name that is not localhost). Checks what
// servers.js promises: sorting by a heading's click or the phone's menu,
// the search (case and accents folded) over every shown column, the
// filters, the link that carries them both ways, hostile names that stay
// text, live updates from the light feed without a reload, a failed update
// that keeps the rows, the Copy fallback, times and graph axes in the
// visitor's zone, a watched player's notification only in a secure context
// (http://127.0.0.1, which Chromium counts as one), no sideways overflow
// at any width, 0 axe violations, no blocked script or style, and a page
// that reads in list order without script.
//
//   node scripts/check-page-script.js CHROMIUM PAGES_FOLDER [AXE_JS]
"use strict";

const { spawn } = require("child_process");
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");

const [browser, folder, axeFile] = process.argv.slice(2);
if (!browser || !folder) {
  console.error("usage: node check-page-script.js CHROMIUM PAGES_FOLDER [AXE_JS]");
  process.exit(2);
}
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "vexmoor-chromium-"));
const lightFile = path.join(folder, "servers-light.json");
const lightWritten = JSON.parse(fs.readFileSync(lightFile, "utf8"));
const policy = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; " +
  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The static web server: files of the pages folder only, with the policy.
const types = { ".html": "text/html; charset=utf-8", ".css": "text/css", ".js": "text/javascript",
                ".json": "application/json", ".png": "image/png" };
const hosts = new Set();
const requested = [];
// While set, the light feed is not there: a check of what a page shows
// from its own text, before a live update (which may come at any moment on
// a busy machine) changes it.
let lightWithheld = false;
const server = http.createServer((request, response) => {
  hosts.add(request.headers.host);
  const name = decodeURIComponent(new URL(request.url, "http://x").pathname).replace(/^\/+/, "");
  requested.push(name);
  if (lightWithheld && name === path.basename(lightFile)) {
    response.writeHead(404, { "Content-Security-Policy": policy });
    response.end("not found");
    return;
  }
  // A server page whose week map names a busiest hour (the starter data
  // has none): made here from the written one, never stored.
  if (name === "busiest.html") {
    response.writeHead(200, { "Content-Type": types[".html"], "Content-Security-Policy": policy, "Cache-Control": "no-store" });
    response.end(fs.readFileSync(path.join(folder, "v-alpha.example.org.html"), "utf8").replace("<desc>No answered poll in the last four weeks.",
      "<desc>Mean players by weekday and hour over the last four weeks. Busiest: Sun 21:00, 2.5 players."));
    return;
  }
  // A server page whose "last seen" the poller wrote in another offset
  // than its present one (a daylight-saving change between): its moment
  // in UTC an hour before what the text says in the present offset.
  if (name === "seen-moment.html") {
    response.writeHead(200, { "Content-Type": types[".html"], "Content-Security-Policy": policy, "Cache-Control": "no-store" });
    response.end(fs.readFileSync(path.join(folder, "v-alpha.example.org.html"), "utf8")
      .replace(/(<time class="stamp seen"[^>]*data-at=")2030-01-02T03:04:05Z"/, "$12030-01-02T02:04:05Z\""));
    return;
  }
  const file = path.join(folder, name);
  if (name.includes("..") || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    response.writeHead(404, { "Content-Security-Policy": policy });
    response.end("not found");
    return;
  }
  response.writeHead(200, { "Content-Type": types[path.extname(file)] || "application/octet-stream",
                            "Content-Security-Policy": policy, "Cache-Control": "no-store" });
  response.end(fs.readFileSync(file));
});

let chrome;
let nextId = 1;
const waiting = new Map();
const listeners = [];

function startChrome(port) {
  chrome = spawn(browser, ["--headless", "--disable-gpu", "--no-sandbox", "--remote-debugging-pipe",
                           "--user-data-dir=" + profile, "--window-size=1280,1000", "--no-proxy-server",
                           "--host-resolver-rules=MAP vexmoor.test 127.0.0.1, EXCLUDE 127.0.0.1, MAP * ~NOTFOUND",
                           "about:blank"],
                 { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] });
  let buffer = Buffer.alloc(0);
  chrome.stdio[4].on("data", (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    let end;
    while ((end = buffer.indexOf(0)) >= 0) {
      const message = JSON.parse(buffer.subarray(0, end).toString("utf8"));
      buffer = buffer.subarray(end + 1);
      if (message.id && waiting.has(message.id)) {
        const { resolve, reject } = waiting.get(message.id);
        waiting.delete(message.id);
        if (message.error) reject(new Error(JSON.stringify(message.error)));
        else resolve(message.result);
      } else if (message.method) {
        listeners.slice().forEach((listener) => listener(message));
      }
    }
  });
  return "http://vexmoor.test:" + port + "/";
}

function send(method, params = {}, sessionId) {
  const id = nextId++;
  const message = { id, method, params };
  if (sessionId) message.sessionId = sessionId;
  chrome.stdio[3].write(JSON.stringify(message) + "\0");
  return new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
}

function once(method, sessionId) {
  return new Promise((resolve) => {
    const listener = (message) => {
      if (message.method === method && message.sessionId === sessionId) {
        listeners.splice(listeners.indexOf(listener), 1);
        resolve(message.params);
      }
    };
    listeners.push(listener);
  });
}

let failures = 0;
function check(what, actual, expected) {
  const ok = JSON.stringify(actual) === JSON.stringify(expected);
  console.log((ok ? "ok    " : "FAIL  ") + what + (ok ? "" : ": got " + JSON.stringify(actual) + ", expected " +
                                                    JSON.stringify(expected)));
  if (!ok) failures++;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A check of what the page script does after the page has loaded (from a
// feed it fetches, after a click): asked again until it holds or 15 s have
// passed, so that a busy machine does not fail it.
async function checkSoon(what, read, expected, ms = 15000) {
  let actual = await read();
  for (const end = Date.now() + ms; JSON.stringify(actual) !== JSON.stringify(expected) && Date.now() < end;) {
    await sleep(100);
    actual = await read();
  }
  check(what, actual, expected);
}

// The light feed as tst_starter wrote it, made now (a changed one a second
// later, so it is newer even within the same second), with a poll interval
// of two seconds so the next fetch comes soon; change edits its servers.
function writeLight(change) {
  const feed = JSON.parse(JSON.stringify(lightWritten));
  feed.generated = new Date(Date.now() + (change ? 1000 : 0)).toISOString().replace(/\.\d+Z$/, "+00:00");
  feed.interval = 2;
  if (change) change(feed);
  fs.writeFileSync(lightFile + ".part", JSON.stringify(feed));
  fs.renameSync(lightFile + ".part", lightFile);
}

async function main(base) {
  const list = base + "visitors.html";
  const serverPage = base + "v-alpha.example.org.html";
  const { targetInfos } = await send("Target.getTargets");
  const target = targetInfos.find((info) => info.type === "page");
  const { sessionId } = await send("Target.attachToTarget", { targetId: target.targetId, flatten: true });
  const evaluate = async (expression) => {
    const reply = await send("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true }, sessionId);
    if (reply.exceptionDetails) throw new Error(expression.slice(0, 80) + ": " + JSON.stringify(reply.exceptionDetails));
    return reply.result.value;
  };
  await send("Page.enable", {}, sessionId);
  // Any error a page's script throws is a failure.
  const thrown = [];
  listeners.push((message) => {
    if (message.method === "Runtime.exceptionThrown") thrown.push(message.params.exceptionDetails.exception.description);
    if (message.method === "Runtime.consoleAPICalled" && message.params.type === "error")
      thrown.push(message.params.args.map((a) => a.value || a.description).join(" "));
  });
  await send("Runtime.enable", {}, sessionId);
  // Every page notes what its policy blocked.
  await send("Page.addScriptToEvaluateOnNewDocument", { source:
    "window.blocked = []; document.addEventListener('securitypolicyviolation', " +
    "(e) => window.blocked.push(e.violatedDirective + ' ' + e.blockedURI));" +
    // and every notification it makes, made as it would be otherwise.
    "window.notified = []; if (window.Notification) window.Notification = new Proxy(window.Notification, " +
    "{ construct(real, args) { window.notified.push([args[0], args[1] && args[1].body]); " +
    "return Reflect.construct(real, args); } });" }, sessionId);
  const setWidth = (width) => send("Emulation.setDeviceMetricsOverride",
                                   { width, height: 900, deviceScaleFactor: 1, mobile: false }, sessionId);
  const open = async (url) => {
    // Through a blank page: a new address that differs only in its "#" part
    // would not load the page again.
    const blank = once("Page.loadEventFired", sessionId);
    await send("Page.navigate", { url: "about:blank" }, sessionId);
    await blank;
    const loaded = once("Page.loadEventFired", sessionId);
    await send("Page.navigate", { url }, sessionId);
    await loaded;
  };
  const waitFor = async (expression, ms = 15000) => {
    for (const end = Date.now() + ms; Date.now() < end; await sleep(100))
      if (await evaluate(expression)) return true;
    return false;
  };
  const order = () => evaluate(`Array.from(document.querySelectorAll("table.servers tbody tr"))
      .filter((row) => !row.hidden).map((row) => row.querySelector("td.name a").textContent)`);
  // A real click of the mouse at the middle of an element.
  const click = async (selectorExpression) => {
    const box = await evaluate(`(() => { const e = (${selectorExpression}); e.scrollIntoView({ block: "center" });
        const r = e.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`);
    for (const type of ["mousePressed", "mouseReleased"])
      await send("Input.dispatchMouseEvent", { type, x: box.x, y: box.y, button: "left", clickCount: 1 }, sessionId);
  };
  const key = async (name, code, keyCode) => {
    for (const type of ["keyDown", "keyUp"])
      await send("Input.dispatchKeyEvent", { type, key: name, code, windowsVirtualKeyCode: keyCode }, sessionId);
  };
  const heading = (text) => `Array.from(document.querySelectorAll("table.servers th button.sort"))
      .find((b) => b.textContent.trim() === ${JSON.stringify(text)})`;
  const search = async (text) => {
    await click(`document.querySelector(".controls input[type=search]")`);
    await evaluate(`document.querySelector(".controls input[type=search]").select()`);
    await key("Backspace", "Backspace", 8);
    if (text) await send("Input.insertText", { text }, sessionId);
  };
  // A filter menu or box changed as a visitor does: focus, then keys.
  const choose = async (label, value) => {
    await evaluate(`(() => { const s = Array.from(document.querySelectorAll(".controls .pick"))
        .find((p) => p.firstChild.textContent === ${JSON.stringify(label)}).querySelector("select");
        s.value = ${JSON.stringify(value)}; s.dispatchEvent(new Event("change")); })()`);
  };
  const toggle = (label) => click(`Array.from(document.querySelectorAll(".controls .toggle"))
      .find((t) => t.textContent.trim() === ${JSON.stringify(label)}).querySelector("input")`);
  const hash = () => evaluate(`location.hash`);

  const charlie = "Charlie <b>\"{name}\"</b>";
  const listOrder = ["Death Arena", "Bravo Full", charlie, "Delta, known from before", "Z\u00fcrich Duel"];
  writeLight();
  await setWidth(1280);
  await open(list);
  check("list order at first", await order(), listOrder);
  const images = await evaluate(`document.images.length`);
  await click(heading("Players"));
  check("Players, most first", await order(),
        [charlie, "Death Arena", "Bravo Full", "Delta, known from before", "Z\u00fcrich Duel"]);
  check("heading marked", await evaluate(`${heading("Players")}.parentNode.getAttribute("aria-sort")`), "descending");
  check("the link follows the sort", await hash(), "#sort=players-desc");
  await click(heading("Players"));
  check("Players, fewest first", await order(),
        ["Delta, known from before", "Z\u00fcrich Duel", "Bravo Full", "Death Arena", charlie]);
  await click(heading("Server"));
  check("Server, A first", await order(),
        ["Bravo Full", charlie, "Death Arena", "Delta, known from before", "Z\u00fcrich Duel"]);
  await click(heading("Ping"));
  check("Ping, highest first", await order(),
        [charlie, "Death Arena", "Z\u00fcrich Duel", "Bravo Full", "Delta, known from before"]);
  check("stripes follow the order", await evaluate(`Array.from(document.querySelectorAll("table.servers tbody tr"))
      .map((row) => row.classList.contains("gray"))`), [true, false, true, false, true]);

  await search("JOE");
  check("a player, any case", await order(), ["Death Arena"]);
  check("count shown", await evaluate(`document.querySelector(".controls .shown").textContent`), "1 of 5 servers");
  check("the link follows the search", await hash(), "#q=JOE&sort=ping-desc");
  await search("city6");
  check("a map", await order(), [charlie]);
  await search("zed");
  check("a player past the shown few", await order(), [charlie]);
  await search("bravo f");
  check("a server name", await order(), ["Bravo Full"]);
  await search("zurich");
  check("accents folded", await order(), ["Z\u00fcrich Duel"]);
  await search("ZÜRICH");
  check("accents and case folded", await order(), ["Z\u00fcrich Duel"]);
  await search("switzerland");
  check("the country", await order(), ["Z\u00fcrich Duel"]);
  await search("openffa");
  check("the game", await order(), ["Z\u00fcrich Duel"]);
  await search("<img src=x onerror=document.title=1337>");
  check("a hostile name is searched as text", await order(), [charlie]);
  await search("{name}\"</b>");
  check("a name with markup is searched as text", await order(), [charlie]);
  await search("");
  check("an empty search shows all", (await order()).length, 5);
  check("no script ran from a name", await evaluate(`document.title`), "Quake II servers");
  check("no element came from a name", await evaluate(`document.images.length`), images);

  // The filters, each alone and then together, and the link they write.
  await click(heading("Server"));
  await choose("Country", "CH");
  check("country", await order(), ["Z\u00fcrich Duel"]);
  check("the link follows the country", await hash(), "#sort=server-asc&country=CH");
  await choose("Country", "");
  await choose("Game", "baseq2");
  check("game", await order(), ["Death Arena"]);
  await choose("Game", "");
  await choose("Map", "q2dm8");
  check("map", await order(), ["Bravo Full"]);
  await choose("Map", "");
  await toggle("Has players");
  check("has players", await order(), ["Bravo Full", charlie, "Death Arena"]);
  await toggle("Hide full");
  check("has players, not full", await order(), [charlie, "Death Arena"]);
  check("the link holds both", await hash(), "#sort=server-asc&players=1&notfull=1");
  check("menus list the countries", await evaluate(`Array.from(document.querySelectorAll(".controls .pick select")[0].options)
      .map((o) => o.textContent)`), ["All countries", "Germany (4)", "Switzerland (1)"]);

  // The link changed by hand (a visitor's edit, a link followed on the page):
  // applied at once, without a reload.
  await evaluate(`window.sameDocument = 1; location.hash = "#map=q2dm1&sort=players-desc"`);
  await waitFor(`location.hash === "#map=q2dm1&sort=players-desc"`);
  await sleep(100);
  check("a changed link applies", await order(), ["Death Arena", "Z\u00fcrich Duel"]);
  check("the controls follow the link", await evaluate(`[document.querySelectorAll(".controls .pick select")[2].value,
      document.querySelectorAll(".controls .toggle input")[0].checked]`), ["q2dm1", false]);
  check("no reload for the link", await evaluate(`window.sameDocument`), 1);
  await open(list + "#q=anna&sort=ping-asc");
  check("search from the address", await order(), ["Bravo Full"]);
  await open(list + "#sort=players-asc");
  check("sort from the address", await order(),
        ["Delta, known from before", "Z\u00fcrich Duel", "Bravo Full", "Death Arena", charlie]);
  await open(list + "#country=DE&notfull=1&game=baseq2");
  check("filters from the address", await order(), ["Death Arena"]);

  // Live: the feed changes, the row changes; search, sort, focus and the
  // page itself stay.
  writeLight();
  await open(list + "#q=example&sort=players-desc");
  await waitFor(`/Updated/.test(document.querySelector(".controls .livestate").textContent)`, 8000);
  check("time of the data shown", await evaluate(`document.querySelector(".controls .livestate").textContent`),
        "Updated just now");
  await click(`document.querySelector(".controls input[type=search]")`);
  await evaluate(`window.sameDocument = 1`);
  writeLight((feed) => {
    const bravo = feed.servers.find((s) => s.id === "bravo.example.org:27910");
    Object.assign(bravo, { players: 1, full: false, map: "q2dm3", names: ["anna"], named: 1, ping: 99 });
    const delta = feed.servers.find((s) => s.id === "delta.example.org:27910");
    Object.assign(delta, { status: "online", players: 3, limit: 8, ping: 30, map: "<i>base1</i>", names: ["x", "y", "z"],
                           named: 3, name: "Delta <img src=x onerror=document.title=1337>" });
    feed.totals.players = 14;
  });
  const updated = await waitFor(`document.querySelector("[data-total=players]").textContent === "14"`);
  check("the page updated itself", updated, true);
  const bravoRow = `Array.from(document.querySelectorAll("table.servers tbody tr")).find((r) => /bravo/.test(r.textContent))`;
  check("the row shows the new values", await evaluate(`(() => { const r = ${bravoRow};
      return [r.querySelector("td.plays .live").textContent, r.querySelector("td.plays span.full").textContent,
              r.querySelector("td.map").textContent.trim(), r.querySelector("td.ping .live").textContent]; })()`),
        ["1/2", "", "q2dm3", "99 ms"]);
  check("an offline server came back", await evaluate(`(() => { const r = Array.from(document.querySelectorAll(
      "table.servers tbody tr")).find((r) => /delta/.test(r.textContent));
      return [r.querySelector("span.stat").className, r.querySelector("span.stat").textContent, r.querySelector("td.name a").textContent,
              r.querySelector("td.map").textContent]; })()`),
        ["stat on", "Online", "Delta <img src=x onerror=document.title=1337>", "<i>base1</i>"]);
  check("the sort applies to the new values", await order(),
        [charlie, "Death Arena", "Delta <img src=x onerror=document.title=1337>", "Bravo Full", "Z\u00fcrich Duel"]);
  check("no reload, focus and link kept", await evaluate(`[window.sameDocument, document.activeElement.type,
      document.querySelector(".controls input[type=search]").value, location.hash]`),
        [1, "search", "example", "#q=example&sort=players-desc"]);
  check("names from the feed stay text", await evaluate(`[document.title, document.images.length]`),
        ["Quake II servers", images]);
  check("no server matches: said so", await evaluate(`(() => { const p = document.querySelector("p.nomatch");
      return [p.hidden, p.getBoundingClientRect().height > 0]; })()`), [true, false]);
  await search("nothing-like-this");
  check("no server matches: said so", await evaluate(`(() => { const p = document.querySelector("p.nomatch");
      return [p.hidden, p.textContent, document.querySelector(".controls .shown").textContent]; })()`),
        [false, "No server matches the search and filters.", "0 of 5 servers"]);
  await search("example");

  // The join links: built from the feed's numbers only, for servers that
  // answered; none for a hostile address or port, none when offline.
  const joins = () => evaluate(`Array.from(document.querySelectorAll("table.servers tbody tr")).map((r) =>
      [r.querySelector("td.name a").textContent.slice(0, 5), (r.querySelector("a.join") || {}).href || ""])`);
  check("join links as written", (await joins()).map((j) => j[1]).sort(),
        ["", "quake2://192.0.2.1:27910", "quake2://192.0.2.1:27910", "quake2://192.0.2.1:27910",
         "quake2://192.0.2.1:27910"]);
  check("the Copy button and then the join link", await evaluate(`Array.from(document.querySelector("td.host").children)
      .filter((e) => e.textContent).map((e) => e.localName + "." + e.className)`),
        ["code.connect", "button.copy", "a.join"]);
  writeLight((feed) => {
    const by = (id) => feed.servers.find((s) => s.id === id);
    Object.assign(by("alpha.example.org:27910"), { address: "198.51.100.7", port: 27999 });
    Object.assign(by("bravo.example.org:27910"), { address: "192.0.2.1\";quit", port: 27910 });
    Object.assign(by("charlie.example.org:27910"), { address: "192.0.2.1", port: "27910 +exec x" });
    Object.assign(by("echo.example.org:27910"), { address: "010.0.0.1", port: 27910 });
    Object.assign(by("delta.example.org:27910"), { address: "192.0.2.9", port: 27910 }); // offline
    // Sparklines and map links from the feed; a flag of the program's own codes.
    Object.assign(by("alpha.example.org:27910"), { map: "q2dm4", mapUrl: "https://maps.example/q2dm4",
      line24h: Array.from({ length: 48 }, (v, i) => (i < 40 ? null : i - 38)), country: "L1", flag: "unknown",
      countryName: "Loopback" });
    Object.assign(by("echo.example.org:27910"), { map: "constructor", line24h: [] });
    delete by("echo.example.org:27910").mapUrl; // a feed without links: the page's own, from a Map
    Object.assign(by("charlie.example.org:27910"), { map: "q2dm1" });
    delete by("charlie.example.org:27910").mapUrl;
    feed.totals.players = 15;
  });
  check("a live update came", await waitFor(`document.querySelector("[data-total=players]").textContent === "15"`), true);
  const rowOf = (start) => `Array.from(document.querySelectorAll("table.servers tbody tr"))
      .find((r) => r.querySelector("td.name a").textContent.startsWith(${JSON.stringify(start)}))`;
  check("join links after the update", (await joins()).sort(),
        [["Bravo", ""], ["Charl", ""], ["Death", "quake2://198.51.100.7:27999"], ["Delta", ""], ["Z\u00fcric", ""]]);
  check("a sparkline and its max from the feed", await evaluate(`(() => { const svg = ${rowOf("Death")}.querySelector("svg.line24h");
      const paths = Array.from(svg.querySelectorAll("path")).map((p) => p.getAttribute("d"));
      return [paths.length, paths[0].split("L").length, paths[0].startsWith("M84.4,"), svg.querySelector("text").textContent]; })()`),
        [2, 8, true, "max 9"]);
  check("a line the feed empties", await evaluate(`(() => { const svg = ${rowOf("Z\u00fc")}.querySelector("svg.line24h");
      return [svg.querySelectorAll("path").length, svg.querySelector("text").textContent]; })()`), [1, "none"]);
  check("map links from the feed and from the page", await evaluate(`[${rowOf("Death")}, ${rowOf("Charlie")}, ${rowOf("Z\u00fc")}]
      .map((r) => { const a = r.querySelector("td.map a"); return [r.querySelector("td.map").textContent, a ? a.getAttribute("href") : null]; })`),
        [["q2dm4", "https://maps.example/q2dm4"], ["q2dm1", "https://quake.fandom.com/wiki/Special:Search?query=q2dm1"],
         ["constructor", null]]);
  await sleep(300);
  check("the program's own country code: no request for its flag", [requested.some((r) => /flags\/l1\.png$/i.test(r)),
        await evaluate(`${rowOf("Death")}.querySelector("img.flag").getAttribute("src")`)], [false, "flags/unknown.png"]);
  check("no element and no script from the update", await evaluate(`[document.title, document.images.length]`),
        ["Quake II servers", images]);
  fs.rmSync(lightFile);
  const told = await waitFor(`/Could not update/.test(document.querySelector(".controls .livestate").textContent)`);
  check("a failed update is told", told, true);
  check("and the rows stay", (await order()).length, 5);

  // The server's own page updates itself from the same feed: what it
  // marks live, the players' table, the join link; then the server stops
  // answering and the page says so.
  writeLight();
  await open(serverPage);
  await waitFor(`/Updated/.test((document.querySelector("p.livestate") || {}).textContent || "")`, 8000);
  const details = () => evaluate(`(() => { const d = (c) => document.querySelector("table.details td." + c);
      const a = document.querySelector("table.details a.join");
      return { map: d("map").textContent, mapLink: !!d("map").querySelector("a"), plays: d("plays").textContent.trim(),
               ping: d("ping").querySelector(".n").textContent, join: a ? a.getAttribute("href") : "",
               status: document.querySelector("header .sub .stat").className,
               caption: document.querySelector("figure.preview figcaption").textContent,
               players: Array.from(document.querySelectorAll("table.players tbody tr")).map((r) =>
                 Array.from(r.cells).map((c) => c.textContent.replace(/^[\u2605\u2606]/, "")).join("|")),
               count: document.querySelector(".box h2 .count").textContent,
               notice: getComputedStyle(document.querySelector(".notice.off")).display,
               shownPlayers: getComputedStyle(document.querySelector("table.details td.plays").closest("tr")).display }; })()`);
  check("the server page as written", await details(), { map: "q2dm1", mapLink: true, plays: "3 of 4", ping: "40 ms",
    join: "quake2://192.0.2.1:27910", status: "stat on", caption: "q2dm1",
    players: ["[KFC]joe|12|40", "Zocb|7|55", "x[y]|3|20"], count: "3", notice: "none", shownPlayers: "table-row" });
  await evaluate(`window.sameDocument = 1`);
  writeLight((feed) => {
    Object.assign(feed.servers.find((s) => s.id === "alpha.example.org:27910"), { map: "q2dm6",
      mapUrl: "https://maps.example/q2dm6", players: 2, limit: 4, ping: 31, names: ["<b>new</b>", "anna"],
      scores: [[20, 31], [1, 44]], named: 3 });
  });
  check("the server page updated itself", await waitFor(`document.querySelector("table.details td.map").textContent === "q2dm6"`), true);
  check("with the feed's values", await details(), { map: "q2dm6", mapLink: true, plays: "2 of 4", ping: "31 ms",
    join: "quake2://192.0.2.1:27910", status: "stat on", caption: "q2dm6",
    players: ["<b>new</b>|20|31", "anna|1|44", "+1 more"], count: "2", notice: "none", shownPlayers: "table-row" });
  writeLight((feed) => {
    Object.assign(feed.servers.find((s) => s.id === "alpha.example.org:27910"), { status: "offline", players: null,
      limit: null, ping: null, full: false, names: [], scores: [], named: 0, address: "" });
  });
  check("the server stopped answering", await waitFor(`document.querySelector("header .sub .stat.off") !== null`), true);
  const gone = await details();
  check("the page says so, without a join link", [gone.status, gone.join, gone.notice, gone.shownPlayers],
        ["stat off", "", "block", "none"]);
  check("no reload, no element from a name", await evaluate(`[window.sameDocument, document.querySelectorAll("b").length]`), [1, 0]);
  // The feed as the program wrote it, for the times below.
  fs.writeFileSync(lightFile, JSON.stringify(lightWritten));

  // Times in the visitor's zone (Chromium's zone set below), the poller's
  // zone without script.
  await send("Emulation.setTimezoneOverride", { timezoneId: "Asia/Kolkata" }, sessionId);
  await open(serverPage);
  check("times in the visitor's zone", await evaluate(`Array.from(document.querySelectorAll("time.stamp"))
      .filter((t) => /^\\d{4}-/.test(t.textContent)).map((t) => t.textContent)`).then((times) => times.slice(-1)),
        ["2030-01-02 08:34:05"]);
  check("with the visitor's offset", await evaluate(`document.querySelector("table.details .zone").textContent`),
        "(UTC+05:30)");

  // The week map in the visitor's zone: the visitor in Tokyo, the program
  // in UTC, so every hour's cell moves 9 hours on and the caption says so.
  await send("Emulation.setTimezoneOverride", { timezoneId: "Asia/Tokyo" }, sessionId);
  await open(serverPage);
  check("the week map in the visitor's zone", await evaluate(`(() => { const svg = document.querySelector("svg.weekmap");
      const first = svg.querySelector("rect"); const label = svg.closest("figure").querySelector(".tz");
      return [first.getAttribute("x"), first.getAttribute("y"), svg.querySelectorAll("rect").length,
              new Set(Array.from(svg.querySelectorAll("rect")).map((r) => r.getAttribute("x") + "," + r.getAttribute("y"))).size,
              label.textContent]; })()`), ["198", "16", 168, 168, "UTC+09:00 (yours)"]);
  check("the map history in the visitor's zone", await evaluate(`(() => { const table = document.querySelector("table.maphist");
      return [table.querySelector("time").textContent, table.closest(".box").querySelector("p.tz").textContent]; })()`),
        ["2030-01-02 12:04:05", "Times in UTC+09:00 (yours)"]);

  // The graphs' time axes and the player history in the visitor's zone,
  // for two zones of half hours (the program in UTC wrote the pages at
  // 2030-01-02 03:04:05 UTC): each label is the visitor's local time of
  // the UTC moment it carries, at every third hour (a day) or midnight (a
  // week); a tick near the drawing's left edge has no label.
  const graphAxes = () => evaluate(`Array.from(document.querySelectorAll("svg.graph[data-from]")).map((svg) => [
      Array.from(svg.querySelectorAll("text[data-at]")).map((t) => t.textContent + " " + t.getAttribute("data-at")),
      Array.from(svg.querySelectorAll("g.grid path")).filter((p) => /V/.test(p.getAttribute("d"))).length,
      svg.closest("figure").querySelector(".tz").textContent])`);
  const history = () => evaluate(`(() => { const box = Array.from(document.querySelectorAll(".box"))
      .find((b) => b.querySelector("h2").textContent.startsWith("Player history"));
      return [box.querySelector(".entries").textContent, box.querySelector("p.tz").textContent]; })()`);
  const zones = {
    "Asia/Kolkata": {
      day: ["12:00 2030-01-01T06:30:00Z", "15:00 2030-01-01T09:30:00Z", "18:00 2030-01-01T12:30:00Z",
            "21:00 2030-01-01T15:30:00Z", "00:00 2030-01-01T18:30:00Z", "03:00 2030-01-01T21:30:00Z",
            "06:00 2030-01-02T00:30:00Z"],
      week: ["Thu 27 2029-12-26T18:30:00Z", "Fri 28 2029-12-27T18:30:00Z", "Sat 29 2029-12-28T18:30:00Z",
             "Sun 30 2029-12-29T18:30:00Z", "Mon 31 2029-12-30T18:30:00Z", "Tue 1 2029-12-31T18:30:00Z",
             "Wed 2 2030-01-01T18:30:00Z"],
      weekLines: 7, zone: "UTC+05:30", history: "2030-01-02 08:34:05: 3", shift: 6,
      busiest: "Mon 03:00" },
    "America/St_Johns": {
      day: ["03:00 2030-01-01T06:30:00Z", "06:00 2030-01-01T09:30:00Z", "09:00 2030-01-01T12:30:00Z",
            "12:00 2030-01-01T15:30:00Z", "15:00 2030-01-01T18:30:00Z", "18:00 2030-01-01T21:30:00Z",
            "21:00 2030-01-02T00:30:00Z"],
      week: ["Thu 27 2029-12-27T03:30:00Z", "Fri 28 2029-12-28T03:30:00Z", "Sat 29 2029-12-29T03:30:00Z",
             "Sun 30 2029-12-30T03:30:00Z", "Mon 31 2029-12-31T03:30:00Z", "Tue 1 2030-01-01T03:30:00Z"],
      weekLines: 7, zone: "UTC-03:30", history: "2030-01-01 23:34:05: 3", shift: -3,
      busiest: "Sun 18:00" },
  };
  for (const [timezoneId, expected] of Object.entries(zones)) {
    await send("Emulation.setTimezoneOverride", { timezoneId }, sessionId);
    await open(serverPage);
    check("the graph axes in " + timezoneId, await graphAxes(), [
      [expected.day, 8, expected.zone + " (yours)"], [expected.week, expected.weekLines, expected.zone + " (yours)"]]);
    check("the player history in " + timezoneId, await history(), [expected.history, "Times in " + expected.zone + " (yours)"]);
    check("the week map moved by the nearest whole hour, and says so", await evaluate(`(() => {
        const label = document.querySelector("svg.weekmap").closest("figure").querySelector(".tz");
        return [label.textContent, label.title]; })()`),
          [expected.zone + " (yours)", "Moved by " + expected.shift + " h from the poller's zone, UTC"]);
    await open(base + "busiest.html");
    check("and so does its busiest hour", await evaluate(`document.querySelector("svg.weekmap desc").textContent`),
          "Mean players by weekday and hour over the last four weeks. Busiest: " + expected.busiest + ", 2.5 players.");
  }
  // "Last seen" and "Online since" from the moments in UTC they carry, not
  // from the text in the poller's offset now.
  const seenSince = () => evaluate(`["seen", "since", "polled"].map((c) => document.querySelector("time.stamp." + c))
      .map((t) => t.getAttribute("data-at") + " " + t.textContent)`);
  await checkSoon("last seen and online since carry their moments", seenSince,
        ["2030-01-02T03:04:05Z 2030-01-01 23:34:05", "2030-01-02T03:04:05Z 2030-01-01 23:34:05", "null 2030-01-01 23:34:05"]);
  // The live update would make "last seen" the feed's moment.
  lightWithheld = true;
  await open(base + "seen-moment.html");
  await checkSoon("a moment the poller wrote in another offset", seenSince,
        ["2030-01-02T02:04:05Z 2030-01-01 22:34:05", "2030-01-02T03:04:05Z 2030-01-01 23:34:05", "null 2030-01-01 23:34:05"]);
  lightWithheld = false;
  await send("Emulation.setScriptExecutionDisabled", { value: true }, sessionId);
  await open(serverPage);
  check("without script: the axes and the history in the poller's zone", [await graphAxes(), await history()], [
    [[["06:00 2030-01-01T06:00:00Z", "09:00 2030-01-01T09:00:00Z", "12:00 2030-01-01T12:00:00Z", "15:00 2030-01-01T15:00:00Z",
       "18:00 2030-01-01T18:00:00Z", "21:00 2030-01-01T21:00:00Z", "00:00 2030-01-02T00:00:00Z"], 8, "UTC"],
     [["Thu 27 2029-12-27T00:00:00Z", "Fri 28 2029-12-28T00:00:00Z", "Sat 29 2029-12-29T00:00:00Z", "Sun 30 2029-12-30T00:00:00Z",
       "Mon 31 2029-12-31T00:00:00Z", "Tue 1 2030-01-01T00:00:00Z"], 7, "UTC"]],
    ["2030-01-02 03:04:05: 3", "Times in UTC"]]);
  await send("Emulation.setScriptExecutionDisabled", { value: false }, sessionId);
  await send("Emulation.setTimezoneOverride", { timezoneId: "Asia/Kolkata" }, sessionId);
  await open(serverPage);

  // The Copy button on a plain http page: no clipboard API there, so the
  // line is selected and copied, or the visitor is asked to press the keys.
  check("the page is not a secure context", await evaluate(`window.isSecureContext`), false);
  check("the server saw a name, not localhost", Array.from(hosts).every((h) => h.startsWith("vexmoor.test:")), true);
  await click(`document.querySelector("button.copy")`);
  await checkSoon("Copy selects the line", () => evaluate(`window.getSelection().toString()`),
                  "connect alpha.example.org:27910");
  await checkSoon("and copies it or says how", () => evaluate(`document.querySelector("button.copy").textContent === "Copied" ||
      /^Press (Ctrl\\+C|\u2318C) to copy$/.test(document.querySelector(".copyhint").textContent)`), true);

  // Every width: nothing wider than the window, and what a player needs on
  // every row in view. Then axe on both pages at three widths, the list
  // sorted so that the server that did not answer is on a striped row.
  writeLight();
  const striped = list + "#sort=players-asc";
  const axe = axeFile ? fs.readFileSync(axeFile, "utf8") : "";
  for (const width of [320, 400, 640, 800, 1024, 1280, 1920, 2560]) {
    await setWidth(width);
    for (const url of [striped, serverPage]) {
      await open(url);
      check(`${width} px ${url.slice(base.length)}: no sideways overflow`, await evaluate(`(() => {
          const page = document.documentElement.scrollWidth <= window.innerWidth;
          const scroll = document.querySelector(".scroll");
          return page && (!scroll || scroll.scrollWidth <= scroll.clientWidth); })()`), true);
      if (url === striped) {
        // The 24-hour line's "max N" is whole, and the table gives the line
        // its full size.
        check(`${width} px: the 24-hour lines are whole`, await evaluate(`
            Array.from(document.querySelectorAll("svg.line24h")).every((svg) => {
              const text = svg.querySelector("text").getBBox();
              const shown = svg.getBoundingClientRect().width;
              return text.x + text.width <= svg.viewBox.baseVal.width &&
                (shown === 0 || window.innerWidth <= 800 || shown === svg.width.baseVal.value); })`), true);
        check(`${width} px: name, players, map and join shown on every row`, await evaluate(`
            Array.from(document.querySelectorAll("table.servers tbody tr")).every((row) =>
              ["td.name a", "td.plays", "td.map", "code.connect", "button.copy"].every((s) => {
                const r = row.querySelector(s).getBoundingClientRect();
                return r.width > 0 && r.left >= 0 && r.right <= window.innerWidth; }))`), true);
        check(`${width} px: a way to sort`, await evaluate(`(() => {
            const menu = document.querySelector(".controls .sortpick").getBoundingClientRect().width > 0;
            const heads = Array.from(document.querySelectorAll("table.servers th button.sort"))
              .some((b) => b.getBoundingClientRect().width > 0);
            return menu || heads; })()`), true);
      }
      if (width === 2560) {
        // The drawings' text no larger than the table's.
        check(`${width} px ${url.slice(base.length)}: graph text no larger than table text`, await evaluate(`(() => {
            const table = parseFloat(getComputedStyle(document.querySelector("table.servers td, table.details td")).fontSize);
            const sizes = Array.from(document.querySelectorAll("svg.graph, svg.weekmap")).flatMap((svg) => {
              const scale = svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
              return Array.from(svg.querySelectorAll("text")).map((t) => parseFloat(getComputedStyle(t).fontSize) * scale);
            });
            return sizes.length > 0 && sizes.every((size) => size <= table + 0.01); })()`), true);
      }
      if (axe && [320, 800, 1280, 2560].includes(width)) {
        await evaluate(axe);
        const found = await evaluate(`axe.run(document, { resultTypes: ["violations"] })
            .then((r) => r.violations.map((v) => v.id + " (" + v.impact + "): " + v.nodes.length + " " +
              v.nodes.slice(0, 2).map((n) => n.target.join(" ")).join("; ")))`);
        check(`${width} px ${url.slice(base.length)}: axe violations`, found, []);
      }
      check(`${width} px ${url.slice(base.length)}: nothing blocked by the policy`, await evaluate(`window.blocked`), []);
    }
  }
  if (!axe) { console.log("FAIL  no axe-core given"); failures++; }

  // The light theme, for a system that asks for light pages: light indeed,
  // every width without overflow, 0 axe violations.
  await send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value: "light" }] }, sessionId);
  for (const width of [320, 1280, 2560]) {
    await setWidth(width);
    for (const url of [striped, serverPage]) {
      await open(url);
      const what = `light, ${width} px ${url.slice(base.length)}`;
      check(`${what}: a light page`, await evaluate(`(() => { const [r, g, b] = getComputedStyle(document.body)
          .backgroundColor.match(/\\d+/g).map(Number); return r + g + b > 600; })()`), true);
      check(`${what}: no sideways overflow`, await evaluate(`document.documentElement.scrollWidth <= window.innerWidth`), true);
      if (axe) {
        await evaluate(axe);
        check(`${what}: axe violations`, await evaluate(`axe.run(document, { resultTypes: ["violations"] })
            .then((r) => r.violations.map((v) => v.id + " (" + v.impact + "): " + v.nodes.length + " " +
              v.nodes.slice(0, 2).map((n) => n.target.join(" ")).join("; ")))`), []);
      }
    }
  }
  await send("Emulation.setEmulatedMedia", { features: [] }, sessionId);

  // On a phone the sort is a menu.
  await setWidth(400);
  await open(list);
  await choose("Sort", "players-desc");
  check("the phone's sort menu", await order(),
        [charlie, "Death Arena", "Bravo Full", "Delta, known from before", "Z\u00fcrich Duel"]);
  check("and the link", await hash(), "#sort=players-desc");

  // Favourites, kept in this browser: a star puts a server first, a reload
  // keeps it, the Favourites filter shows only them, the link carries it.
  await setWidth(1280);
  // Opened and updated once, so the update moves nothing under the mouse.
  const openLive = async (url, state) => {
    await open(url);
    await waitFor(`/Updated/.test((document.querySelector(${JSON.stringify(state)}) || {}).textContent || "")`, 8000);
  };
  const listState = ".controls .livestate";
  writeLight();
  await openLive(list, listState);
  const star = (start) => `${`Array.from(document.querySelectorAll("table.servers tbody tr"))
      .find((r) => r.querySelector("td.name a").textContent.startsWith(${JSON.stringify(start)}))`}.querySelector("button.star")`;
  await click(star("Z\u00fcrich"));
  check("a favourite comes first", (await order())[0], "Z\u00fcrich Duel");
  check("its star is pressed", await evaluate(`${star("Z\u00fcrich")}.getAttribute("aria-pressed")`), "true");
  await openLive(list, listState);
  check("a reload keeps it", [(await order())[0], await evaluate(`${star("Z\u00fcrich")}.getAttribute("aria-pressed")`)],
        ["Z\u00fcrich Duel", "true"]);
  await toggle("Favourites");
  check("the Favourites filter", await order(), ["Z\u00fcrich Duel"]);
  check("and its link", await hash(), "#fav=1");
  await click(heading("Players"));
  check("favourites first in any sort", (await order())[0], "Z\u00fcrich Duel");
  await openLive(list, listState);
  await click(star("Z\u00fcrich"));
  check("a star taken back", [await order(), await evaluate(`localStorage.getItem("vexmoor.favourites")`)], [listOrder, "[]"]);
  // The server's own page has the same star.
  await openLive(base + "v-echo.example.org.html", "p.livestate");
  await click(`document.querySelector("header h1 button.star")`);
  await openLive(list, listState);
  check("a favourite made on its page", (await order())[0], "Z\u00fcrich Duel");
  await click(star("Z\u00fcrich"));

  // Watched players: a star on a server page's player, kept over a reload;
  // a watched player who comes online on a live update is told in the page.
  await openLive(serverPage, "p.livestate");
  const playerStar = `Array.from(document.querySelectorAll("table.players td.pname"))
      .find((c) => c.textContent.endsWith("Zocb")).querySelector("button.star")`;
  await click(playerStar);
  await open(serverPage);
  check("a watched player, kept over a reload", await evaluate(`${playerStar}.getAttribute("aria-pressed")`), "true");
  await evaluate(`localStorage.setItem("vexmoor.watched", JSON.stringify(["Zocb", "N\u00e9wBie"]))`);
  await openLive(list, listState);
  check("the watched players are listed", await evaluate(`Array.from(document.querySelectorAll("p.watching button"))
      .map((b) => b.textContent)`), ["Zocb \u00d7", "N\u00e9wBie \u00d7"]);
  check("no word for who was on already", await evaluate(`document.querySelector(".watchnews").textContent`), "");
  check("no notification button on plain http", await evaluate(`document.querySelector("button.notify")`), null);
  // Chromium denies notifications to a plain-http page; even where a
  // browser said "granted" there, the page makes none.
  await evaluate(`Object.defineProperty(Notification, "permission", { get: () => "granted" }), Notification.permission`);
  writeLight((feed) => {
    Object.assign(feed.servers.find((s) => s.id === "bravo.example.org:27910"), { names: ["newbie", "anna"], named: 2 });
    feed.totals.players = 16;
  });
  check("a watched player comes online", await waitFor(`document.querySelector(".watchnews").textContent !== ""`), true);
  check("and the page says so", await evaluate(`[document.querySelector(".watchnews").textContent,
      document.querySelector(".watchnews").getAttribute("role")]`), ["newbie is now playing on Bravo Full.", "status"]);
  check("no notification on plain http", await evaluate(`[window.notified, Notification.permission]`), [[], "granted"]);
  await click(`document.querySelector("p.watching button")`);
  check("a player no longer watched", await evaluate(`localStorage.getItem("vexmoor.watched")`), JSON.stringify(["N\u00e9wBie"]));
  await evaluate(`localStorage.clear()`);
  await send("Browser.resetPermissions");

  // In a secure context (Chromium counts http://127.0.0.1 as one, as it
  // does https) the page offers a notification; once the visitor allowed
  // it, a watched player coming online on a live update makes one.
  const secureBase = base.replace("//vexmoor.test:", "//127.0.0.1:");
  writeLight();
  await openLive(secureBase + "visitors.html", listState);
  check("a secure context on the machine's own address", await evaluate(`window.isSecureContext`), true);
  check("there the page offers a notification", await evaluate(`(() => { const b = document.querySelector("button.notify");
      return b && !b.hidden ? b.textContent : null; })()`), "Tell me in a notification");
  await send("Browser.grantPermissions", { origin: secureBase.replace(/\/$/, ""), permissions: ["notifications"] });
  await evaluate(`localStorage.setItem("vexmoor.watched", JSON.stringify(["N\u00e9wBie"]))`);
  await openLive(secureBase + "visitors.html", listState);
  check("allowed: the offer is gone", await evaluate(`[Notification.permission, document.querySelector("button.notify")]`),
        ["granted", null]);
  check("no notification for who was on already", await evaluate(`window.notified`), []);
  writeLight((feed) => {
    Object.assign(feed.servers.find((s) => s.id === "bravo.example.org:27910"), { names: ["newbie", "anna"], named: 2 });
    feed.totals.players = 16;
  });
  check("a watched player comes online: a notification", await waitFor(`window.notified.length > 0`), true);
  check("that says who and where", await evaluate(`window.notified`),
        [["Quake II servers", "newbie is now playing on Bravo Full"]]);
  await evaluate(`localStorage.clear()`);
  await send("Browser.resetPermissions");
  writeLight();

  // The players page: every player of the players feed, found by a search
  // that ignores case and accents, where they are now (following the light
  // feed), where and when last seen, where seen most; linked from the list
  // and every server page.
  const playersPage = base + "players.html";
  check("the list and a server page link the players page", [
    await evaluate(`(async () => { const r = await fetch("visitors.html"); return /href="players.html"/.test(await r.text()); })()`),
    await evaluate(`(async () => { const r = await fetch("v-alpha.example.org.html"); return /href="players.html"/.test(await r.text()); })()`)],
        [true, true]);
  await openLive(playersPage, ".controls .livestate");
  const playerRows = () => evaluate(`Array.from(document.querySelectorAll("table.seen tbody tr")).map((r) =>
      Array.from(r.cells).map((c) => (c.querySelector(".name") || c).textContent.trim()))`);
  const all = await playerRows();
  check("every player of the feed, all shown", [all.length, await evaluate(`document.querySelector(".controls .shown").textContent`),
        await evaluate(`getComputedStyle(document.querySelector("button.more")).display`)], [13, "13 players", "none"]);
  const joe = all.find((r) => r[0] === "[KFC]joe");
  check("where now, when and where last seen, where most", [joe[1], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d on Death Arena$/.test(joe[2]), joe[3]],
        ["Death Arena", true, "Bravo Full, Death Arena"]);
  check("now: a link to the server's page", await evaluate(`Array.from(document.querySelectorAll("table.seen td.now a"))
      .find((a) => a.textContent === "Death Arena").getAttribute("href")`), "v-alpha.example.org.html");
  const olafur = all.find((r) => r[0] === "\u00d3lafur");
  check("a player not on now", [olafur[1], /on Delta, known from before$/.test(olafur[2]), olafur[3]],
        ["\u2014", true, "Gone <b>Server</b>, Delta, known from before"]);
  check("last seen in the visitor's zone", await evaluate(`(() => { const t = Array.from(document.querySelectorAll("table.seen time"))
      .find((t) => t.closest("tr").textContent.includes("lafur")); return [t.textContent, t.getAttribute("datetime")]; })()`),
        ["2030-01-02 07:34:05", "2030-01-02T02:04:05.000Z"]);
  await search("OLAFUR");
  check("the search ignores case and accents", (await playerRows()).map((r) => r[0]), ["\u00d3lafur"]);
  check("and the link carries it", await hash(), "#q=OLAFUR");
  await search("kfc");
  check("a clan tag, any case", (await playerRows()).map((r) => r[0]), ["[KFC]joe"]);
  await search("nobody-like-this");
  check("no player matches: said so", await evaluate(`[document.querySelector("p.nomatch").hidden,
      document.querySelectorAll("table.seen tbody tr").length]`), [false, 0]);
  await search("");
  check("hostile names stay text", await evaluate(`[document.title, document.images.length,
      document.querySelectorAll("table.seen b").length]`), ["Quake II players", 0, 0]);
  await evaluate(`window.sameDocument = 1`);
  writeLight((feed) => {
    Object.assign(feed.servers.find((s) => s.id === "bravo.example.org:27910"), { names: ["\u00f3lafur", "anna"], named: 2 });
    Object.assign(feed.servers.find((s) => s.id === "alpha.example.org:27910"), { names: ["Zocb", "x[y]"], named: 2 });
  });
  check("now on follows the light feed", await waitFor(`Array.from(document.querySelectorAll("table.seen tbody tr"))
      .some((r) => r.textContent.includes("lafur") && r.querySelector("td.now").textContent === "Bravo Full")`), true);
  check("a player who left is on no server now", (await playerRows()).find((r) => r[0] === "[KFC]joe")[1], "\u2014");
  check("without a reload", await evaluate(`window.sameDocument`), 1);
  await click(`Array.from(document.querySelectorAll("table.seen td.pname")).find((c) => c.textContent.includes("lafur"))
      .querySelector("button.star")`);
  await openLive(playersPage, ".controls .livestate");
  check("a watched player comes first, kept over a reload", (await playerRows())[0][0], "\u00d3lafur");
  await evaluate(`localStorage.clear()`);
  writeLight();
  const axeRun = () => evaluate(`axe.run(document, { resultTypes: ["violations"] })
      .then((r) => r.violations.map((v) => v.id + " (" + v.impact + "): " + v.nodes.length + " " +
        v.nodes.slice(0, 2).map((n) => n.target.join(" ")).join("; ")))`);
  for (const scheme of ["dark", "light"]) {
    await send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value: scheme }] }, sessionId);
    for (const width of [320, 1280, 2560]) {
      await setWidth(width);
      await openLive(playersPage, ".controls .livestate");
      check(`players page, ${scheme}, ${width} px: no sideways overflow`, await evaluate(`(() => {
          const scroll = document.querySelector(".scroll");
          return document.documentElement.scrollWidth <= window.innerWidth && scroll.scrollWidth <= scroll.clientWidth; })()`), true);
      if (axe) {
        await evaluate(axe);
        check(`players page, ${scheme}, ${width} px: axe violations`, await axeRun(), []);
      }
      check(`players page, ${scheme}, ${width} px: nothing blocked by the policy`, await evaluate(`window.blocked`), []);
    }
  }
  await send("Emulation.setEmulatedMedia", { features: [] }, sessionId);
  await setWidth(1280);
  // Many players: a hundred at a time, and more at a click.
  const playersFile = path.join(folder, "players.json");
  const playersWritten = fs.readFileSync(playersFile);
  const many = JSON.parse(playersWritten);
  many.players = Array.from({ length: 250 }, (v, i) => ["player " + i, 1893553445 - i, 0, [0], -1]);
  fs.writeFileSync(playersFile, JSON.stringify(many));
  await openLive(playersPage, ".controls .livestate");
  const shownRows = () => evaluate(`[document.querySelectorAll("table.seen tbody tr").length,
      getComputedStyle(document.querySelector("button.more")).display !== "none"]`);
  check("many players: the first hundred", await shownRows(), [100, true]);
  await click(`document.querySelector("button.more")`);
  await click(`document.querySelector("button.more")`);
  check("and the rest at a click each", await shownRows(), [250, false]);
  fs.writeFileSync(playersFile, playersWritten);
  await open(list);

  // The policy is in force: an inline script is refused and reported.
  check("the policy refuses inline script", await evaluate(`(() => { const s = document.createElement("script");
      s.textContent = "document.title = 'inline'"; document.body.appendChild(s);
      return new Promise((done) => setTimeout(() => done([document.title, window.blocked.length > 0]), 200)); })()`),
        ["Quake II servers", true]);

  check("no script error on any page", thrown, []);
  await send("Emulation.setScriptExecutionDisabled", { value: true }, sessionId);
  await open(list + "#sort=players-asc&q=joe");
  const dom = await send("DOM.getDocument", { depth: -1 }, sessionId);
  const html = (await send("DOM.getOuterHTML", { nodeId: dom.root.nodeId }, sessionId)).outerHTML;
  const names = Array.from(html.matchAll(/<td class="name"[^]*?<a href="[^"]*">([^<]*(?:<(?!\/a>)[^<]*)*)<\/a>/g))
    .map((m) => m[1].replace(/<[^>]*>/g, "").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, "\"").replace(/&amp;/g, "&")
      .replace(/&#123;/g, "{"));
  check("without script: every server in list order", names, listOrder);
  check("without script: no controls, no sort buttons", /class="controls"|class="sort"/.test(html), false);
  check("without script: the poller's time and zone", /Last updated <time[^>]*>2030-01-02 03.04.05<\/time> <span class="zone">\(UTC[^)]*\)/.test(html), true);
}

server.listen(0, "127.0.0.1", () => {
  const base = startChrome(server.address().port);
  main(base).then(() => {
    console.log(failures ? failures + " checks failed" : "every check passed");
  }, (error) => {
    console.error(error);
    failures++;
  }).finally(() => {
    writeLight();
    fs.writeFileSync(lightFile, JSON.stringify(lightWritten));
    chrome.on("exit", () => {
      // Chromium's helper processes may still be writing the profile for a
      // moment after the browser itself has ended.
      try {
        fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
      } catch (error) {
        console.error("profile left behind: " + error.message);
      }
      server.close();
      process.exit(failures ? 1 : 0);
    });
    chrome.kill();
  });
});
