// Validates visitors.json and every series file it names against the
// schemas in examples/, with Ajv (draft 2020-12, formats checked).
'use strict';
const fs = require('fs');
const path = require('path');
const Ajv2020 = require('ajv/dist/2020').default;
const addFormats = require('ajv-formats').default;

const [examples, folder] = process.argv.slice(2);
const ajv = new Ajv2020({ allErrors: true, strict: true });
addFormats(ajv);
const load = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const feedCheck = ajv.compile(load(path.join(examples, 'servers.schema.json')));
const seriesCheck = ajv.compile(load(path.join(examples, 'servers.series.schema.json')));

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
// The validator must be able to fail: a feed with one wrong type is refused.
const broken = load(feedFile);
broken.servers[0].players = 'many';
if (feedCheck(broken)) {
    failed = true;
    console.error('a feed with a text for players passed');
}
console.log(failed ? 'feed schema check failed' : `feed and ${series} series files valid`);
process.exit(failed ? 1 : 0);
