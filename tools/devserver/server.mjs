// Development server: serves web/ on the loopback interface under the same
// security policy the shell sends (read from the shell's own source), with
// an in-memory /api/* and a streamed POST /chat.
//
//   node tools/devserver/server.mjs [--port 1421] [--card-domain example.com]
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
const webDir = path.join(repoRoot, 'web');

// The policy lives in src/shell/context.cc; take its directive text and its
// script and style bases from there instead of copying them.
export function shellPolicyTemplate(source = fs.readFileSync(path.join(repoRoot, 'src/shell/context.cc'), 'utf8')) {
  const literals = (text) => [...text.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join('');
  const fmt = /return fmt::format\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+),/.exec(source.slice(source.indexOf('"base-uri')  - 40));
  const script = /std::string script_src = ("(?:[^"\\]|\\.)*");/.exec(source);
  const style = /std::string style_src = ("(?:[^"\\]|\\.)*");/.exec(source);
  if (!fmt || !script || !style) throw new Error('cannot read the policy from src/shell/context.cc');
  return { directives: literals(fmt[1]), scriptBase: literals(script[1]), styleBase: literals(style[1]) };
}

const sha256 = (text) => "'sha256-" + crypto.createHash('sha256').update(text, 'utf8').digest('base64') + "'";

// The inline scripts' texts, in document order, as the packer hashes them.
export function inlineScripts(html) {
  const out = [];
  const low = html.toLowerCase();
  let pos = 0;
  for (;;) {
    pos = low.indexOf('<script', pos);
    if (pos < 0) break;
    const tagEnd = low.indexOf('>', pos);
    if (tagEnd < 0) break;
    const tag = low.slice(pos, tagEnd);
    const close = low.indexOf('</script', tagEnd);
    if (close < 0) break;
    if (!tag.includes(' src=') && !tag.includes(' src ')) out.push(html.slice(tagEnd + 1, close));
    pos = close + 8;
  }
  return out;
}

// Served path → file, for the npm vendor files of every manifest.
export function vendorFiles() {
  const map = new Map();
  const base = path.join(repoRoot, 'src/shell/assets/vendor');
  if (!fs.existsSync(base)) return map;
  for (const group of fs.readdirSync(base)) {
    const manifest = path.join(base, group, 'files.txt');
    if (!fs.existsSync(manifest)) continue;
    for (const line of fs.readFileSync(manifest, 'utf8').split('\n')) {
      const [served, from] = line.trim().split(/\s+/);
      if (!served || served.startsWith('#') || !from) continue;
      map.set(served, path.join(base, group, 'node_modules', from));
    }
  }
  return map;
}

export function contentType(p) {
  const ext = (e) => p.endsWith(e);
  if (ext('.html')) return 'text/html';
  if (ext('.js') || ext('.mjs')) return 'text/javascript';
  if (ext('.wasm')) return 'application/wasm';
  if (ext('.woff2')) return 'font/woff2';
  if (ext('.css')) return 'text/css';
  if (ext('.json')) return 'application/json';
  if (ext('.svg')) return 'image/svg+xml';
  if (ext('.png')) return 'image/png';
  return 'application/octet-stream';
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size <= 1 << 20) parts.push(c);
    });
    req.on('end', () => {
      try {
        resolve(JSON.parse(Buffer.concat(parts).toString('utf8') || '{}'));
      } catch (_) {
        resolve({});
      }
    });
  });
}

// What the development bridge talks to: a pretend account and credit.
function makeApi() {
  const st = { account: null, balance: 0, held: 0, invoices: new Map() };
  const fingerprint = () => crypto.randomBytes(8).toString('hex');
  return async (method, route, body) => {
    const key = method + ' ' + route;
    if (key === 'GET /api/state') {
      return [200, { appVersion: '0.4.6', devBuild: true, fakePayments: true, models: [], tiers: [5, 10, 20, 50],
        account: st.account, balance: st.balance, held: st.held }];
    }
    if (key === 'POST /api/account/new') {
      if (st.account && st.held > 0 && !body.force) return [409, { error: 'HELD_CREDIT: this device holds credit' }];
      st.account = { fingerprint: fingerprint(), sessionIndex: 0 };
      return [200, { account: st.account }];
    }
    if (key === 'GET /api/account/reveal') {
      return st.account ? [200, { mnemonic: 'development account has no phrase' }] : [400, { error: 'no account — create one first' }];
    }
    if (key === 'POST /api/account/restore') {
      st.account = { fingerprint: fingerprint(), sessionIndex: 0 };
      return [200, { account: st.account }];
    }
    if (key === 'POST /api/account/delete') {
      st.account = null;
      return [200, {}];
    }
    if (key === 'GET /api/account/migrate-qr') return [400, { error: 'no migration in development' }];
    if (key === 'POST /api/credit') {
      const usd = Number(body.usd);
      if (!(usd > 0)) return [400, { error: 'bad amount' }];
      st.balance += Math.round(usd * 100000);
      return [200, { balance: st.balance }];
    }
    if (key === 'POST /api/invoice') {
      const id = crypto.randomBytes(6).toString('hex');
      const inv = { id, usd: body.usd, method: body.method, testnet: !!body.testnet, status: 'pending' };
      st.invoices.set(id, inv);
      return [200, inv];
    }
    if (method === 'GET' && route.startsWith('/api/invoice/')) {
      const inv = st.invoices.get(decodeURIComponent(route.slice('/api/invoice/'.length)));
      return inv ? [200, inv] : [404, { error: 'no such invoice' }];
    }
    if (key === 'POST /api/invoice/cancel') {
      st.invoices.delete(body.id);
      return [200, {}];
    }
    if (key === 'POST /api/collect') return [200, { collected: 0 }];
    if (key === 'POST /api/redeem') return [200, { redeemed: 0, balance: st.balance }];
    return [404, { error: 'no such development call' }];
  };
}

// The official server the page offers: the wallet's built-in address, read
// from its header as the packer reads it.
export function defaultServerAddress(source = fs.readFileSync(path.join(repoRoot, 'src/wallet/server_choice.h'), 'utf8')) {
  const read = (name) => {
    const decl = new RegExp(name + ' =([^;]*);').exec(source);
    return decl ? [...decl[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]).join('') : '';
  };
  const addr = read('kDefaultServerAddress');
  // The placeholder reaches nothing: no official server, as the packer does.
  if (addr === read('kPlaceholderServerAddress')) return '';
  return /^[A-Za-z0-9.@]*$/.test(addr) ? addr : '';
}

export function startServer({ port = 0, cardDomain = '', host = '127.0.0.1', serverAddress = defaultServerAddress() } = {}) {
  const policy = shellPolicyTemplate();
  const bridge = fs.readFileSync(path.join(repoRoot, 'src/shell/gtk/bridge.js'), 'utf8');
  const vendor = vendorFiles();
  const api = makeApi();

  const page = (origin) => {
    const nonce = crypto.randomBytes(16).toString('hex');
    const html = fs.readFileSync(path.join(webDir, 'index.html'), 'utf8')
      .replaceAll('__TOLVENMARK_CARD_DOMAIN__', cardDomain)
      .replaceAll('__TOLVENMARK_SERVER_ADDRESS__', serverAddress)
      .replaceAll('__TOLVENMARK_STYLE_NONCE__', nonce);
    const hashes = [...inlineScripts(html).map(sha256), sha256(bridge)];
    const csp = policy.directives
      .replace('{origin}', origin)
      .replace('{script}', [policy.scriptBase, ...hashes].join(' '))
      .replace('{style}', policy.styleBase + " 'nonce-" + nonce + "'");
    return { html, csp };
  };

  const fileFor = (p) => {
    if (vendor.has(p)) return vendor.get(p);
    const rel = path.normalize(p).replace(/^([/\\])+/, '');
    if (rel.startsWith('..') || /(^|[/\\])(node_modules|tests)([/\\]|$)|(^|[/\\])\./.test(rel)) return null;
    const f = path.join(webDir, rel);
    return fs.existsSync(f) && fs.statSync(f).isFile() ? f : null;
  };

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://' + (req.headers.host || host));
    const origin = 'http://' + (req.headers.host || host);
    try {
      if (url.pathname.startsWith('/api/')) {
        const body = req.method === 'POST' ? await readBody(req) : {};
        const [status, answer] = await api(req.method, url.pathname, body);
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(answer));
        return;
      }
      if (url.pathname === '/chat' && req.method === 'POST') {
        const body = await readBody(req);
        const last = Array.isArray(body.messages) && body.messages.length ? body.messages[body.messages.length - 1] : null;
        const text = 'Development echo: ' + String((last && last.content) || '');
        res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store' });
        for (let i = 0; i < text.length; i += 8) res.write('data: ' + JSON.stringify({ delta: text.slice(i, i + 8) }) + '\n');
        res.end('data: ' + JSON.stringify({ done: true, text, usage: {} }) + '\n');
        return;
      }
      let p = url.pathname === '/' ? '/index.html' : url.pathname;
      let file = fileFor(p);
      if (!file) file = fileFor(p + '.html') || fileFor(p.replace(/\/?$/, '/index.html'));
      if (!file || file === path.join(webDir, 'index.html')) {
        const { html, csp } = page(origin);
        res.writeHead(200, { 'content-type': 'text/html', 'content-security-policy': csp, 'cache-control': 'no-store' });
        res.end(html);
        return;
      }
      res.writeHead(200, { 'content-type': contentType(file), 'cache-control': 'no-store' });
      res.end(fs.readFileSync(file));
    } catch (e) {
      res.writeHead(500, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: String(e && e.message) }));
    }
  });
  return new Promise((resolve) => {
    server.listen(port, host, () => {
      const { port: bound } = server.address();
      resolve({ url: 'http://' + host + ':' + bound, close: () => new Promise((r) => server.close(r)), server });
    });
  });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const arg = (name, dflt) => {
    const i = process.argv.indexOf(name);
    return i > 0 && process.argv[i + 1] !== undefined ? process.argv[i + 1] : dflt;
  };
  const s = await startServer({ port: Number(arg('--port', 1421)), cardDomain: arg('--card-domain', process.env.TOLVENMARK_CARD_DOMAIN || '') });
  console.log('development server on ' + s.url);
}
