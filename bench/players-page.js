// Times the players page (examples/players.html) with 20 000 distinct
// names in its feed, in headless Chromium as a phone: a 400 px wide
// touch screen and the processor slowed 4 times (DevTools CPU throttling).
// Prints the time from the start of the navigation until the first rows
// are shown, and until a search has filtered all names, best of five.
//
//   bash bench/players-page.sh [PLAYERS]
"use strict";

const { spawn } = require("child_process");
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");

const [browser, examples, countText] = process.argv.slice(2);
const count = Number(countText) || 20000;
const folder = fs.mkdtempSync(path.join(os.tmpdir(), "vexmoor-players-"));
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "vexmoor-chromium-"));
for (const name of ["players.html", "servers.js", "style.css"])
  fs.copyFileSync(path.join(examples, name), path.join(folder, name));

// A feed as the program writes it: 500 servers, names of every script.
const servers = Array.from({ length: 500 }, (v, i) => ({ id: `q${i}.example.org:27910`, name: `Server ${i} \u00e9`, page: `q${i}.html` }));
const now = 1893553445;
const syllables = ["ka", "zo", "\u00e9l", "mi", "[x]", "r\u00fc", "to", "\u00df", "na", "\u4e2d", "qu", "fi"];
const players = Array.from({ length: count }, (v, i) => {
  let name = "";
  for (let n = i + 1; n > 0; n = Math.floor(n / syllables.length)) name += syllables[n % syllables.length];
  return [name + i, now - i * 60, i % 500, [i % 500, (i * 7) % 500], i % 3 ? -1 : i % 500];
});
const feed = JSON.stringify({ version: 1, generated: new Date(now * 1000).toISOString(), days: 30, servers, players })
  .replace(/\],\[/g, "],\n[");
fs.writeFileSync(path.join(folder, "players.json"), feed);

const server = http.createServer((request, response) => {
  const file = path.join(folder, path.basename(new URL(request.url, "http://x").pathname));
  if (!fs.existsSync(file)) { response.writeHead(404); response.end(); return; }
  const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".json": "application/json" };
  response.writeHead(200, { "Content-Type": types[path.extname(file)] || "application/octet-stream", "Cache-Control": "no-store" });
  response.end(fs.readFileSync(file));
});

let chrome, nextId = 1;
const waiting = new Map(), listeners = [];
function send(method, params = {}, sessionId) {
  const id = nextId++;
  chrome.stdio[3].write(JSON.stringify(sessionId ? { id, method, params, sessionId } : { id, method, params }) + "\0");
  return new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

server.listen(0, "127.0.0.1", async () => {
  // Chromium refuses to start as root with its sandbox; only then is it off.
  const sandbox = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  chrome = spawn(browser, ["--headless", "--disable-gpu", ...sandbox, "--remote-debugging-pipe",
                           "--user-data-dir=" + profile, "--no-proxy-server", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync", "--no-first-run", "about:blank"],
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
        if (message.error) reject(new Error(JSON.stringify(message.error))); else resolve(message.result);
      } else listeners.forEach((listener) => listener(message));
    }
  });
  try {
    const { targetInfos } = await send("Target.getTargets");
    const { sessionId } = await send("Target.attachToTarget",
                                     { targetId: targetInfos.find((t) => t.type === "page").targetId, flatten: true });
    const evaluate = async (expression) =>
      (await send("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true }, sessionId)).result.value;
    await send("Emulation.setDeviceMetricsOverride", { width: 400, height: 800, deviceScaleFactor: 2, mobile: true }, sessionId);
    await send("Emulation.setCPUThrottlingRate", { rate: 4 }, sessionId);
    const url = `http://127.0.0.1:${server.address().port}/players.html`;
    const open = [], search = [], fetched = [];
    for (let run = 0; run < 5; run++) {
      await send("Page.navigate", { url: "about:blank" }, sessionId);
      await sleep(200);
      await send("Page.navigate", { url }, sessionId);
      for (let i = 0; i < 200 && !(await evaluate(`document.body && document.body.getAttribute("data-shown") === "1"`)); i++)
        await sleep(25);
      const shown = await evaluate(`performance.now()`);
      open.push(shown);
      fetched.push(await evaluate(`(performance.getEntriesByType("resource").find((e) => /players\\.json$/.test(e.name)) || {}).responseEnd || -1`));
      search.push(await evaluate(`(() => { const input = document.querySelector(".controls input[type=search]");
          const start = performance.now(); input.value = "ELMI"; input.dispatchEvent(new Event("input"));
          const rows = document.querySelectorAll("table.seen tbody tr").length;
          return rows > 0 ? performance.now() - start : -1; })()`));
    }
    const rows = await evaluate(`document.querySelector(".controls .shown").textContent`);
    console.log(`players page, ${count} players (${(feed.length / 1e6).toFixed(2)} MB feed), 400 px, CPU 4x slower:`);
    console.log(`  shown after (ms, from navigation, upper bound: polled every 25 ms): best ${Math.min(...open).toFixed(0)}, all ${open.map((t) => t.toFixed(0)).join(" ")}`);
    console.log(`  the feed fetched after (ms): ${fetched.map((t) => t.toFixed(0)).join(" ")}`);
    console.log(`  search over all names (ms): best ${Math.min(...search).toFixed(0)}, all ${search.map((t) => t.toFixed(0)).join(" ")}; ${rows}`);
  } catch (error) {
    console.error(error);
    process.exitCode = 1;
  }
  chrome.kill();
  server.close();
  setTimeout(() => {
    fs.rmSync(folder, { recursive: true, force: true });
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }, 500);
});
