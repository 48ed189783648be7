// Node's built-in URL as a second opinion for orvel-url, speaking the same JSON-lines protocol.
//   node url_node.js                 answers each {"input","base"} line like orvel-url does
//   node url_node.js --bench SECONDS times `new URL(input, base)` over the lines, ns per URL
'use strict';
const fs = require('fs');

const lines = fs.readFileSync(0, 'utf8').split('\n');
if (lines.length && lines[lines.length - 1] === '') lines.pop();
const keys = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
  'pathname', 'search', 'hash'];

function request(line) {
  try {
    const r = JSON.parse(line);
    if (r && typeof r === 'object' && typeof r.input === 'string' &&
        (r.base === undefined || r.base === null || typeof r.base === 'string')) {
      return r;
    }
  } catch (e) { /* answered as an error below */ }
  return null;
}

if (process.argv[2] === '--bench') {
  const seconds = Number(process.argv[3]);
  const requests = lines.map(request).filter((r) => r);
  let urls = 0, parsed = 0;
  const start = process.hrtime.bigint();
  const budget = BigInt(Math.round(seconds * 1e9));
  do {
    for (const r of requests) {
      try {
        // A string base is parsed on every call, as orvel-url's loop does too.
        new URL(r.input, r.base ?? undefined);
        parsed++;
      } catch (e) { /* failures are part of the workload */ }
    }
    urls += requests.length;
  } while (process.hrtime.bigint() - start < budget);
  const ns = Number(process.hrtime.bigint() - start);
  console.log(JSON.stringify({ ns_per_url: Number((ns / urls).toFixed(1)), urls, parsed }));
} else {
  const out = [];
  for (const line of lines) {
    const r = request(line);
    if (!r) {
      out.push(JSON.stringify({ error: 'bad request' }));
      continue;
    }
    try {
      const u = new URL(r.input, r.base ?? undefined);
      const o = {};
      for (const k of keys) o[k] = u[k];
      out.push(JSON.stringify(o));
    } catch (e) {
      out.push(JSON.stringify({ failure: true }));
    }
  }
  process.stdout.write(out.join('\n') + (out.length ? '\n' : ''));
}
