// Validates visitors.json and every series file it names, the light feed
// and the players feed against the schemas in examples/, with Ajv (draft
// 2020-12, strict, formats checked), and that the feed and the light feed
// agree on what both give of each server.
'use strict';
const fs = require('fs');
const path = require('path');
const Ajv2020 = require('ajv/dist/2020').default;
const addFormats = require('ajv-formats').default;

const [examples, folder] = process.argv.slice(2);
const ajv = new Ajv2020({ allErrors: true, strict: true });
addFormats(ajv);
const load = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const feedSchema = load(path.join(examples, 'servers.schema.json'));
ajv.addSchema(feedSchema);
const feedCheck = ajv.getSchema('servers.schema.json');
const seriesCheck = ajv.compile(load(path.join(examples, 'servers.series.schema.json')));
const lightCheck = ajv.compile(load(path.join(examples, 'servers-light.schema.json')));
const playersCheck = ajv.compile(load(path.join(examples, 'players.schema.json')));

let failed = false;
const check = (validate, file) => {
    if (validate(load(file)))
        return true;
    failed = true;
    console.error(`${file}: ${ajv.errorsText(validate.errors, { separator: '\n  ' })}`);
    return false;
};

const feedFile = path.join(folder, 'visitors.json');
check(feedCheck, feedFile);
let series = 0;
for (const server of load(feedFile).servers) {
    if (server.series === null)
        continue;
    check(seriesCheck, path.join(folder, server.series));
    ++series;
}
if (series === 0) {
    failed = true;
    console.error(`${feedFile}: names no series file`);
}
// The light feed and the players feed of the same cycle.
const lightFile = path.join(folder, 'servers-light.json');
const playersFile = path.join(folder, 'players.json');
check(lightCheck, lightFile);
check(playersCheck, playersFile);
// What both feeds say of a server agrees, for one that did not answer too.
const light = new Map(load(lightFile).servers.map((s) => [s.id, s]));
let offline = 0;
for (const server of load(feedFile).servers) {
    const other = light.get(server.id);
    if (!other) {
        failed = true;
        console.error(`${server.id}: not in the light feed`);
        continue;
    }
    if (server.status !== 'online')
        ++offline;
    for (const key of ['status', 'players', 'limit', 'ping', 'full']) {
        if (JSON.stringify(server[key]) !== JSON.stringify(other[key])) {
            failed = true;
            console.error(`${server.id}: ${key} is ${JSON.stringify(server[key])} in the feed, ` +
                          `${JSON.stringify(other[key])} in the light feed`);
        }
    }
}
if (offline === 0) {
    failed = true;
    console.error(`${feedFile}: no server that did not answer`);
}
// The validator must be able to fail: a feed with one wrong type is refused.
const broken = load(feedFile);
broken.servers[0].players = 'many';
if (feedCheck(broken)) {
    failed = true;
    console.error('a feed with a text for players passed');
}
const brokenLight = load(lightFile);
brokenLight.servers[0].address = '192.0.2.1;quit';
const brokenPlayers = load(playersFile);
brokenPlayers.players[0][3] = [];
if (lightCheck(brokenLight) || playersCheck(brokenPlayers)) {
    failed = true;
    console.error('a light feed with a hostile address, or a player seen on no server, passed');
}
console.log(failed ? 'feed schema check failed' : `feed, ${series} series files, light and players feeds valid`);
process.exit(failed ? 1 : 0);
