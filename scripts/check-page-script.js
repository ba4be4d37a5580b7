// Drives headless Chromium through its DevTools pipe (no network, no
// packages beyond Node itself) over the visitor pages that tst_starter
// writes, and checks what servers.js promises: sorting by a heading's click,
// the search box by server name, map or player, a search or sort carried in
// the address, hostile names that stay text, and a page that reads in list
// order without script.
//
//   node scripts/check-page-script.js CHROMIUM PAGES_FOLDER
"use strict";

const { spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");

const [browser, folder] = process.argv.slice(2);
if (!browser || !folder) {
  console.error("usage: node check-page-script.js CHROMIUM PAGES_FOLDER");
  process.exit(2);
}
const page = "file://" + path.resolve(folder, "visitors.html");
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "vexmoor-chromium-"));

const chrome = spawn(browser, ["--headless", "--disable-gpu", "--no-sandbox", "--remote-debugging-pipe",
                               "--user-data-dir=" + profile, "--window-size=1280,1000", "about:blank"],
                     { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] });
const toChrome = chrome.stdio[3];
const fromChrome = chrome.stdio[4];

let nextId = 1;
const waiting = new Map();
const listeners = [];
let buffer = Buffer.alloc(0);
fromChrome.on("data", (chunk) => {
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

function send(method, params = {}, sessionId) {
  const id = nextId++;
  const message = { id, method, params };
  if (sessionId) message.sessionId = sessionId;
  toChrome.write(JSON.stringify(message) + "\0");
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

async function main() {
  const { targetInfos } = await send("Target.getTargets");
  const target = targetInfos.find((info) => info.type === "page");
  const { sessionId } = await send("Target.attachToTarget", { targetId: target.targetId, flatten: true });
  const evaluate = async (expression) =>
    (await send("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true }, sessionId)).result.value;
  await send("Page.enable", {}, sessionId);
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
  const order = () => evaluate(`Array.from(document.querySelectorAll("table.servers tbody tr"))
      .filter((row) => !row.hidden).map((row) => row.querySelector("td.name a").textContent)`);
  // A real click of the mouse at the middle of an element.
  const click = async (selectorExpression) => {
    const box = await evaluate(`(() => { const r = (${selectorExpression}).getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`);
    for (const type of ["mousePressed", "mouseReleased"])
      await send("Input.dispatchMouseEvent", { type, x: box.x, y: box.y, button: "left", clickCount: 1 }, sessionId);
  };
  const heading = (text) => `Array.from(document.querySelectorAll("table.servers th button.sort"))
      .find((b) => b.textContent.trim() === ${JSON.stringify(text)})`;
  const search = async (text) => {
    await click(`document.querySelector(".search input")`);
    await evaluate(`document.querySelector(".search input").select()`);
    await send("Input.dispatchKeyEvent", { type: "keyDown", key: "Backspace", code: "Backspace",
                                           windowsVirtualKeyCode: 8 }, sessionId);
    await send("Input.dispatchKeyEvent", { type: "keyUp", key: "Backspace", code: "Backspace",
                                           windowsVirtualKeyCode: 8 }, sessionId);
    if (text) await send("Input.insertText", { text }, sessionId);
  };

  const listOrder = ["Death Arena", "Bravo Full", "Charlie <b>\"{name}\"</b>", "Delta, known from before"];
  await open(page);
  check("list order at first", await order(), listOrder);
  const images = await evaluate(`document.images.length`);
  await click(heading("Players"));
  check("Players, most first", await order(),
        ["Charlie <b>\"{name}\"</b>", "Death Arena", "Bravo Full", "Delta, known from before"]);
  check("heading marked", await evaluate(`${heading("Players")}.parentNode.getAttribute("aria-sort")`), "descending");
  await click(heading("Players"));
  check("Players, fewest first", await order(),
        ["Delta, known from before", "Bravo Full", "Death Arena", "Charlie <b>\"{name}\"</b>"]);
  await click(heading("Server"));
  check("Server, A first", await order(),
        ["Bravo Full", "Charlie <b>\"{name}\"</b>", "Death Arena", "Delta, known from before"]);
  await click(heading("Ping"));
  check("Ping, highest first", await order(),
        ["Charlie <b>\"{name}\"</b>", "Death Arena", "Bravo Full", "Delta, known from before"]);
  check("stripes follow the order", await evaluate(`Array.from(document.querySelectorAll("table.servers tbody tr"))
      .map((row) => row.classList.contains("gray"))`), [true, false, true, false]);

  await search("JOE");
  check("a player, any case", await order(), ["Death Arena"]);
  check("count shown", await evaluate(`document.querySelector(".search .shown").textContent`), "1 of 4 servers");
  await search("city6");
  check("a map", await order(), ["Charlie <b>\"{name}\"</b>"]);
  await search("zed");
  check("a player past the shown few", await order(), ["Charlie <b>\"{name}\"</b>"]);
  await search("bravo f");
  check("a server name", await order(), ["Bravo Full"]);
  await search("<img src=x onerror=document.title=1337>");
  check("a hostile name is searched as text", await order(), ["Charlie <b>\"{name}\"</b>"]);
  await search("{name}\"</b>");
  check("a name with markup is searched as text", await order(), ["Charlie <b>\"{name}\"</b>"]);
  await search("");
  check("an empty search shows all", (await order()).length, 4);
  check("no script ran from a name", await evaluate(`document.title`), "Quake II servers");
  check("no element came from a name", await evaluate(`document.images.length`), images);

  await open(page + "#q=anna&sort=ping-asc");
  check("search from the address", await order(), ["Bravo Full"]);
  await open(page + "#sort=players-asc");
  check("sort from the address", await order(),
        ["Delta, known from before", "Bravo Full", "Death Arena", "Charlie <b>\"{name}\"</b>"]);

  await send("Emulation.setScriptExecutionDisabled", { value: true }, sessionId);
  await open(page + "#sort=players-asc&q=joe");
  const dom = await send("DOM.getDocument", { depth: -1 }, sessionId);
  const html = (await send("DOM.getOuterHTML", { nodeId: dom.root.nodeId }, sessionId)).outerHTML;
  const names = Array.from(html.matchAll(/<td class="name"[^]*?<a href="[^"]*">([^<]*(?:<(?!\/a>)[^<]*)*)<\/a>/g))
    .map((m) => m[1].replace(/<[^>]*>/g, "").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, "\"").replace(/&amp;/g, "&")
      .replace(/&#123;/g, "{"));
  check("without script: every server in list order", names, listOrder);
  check("without script: no search box, no sort buttons", /class="search"|class="sort"/.test(html), false);
}

main().then(() => {
  console.log(failures ? failures + " checks failed" : "every check passed");
}, (error) => {
  console.error(error);
  failures++;
}).finally(() => {
  chrome.on("exit", () => {
    fs.rmSync(profile, { recursive: true, force: true });
    process.exit(failures ? 1 : 0);
  });
  chrome.kill();
});
