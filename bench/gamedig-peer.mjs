// Benchmark peer only, run by bench_cycle: queries every address of a list
// file with gamedig, at most K at once, and prints how many answered.
//
//   node gamedig-peer.mjs <gamedig module folder> <list file> <K> <time-out ms>
//
// The list holds "address:port" lines, all on 127.0.x.y.
import { readFileSync } from 'node:fs'
import { pathToFileURL } from 'node:url'
import path from 'node:path'

const [moduleDir, listFile, parallelText, timeoutText] = process.argv.slice(2)
const { GameDig } = await import(pathToFileURL(path.join(moduleDir, 'lib', 'index.js')).href)
const targets = readFileSync(listFile, 'latin1').split('\n').filter(line => line.length > 0)
const parallel = Math.max(1, parseInt(parallelText, 10))
const timeout = Math.max(1, parseInt(timeoutText, 10))

let next = 0
let online = 0
async function worker () {
  while (next < targets.length) {
    const [host, port] = targets[next++].split(':')
    if (!host.startsWith('127.')) continue // loopback only
    try {
      await GameDig.query({
        type: 'quake2', host, port: Number(port), givenPortOnly: true,
        socketTimeout: timeout, attemptTimeout: timeout * 4, maxRetries: 3
      })
      ++online
    } catch {}
  }
}
await Promise.all(Array.from({ length: Math.min(parallel, targets.length) }, worker))
console.log(`online ${online}`)
