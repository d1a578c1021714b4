// The Eclipse Tahu Sparkplug B codec (npm sparkplug-payload) as a test peer.
//
//   node sparkplug-peer.js decode   one hex payload per input line; prints
//                                   each as "payload<TAB>seq<TAB>timestamp<TAB>count"
//                                   then one "metric<TAB>name<TAB>alias<TAB>type<TAB>value<TAB>timestamp"
//                                   line per metric ("-" for an absent field)
//   node sparkplug-peer.js encode   one JSON payload per input line, in the
//                                   codec's own form ({timestamp, metrics:
//                                   [{name, alias, type, value}]}); prints
//                                   each encoded as one hex line
// A payload the codec cannot decode prints "error<TAB><message>".
'use strict';

const readline = require('readline');
const sparkplug = require('sparkplug-payload').get('spBv1.0');

function text(v) {
  if (v === undefined) return '-';
  if (v === null) return 'null';
  if (typeof v === 'object' && typeof v.toString === 'function' && v.low !== undefined) return v.toString();
  if (v instanceof Uint8Array) return Buffer.from(v).toString('hex');
  return String(v);
}

function decode(line) {
  let p;
  try {
    p = sparkplug.decodePayload(Buffer.from(line, 'hex'));
  } catch (e) {
    return ['error\t' + e.message];
  }
  const metrics = p.metrics || [];
  const out = ['payload\t' + text(p.seq) + '\t' + text(p.timestamp) + '\t' + metrics.length];
  for (const m of metrics)
    out.push(['metric', text(m.name), text(m.alias), text(m.type), text(m.value), text(m.timestamp)].join('\t'));
  return out;
}

function encode(line) {
  const p = JSON.parse(line);
  return [Buffer.from(sparkplug.encodePayload(p)).toString('hex')];
}

const mode = process.argv[2];
if (mode !== 'decode' && mode !== 'encode') {
  process.stderr.write('usage: node sparkplug-peer.js decode|encode\n');
  process.exit(2);
}
const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  if (line.length === 0) return;
  for (const l of (mode === 'decode' ? decode : encode)(line)) process.stdout.write(l + '\n');
});
